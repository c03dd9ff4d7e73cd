#pragma once

// A registry hive file held in memory: checked whole when loaded (check.h),
// then read by key and value, and changed value by value, each change
// touching only the cells it needs and recording the 4096-byte pages of the
// hive bins data it wrote, so that a commit writes back those pages alone.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hive/format.h"
#include "hive/free_cells.h"
#include "hive/image.h"

namespace hive {

struct CheckResult;

using Cell = std::uint32_t;  // a cell's offset in the hive bins data

// A key's or value's name where the hive stores it: one byte per character
// (Latin-1, "compressed") or UTF-16LE code units. Read in place, as callers
// that only compare or copy names need no string of their own.
struct StoredName {
  std::span<const std::uint8_t> bytes;
  bool compressed = false;

  std::size_t size() const { return compressed ? bytes.size() : bytes.size() / 2; }
  char16_t operator[](std::size_t i) const {
    return compressed ? char16_t{bytes[i]}
                      : static_cast<char16_t>(bytes[2 * i] | bytes[2 * i + 1] << 8);
  }
};

// Told of each page of the hive bins data just before its first change,
// with the bytes it holds then: where a commit keeps what the file held, to
// check before it writes that nobody else changed it meanwhile.
class PageKeeper {
 public:
  virtual void BeforeFirstChange(std::uint32_t page, std::span<const std::uint8_t> bytes) = 0;

 protected:
  ~PageKeeper() = default;
};

class Hive {
 public:
  // Takes the bytes of a whole hive file (4096-byte base block, then the
  // hive bins data, maybe trailing bytes) whose checksum and sequence
  // numbers the caller has already judged, and checks everything else
  // before anything is read: nullptr when anything is wrong (the check's
  // first fault in *checked, when given).
  static std::unique_ptr<Hive> Load(Image image, CheckResult* checked = nullptr);
  static std::unique_ptr<Hive> Load(std::span<const std::uint8_t> bytes) {
    return Load(Image::Copy(bytes));
  }

  Cell Root() const { return root_; }
  std::vector<Cell> Subkeys(Cell key) const;  // in the hive's order (through index roots)
  std::u16string KeyName(Cell key) const;     // compressed (Latin-1) or UTF-16LE, decoded
  StoredName KeyNameStored(Cell key) const;
  std::uint32_t ValueCount(Cell key) const;
  Cell ValueAt(Cell key, std::uint32_t index) const;  // kNoCell past the end
  std::u16string ValueName(Cell value) const;
  StoredName ValueNameStored(Cell value) const;
  std::uint32_t ValueType(Cell value) const;
  // The stored bytes: inline, one cell, or big data; only the first `most`
  // of them, so that whoever shows the start of a large value copies no
  // more of it.
  std::vector<std::uint8_t> ValueData(Cell value, std::size_t most = SIZE_MAX) const;
  // How many bytes ValueData gives whole, counted without copying them.
  std::size_t ValueSize(Cell value) const;

  // Sets the value `name` of `key` to `type`/`data`. `existing` is its
  // current record (as found by the caller, who matches names), or kNoCell
  // for a new value. Returns false, with the hive unchanged, only when it
  // cannot be done: `existing` is not one of the key's values, the name or
  // data is too long for a value, or the hive would outgrow 2 GiB. `now` is
  // a FILETIME for the key's last-written time.
  bool SetValue(Cell key, Cell existing, std::u16string_view name, std::uint32_t type,
                std::span<const std::uint8_t> data, std::uint64_t now);

  // Stamps `now` (a FILETIME) as the time the hive was last written: in
  // its base block and in its first bin's header, the copy that stands in
  // when the base block is lost. Windows up to 8 does so at each write; an
  // old-format log is applied only where its copy of the time matches.
  void StampWritten(std::uint64_t now);

  // Pages of the hive bins data (index = offset / 4096) changed since Load
  // or marked by MarkPagesDirty, ascending. The base block is not a page;
  // its hive bins data size field is kept up to date in Bytes() (checksum
  // included) when the hive grows.
  std::vector<std::uint32_t> DirtyPages() const;
  // Pages that differ from the file for other reasons (log recovery).
  // Pages past the end of the hive bins data are ignored.
  void MarkPagesDirty(std::span<const std::uint32_t> pages);

  // Tells `keeper` (nullptr: nobody) of every page before its first change
  // from now on.
  void KeepPagesIn(PageKeeper* keeper) { keeper_ = keeper; }

  std::span<const std::uint8_t> Bytes() const { return bytes_.bytes(); }  // base block first
  std::uint32_t BinsSize() const;

 private:
  struct Planned;

  explicit Hive(Image bytes);
  void IndexFreeCells();

  // Reading. Every accessor reads through these, which stay inside the
  // image whatever cell they are given.
  std::span<const std::uint8_t> CellData(Cell cell) const;
  std::uint32_t Field32(std::span<const std::uint8_t> data, std::uint32_t at) const;
  std::uint16_t Field16(std::span<const std::uint8_t> data, std::uint32_t at) const;
  std::span<const std::uint8_t> ValueList(Cell key) const;
  bool IsValueOf(Cell key, Cell value) const;
  std::vector<Cell> DataCells(Cell value) const;
  // Where a value's bytes are, in order, in place.
  std::vector<std::span<const std::uint8_t>> DataParts(Cell value) const;

  // Changing (edit.cpp).
  bool SetExisting(Cell key, Cell value, std::u16string_view name, std::uint32_t type,
                   std::span<const std::uint8_t> data, std::uint64_t now);
  bool AddValue(Cell key, std::u16string_view name, std::uint32_t type,
                std::span<const std::uint8_t> data, std::uint64_t now);
  bool PlanData(std::uint64_t size, Planned* plan) const;
  bool Prepare(const Planned& plan);
  void WriteData(std::span<const std::uint8_t> data, std::uint32_t* size_field,
                 std::uint32_t* data_field);
  void UpdateKey(Cell key, std::u16string_view name, std::size_t data_size, std::uint64_t now);
  Cell Allocate(std::uint32_t data_size);
  Cell AppendBin(std::uint32_t cell_size);
  void Free(Cell cell);
  Cell FreeCellBefore(Cell cell) const;

  // Every byte changed goes through Touch, which marks the pages it covers
  // dirty; the helpers below write through it.
  std::span<std::uint8_t> Touch(std::size_t image_offset, std::size_t size);
  void PutCellSize(Cell cell, std::uint32_t free_size);
  void Put16(Cell cell, std::uint32_t at, std::uint16_t v);
  void Put32(Cell cell, std::uint32_t at, std::uint32_t v);
  void Put64(Cell cell, std::uint32_t at, std::uint64_t v);
  void PutBytes(Cell cell, std::uint32_t at, std::span<const std::uint8_t> bytes);

  Image bytes_;
  std::uint32_t minor_version_ = 0;
  Cell root_ = kNoCell;
  std::vector<std::uint64_t> dirty_;  // one bit per page of the hive bins data
  FreeCells free_;
  std::vector<std::uint32_t> bin_starts_;  // ascending, indexed with the free cells
  bool free_indexed_ = false;
  PageKeeper* keeper_ = nullptr;
};

}  // namespace hive
