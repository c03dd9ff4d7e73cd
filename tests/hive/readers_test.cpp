// Readers written apart from libhivex and from this engine (libregf's
// regfexport, reglookup, chntpw's reged) read every hive a change here
// writes exactly as they read a hive that libhivex builds afresh with the
// intended content: the same keys, values, types and data. Key times are
// left out (the change sets its key's), and so is the order of keys, which
// a hive built afresh need not share.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "hive/hive.h"
#include "tests/hive/image_helpers.h"
#include "tests/support/raw_hive.h"
#include "tests/support/split_mix.h"

namespace hive_test {
namespace {

using hive::Cell;
using hive::Hive;

constexpr std::uint64_t kNow = 0x01DA5B3C12345678;
constexpr const char* kDriverKey = "ControlSet001\\Control\\Class\\{36fc9e60}\\0000";

struct Reader {
  const char* name;
  const char* program;  // looked for on the path and in the sbin folders
  // The shell command that prints the hive `file` as the reader reads it;
  // `scratch` is a file it may write.
  std::string (*command)(const std::string& program, const std::string& file,
                         const std::string& scratch);
  // Whether a line opens a key's block, and the line as it is compared.
  bool (*opens_key)(const std::string& line);
  std::string (*normal)(const std::string& line);
};

std::string Unchanged(const std::string& line) {
  return line;
}

const Reader kReaders[] = {
    {"regfexport", "regfexport",
     [](const std::string& program, const std::string& file, const std::string&) {
       return program + " '" + file + "'";
     },
     [](const std::string& line) { return line.starts_with("Key path: "); }, Unchanged},
    {"reglookup", "reglookup",
     [](const std::string& program, const std::string& file, const std::string&) {
       return program + " '" + file + "'";
     },
     [](const std::string& line) { return line.find(",KEY,") != std::string::npos; },
     // A key's line ends with its last-written time.
     [](const std::string& line) {
       return line.find(",KEY,") == std::string::npos ? line : line.substr(0, line.rfind(','));
     }},
    {"reged", "reged",
     [](const std::string& program, const std::string& file, const std::string& scratch) {
       return program + " -x '" + file + "' 'HKEY_LOCAL_MACHINE\\SYSTEM' '\\' '" + scratch +
              "' >/dev/null && cat '" + scratch + "'";
     },
     [](const std::string& line) { return line.starts_with("["); }, Unchanged},
};

std::string FindProgram(const char* program) {
  for (const char* folder : {"/usr/bin", "/usr/sbin", "/bin", "/sbin", "/usr/local/bin"}) {
    const std::string path = std::string(folder) + "/" + program;
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

// What `command` prints on standard output; its status in `*status`.
std::string Output(const std::string& command, int* status) {
  std::string out;
  FILE* pipe = popen((command + " 2>/dev/null </dev/null").c_str(), "r");
  if (pipe == nullptr) {
    *status = -1;
    return out;
  }
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    out.append(buffer, got);
  }
  *status = pclose(pipe);
  return out;
}

// The reader's output for the hive `image`, key blocks sorted.
std::string ReadThrough(const Reader& reader, const std::string& program, ByteView image,
                        const TempFolder& folder, const std::string& name) {
  const std::string file = folder.path() + "/" + name;
  WriteFileBytes(file, Bytes(image.begin(), image.end()));
  int status = 0;
  const std::string output =
      Output(reader.command(program, file, folder.path() + "/" + name + ".out"), &status);
  EXPECT_EQ(status, 0) << reader.name << " failed on " << name;
  std::vector<std::string> blocks;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (reader.opens_key(line) || blocks.empty()) blocks.emplace_back();
    blocks.back() += reader.normal(line) + "\n";
  }
  std::sort(blocks.begin(), blocks.end());
  std::string all;
  for (const std::string& block : blocks) all += block;
  return all;
}

// A hive libhivex builds afresh from `dump`: the content intended.
Bytes Rebuilt(const HiveDump& dump, const TempFolder& folder) {
  const std::string path = folder.path() + "/intended";
  {
    HiveBuilder builder(path);
    for (const DumpedKey& key : dump) {
      if (!key.path.empty()) builder.AddKey(key.path);
      for (const DumpedValue& value : key.values) {
        builder.PutValue(key.path, value.name, value.type, value.data);
      }
    }
    builder.Save();
  }
  return ReadFileBytes(path);
}

// One change as a test makes it: a hive, and the values set in it.
struct Change {
  const char* name;
  std::function<void(HiveBuilder&)> fill;
  struct Set {
    std::string key;
    std::string value;
    std::uint32_t type;
    Bytes data;
  };
  std::vector<Set> sets;
};

// Makes the change in a hive built for it, and reads the result and a hive
// built afresh with the intended content through `reader`.
void ExpectIntendedChange(const Reader& reader, const std::string& program, const Change& change) {
  const TempFolder folder;
  BuiltHive built = BuildHive(folder, change.fill);
  ASSERT_NE(built.hive, nullptr);
  Hive& hive = *built.hive;
  HiveDump intended = DumpHive(folder.path() + "/built");
  for (const Change::Set& set : change.sets) {
    const Cell key = FindKey(hive, set.key);
    ASSERT_TRUE(hive.SetValue(key, FindValue(hive, key, set.value), Utf16Name(set.value), set.type,
                              set.data, kNow));
    PutDumpedValue(&intended, set.key, set.value, set.type, set.data);
  }
  const std::string written = ReadThrough(reader, program, hive.Bytes(), folder, "written");
  EXPECT_FALSE(written.empty());
  EXPECT_EQ(written, ReadThrough(reader, program, Rebuilt(intended, folder), folder, "intended"));
}

class IndependentReaders : public testing::TestWithParam<Reader> {};

TEST_P(IndependentReaders, ReadExactlyTheIntendedChange) {
  const Reader& reader = GetParam();
  const std::string program = FindProgram(reader.program);
  if (program.empty()) GTEST_SKIP() << reader.program << " is not installed";

  const std::vector<Change> changes = {
      {"a dword changed in place",
       [](HiveBuilder& b) {
         b.PutDword(kDriverKey, "UvcFlags", 1);
         b.PutString(kDriverKey, "DriverDesc", "Vendor 0A camera");
       },
       {{kDriverKey, "UvcFlags", kRegDword, Dword(16)}}},
      {"a new value, the value list grown",
       [](HiveBuilder& b) {
         b.PutString(kDriverKey, "DriverDesc", "Vendor 0A camera");
         b.PutDword(kDriverKey, "Other", 5);
       },
       {{kDriverKey, "UvcFlags", kRegDword, Dword(16)}}},
      {"a string replaced by a dword, its cell freed",
       [](HiveBuilder& b) {
         b.PutString(kDriverKey, "Before", "a");
         b.PutString(kDriverKey, "UvcFlags", "a driver string");
         b.PutString(kDriverKey, "After", "b");
       },
       {{kDriverKey, "UvcFlags", kRegDword, Dword(16)}}},
      {"freed cells merged, then reused",
       [](HiveBuilder& b) {
         b.PutValue(kDriverKey, "First", kRegBinary, Bytes(200, 1));
         b.PutValue(kDriverKey, "Second", kRegBinary, Bytes(300, 2));
       },
       {{kDriverKey, "First", kRegDword, Dword(1)},
        {kDriverKey, "Second", kRegDword, Dword(2)},
        {kDriverKey, "Third", kRegBinary, Bytes(480, 3)}}},
      // Not big data: libhivex, which builds the intended hive, keeps any
      // size in one cell, which neither libregf nor reged reads.
      {"a new bin",
       [](HiveBuilder& b) { b.PutString(kDriverKey, "DriverDesc", "Vendor 0A camera"); },
       {{kDriverKey, "Large", kRegBinary, Bytes(12300, 0x5A)}}},
  };
  for (const Change& change : changes) {
    SCOPED_TRACE(change.name);
    ExpectIntendedChange(reader, program, change);
  }
  // And random values, of every storage but big data, set in random keys
  // of random hives. A dword is 4 bytes, as Windows writes it: reged reads
  // one of another size from wherever its data field points.
  const char* const names[] = {"UvcFlags", "uvcflags", "Driver", "", "Class", "Data"};
  const std::uint32_t types[] = {0, kRegSz, kRegBinary, kRegDword, kRegMultiSz, 11};
  const std::size_t sizes[] = {0, 1, 4, 5, 12, 100, 1000, 4000};
  for (std::uint64_t seed = 1; seed <= 5; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    test_support::SplitMix random(seed);
    const auto data = [&](std::uint32_t type) {
      Bytes bytes(type == kRegDword ? 4 : random.Pick(sizes));
      for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random.Next());
      return bytes;
    };
    std::vector<std::string> paths = {""};
    for (std::uint32_t i = 1 + random.Below(8); i > 0; --i) {
      const std::string& parent = paths[random.Below(static_cast<std::uint32_t>(paths.size()))];
      const std::string name = "Key" + std::to_string(random.Below(5));
      paths.push_back(parent.empty() ? name : parent + "\\" + name);
    }
    std::vector<Change::Set> initial;
    for (const std::string& path : paths) {
      for (std::uint32_t i = random.Below(5); i > 0; --i) {
        const std::uint32_t type = random.Pick(types);
        initial.push_back({path, random.Pick(names), type, data(type)});
      }
    }
    Change change{"random",
                  [&](HiveBuilder& b) {
                    for (const std::string& path : paths) {
                      if (!path.empty()) b.AddKey(path);
                    }
                    for (const Change::Set& set : initial) {
                      b.PutValue(set.key, set.value, set.type, set.data);
                    }
                  },
                  {}};
    for (std::uint32_t op = 1 + random.Below(12); op > 0; --op) {
      const std::uint32_t type = random.Pick(types);
      change.sets.push_back({paths[random.Below(static_cast<std::uint32_t>(paths.size()))],
                             random.Pick(names), type, data(type)});
    }
    ExpectIntendedChange(reader, program, change);
  }
}

INSTANTIATE_TEST_SUITE_P(Readers, IndependentReaders, testing::ValuesIn(kReaders),
                         [](const testing::TestParamInfo<Reader>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace hive_test
