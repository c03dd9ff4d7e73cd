// How the empty hive is laid out, and why each field holds what it holds.
//
// A hive file is a 4096-byte base block followed by "bins" (multiples of
// 4096 bytes) that hold the cells. Every offset stored inside the hive is
// counted from the start of the first bin (file offset 4096), and every
// number is little-endian.
//
// Base block ("regf"):
//   0x000  "regf"
//   0x004  primary sequence number    } equal when the file is consistent;
//   0x008  secondary sequence number  } different while logs hold changes
//   0x00C  last written time (FILETIME)
//   0x014  major version 1, 0x018 minor version 5 (what Windows XP and later
//          write, and what the real SYSTEM hives carry)
//   0x01C  file type 0 (the primary file, not a log)
//   0x020  file format 1 (memory image)
//   0x024  offset of the root key's cell
//   0x028  size of all bins together
//   0x02C  clustering factor 1
//   0x030  file name, 64 bytes of UTF-16LE (informational only)
//   0x1FC  checksum: XOR of the 127 dwords before it
//   the rest is zero.
//
// Bin ("hbin") at file offset 4096, 4096 bytes long:
//   0x00 "hbin", 0x04 its own offset (0), 0x08 its size, 0x14 a timestamp;
//   cells start at 0x20. Each cell begins with its size as an int32:
//   negative while in use, positive when free; sizes are multiples of 8.
//
// The three cells:
//   - the root key ("nk"), flagged as the hive's entry key that cannot be
//     deleted, with a name stored in one byte per character ("ROOT"). No
//     subkeys, no values, no class name: those lists are 0xFFFFFFFF.
//   - its security descriptor ("sk"), which libhivex requires because every
//     key added below the root inherits it. It is the only one, so its
//     forward and backward links point to itself. The descriptor grants
//     Everyone full access to the key and its subkeys, owner Administrators.
//   - one free cell covering the rest of the bin, where Windows would also
//     keep free space. libhivex appends new bins for what it adds.
//
// Made by hand from the layout above, then checked by opening the result
// with libhivex (hivexsh, hivexregedit --export) and by filling it through
// libhivex in the tests.

#include "tests/offline/support/empty_hive.h"

#include <unistd.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace hive_test {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kBinSize = 4096;
constexpr std::uint32_t kNone = 0xFFFFFFFF;
// 2009-01-01 00:00:00 UTC as a FILETIME: any fixed, plausible time will do.
constexpr std::uint64_t kTimestamp = 128752416000000000ULL;

constexpr std::uint32_t kRootCell = 0x20;
constexpr std::uint32_t kRootCellSize = 0x58;  // 4 + 0x4C + "ROOT", rounded up to 8
constexpr std::uint32_t kSecurityCell = kRootCell + kRootCellSize;

void Put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(Bytes& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i)
    b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
void Put64(Bytes& b, std::size_t at, std::uint64_t v) {
  Put32(b, at, static_cast<std::uint32_t>(v));
  Put32(b, at + 4, static_cast<std::uint32_t>(v >> 32));
}
void PutText(Bytes& b, std::size_t at, const char* text) {
  std::memcpy(b.data() + at, text, std::strlen(text));
}
std::uint32_t Get32(const Bytes& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

// Self-relative security descriptor: header, DACL with one ACE, owner,
// group.
Bytes SecurityDescriptor() {
  const Bytes everyone = {1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};  // S-1-1-0
  const Bytes administrators = {1,  2, 0, 0, 0,    0, 0, 5,
                                32, 0, 0, 0, 0x20, 2, 0, 0};   // S-1-5-32-544
  const Bytes system = {1, 1, 0, 0, 0, 0, 0, 5, 18, 0, 0, 0};  // S-1-5-18
  constexpr std::uint16_t kAceSize = 8 + 12;
  constexpr std::uint16_t kAclSize = 8 + kAceSize;
  constexpr std::uint32_t kDacl = 20;
  constexpr std::uint32_t kOwner = kDacl + kAclSize;
  constexpr std::uint32_t kGroup = kOwner + 16;

  Bytes sd(kGroup + system.size(), 0);
  sd[0] = 1;             // revision
  Put16(sd, 2, 0x8004);  // self-relative, DACL present
  Put32(sd, 4, kOwner);
  Put32(sd, 8, kGroup);
  Put32(sd, 12, 0);  // no SACL
  Put32(sd, 16, kDacl);
  sd[kDacl] = 2;  // ACL revision
  Put16(sd, kDacl + 2, kAclSize);
  Put16(sd, kDacl + 4, 1);  // one ACE
  const std::size_t ace = kDacl + 8;
  sd[ace] = 0;         // ACCESS_ALLOWED_ACE_TYPE
  sd[ace + 1] = 0x02;  // CONTAINER_INHERIT_ACE: subkeys get it too
  Put16(sd, ace + 2, kAceSize);
  Put32(sd, ace + 4, 0xF003F);  // KEY_ALL_ACCESS
  std::memcpy(sd.data() + ace + 8, everyone.data(), everyone.size());
  std::memcpy(sd.data() + kOwner, administrators.data(), administrators.size());
  std::memcpy(sd.data() + kGroup, system.data(), system.size());
  return sd;
}

void WriteBaseBlock(Bytes& image, std::uint32_t sequence) {
  PutText(image, 0, "regf");
  Put32(image, kPrimarySequenceOffset, sequence);
  Put32(image, kSecondarySequenceOffset, sequence);
  Put64(image, 0x0C, kTimestamp);
  Put32(image, 0x14, 1);
  Put32(image, 0x18, 5);
  Put32(image, 0x1C, 0);
  Put32(image, 0x20, 1);
  Put32(image, 0x24, kRootCell);
  Put32(image, kHiveBinsSizeOffset, kBinSize);
  Put32(image, 0x2C, 1);
  const char name[] = "SYSTEM";
  for (std::size_t i = 0; name[i] != '\0'; ++i)
    Put16(image, 0x30 + 2 * i, static_cast<std::uint8_t>(name[i]));
  SealBaseBlock(&image);
}

void WriteRootKey(Bytes& image, std::size_t cell) {
  Put32(image, cell, static_cast<std::uint32_t>(-static_cast<std::int32_t>(kRootCellSize)));
  const std::size_t nk = cell + 4;
  PutText(image, nk, "nk");
  Put16(image, nk + 0x02, 0x002C);  // hive entry | no delete | one-byte name
  Put64(image, nk + 0x04, kTimestamp);
  Put32(image, nk + 0x10, kNone);  // parent: none for the root
  Put32(image, nk + 0x1C, kNone);  // subkey list
  Put32(image, nk + 0x20, kNone);  // volatile subkey list
  Put32(image, nk + 0x28, kNone);  // value list
  Put32(image, nk + 0x2C, kSecurityCell);
  Put32(image, nk + 0x30, kNone);  // class name
  Put16(image, nk + 0x48, 4);
  PutText(image, nk + 0x4C, "ROOT");
}

// Returns the offset (within the bins) just past the cell.
std::uint32_t WriteSecurity(Bytes& image, std::size_t bins) {
  const Bytes sd = SecurityDescriptor();
  const std::uint32_t size = (4 + 0x14 + static_cast<std::uint32_t>(sd.size()) + 7) & ~7u;
  const std::size_t cell = bins + kSecurityCell;
  Put32(image, cell, static_cast<std::uint32_t>(-static_cast<std::int32_t>(size)));
  const std::size_t sk = cell + 4;
  PutText(image, sk, "sk");
  Put32(image, sk + 0x04, kSecurityCell);  // next descriptor: itself
  Put32(image, sk + 0x08, kSecurityCell);  // previous descriptor: itself
  Put32(image, sk + 0x0C, 1);              // used by the root key
  Put32(image, sk + 0x10, static_cast<std::uint32_t>(sd.size()));
  std::memcpy(image.data() + sk + 0x14, sd.data(), sd.size());
  return kSecurityCell + size;
}

}  // namespace

std::uint32_t BaseBlockChecksum(const Bytes& image) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < 127; ++i) sum ^= Get32(image, 4 * i);
  if (sum == 0xFFFFFFFF) return 0xFFFFFFFE;
  if (sum == 0) return 1;
  return sum;
}

void SealBaseBlock(Bytes* image) {
  Put32(*image, kChecksumOffset, BaseBlockChecksum(*image));
}

Bytes EmptyHiveImage(std::uint32_t sequence) {
  Bytes image(kBaseBlockSize + kBinSize, 0);
  const std::size_t bins = kBaseBlockSize;
  PutText(image, bins, "hbin");
  Put32(image, bins + 0x04, 0);
  Put32(image, bins + 0x08, kBinSize);
  Put64(image, bins + 0x14, kTimestamp);
  WriteRootKey(image, bins + kRootCell);
  const std::uint32_t free_cell = WriteSecurity(image, bins);
  Put32(image, bins + free_cell, static_cast<std::uint32_t>(kBinSize) - free_cell);
  WriteBaseBlock(image, sequence);
  return image;
}

void WriteFileBytes(const std::string& path, const Bytes& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
}

Bytes ReadFileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path);
  // In one read of the size the file has, not byte by byte: the hive fuzz
  // target reads a hive back after every run.
  Bytes bytes(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!in) throw std::runtime_error("cannot read " + path);
  return bytes;
}

HiveFiles ReadHiveFiles(const std::string& folder) {
  HiveFiles files;
  for (const char* name : kHiveFileNames) {
    const std::string path = folder + "/" + name;
    files[name] =
        access(path.c_str(), F_OK) == 0 ? std::optional(ReadFileBytes(path)) : std::nullopt;
  }
  return files;
}

}  // namespace hive_test
