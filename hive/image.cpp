#include "hive/image.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "hive/format.h"
#include "hive/layout.h"
#include "hive/read_at.h"

namespace hive {
namespace {

// The room taken beyond what is asked for: enough for the few cells a run
// adds, and for growth by reallocation to stay rare.
constexpr std::size_t kGrowthRoom = std::size_t{1} << 20;
// Hive offsets are 32-bit: no image is larger than this.
constexpr std::size_t kLargestImage =
    kBaseBlockSize + std::size_t{layout::kMaxBinsSize} + kPageSize;

}  // namespace

Image Image::Sized(std::size_t size) {
  if (size > kLargestImage) throw std::bad_alloc();
  std::optional<LargeMemory> memory = LargeMemory::Reserve(size + kGrowthRoom);
  if (!memory) throw std::bad_alloc();
  Image image;
  image.memory_ = std::move(*memory);
  image.size_ = size;
  return image;
}

std::optional<Image> Image::Read(int fd, std::size_t size) {
  Image image = Sized(size);
  // Its pages put in place in one call, large ones where the system has
  // them, rather than one fault at a time inside the reads: on a virtual
  // machine the faults are most of what reading costs.
  image.memory_.Prefault(0, size);
  if (!ReadAt(fd, image.data(), size, 0)) return std::nullopt;
  return image;
}

Image Image::Copy(std::span<const std::uint8_t> bytes) {
  Image image = Sized(bytes.size());
  if (!bytes.empty()) std::memcpy(image.data(), bytes.data(), bytes.size());
  return image;
}

void Image::Reserve(std::size_t size) {
  if (size <= memory_.capacity()) return;
  if (size > kLargestImage || !memory_.Use(size + kGrowthRoom)) throw std::bad_alloc();
}

void Image::Grow(std::size_t size) {
  if (size <= size_) return;
  Reserve(size);
  // Past the old end the memory is zero already: nothing has written it.
  size_ = size;
}

}  // namespace hive
