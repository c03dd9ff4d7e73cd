#include "hive/recovery.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hive/format.h"
#include "hive/log_file.h"
#include "tests/support/log_builder.h"

namespace {

using hive::HiveState;
using hive_test::BaseBlock;
using hive_test::BaseBlockFields;
using hive_test::BinPage;
using hive_test::Bytes;
using hive_test::Entry;
using hive_test::EntryFault;
using hive_test::kPage;
using hive_test::kSomeTime;
using hive_test::Page;

// Every page of a test primary file holds this version; a page a log writes
// holds the sequence number of the entry that wrote it (or a log's own mark),
// so the versions of the recovered pages tell which entries were applied.
constexpr int kFile = 0x10;
constexpr std::uint32_t kBins = 3 * kPage;
constexpr std::size_t kVersionByte = 64;  // inside the page's cell

Page V(std::uint32_t page, int version, std::uint32_t bin_size = kPage) {
  return {page * kPage, BinPage(page * kPage, static_cast<std::uint8_t>(version), bin_size)};
}

// Entry `sequence` writing `pages`, each at version `sequence`.
Entry E(std::uint32_t sequence, std::vector<std::uint32_t> pages, std::uint32_t bins = kBins) {
  Entry entry{sequence, bins, {}};
  for (std::uint32_t page : pages) entry.pages.push_back(V(page, static_cast<int>(sequence)));
  return entry;
}

Entry Faulty(Entry entry, EntryFault fault) {
  entry.fault = fault;
  return entry;
}

BaseBlockFields Fields(std::uint32_t primary, std::uint32_t secondary, std::uint32_t bins = kBins) {
  BaseBlockFields fields;
  fields.primary_sequence = primary;
  fields.secondary_sequence = secondary;
  fields.bins_size = bins;
  return fields;
}

// A new-format log whose base block carries `sequence` (the number of its first entry).
Bytes Log(std::uint32_t sequence, const std::vector<Entry>& entries, std::uint32_t bins = kBins) {
  return hive_test::NewLog(Fields(sequence, sequence, bins), entries);
}

// The primary file: dirty (3/2) unless told otherwise.
Bytes Primary(std::uint32_t primary = 3, std::uint32_t secondary = 2, std::uint32_t bins = kBins) {
  return hive_test::Hive(Fields(primary, secondary, bins), static_cast<std::uint8_t>(kFile));
}

Bytes EditBaseBlock(Bytes file, const std::function<void(std::uint8_t*)>& edit, bool reseal) {
  edit(file.data());
  if (reseal) hive::SealBaseBlock(file.data());
  return file;
}

Bytes BreakChecksum(Bytes file) {
  return EditBaseBlock(
      std::move(file), [](std::uint8_t* b) { b[60] ^= 0x5A; }, false);
}

struct Outcome {
  hive::Recovery recovery;
  Bytes hive;
};

Outcome RecoverCopy(Bytes hive, const hive::Logs& logs) {
  hive::Recovery recovery = hive::Recover(hive, logs);
  return {recovery, std::move(hive)};
}

// The version of every page of the hive bins data the base block declares.
std::vector<int> Versions(const Bytes& hive) {
  std::vector<int> versions;
  const std::uint32_t bins = hive::Load32(hive.data() + hive::kBinsSizeOffset);
  for (std::uint32_t at = 0; at < bins; at += kPage)
    versions.push_back(hive[hive::kBaseBlockSize + at + kVersionByte]);
  return versions;
}

std::uint32_t Sequence(const Bytes& hive) {
  return hive::Load32(hive.data() + 4);
}

hive::Logs Dual(std::optional<Bytes> log1, std::optional<Bytes> log2) {
  return {std::nullopt, std::move(log1), std::move(log2)};
}

// ---------------------------------------------------------------------------

TEST(Recovery, CleanHiveIsLeftAsItIsWhateverItsLogsHold) {
  const Bytes clean = Primary(3, 3);
  const hive::Logs logs = Dual(Log(3, {E(3, {0}), E(4, {1})}), Log(5, {E(5, {2})}));
  const Outcome out = RecoverCopy(clean, logs);
  EXPECT_EQ(out.recovery.state, HiveState::Clean);
  EXPECT_EQ(out.hive, clean);
  EXPECT_TRUE(out.recovery.changed_pages.empty());
  EXPECT_EQ(out.recovery.highest_sequence, 5u);  // the ignored entries still count
}

TEST(Recovery, DirtyMeansUnequalSequenceNumbersOrAWrongChecksum) {
  const hive::Logs logs = Dual(Log(3, {E(3, {1})}), std::nullopt);
  EXPECT_EQ(RecoverCopy(Primary(3, 2), logs).recovery.state, HiveState::Recovered);
  const Outcome broken = RecoverCopy(BreakChecksum(Primary(3, 3)), logs);
  EXPECT_EQ(broken.recovery.state, HiveState::Recovered);
  EXPECT_EQ(Versions(broken.hive), (std::vector<int>{kFile, 3, kFile}));
}

struct ChainCase {
  std::string name;
  std::optional<Bytes> log1, log2;
  std::uint32_t sequence;     // of the recovered hive; 0: unrecoverable
  std::vector<int> versions;  // of its pages
};

// The primary is 3/2 with a valid base block: both logs serve, earlier entries first.
TEST(Recovery, NewFormatEntriesAreChainedAcrossBothLogs) {
  const Bytes bad_base = BreakChecksum(Log(3, {E(3, {1})}));
  const Bytes unequal_base = EditBaseBlock(
      Log(3, {E(3, {1})}), [](std::uint8_t* b) { hive::Store32(b + 8, 2); }, true);
  const Bytes wrong_type = EditBaseBlock(
      Log(3, {E(3, {1})}), [](std::uint8_t* b) { hive::Store32(b + 28, 2); }, true);
  const int F = kFile;
  const std::vector<ChainCase> cases = {
      {"one log", Log(3, {E(3, {1}), E(4, {2})}), std::nullopt, 4, {F, 3, 4}},
      {"one log as LOG2", std::nullopt, Log(3, {E(3, {1}), E(4, {2})}), 4, {F, 3, 4}},
      {"LOG2 holds the earlier entries",
       Log(5, {E(5, {1}), E(6, {2})}),
       Log(3, {E(3, {0, 1, 2}), E(4, {0})}),
       6,
       {4, 5, 6}},
      {"a log may open at the primary's secondary number",
       Log(2, {E(2, {1})}),
       Log(3, {E(3, {2})}),
       3,
       {F, 2, 3}},
      {"a log older than the primary's secondary number is skipped",
       Log(1, {E(1, {1}), E(2, {2})}),
       Log(3, {E(3, {0})}),
       3,
       {3, F, F}},
      {"a gap between the logs stops recovery",
       Log(3, {E(3, {1})}),
       Log(5, {E(5, {2})}),
       3,
       {F, 3, F}},
      {"a gap inside a log stops recovery",
       Log(3, {E(3, {1}), E(5, {2})}),
       std::nullopt,
       3,
       {F, 3, F}},
      {"a repeated number stops recovery",
       Log(3, {E(3, {1}), E(3, {2})}),
       std::nullopt,
       3,
       {F, 3, F}},
      {"recovery resumes in the next log with N+1",
       Log(3, {E(3, {1}), Faulty(E(4, {2}), EntryFault::kHash1)}),
       Log(4, {E(4, {2}), E(5, {0})}),
       5,
       {5, 3, 4}},
      {"a first entry not numbered as its log is refused",
       Log(3, {E(4, {1})}),
       std::nullopt,
       0,
       {}},
      {"both logs older than the primary", Log(1, {E(1, {1})}), Log(0, {E(0, {2})}), 0, {}},
      {"a log with a wrong checksum is ignored", bad_base, Log(4, {E(4, {2})}), 4, {F, F, 4}},
      {"a log with unequal sequence numbers is ignored",
       unequal_base,
       Log(4, {E(4, {2})}),
       4,
       {F, F, 4}},
      {"a log of another file type is ignored", wrong_type, Log(4, {E(4, {2})}), 4, {F, F, 4}},
      {"an empty log file is ignored", Bytes{}, Log(3, {E(3, {2})}), 3, {F, F, 3}},
      {"no logs", std::nullopt, std::nullopt, 0, {}},
      {"no usable log", bad_base, Bytes(600, 0), 0, {}},
  };
  for (const ChainCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = RecoverCopy(Primary(3, 2), Dual(c.log1, c.log2));
    if (c.sequence == 0) {
      EXPECT_EQ(out.recovery.state, HiveState::Unrecoverable);
      continue;
    }
    ASSERT_EQ(out.recovery.state, HiveState::Recovered);
    EXPECT_EQ(Sequence(out.hive), c.sequence);
    EXPECT_EQ(Versions(out.hive), c.versions);
  }
}

// Entry 4 is bogus in each way Windows stops at: entry 3 alone is applied, and
// entry 5 after it is never reached. Bogus as the first entry, nothing is.
TEST(Recovery, ABogusEntryEndsRecoveryBeforeIt) {
  struct Case {
    std::string name;
    Entry bogus;
  };
  Entry overrun_bins = E(4, {2});
  overrun_bins.pages.push_back(V(3, 4));  // past the 3 pages the entry declares
  const std::vector<Case> cases = {
      {"wrong Hash-1", Faulty(E(4, {2}), EntryFault::kHash1)},
      {"wrong Hash-2", Faulty(E(4, {2}), EntryFault::kHash2)},
      {"size not in whole sectors", Faulty(E(4, {2}), EntryFault::kSizeNotSectors)},
      // Page 1 plus a sector still lies inside the hive bins data.
      {"pages overrun the entry", Faulty(E(4, {1}), EntryFault::kPagesOverrunEntry)},
      {"page count overruns the entry", Faulty(E(4, {2}), EntryFault::kPageCountOverrunsEntry)},
      {"hive bins data size not in whole pages", E(4, {2}, kBins + 512)},
      {"page outside the hive bins data size", overrun_bins},
      {"page outside a smaller hive bins data size", E(4, {2}, 2 * kPage)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out =
        RecoverCopy(Primary(), Dual(Log(3, {E(3, {1}), c.bogus, E(5, {0})}), std::nullopt));
    ASSERT_EQ(out.recovery.state, HiveState::Recovered);
    EXPECT_EQ(Sequence(out.hive), 3u);
    EXPECT_EQ(Versions(out.hive), (std::vector<int>{kFile, 3, kFile}));
    EXPECT_EQ(out.recovery.changed_pages, (std::vector<std::uint32_t>{1}));

    Entry first = c.bogus;
    first.sequence = 3;
    EXPECT_EQ(RecoverCopy(Primary(), Dual(Log(3, {first}), std::nullopt)).recovery.state,
              HiveState::Unrecoverable);
  }
}

// References counted past the entry would be read from whatever follows it;
// zeros there read as harmless empty pages, so only the count can tell.
TEST(Recovery, PageReferencesAreReadOnlyInsideTheEntry) {
  Entry zeros{4, kBins, {{2 * kPage, Bytes(kPage, 0)}}};
  zeros.fault = EntryFault::kPageCountOverrunsEntry;
  Bytes log = Log(3, {E(3, {1}), zeros});
  log.resize(log.size() + 512, 0);
  const Outcome out = RecoverCopy(Primary(), Dual(log, std::nullopt));
  ASSERT_EQ(out.recovery.state, HiveState::Recovered);
  EXPECT_EQ(Sequence(out.hive), 3u);
}

TEST(Recovery, ALogCutShortKeepsTheEntriesItHoldsWhole) {
  const Bytes log = Log(3, {E(3, {1}), E(4, {2})});
  const std::size_t second = hive_test::EntryBytes(E(3, {1})).size() + 512;
  for (std::size_t size = 0; size <= log.size(); ++size) {
    const Bytes cut(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(size));
    const Outcome out = RecoverCopy(Primary(), Dual(cut, std::nullopt));
    if (size < second) {
      ASSERT_EQ(out.recovery.state, HiveState::Unrecoverable) << size;
    } else {
      ASSERT_EQ(out.recovery.state, HiveState::Recovered) << size;
      ASSERT_EQ(Sequence(out.hive), size == log.size() ? 4u : 3u) << size;
    }
  }
}

TEST(Recovery, TheHiveGrowsAndShrinksWithItsEntries) {
  const Bytes primary = Primary();
  // Grows by two one-page bins, written by the entry that grows it.
  Outcome grown =
      RecoverCopy(primary, Dual(Log(3, {E(3, {1}), E(4, {3, 4}, 5 * kPage)}), std::nullopt));
  ASSERT_EQ(grown.recovery.state, HiveState::Recovered);
  EXPECT_EQ(grown.hive.size(), hive::kBaseBlockSize + 5 * kPage);
  EXPECT_EQ(hive::Load32(grown.hive.data() + hive::kBinsSizeOffset), 5 * kPage);
  EXPECT_EQ(Versions(grown.hive), (std::vector<int>{kFile, 3, kFile, 4, 4}));
  EXPECT_EQ(grown.recovery.changed_pages, (std::vector<std::uint32_t>{1, 3, 4}));

  // A two-page bin arrives as one page reference.
  Entry two_page_bin{3, 5 * kPage, {V(3, 3, 2 * kPage)}};
  two_page_bin.pages[0].bytes.resize(2 * kPage, 3);
  grown = RecoverCopy(primary, Dual(Log(3, {two_page_bin}, 5 * kPage), std::nullopt));
  ASSERT_EQ(grown.recovery.state, HiveState::Recovered);
  EXPECT_EQ(grown.recovery.changed_pages, (std::vector<std::uint32_t>{3, 4}));

  // Shrinking: the size follows the entry; the bytes past it stay as remnants.
  const Outcome shrunk = RecoverCopy(primary, Dual(Log(3, {E(3, {1}, 2 * kPage)}), std::nullopt));
  ASSERT_EQ(shrunk.recovery.state, HiveState::Recovered);
  EXPECT_EQ(hive::Load32(shrunk.hive.data() + hive::kBinsSizeOffset), 2 * kPage);
  EXPECT_EQ(shrunk.hive.size(), primary.size());
}

// Pages the hive grows by are new memory: the file's bytes past its hive bins
// data (here a stale but well-formed bin) do not come back to life, and a
// page no entry wrote is no bin at all.
TEST(Recovery, GrownPagesHoldOnlyWhatTheLogsWrote) {
  Bytes with_remnant = Primary();
  const Bytes stale = BinPage(3 * kPage, 0x77);
  with_remnant.insert(with_remnant.end(), stale.begin(), stale.end());
  for (const Bytes& primary : {Primary(), with_remnant}) {
    const Outcome out = RecoverCopy(primary, Dual(Log(3, {E(3, {1}, 4 * kPage)}), std::nullopt));
    EXPECT_EQ(out.recovery.state, HiveState::Unrecoverable);
  }
  // After shrinking, growing again starts from new memory too.
  const Outcome regrown = RecoverCopy(
      Primary(), Dual(Log(3, {E(3, {1}, 2 * kPage), E(4, {0}, 3 * kPage)}), std::nullopt));
  EXPECT_EQ(regrown.recovery.state, HiveState::Unrecoverable);
  // Growth a later entry writes is written; growth cut off again unwritten
  // is refused too (judged before any memory is taken for it).
  const Outcome later = RecoverCopy(
      Primary(), Dual(Log(3, {E(3, {1}, 5 * kPage), E(4, {3, 4}, 5 * kPage)}), std::nullopt));
  EXPECT_EQ(later.recovery.state, HiveState::Recovered);
  EXPECT_EQ(Versions(later.hive), (std::vector<int>{kFile, 3, kFile, 4, 4}));
  const Outcome cut =
      RecoverCopy(Primary(), Dual(Log(3, {E(3, {1}, 0x7FFFF000), E(4, {0}, kBins)}), std::nullopt));
  EXPECT_EQ(cut.recovery.state, HiveState::Unrecoverable);
}

TEST(Recovery, APrimaryShorterThanItsHiveBinsDataNeedsTheMissingPagesFromTheLogs) {
  Bytes primary = Primary();
  primary.resize(hive::kBaseBlockSize + 2 * kPage);
  const Outcome filled = RecoverCopy(primary, Dual(Log(3, {E(3, {2})}), std::nullopt));
  ASSERT_EQ(filled.recovery.state, HiveState::Recovered);
  EXPECT_EQ(Versions(filled.hive), (std::vector<int>{kFile, kFile, 3}));
  EXPECT_EQ(filled.recovery.changed_pages, (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(RecoverCopy(primary, Dual(Log(3, {E(3, {1})}), std::nullopt)).recovery.state,
            HiveState::Unrecoverable);
}

// With a wrong checksum the primary's sequence numbers mean nothing: only the
// log with the latest entries serves, and its base block replaces the primary's.
TEST(Recovery, ABrokenPrimaryBaseBlockIsRebuiltFromTheLatestLog) {
  const Bytes primary = BreakChecksum(Primary(9, 9));
  BaseBlockFields latest = Fields(5, 5);
  latest.root_cell = 0x1020;
  const Bytes log2 = hive_test::NewLog(latest, {E(5, {0}), E(6, {1})});
  const Bytes log1 = Log(3, {E(3, {1}), E(4, {2})});

  for (const auto& logs : {Dual(log1, log2), Dual(log2, log1)}) {
    const Outcome out = RecoverCopy(primary, logs);
    ASSERT_EQ(out.recovery.state, HiveState::Recovered);
    EXPECT_EQ(Versions(out.hive), (std::vector<int>{5, 6, kFile}));
    const std::uint8_t* base = out.hive.data();
    EXPECT_EQ(hive::Load32(base + hive::kRootCellOffset), 0x1020u);
    EXPECT_EQ(hive::Load32(base + hive::kFileTypeOffset), hive::kFileTypePrimary);
    EXPECT_EQ(hive::Load32(base + 4), 6u);
    EXPECT_EQ(hive::Load32(base + 8), 6u);
    EXPECT_EQ(hive::Load32(base + hive::kChecksumOffset), hive::BaseBlockChecksum(base));
  }
  // The latest log failing at once leaves nothing: the older one is not tried.
  const Bytes dead = Log(5, {Faulty(E(5, {0}), EntryFault::kHash2)});
  EXPECT_EQ(RecoverCopy(primary, Dual(log1, dead)).recovery.state, HiveState::Unrecoverable);
}

TEST(Recovery, APrimaryBaseBlockTooDamagedIsRefused) {
  const hive::Logs logs = Dual(Log(3, {E(3, {1})}), std::nullopt);
  Bytes short_file = Primary();
  short_file.resize(4000);
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"shorter than a base block", short_file},
      {"file type of a log", EditBaseBlock(
                                 Primary(), [](std::uint8_t* b) { b[28] = 1; }, true)},
      {"signature", EditBaseBlock(
                        Primary(), [](std::uint8_t* b) { b[0] = 'R'; }, true)},
      {"hive bins data size not in pages",
       EditBaseBlock(
           Primary(), [](std::uint8_t* b) { hive::Store32(b + 40, kBins + 8); }, true)},
  };
  for (const auto& [name, primary] : cases)
    EXPECT_EQ(RecoverCopy(primary, logs).recovery.state, HiveState::Unrecoverable) << name;
}

struct OldCase {
  std::string name;
  std::optional<std::uint64_t> log1_time, log2_time;  // nullopt: no valid log there
  int version;                                        // 0x31 from LOG1, 0x32 from LOG2, 0: none
};

Bytes OldLogAt(std::uint64_t time, int version, std::uint32_t sequence = 3) {
  BaseBlockFields header = Fields(sequence, sequence);
  header.last_written = time;
  return hive_test::OldLog(header, {V(1, version)});
}

TEST(Recovery, OldFormatTakesLog1WhenItMatchesElseANewerLog2) {
  constexpr std::uint64_t T = kSomeTime;
  const std::vector<OldCase> cases = {
      {"LOG1 matches", T, std::nullopt, 0x31},
      {"LOG1 matches, LOG2 newer", T, T + 9, 0x31},
      {"LOG1 differs, LOG2 newer", T - 1, T + 9, 0x32},
      {"LOG1 differs, LOG2 newer and matching", T - 1, T, 0x32},
      {"LOG1 differs and is newer than LOG2", T + 9, T, 0},
      {"LOG1 differs, no LOG2", T + 9, std::nullopt, 0},
      {"no LOG1, LOG2 whatever its time", std::nullopt, T + 100, 0x32},
      {"neither", std::nullopt, std::nullopt, 0},
  };
  for (const OldCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<Bytes> log1 = BreakChecksum(OldLogAt(T, 0x31));
    std::optional<Bytes> log2;
    if (c.log1_time) log1 = OldLogAt(*c.log1_time, 0x31);
    if (c.log2_time) log2 = OldLogAt(*c.log2_time, 0x32);
    const Outcome out = RecoverCopy(Primary(3, 2), Dual(log1, log2));
    if (c.version == 0) {
      EXPECT_EQ(out.recovery.state, HiveState::Unrecoverable);
      continue;
    }
    ASSERT_EQ(out.recovery.state, HiveState::Recovered);
    EXPECT_EQ(Versions(out.hive), (std::vector<int>{kFile, c.version, kFile}));
  }
}

// With the primary's checksum wrong, its timestamp is not trusted: the first
// bin's copy is what LOG1 must match, and LOG1's base block comes in.
TEST(Recovery, OldFormatMatchesTheFirstBinTimestampWhenTheBaseBlockIsBroken) {
  Bytes primary = BreakChecksum(Primary(3, 2));
  hive::Store64(primary.data() + hive::kBaseBlockSize + 20, kSomeTime + 5);
  BaseBlockFields header = Fields(7, 7);
  header.last_written = kSomeTime + 5;
  header.root_cell = 0x2020;
  const Outcome out =
      RecoverCopy(primary, Dual(hive_test::OldLog(header, {V(1, 0x31)}), std::nullopt));
  ASSERT_EQ(out.recovery.state, HiveState::Recovered);
  EXPECT_EQ(Versions(out.hive), (std::vector<int>{kFile, 0x31, kFile}));
  EXPECT_EQ(Sequence(out.hive), 7u);
  EXPECT_EQ(hive::Load32(out.hive.data() + hive::kRootCellOffset), 0x2020u);
  EXPECT_EQ(hive::Load32(out.hive.data() + hive::kFileTypeOffset), hive::kFileTypePrimary);
  EXPECT_EQ(hive::Load32(out.hive.data() + hive::kChecksumOffset),
            hive::BaseBlockChecksum(out.hive.data()));

  EXPECT_EQ(RecoverCopy(primary, Dual(OldLogAt(kSomeTime, 0x31), std::nullopt)).recovery.state,
            HiveState::Unrecoverable);
}

// Bit n of the dirty vector (least significant bit first in each byte) is
// sector n; the sectors follow in bitmap order from the sector after it.
TEST(Recovery, OldFormatPlacesEachDirtySectorByItsBit) {
  const Bytes a(512, 0xA1), b(512, 0xB2), c(1024, 0xC3);
  BaseBlockFields header = Fields(3, 3, 4 * kPage);
  const Bytes log = hive_test::OldLog(header, {{1 * 512, a}, {9 * 512, b}, {3 * kPage + 512, c}});
  // The hive grows to four pages; the fourth is a new bin whose header is a
  // page of its own in the log.
  const Page bin = V(3, 0x44);
  const Bytes full =
      hive_test::OldLog(header, {{1 * 512, a}, {9 * 512, b}, bin, {3 * kPage + 512, c}});
  const Outcome out = RecoverCopy(Primary(3, 2), Dual(full, std::nullopt));
  ASSERT_EQ(out.recovery.state, HiveState::Recovered);
  const Bytes& h = out.hive;
  auto at = [&](std::size_t bins_offset) { return h[hive::kBaseBlockSize + bins_offset]; };
  EXPECT_EQ(at(0), 'h');
  EXPECT_EQ(at(511), kFile);
  EXPECT_EQ(at(512), 0xA1);
  EXPECT_EQ(at(1023), 0xA1);
  EXPECT_EQ(at(1024), kFile);
  EXPECT_EQ(at(9 * 512 - 1), kFile);
  EXPECT_EQ(at(9 * 512), 0xB2);
  EXPECT_EQ(at(3 * kPage), 'h');
  EXPECT_EQ(at(3 * kPage + 511), 0x44);
  EXPECT_EQ(at(3 * kPage + 512), 0xC3);
  EXPECT_EQ(at(3 * kPage + 1535), 0xC3);
  EXPECT_EQ(at(3 * kPage + 1536), 0x44);
  EXPECT_EQ(hive::Load32(h.data() + hive::kBinsSizeOffset), 4 * kPage);
  EXPECT_EQ(out.recovery.changed_pages, (std::vector<std::uint32_t>{0, 1, 3}));

  // Without the new bin's header page, the grown page is no bin.
  EXPECT_EQ(RecoverCopy(Primary(3, 2), Dual(log, std::nullopt)).recovery.state,
            HiveState::Unrecoverable);
}

TEST(Recovery, AnOldFormatLogWithABrokenDirtyVectorIsUnusable) {
  const Bytes good = OldLogAt(kSomeTime, 0x31);
  Bytes bad_signature = good;
  bad_signature[512] = 'd';
  const Bytes missing_sector(good.begin(), good.end() - 1);
  const Bytes no_vector(good.begin(), good.begin() + 512);
  for (const Bytes& log : {bad_signature, missing_sector, no_vector})
    EXPECT_EQ(RecoverCopy(Primary(3, 2), Dual(log, std::nullopt)).recovery.state,
              HiveState::Unrecoverable);
}

TEST(Recovery, TheSingleLogServesOnlyWhenLog1AndLog2GiveNothing) {
  const Bytes single_new = Log(3, {E(3, {2})});
  const Bytes single_old = OldLogAt(kSomeTime, 0x2E);
  struct Case {
    std::string name;
    hive::Logs logs;
    std::vector<int> versions;  // empty: unrecoverable
  };
  const std::vector<Case> cases = {
      {"new-format .LOG alone", {single_new, std::nullopt, std::nullopt}, {kFile, kFile, 3}},
      {"old-format .LOG alone", {single_old, std::nullopt, std::nullopt}, {kFile, 0x2E, kFile}},
      {"LOG1 usable", {single_new, Log(3, {E(3, {0})}), std::nullopt}, {3, kFile, kFile}},
      {"LOG1 and LOG2 stale",
       {single_new, Log(1, {E(1, {0})}), Log(1, {E(1, {1})})},
       {kFile, kFile, 3}},
      {"LOG1 has no applicable entry",
       {single_new, Log(3, {E(4, {0})}), std::nullopt},
       {kFile, kFile, 3}},
      {"old-format .LOG of another time", {OldLogAt(1, 0x2E), std::nullopt, std::nullopt}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome out = RecoverCopy(Primary(3, 2), c.logs);
    if (c.versions.empty()) {
      EXPECT_EQ(out.recovery.state, HiveState::Unrecoverable);
      continue;
    }
    ASSERT_EQ(out.recovery.state, HiveState::Recovered);
    EXPECT_EQ(Versions(out.hive), c.versions);
  }
}

// The recovered base block: the last entry's number twice, its hive bins data
// size, its KTM bit (the other flag bits kept), file type 0, sealed; the rest
// of the primary's base block as it was.
TEST(Recovery, TheRecoveredBaseBlockIsConsistent) {
  struct Case {
    std::uint32_t primary_flags, entry_flags, expected;
  };
  for (const Case& c : {Case{0, 1, 1}, Case{1, 0, 0}, Case{3, 0, 2}, Case{2, 1, 3}}) {
    SCOPED_TRACE(c.primary_flags * 10 + c.entry_flags);
    BaseBlockFields fields = Fields(3, 2);
    fields.flags = c.primary_flags;
    Bytes primary = hive_test::Hive(fields, kFile);
    primary[3000] = 0x5C;  // beyond the part of a base block a log copies
    Entry last = E(4, {2}, 4 * kPage);
    last.pages.push_back(V(3, 4));
    last.flags = c.entry_flags;
    const Outcome out = RecoverCopy(primary, Dual(Log(3, {E(3, {1}), last}), std::nullopt));
    ASSERT_EQ(out.recovery.state, HiveState::Recovered);
    const std::uint8_t* base = out.hive.data();
    EXPECT_EQ(hive::Load32(base + 4), 4u);
    EXPECT_EQ(hive::Load32(base + 8), 4u);
    EXPECT_EQ(hive::Load32(base + hive::kBinsSizeOffset), 4 * kPage);
    EXPECT_EQ(hive::Load32(base + hive::kFlagsOffset), c.expected);
    EXPECT_EQ(hive::Load32(base + hive::kFileTypeOffset), 0u);
    EXPECT_EQ(hive::Load32(base + hive::kChecksumOffset), hive::BaseBlockChecksum(base));
    EXPECT_EQ(base[3000], 0x5C);
    EXPECT_EQ(Bytes(base + 12, base + 40), Bytes(primary.begin() + 12, primary.begin() + 40));
  }
  // Old format: the numbers, size and KTM bit of the log's base block.
  BaseBlockFields header = Fields(4, 4, 3 * kPage);
  header.flags = 1;
  const Outcome old =
      RecoverCopy(Primary(4, 3), Dual(hive_test::OldLog(header, {V(1, 0x31)}), std::nullopt));
  ASSERT_EQ(old.recovery.state, HiveState::Recovered);
  EXPECT_EQ(hive::Load32(old.hive.data() + 4), 4u);
  EXPECT_EQ(hive::Load32(old.hive.data() + 8), 4u);
  EXPECT_EQ(hive::Load32(old.hive.data() + hive::kFlagsOffset), 1u);
}

// Windows would put an empty bin in place of a broken one a log touched,
// losing its cells: such a hive is refused.
TEST(Recovery, ALogThatLeavesABrokenBinIsRefused) {
  auto page1 = [](const std::function<void(Bytes&)>& edit) {
    Page page = V(1, 3);
    edit(page.bytes);
    return page;
  };
  const std::vector<std::pair<std::string, Page>> broken = {
      {"signature", page1([](Bytes& p) { p[0] = 'H'; })},
      {"offset field", page1([](Bytes& p) { hive::Store32(p.data() + 4, 0); })},
      {"size zero", page1([](Bytes& p) { hive::Store32(p.data() + 8, 0); })},
      {"size not in pages", page1([](Bytes& p) { hive::Store32(p.data() + 8, kPage + 512); })},
      {"size past the end", page1([](Bytes& p) { hive::Store32(p.data() + 8, 3 * kPage); })},
  };
  for (const auto& [name, page] : broken) {
    SCOPED_TRACE(name);
    const Entry entry{3, kBins, {page}};
    EXPECT_EQ(RecoverCopy(Primary(), Dual(Log(3, {entry}), std::nullopt)).recovery.state,
              HiveState::Unrecoverable);
    EXPECT_EQ(RecoverCopy(Primary(), Dual(hive_test::OldLog(Fields(3, 3), {page}), std::nullopt))
                  .recovery.state,
              HiveState::Unrecoverable);
  }
}

TEST(Recovery, OnlyTheBinsALogTouchesAreItsConcern) {
  // A page inside a two-page bin carries no header of its own.
  Bytes primary = Primary();
  const Bytes two_page = BinPage(kPage, kFile, 2 * kPage);
  std::copy(two_page.begin(), two_page.end(), primary.begin() + hive::kBaseBlockSize + kPage);
  std::fill(primary.begin() + hive::kBaseBlockSize + 2 * kPage, primary.end(), std::uint8_t{kFile});
  const Entry inner{3, kBins, {{2 * kPage, Bytes(kPage, 3)}}};
  EXPECT_EQ(RecoverCopy(primary, Dual(Log(3, {inner}), std::nullopt)).recovery.state,
            HiveState::Recovered);

  // A bin broken in the file itself, untouched by the log, is for the image
  // check to refuse.
  Bytes damaged = Primary();
  damaged[hive::kBaseBlockSize + 2 * kPage] = 'X';
  EXPECT_EQ(RecoverCopy(damaged, Dual(Log(3, {E(3, {1})}), std::nullopt)).recovery.state,
            HiveState::Recovered);
}

TEST(Recovery, HighestSequenceCountsEveryNumberFound) {
  const Bytes chain = Log(3, {E(3, {1})});
  // A stale entry at a sector boundary past a sector that breaks the chain.
  Bytes remnant = chain;
  remnant.resize(remnant.size() + 512, 0xEE);
  const Bytes stale = hive_test::EntryBytes(E(40, {2}));
  remnant.insert(remnant.end(), stale.begin(), stale.end());
  const Bytes bad_base = BreakChecksum(Log(20, {}));
  struct Case {
    std::string name;
    Bytes primary;
    hive::Logs logs;
    std::uint32_t highest;
  };
  const std::vector<Case> cases = {
      {"the primary's", Primary(9, 8), Dual(chain, std::nullopt), 9},
      {"an applied entry's", Primary(), Dual(Log(3, {E(3, {1}), E(4, {2})}), std::nullopt), 4},
      {"an entry with a wrong hash", Primary(),
       Dual(Log(3, {E(3, {1}), Faulty(E(12, {2}), EntryFault::kHash1)}), std::nullopt), 12},
      {"a stale entry past the chain", Primary(), Dual(remnant, std::nullopt), 40},
      {"a log's base block", Primary(), Dual(chain, Log(17, {})), 17},
      {"an invalid log's base block", Primary(), Dual(chain, bad_base), 20},
      {"the single log", Primary(), {Log(33, {}), chain, std::nullopt}, 33},
      {"beside a clean hive", Primary(3, 3), Dual(chain, remnant), 40},
  };
  for (const Case& c : cases)
    EXPECT_EQ(RecoverCopy(c.primary, c.logs).recovery.highest_sequence, c.highest) << c.name;
}

// What the commit relies on, in either format: a primary left dirty with the
// log LogBytes wrote recovers to exactly the hive that log was made from,
// whatever part of the pages reached the primary before the crash.
class CommitLog : public testing::TestWithParam<hive::LogFormat> {
 protected:
  static constexpr std::uint32_t kSequence = 8;

  CommitLog() {
    BaseBlockFields new_fields = Fields(kSequence, kSequence, 5 * kPage);
    new_fields.flags = 0x3;
    wanted_ = hive_test::Hive(new_fields, kFile);
    for (std::uint32_t page : {1u, 3u, 4u}) {
      const Bytes changed = BinPage(page * kPage, static_cast<std::uint8_t>(0x60 + page));
      std::copy(changed.begin(), changed.end(),
                wanted_.begin() + hive::kBaseBlockSize + page * kPage);
    }
    log_ = hive::LogBytes(GetParam(), wanted_.data(), kSequence, kRuns,
                          wanted_.data() + hive::kBaseBlockSize);
    // The primary as the commit leaves it before writing its pages: old
    // content, first sequence number already raised. Flag bits other than
    // the KTM one are not in a log: the primary has them.
    BaseBlockFields old_fields = Fields(kSequence, kSequence - 1);
    old_fields.flags = 0x2;
    primary_ = hive_test::Hive(old_fields, kFile);
  }

  // The primary after the first `bytes` of the runs' pages were written in place.
  Bytes PagesWritten(std::size_t bytes) const {
    Bytes primary = primary_;
    for (const hive::PageRun& run : kRuns) {
      const std::size_t size = std::min<std::size_t>(bytes, run.size);
      const std::size_t at = hive::kBaseBlockSize + run.offset;
      if (primary.size() < at + size) primary.resize(at + size);
      std::copy(wanted_.begin() + static_cast<std::ptrdiff_t>(at),
                wanted_.begin() + static_cast<std::ptrdiff_t>(at + size),
                primary.begin() + static_cast<std::ptrdiff_t>(at));
      bytes -= size;
    }
    return primary;
  }

  static constexpr hive::PageRun kRuns[] = {{kPage, kPage}, {3 * kPage, 2 * kPage}};
  Bytes wanted_, log_, primary_;
};

TEST_P(CommitLog, IsTheFormatAskedFor) {
  const std::optional<hive::LogBaseBlock> header = hive::ReadLogBaseBlock(log_);
  ASSERT_TRUE(header.has_value());
  if (GetParam() == hive::LogFormat::kOld) {
    EXPECT_EQ(header->file_type, hive::kFileTypeOldLog);
    // One bit per sector of the five pages: pages 1, 3 and 4 dirty.
    EXPECT_EQ(Bytes(log_.begin() + 512, log_.begin() + 521),
              (Bytes{'D', 'I', 'R', 'T', 0x00, 0xFF, 0x00, 0xFF, 0xFF}));
    EXPECT_EQ(log_.size(), 1024 + 3 * kPage);
    return;
  }
  EXPECT_EQ(header->file_type, hive::kFileTypeNewLog);
  EXPECT_EQ(header->sequence, kSequence);
  // Windows ends every entry on a page of the log file.
  EXPECT_EQ(log_.size() % kPage, 0u);
  const std::vector<hive::LogEntry> entries = hive::ReadNewFormatEntries(log_);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].flags, 1u);  // the KTM bit alone
  EXPECT_EQ(entries[0].bins_size, 5 * kPage);
}

TEST_P(CommitLog, RecoversTheNewHiveAtEveryPointOfThePageWrites) {
  for (std::size_t written = 0; written <= 3 * kPage; written += 512) {
    SCOPED_TRACE(written);
    const Bytes primary = PagesWritten(written);
    for (const auto& logs : {Dual(log_, std::nullopt), Dual(std::nullopt, log_),
                             hive::Logs{log_, std::nullopt, std::nullopt}}) {
      const Outcome out = RecoverCopy(primary, logs);
      ASSERT_EQ(out.recovery.state, HiveState::Recovered);
      EXPECT_EQ(out.hive, wanted_);
      EXPECT_EQ(out.recovery.changed_pages, (std::vector<std::uint32_t>{1, 3, 4}));
      EXPECT_EQ(out.recovery.highest_sequence, kSequence);
    }
  }
}

// Before the primary is marked dirty, a log cut anywhere changes nothing.
TEST_P(CommitLog, ALogCutShortBesideTheCleanPrimaryIsIgnored) {
  Bytes clean = primary_;
  hive::Store32(clean.data() + 8, kSequence);
  hive::SealBaseBlock(clean.data());
  for (std::size_t size = 0; size <= log_.size(); size += 512) {
    const Bytes cut(log_.begin(), log_.begin() + static_cast<std::ptrdiff_t>(size));
    const Outcome out = RecoverCopy(clean, Dual(cut, std::nullopt));
    ASSERT_EQ(out.recovery.state, HiveState::Clean) << size;
    ASSERT_EQ(out.hive, clean) << size;
  }
}

INSTANTIATE_TEST_SUITE_P(BothFormats, CommitLog,
                         testing::Values(hive::LogFormat::kOld, hive::LogFormat::kNew),
                         [](const testing::TestParamInfo<hive::LogFormat>& param) {
                           return param.param == hive::LogFormat::kOld ? "Old" : "New";
                         });

}  // namespace
