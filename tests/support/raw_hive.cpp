#include "tests/support/raw_hive.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace hive_test {
namespace {

constexpr std::uint32_t kPage = 4096;

std::uint32_t RoundUp(std::uint32_t n, std::uint32_t unit) {
  return (n + unit - 1) / unit * unit;
}

void Append16(Bytes* out, std::uint16_t v) {
  out->push_back(static_cast<std::uint8_t>(v));
  out->push_back(static_cast<std::uint8_t>(v >> 8));
}
void Append32(Bytes* out, std::uint32_t v) {
  Append16(out, static_cast<std::uint16_t>(v));
  Append16(out, static_cast<std::uint16_t>(v >> 16));
}
void AppendText(Bytes* out, std::string_view text) {
  out->insert(out->end(), text.begin(), text.end());
}

Bytes NameBytes(std::u16string_view name, bool compressed) {
  if (!compressed) return Utf16Bytes(name);
  Bytes out;
  for (const char16_t c : name) {
    if (c > 0xFF) throw std::invalid_argument("raw hive: name does not fit one byte per character");
    out.push_back(static_cast<std::uint8_t>(c));
  }
  return out;
}

}  // namespace

void RawHive::Room(std::uint32_t size) {
  if (used_ + size <= bin_end_) return;
  if (used_ < bin_end_) {  // close the current bin with a free cell
    Put32(&bins_, used_, bin_end_ - used_);
  }
  const std::uint32_t bin = static_cast<std::uint32_t>(bins_.size());
  const std::uint32_t bin_size = RoundUp(size + raw::kBinHeader, kPage);
  bins_.resize(bins_.size() + bin_size, 0);
  std::copy_n("hbin", 4, bins_.begin() + bin);
  Put32(&bins_, bin + raw::kBinOffset, bin);
  Put32(&bins_, bin + raw::kBinSize, bin_size);
  bin_end_ = bin + bin_size;
  used_ = bin + raw::kBinHeader;
}

std::uint32_t RawHive::Add(const Bytes& data) {
  const std::uint32_t size = RoundUp(static_cast<std::uint32_t>(data.size()) + 4, 8);
  Room(size);
  const std::uint32_t cell = used_;
  Put32(&bins_, cell, 0u - size);
  std::copy(data.begin(), data.end(), bins_.begin() + cell + 4);
  used_ += size;
  return cell;
}

std::uint32_t RawHive::AddFree(std::uint32_t size) {
  Room(size);
  const std::uint32_t cell = used_;
  Put32(&bins_, cell, size);
  used_ += size;
  return cell;
}

Bytes RawHive::Image(std::uint32_t root) const {
  Bytes image(raw::kBaseBlock, 0);
  std::copy_n("regf", 4, image.begin());
  Put32(&image, 4, 1);  // sequence numbers, equal: a clean file
  Put32(&image, 8, 1);
  Put32(&image, raw::kMajorVersion, 1);
  Put32(&image, raw::kMinorVersion, minor_version_);
  Put32(&image, raw::kFileType, 0);
  Put32(&image, raw::kFileFormat, 1);
  Put32(&image, raw::kRootCell, root);
  Put32(&image, raw::kBinsSize, static_cast<std::uint32_t>(bins_.size()));
  Put32(&image, 44, 1);  // clustering factor
  image.insert(image.end(), bins_.begin(), bins_.end());
  if (used_ < bin_end_) Put32(&image, raw::kBaseBlock + used_, bin_end_ - used_);
  std::uint32_t checksum = 0;
  for (std::size_t i = 0; i < 508; i += 4) checksum ^= Get32(image, i);
  if (checksum == 0) checksum = 1;
  if (checksum == 0xFFFFFFFF) checksum = 0xFFFFFFFE;
  Put32(&image, 508, checksum);
  return image;
}

Bytes Utf16Bytes(std::u16string_view text) {
  Bytes out;
  for (const char16_t c : text) Append16(&out, c);
  return out;
}

Bytes KeyRecord(std::u16string_view name, const KeyFields& fields, bool compressed) {
  const Bytes name_bytes = NameBytes(name, compressed);
  Bytes out;
  AppendText(&out, "nk");
  Append16(&out, compressed ? 0x20 : 0);
  Append32(&out, 0);  // last written: a FILETIME in the 2010s
  Append32(&out, 0x01D00000);
  Append32(&out, 0);      // access bits
  Append32(&out, kNone);  // parent: not read
  Append32(&out, fields.subkey_count);
  Append32(&out, 0);  // volatile subkeys
  Append32(&out, fields.subkeys);
  Append32(&out, kNone);  // volatile subkey list
  Append32(&out, fields.value_count);
  Append32(&out, fields.values);
  Append32(&out, fields.security);
  Append32(&out, fields.class_name);
  for (int i = 0; i < 5; ++i) Append32(&out, 0);  // largest name, class, value name, data; work var
  Append16(&out, static_cast<std::uint16_t>(name_bytes.size()));
  Append16(&out, fields.class_length);
  out.insert(out.end(), name_bytes.begin(), name_bytes.end());
  return out;
}

Bytes ValueRecord(std::u16string_view name, std::uint32_t type, std::uint32_t size_field,
                  std::uint32_t data_field, bool compressed) {
  const Bytes name_bytes = NameBytes(name, compressed);
  Bytes out;
  AppendText(&out, "vk");
  Append16(&out, static_cast<std::uint16_t>(name_bytes.size()));
  Append32(&out, size_field);
  Append32(&out, data_field);
  Append32(&out, type);
  Append16(&out, compressed && !name.empty() ? 1 : 0);
  Append16(&out, 0);
  out.insert(out.end(), name_bytes.begin(), name_bytes.end());
  return out;
}

// A self-relative descriptor with no owner, group or lists: never read by
// the engine, only its size is.
Bytes SecurityRecord(std::uint32_t references) {
  Bytes out;
  AppendText(&out, "sk");
  Append16(&out, 0);
  Append32(&out, kNone);  // links of the security list: not read
  Append32(&out, kNone);
  Append32(&out, references);
  Append32(&out, 20);
  const std::uint8_t descriptor[20] = {1, 0, 0x04, 0x80};
  out.insert(out.end(), std::begin(descriptor), std::end(descriptor));
  return out;
}

Bytes SubkeyList(std::string_view kind, const std::vector<std::uint32_t>& cells) {
  Bytes out;
  AppendText(&out, kind);
  Append16(&out, static_cast<std::uint16_t>(cells.size()));
  const bool with_hints = kind == "lf" || kind == "lh";
  for (const std::uint32_t cell : cells) {
    Append32(&out, cell);
    if (with_hints) Append32(&out, 0);
  }
  return out;
}

Bytes CellList(const std::vector<std::uint32_t>& cells) {
  Bytes out;
  for (const std::uint32_t cell : cells) Append32(&out, cell);
  return out;
}

Bytes BigDataRecord(std::uint16_t segments, std::uint32_t list) {
  Bytes out;
  AppendText(&out, "db");
  Append16(&out, segments);
  Append32(&out, list);
  return out;
}

std::uint32_t Get32(ByteView image, std::size_t at) {
  if (at > image.size() || image.size() - at < 4) throw std::out_of_range("Get32 past the image");
  std::uint32_t v = 0;
  for (std::size_t i = 4; i-- > 0;) v = v << 8 | image[at + i];
  return v;
}

void Put16(Bytes* image, std::size_t at, std::uint16_t v) {
  image->at(at) = static_cast<std::uint8_t>(v);
  image->at(at + 1) = static_cast<std::uint8_t>(v >> 8);
}

void Put32(Bytes* image, std::size_t at, std::uint32_t v) {
  Put16(image, at, static_cast<std::uint16_t>(v));
  Put16(image, at + 2, static_cast<std::uint16_t>(v >> 16));
}

Bytes SmallText() {
  return Utf16Bytes(std::u16string_view(u"hello\0", 6));
}

Bytes SmallBig() {
  Bytes data(20000);
  for (std::size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
  }
  return data;
}

Bytes SmallWideData() {
  return {1, 2, 3, 4, 5, 6};
}

// Made by hand, cell by cell, in this order:
//   bin 0 (4096 bytes): the security cell shared by the three keys; "Dword"
//     (REG_DWORD, inline); "Text" (REG_SZ "hello") and its data cell; the
//     class name "Vendor 0A" (UTF-16) of key "Café" (name stored one byte
//     per character, é as 0xE9); key "Vendor Ω" (name in UTF-16) with one
//     value "Name Ω" (UTF-16 name, 6 bytes of REG_BINARY in a cell); a
//     fast leaf listing "Café", a hash leaf listing "Vendor Ω", the index
//     root over both that is the root's subkey list; two allocated cells
//     nothing references, "spare" (92 bytes of 'x', room for any record)
//     and "tiny" (4 bytes); a free cell of 64 bytes; the rest of the bin
//     free;
//   bin 1 (16384 bytes): the first big data segment (16344 bytes), filling it;
//   bin 2 (4096 bytes): the last segment (3656 bytes), the segment list,
//     the big data record, "Big" (REG_BINARY, 20,000 bytes), the root's
//     value list (Dword, Text, Big), the root key "ROOT".
SmallHive MakeSmallHive(std::uint32_t minor_version) {
  RawHive raw(minor_version);
  SmallHive h{};
  h.security = raw.Add(SecurityRecord(3));
  h.dword = raw.Add(ValueRecord(u"Dword", 4, 0x80000004, kSmallDword));
  h.text_data = raw.Add(SmallText());
  h.text = raw.Add(ValueRecord(u"Text", 1, 12, h.text_data));
  h.class_name = raw.Add(Utf16Bytes(u"Vendor 0A"));
  h.child = raw.Add(KeyRecord(
      u"Caf\u00E9", {.security = h.security, .class_name = h.class_name, .class_length = 18}));
  h.wide_data = raw.Add(SmallWideData());
  h.wide_value = raw.Add(ValueRecord(u"Name \u03A9", 3, 6, h.wide_data, false));
  h.wide_values = raw.Add(CellList({h.wide_value}));
  h.wide = raw.Add(KeyRecord(u"Vendor \u03A9",
                             {.security = h.security, .value_count = 1, .values = h.wide_values},
                             false));
  h.fast_leaf = raw.Add(SubkeyList("lf", {h.child}));
  h.hash_leaf = raw.Add(SubkeyList("lh", {h.wide}));
  h.subkeys = raw.Add(SubkeyList("ri", {h.fast_leaf, h.hash_leaf}));
  Bytes spare(88, 'x');
  h.spare = raw.Add(spare);
  h.tiny = raw.Add({'x', 'x', 0, 0});
  h.free_cell = raw.AddFree(64);
  h.first_bin_end = 4096;

  const Bytes big = SmallBig();
  h.segment0 = raw.Add(Bytes(big.begin(), big.begin() + 16344));
  h.segment1 = raw.Add(Bytes(big.begin() + 16344, big.end()));
  h.last_bin = h.segment1 - raw::kBinHeader;
  h.segment_list = raw.Add(CellList({h.segment0, h.segment1}));
  h.big_record = raw.Add(BigDataRecord(2, h.segment_list));
  h.big = raw.Add(ValueRecord(u"Big", 3, static_cast<std::uint32_t>(big.size()), h.big_record));
  h.values = raw.Add(CellList({h.dword, h.text, h.big}));
  h.root = raw.Add(KeyRecord(u"ROOT", {.security = h.security,
                                       .subkey_count = 2,
                                       .subkeys = h.subkeys,
                                       .value_count = 3,
                                       .values = h.values}));
  h.image = raw.Image(h.root);
  return h;
}

// Made from the deepest key up, each key's fast leaf naming the one below;
// all share one security cell. The loop is a leaf naming the root, patched
// in once the root's place is known.
Bytes DeepHive(std::uint32_t depth, bool loop) {
  RawHive raw;
  const std::uint32_t security = raw.Add(SecurityRecord(depth));
  std::uint32_t below = kNone;
  std::uint32_t loop_leaf = kNone;
  if (loop) loop_leaf = raw.Add(SubkeyList("lf", {kNone}));
  for (std::uint32_t i = depth; i-- > 0;) {
    KeyFields fields{.security = security};
    if (below != kNone) {
      fields.subkey_count = 1;
      fields.subkeys = raw.Add(SubkeyList("lf", {below}));
    } else if (loop) {
      fields.subkey_count = 1;
      fields.subkeys = loop_leaf;
    }
    const std::string name = "K" + std::to_string(i);
    below = raw.Add(KeyRecord(std::u16string(name.begin(), name.end()), fields));
  }
  Bytes image = raw.Image(below);
  if (loop) BinsPut32(&image, loop_leaf + raw::kListElements, below);
  return image;
}

}  // namespace hive_test
