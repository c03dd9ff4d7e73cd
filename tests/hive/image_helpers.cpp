/*
 * Test helpers that flatten a hive into a list of keys with their values, look keys and values up
 * by name, and compare two such lists. DumpImage walks the tree from the root, giving each key a
 * backslash-joined path. FindKey and FindValue walk the same Hive accessors and match names
 * without regard to ASCII case. SameDump compares two dumps first by their text rendering, then by
 * raw value bytes. Utf8 and Utf16Name convert names between UTF-16 and UTF-8.
 */
#include "tests/hive/image_helpers.h"

#include <algorithm>

#include "tests/offline/support/empty_hive.h"
#include "tests/support/raw_hive.h"

namespace hive_test {
namespace {

// Folds only A to Z, so non-ASCII letters must match exactly; strings of different lengths never
// match.
bool SameAscii(std::string_view a, std::string_view b) {
  const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Pre-order: a key is pushed before its subkeys, so parents always precede children in the dump.
// The root's path is empty, so its children get bare names rather than a leading backslash.
void DumpKey(const hive::Hive& hive, hive::Cell key, const std::string& path, HiveDump* dump) {
  DumpedKey dumped{path, {}};
  for (std::uint32_t i = 0; i < hive.ValueCount(key); ++i) {
    const hive::Cell value = hive.ValueAt(key, i);
    dumped.values.push_back(
        {Utf8(hive.ValueName(value)), hive.ValueType(value), hive.ValueData(value)});
  }
  dump->push_back(std::move(dumped));
  for (const hive::Cell child : hive.Subkeys(key)) {
    const std::string name = Utf8(hive.KeyName(child));
    DumpKey(hive, child, path.empty() ? name : path + "\\" + name, dump);
  }
}

}  // namespace

std::string Utf8(std::u16string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = text[i];
    // A high surrogate is joined with the next unit into one code point; a high surrogate in the
    // last position falls through to the three-byte branch.
    if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size()) {
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
    }
    const auto put = [&](char32_t bits) { out.push_back(static_cast<char>(bits)); };
    // For example, U+00E9 takes the two-byte branch: 0xC0|3 gives 0xC3, and 0x80|0x29 gives 0xA9.
    if (c < 0x80) {
      put(c);
    } else if (c < 0x800) {
      put(0xC0 | c >> 6);
      put(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      put(0xE0 | c >> 12);
      put(0x80 | (c >> 6 & 0x3F));
      put(0x80 | (c & 0x3F));
    } else {
      put(0xF0 | c >> 18);
      put(0x80 | (c >> 12 & 0x3F));
      put(0x80 | (c >> 6 & 0x3F));
      put(0x80 | (c & 0x3F));
    }
  }
  return out;
}

std::u16string Utf16Name(std::string_view utf8) {
  const Bytes units = Utf16(utf8);
  std::u16string out;
  // Reads the bytes as little-endian pairs; a trailing odd byte is dropped.
  for (std::size_t i = 0; i + 1 < units.size(); i += 2) {
    out.push_back(static_cast<char16_t>(units[i] | units[i + 1] << 8));
  }
  return out;
}

HiveDump DumpImage(const hive::Hive& hive) {
  HiveDump dump;
  DumpKey(hive, hive.Root(), "", &dump);
  return dump;
}

// An empty path yields the root.
hive::Cell FindKey(const hive::Hive& hive, std::string_view path) {
  hive::Cell key = hive.Root();
  while (!path.empty()) {
    const std::size_t cut = path.find('\\');
    const std::string_view name = path.substr(0, cut);
    path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
    hive::Cell found = hive::kNoCell;
    // No break, so if several subkeys match, the last one wins.
    for (const hive::Cell child : hive.Subkeys(key)) {
      if (SameAscii(Utf8(hive.KeyName(child)), name)) found = child;
    }
    // A missing segment stops the walk and returns kNoCell.
    if (found == hive::kNoCell) return found;
    key = found;
  }
  return key;
}

// Unlike FindKey, returns the first matching value.
hive::Cell FindValue(const hive::Hive& hive, hive::Cell key, std::string_view name) {
  for (std::uint32_t i = 0; i < hive.ValueCount(key); ++i) {
    const hive::Cell value = hive.ValueAt(key, i);
    if (SameAscii(Utf8(hive.ValueName(value)), name)) return value;
  }
  return hive::kNoCell;
}

testing::AssertionResult SameDump(const HiveDump& actual, const HiveDump& expected) {
  const auto lines = [](const HiveDump& dump) {
    std::vector<std::string> out;
    const std::string text = ToText(dump);
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      // Lines are cut to 160 characters, so differences beyond that point are left to the byte
      // check below.
      out.push_back(text.substr(at, std::min<std::size_t>(end - at, 160)));
      at = end + 1;
    }
    return out;
  };
  const std::vector<std::string> a = lines(actual);
  const std::vector<std::string> b = lines(expected);
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    // A line present in only one dump shows "(nothing)" on the other side and always fails.
    const std::string left = i < a.size() ? a[i] : "(nothing)";
    const std::string right = i < b.size() ? b[i] : "(nothing)";
    if (left != right || i >= a.size() || i >= b.size()) {
      return testing::AssertionFailure()
             << "line " << i << ":\n  actual:   " << left << "\n  expected: " << right;
    }
  }
  // Reached only when every text line agrees; expected is indexed by actual's key and value
  // positions.
  for (std::size_t k = 0; k < actual.size(); ++k) {
    for (std::size_t v = 0; v < actual[k].values.size(); ++v) {
      const Bytes& left = actual[k].values[v].data;
      const Bytes& right = expected[k].values[v].data;
      if (left == right) continue;
      const auto differ = std::mismatch(left.begin(), left.end(), right.begin(), right.end());
      return testing::AssertionFailure()
             << "[" << actual[k].path << "] \"" << actual[k].values[v].name << "\": " << left.size()
             << " bytes, expected " << right.size() << ", first difference at "
             << (differ.first - left.begin());
    }
  }
  return testing::AssertionSuccess();
}

HiveDump DumpThroughLibhivex(ByteView image, const TempFolder& folder) {
  // The image is written to a file so that DumpHive can read it back from disk.
  const std::string path = folder.path() + "/written";
  WriteFileBytes(path, Copy(image));
  return DumpHive(path);
}

std::int32_t RawCellSize(ByteView image, hive::Cell cell) {
  // The 32-bit word at the cell's offset is reinterpreted as signed.
  return static_cast<std::int32_t>(BinsGet32(image, cell));
}

}  // namespace hive_test
