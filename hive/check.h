#pragma once

// The structural check of a whole hive image, done once before anything in
// it is read or changed: afterwards every reference the reader and the
// writer follow is known to land on the start of an allocated cell of the
// right kind and size, owned by nothing else.
//
// What is checked:
//   - the base block fields (signature, versions, file type and format, the
//     size of the hive bins data within the image);
//   - every hive bin (signature, its own offset, size) and every cell
//     (size a multiple of 8, cells tiling each bin, bins tiling the data);
//   - from the root down, every reference a key, value or list holds: it
//     names an allocated cell, large enough for what is read from it, of the
//     kind expected there, and no cell is reached twice or as two kinds,
//     except security cells, shared by at most as many keys as their
//     reference count says;
//   - counts: subkeys against their lists, values against the value list's
//     size, big data segments against the data size; names within their
//     cells; inline data of at most 4 bytes.
//
// What is left unchecked, because nothing here depends on it: the order of
// subkey lists and their name hints and hashes (subkeys are listed and
// matched by name, never inserted), the parent fields, the security cells'
// linked list and descriptors (never changed), the largest-name and
// largest-data fields of keys (hints for callers' buffers, only ever
// raised), class names' contents, volatile subkey fields (meaningless on
// disk), and allocated cells that nothing references (leaked space, never
// handed out again). The checksum and sequence numbers of the base block
// are the caller's to judge.

#include <cstdint>
#include <span>

namespace hive {

enum class Fault {
  kNone,
  kBaseBlock,  // a base block field is wrong
  kBin,        // a hive bin's header is wrong or bins do not tile the data
  kCell,       // a cell's size is wrong or cells do not tile their bin
  kDangling,   // a reference names no allocated cell start
  kTooSmall,   // a referenced cell is smaller than what is read from it
  kKind,       // a referenced cell holds the wrong kind of record
  kCrossLink,  // a cell is referenced twice, or as two kinds
  kCount,      // a count disagrees with its list, or a list with its cell
  kName,       // a name runs past its cell
  kData,       // a value's data size cannot be stored as its cell says
};

struct CheckResult {
  Fault fault = Fault::kNone;
  // Where: the base block field's offset for kBaseBlock, else the offset
  // in the hive bins data of the bin or cell found at fault.
  std::uint32_t where = 0;
  bool ok() const { return fault == Fault::kNone; }
};

// `image`: the whole file, base block first, maybe with trailing bytes.
CheckResult CheckHiveImage(std::span<const std::uint8_t> image);

const char* FaultName(Fault fault);

}  // namespace hive
