#pragma once

// Hives made byte by byte, for what libhivex cannot make: damaged and
// crafted hives, big data records, index roots, keys nested deeper than any
// real hive. Written from the file format alone, apart from the engine's
// own layout code; the well-formed ones are read back through libhivex by
// the tests to show that they are real hives.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace hive_test {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;  // a Bytes, or a hive's own bytes
inline Bytes Copy(ByteView bytes) {
  return Bytes(bytes.begin(), bytes.end());
}

inline constexpr std::uint32_t kNone = 0xFFFFFFFF;  // a reference to nothing

// Field offsets inside records, counted from the start of the cell (its
// 4-byte size included), so that `cell + offset` is where the field is in
// the hive bins data.
namespace raw {
inline constexpr std::uint32_t kSignature = 4;  // of every record
inline constexpr std::uint32_t kKeyFlags = 4 + 2;
inline constexpr std::uint32_t kKeyLastWritten = 4 + 4;
inline constexpr std::uint32_t kKeySubkeyCount = 4 + 20;
inline constexpr std::uint32_t kKeyVolatileSubkeyCount = 4 + 24;
inline constexpr std::uint32_t kKeySubkeys = 4 + 28;
inline constexpr std::uint32_t kKeyVolatileSubkeys = 4 + 32;
inline constexpr std::uint32_t kKeyValueCount = 4 + 36;
inline constexpr std::uint32_t kKeyValues = 4 + 40;
inline constexpr std::uint32_t kKeySecurity = 4 + 44;
inline constexpr std::uint32_t kKeyClassName = 4 + 48;
inline constexpr std::uint32_t kKeyMaxValueName = 4 + 60;
inline constexpr std::uint32_t kKeyMaxValueData = 4 + 64;
inline constexpr std::uint32_t kKeyNameLength = 4 + 72;
inline constexpr std::uint32_t kKeyClassLength = 4 + 74;
inline constexpr std::uint32_t kValueNameLength = 4 + 2;
inline constexpr std::uint32_t kValueDataSize = 4 + 4;
inline constexpr std::uint32_t kValueData = 4 + 8;
inline constexpr std::uint32_t kValueType = 4 + 12;
inline constexpr std::uint32_t kValueFlags = 4 + 16;
inline constexpr std::uint32_t kSecurityReferences = 4 + 12;
inline constexpr std::uint32_t kSecurityDescriptorSize = 4 + 16;
inline constexpr std::uint32_t kListCount = 4 + 2;     // subkey lists and big data records
inline constexpr std::uint32_t kListElements = 4 + 4;  // subkey lists
inline constexpr std::uint32_t kBigDataList = 4 + 4;
// Base block.
inline constexpr std::uint32_t kMajorVersion = 20;
inline constexpr std::uint32_t kMinorVersion = 24;
inline constexpr std::uint32_t kFileType = 28;
inline constexpr std::uint32_t kFileFormat = 32;
inline constexpr std::uint32_t kRootCell = 36;
inline constexpr std::uint32_t kBinsSize = 40;
inline constexpr std::uint32_t kBaseBlock = 4096;
// Bin header.
inline constexpr std::uint32_t kBinOffset = 4;
inline constexpr std::uint32_t kBinSize = 8;
inline constexpr std::uint32_t kBinHeader = 32;
}  // namespace raw

// Cells appended one after the other into bins of 4096 bytes; a cell that
// does not fit in the current bin closes it with a free cell and opens the
// next, made as large as the cell needs.
class RawHive {
 public:
  explicit RawHive(std::uint32_t minor_version = 5) : minor_version_(minor_version) {}

  // An allocated cell holding `data`, zero-padded to a multiple of 8.
  std::uint32_t Add(const Bytes& data);
  // A free cell of `size` bytes (a multiple of 8) holding zeros.
  std::uint32_t AddFree(std::uint32_t size);
  // The whole file: base block (versions 1.minor, primary file, root key
  // at `root`, sealed checksum), then the bins, the last closed with a
  // free cell.
  Bytes Image(std::uint32_t root) const;

 private:
  void Room(std::uint32_t size);

  std::uint32_t minor_version_;
  Bytes bins_;
  std::uint32_t bin_end_ = 0;  // end of the current bin
  std::uint32_t used_ = 0;     // end of the last cell
};

// Records as cell data. Names are stored one byte per character when
// `compressed` (every character then below 256), else as UTF-16LE.
struct KeyFields {
  std::uint32_t security = kNone;
  std::uint32_t subkey_count = 0;
  std::uint32_t subkeys = kNone;
  std::uint32_t value_count = 0;
  std::uint32_t values = kNone;
  std::uint32_t class_name = kNone;
  std::uint16_t class_length = 0;
};
Bytes KeyRecord(std::u16string_view name, const KeyFields& fields, bool compressed = true);
// `size_field` as stored: with its top bit set, `data_field` holds the data.
Bytes ValueRecord(std::u16string_view name, std::uint32_t type, std::uint32_t size_field,
                  std::uint32_t data_field, bool compressed = true);
Bytes SecurityRecord(std::uint32_t references);
// `kind`: "li", "lf", "lh" or "ri"; hints and hashes are left zero.
Bytes SubkeyList(std::string_view kind, const std::vector<std::uint32_t>& cells);
// A value list or a big data record's segment list.
Bytes CellList(const std::vector<std::uint32_t>& cells);
Bytes BigDataRecord(std::uint16_t segments, std::uint32_t list);
Bytes Utf16Bytes(std::u16string_view text);

// Little-endian access to an image; `at` counts from the start of the file.
std::uint32_t Get32(ByteView image, std::size_t at);
void Put16(Bytes* image, std::size_t at, std::uint16_t v);
void Put32(Bytes* image, std::size_t at, std::uint32_t v);
// The same, at `at` in the hive bins data (a cell offset plus a raw:: field).
inline std::uint32_t BinsGet32(ByteView image, std::uint32_t at) {
  return Get32(image, raw::kBaseBlock + std::size_t{at});
}
inline void BinsPut16(Bytes* image, std::uint32_t at, std::uint16_t v) {
  Put16(image, raw::kBaseBlock + std::size_t{at}, v);
}
inline void BinsPut32(Bytes* image, std::uint32_t at, std::uint32_t v) {
  Put32(image, raw::kBaseBlock + std::size_t{at}, v);
}

// The small well-formed hive most check and read tests start from, and the
// cells they damage. See MakeSmallHive for its contents.
struct SmallHive {
  Bytes image;
  std::uint32_t root, security, values, dword, text, text_data, big, big_record, segment_list,
      segment0, segment1, subkeys, fast_leaf, hash_leaf, child, class_name, wide, wide_values,
      wide_value, wide_data, spare, tiny, free_cell, first_bin_end, last_bin;
};
SmallHive MakeSmallHive(std::uint32_t minor_version = 5);

// What the small hive holds, for comparing with what is read from it.
inline constexpr std::uint32_t kSmallDword = 0x12345678;
Bytes SmallText();      // "hello" as REG_SZ
Bytes SmallBig();       // 20,000 bytes, two segments of big data
Bytes SmallWideData();  // 6 bytes

// `depth` keys, each the only subkey of the one before: key i is named
// "K<i>". With `loop`, the deepest key lists the root as its subkey.
Bytes DeepHive(std::uint32_t depth, bool loop = false);

}  // namespace hive_test
