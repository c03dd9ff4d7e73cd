#include "hive/log_reader.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "hive/format.h"
#include "hive/log_file.h"
#include "hive/marvin32.h"
#include "tests/support/log_builder.h"

namespace {

using hive_test::Bytes;
using hive_test::Entry;
using hive_test::kPage;

// A log file as a sparse-aware copy leaves it: every 4096-byte block of
// zeros a hole. Removed with the test.
class SparseFile {
 public:
  explicit SparseFile(const Bytes& bytes, std::uint64_t size = 0) {
    char path[] = "/tmp/log_reader_test.XXXXXX";
    fd_ = mkstemp(path);
    unlink(path);
    for (std::size_t at = 0; at < bytes.size(); at += kPage) {
      const std::size_t length = std::min<std::size_t>(kPage, bytes.size() - at);
      const auto block = bytes.begin() + static_cast<std::ptrdiff_t>(at);
      if (std::all_of(block, block + static_cast<std::ptrdiff_t>(length),
                      [](std::uint8_t b) { return b == 0; }))
        continue;
      EXPECT_EQ(pwrite(fd_, &*block, length, static_cast<off_t>(at)), static_cast<ssize_t>(length));
    }
    EXPECT_EQ(ftruncate(fd_, static_cast<off_t>(std::max<std::uint64_t>(size, bytes.size()))), 0);
  }
  ~SparseFile() { close(fd_); }
  SparseFile(const SparseFile&) = delete;
  SparseFile& operator=(const SparseFile&) = delete;

  hive::LogFileContents Read(hive::LogRead what = hive::LogRead::kForRecovery,
                             hive::Holes holes = hive::Holes::kAsked,
                             std::uint64_t hive_size = 0) const {
    const std::optional<hive::LogFileContents> read =
        hive::ReadLogFile(fd_, what, hive_size, holes);
    EXPECT_TRUE(read.has_value());
    return read.value_or(hive::LogFileContents{});
  }

 private:
  int fd_ = -1;
};

hive_test::BaseBlockFields Header(std::uint32_t sequence, std::uint32_t bins = 4 * kPage) {
  hive_test::BaseBlockFields fields;
  fields.primary_sequence = fields.secondary_sequence = sequence;
  fields.bins_size = bins;
  return fields;
}

// Entry `sequence` writing a bin header page and two pages of zeros, at
// least one whole block of the file.
Entry WithZeroPage(std::uint32_t sequence) {
  return {sequence,
          4 * kPage,
          {{kPage, hive_test::BinPage(kPage, static_cast<std::uint8_t>(sequence), 3 * kPage)},
           {2 * kPage, Bytes(2 * kPage, 0)}}};
}

// An entry header whose size claims `size` bytes, sealed as far as a
// header alone can be.
Bytes ClaimingHeader(std::uint32_t sequence, std::uint32_t size) {
  Bytes header = hive_test::EntryBytes({sequence, 4 * kPage, {}});
  header.resize(512);
  hive::Store32(header.data() + 4, size);
  hive::Store64(header.data() + 32, hive::Marvin32(header.data(), 32, hive::kLogHashSeed));
  return header;
}

TEST(LogReader, ReadsWhatRecoveryNeedsThroughTheZerosOfASparseCopy) {
  const Bytes log = hive_test::NewLog(Header(3), {WithZeroPage(3), WithZeroPage(4)});
  const SparseFile file(log);
  const hive::LogFileContents read = file.Read();
  EXPECT_EQ(read.bytes, log);
  EXPECT_EQ(read.highest, 4u);
  EXPECT_EQ(read.file_type, hive::kFileTypeNewLog);
  EXPECT_EQ(hive::ReadNewFormatEntries(read.bytes).size(), 2u);

  const Bytes old = hive_test::OldLog(
      Header(5, 512 * kPage), {{kPage, Bytes(kPage, 0x31)}, {300 * kPage, Bytes(kPage, 0)}});
  const SparseFile old_file(old);
  EXPECT_EQ(old_file.Read().bytes, old);
}

// Entries end at a header that is not there (a hole) or claims more than
// the file holds; every entry header in the data still counts.
TEST(LogReader, AnEntryTheFileDoesNotHoldEndsTheEntries) {
  const Bytes first = hive_test::NewLog(Header(3), {WithZeroPage(3)});
  struct Case {
    std::string name;
    Bytes log;
    std::uint64_t size;
  };
  Bytes hole_then_stale = first;
  hole_then_stale.resize(first.size() + 64 * kPage, 0);
  const Bytes stale = hive_test::EntryBytes({90, 4 * kPage, {}});
  hole_then_stale.insert(hole_then_stale.end(), stale.begin(), stale.end());
  Bytes huge_claim = first;
  const Bytes claim = ClaimingHeader(4, 0xFFFF0000);
  huge_claim.insert(huge_claim.end(), claim.begin(), claim.end());
  Bytes past_end = first;
  const Bytes short_claim = ClaimingHeader(4, 64 * kPage);
  past_end.insert(past_end.end(), short_claim.begin(), short_claim.end());
  const std::vector<Case> cases = {
      {"a hole where the next header should be", hole_then_stale, 0},
      {"a header claiming gigabytes of hole", huge_claim, std::uint64_t{4} << 30},
      {"a header claiming more than the file", past_end, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SparseFile file(c.log, c.size);
    const hive::LogFileContents read = file.Read();
    EXPECT_EQ(read.bytes, first);
    EXPECT_EQ(read.highest, c.name == cases[0].name ? 90u : 4u);
  }
}

TEST(LogReader, ForSequencesAloneOnlyTheFirstSectorIsKept) {
  const Bytes log = hive_test::NewLog(Header(3), {WithZeroPage(3), WithZeroPage(4)});
  const SparseFile file(log, std::uint64_t{1} << 30);
  const hive::LogFileContents read = file.Read(hive::LogRead::kSequencesOnly);
  EXPECT_EQ(read.bytes, Bytes(log.begin(), log.begin() + 512));
  EXPECT_EQ(read.highest, 4u);
  EXPECT_EQ(read.file_type, hive::kFileTypeNewLog);

  const SparseFile empty(Bytes{});
  EXPECT_TRUE(empty.Read().bytes.empty());
  EXPECT_FALSE(empty.Read().file_type.has_value());
}

// Windows' chain ends at the first entry whose Hash-1 is wrong; so do the
// bytes read for recovery, whatever follows, and nothing of the bad entry
// is kept.
TEST(LogReader, TheEntriesEndAtTheFirstWhoseBodyIsNotSealed) {
  const Bytes first = hive_test::NewLog(Header(3), {WithZeroPage(3)});
  Bytes bad = hive_test::EntryBytes(WithZeroPage(4));
  bad[hive::kEntryHeaderSize + 100] ^= 1;  // its body no longer hashes to Hash-1
  const Bytes good = hive_test::EntryBytes(WithZeroPage(5));
  Bytes log = first;
  log.insert(log.end(), bad.begin(), bad.end());
  log.insert(log.end(), good.begin(), good.end());
  const SparseFile file(log);
  const hive::LogFileContents read = file.Read();
  EXPECT_EQ(read.bytes, first);
  EXPECT_EQ(read.highest, 5u);
  EXPECT_EQ(read.highest_entry, 5u);
}

// Where the file system cannot tell where a sparse log's holes are, no
// more of it is read from its start than the larger of its allocated
// blocks and twice its hive's size, and a few MB: entries and numbers past
// that are not seen. A log with no holes is read whole there too.
TEST(LogReader, WhereHolesCannotBeFoundASparseLogIsReadOnlyAsFarAsItsBlocks) {
  const Bytes first = hive_test::NewLog(Header(3), {WithZeroPage(3), WithZeroPage(4)});
  Bytes far = first;
  far.resize(64 << 20, 0);
  const Bytes stale = hive_test::EntryBytes({90, 4 * kPage, {}});
  far.insert(far.end(), stale.begin(), stale.end());
  const SparseFile sparse(far);
  const hive::LogFileContents blind =
      sparse.Read(hive::LogRead::kForRecovery, hive::Holes::kUnknown);
  EXPECT_EQ(blind.bytes, first);
  EXPECT_EQ(blind.highest, 4u);
  const hive::LogFileContents large_hive =
      sparse.Read(hive::LogRead::kSequencesOnly, hive::Holes::kUnknown, 32 << 20);
  EXPECT_EQ(large_hive.highest, 90u);
  const hive::LogFileContents told = sparse.Read(hive::LogRead::kForRecovery);
  EXPECT_EQ(told.bytes, first);
  EXPECT_EQ(told.highest, 90u);

  Bytes dense = first;
  dense.resize(16 << 20, 0x5A);
  dense.insert(dense.end(), stale.begin(), stale.end());
  char path[] = "/tmp/log_reader_test.XXXXXX";
  const int fd = mkstemp(path);
  unlink(path);
  ASSERT_EQ(write(fd, dense.data(), dense.size()), static_cast<ssize_t>(dense.size()));
  const std::optional<hive::LogFileContents> whole =
      hive::ReadLogFile(fd, hive::LogRead::kSequencesOnly, 0, hive::Holes::kUnknown);
  close(fd);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->highest, 90u);
}

}  // namespace
