#include "hive/large_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <utility>

namespace hive {
namespace {

constexpr std::size_t kLargePage = std::size_t{2} << 20;
constexpr std::size_t kPage = 4096;

std::size_t RoundUp(std::size_t size, std::size_t unit) {
  return (size + unit - 1) / unit * unit;
}

// What the system maps for `size` bytes: whole large pages from one on, so
// that the last of them is a large page too.
std::size_t MappedSize(std::size_t size) {
  return size >= kLargePage ? RoundUp(size, kLargePage)
                            : RoundUp(std::max<std::size_t>(size, 1), kPage);
}

// Only advice: where the system has no large pages, it gives small ones.
void AskForLargePages(std::uint8_t* data, std::size_t size) {
  if (size >= kLargePage) madvise(data, size, MADV_HUGEPAGE);
}

// `size` bytes (a multiple of the page size) of fresh memory, starting on a
// large page where it spans one; nullptr when the system will not give it.
// The large page's worth asked for beyond them to align the start is given
// back at once.
std::uint8_t* MapAligned(std::size_t size) {
  const std::size_t slack = size >= kLargePage ? kLargePage : 0;
  void* space =
      mmap(nullptr, size + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (space == MAP_FAILED) return nullptr;
  auto* const start = static_cast<std::uint8_t*>(space);
  if (slack == 0) return start;
  const std::size_t head = RoundUp(reinterpret_cast<std::uintptr_t>(start), kLargePage) -
                           reinterpret_cast<std::uintptr_t>(start);
  if (head != 0) munmap(start, head);
  if (slack - head != 0) munmap(start + head + size, slack - head);
  return start + head;
}

}  // namespace

std::optional<LargeMemory> LargeMemory::Reserve(std::size_t size) {
  const std::size_t mapped = MappedSize(size);
  std::uint8_t* const data = MapAligned(mapped);
  if (data == nullptr) return std::nullopt;
  AskForLargePages(data, mapped);
  LargeMemory memory;
  memory.data_ = data;
  memory.size_ = mapped;
  return memory;
}

bool LargeMemory::Use(std::size_t size) {
  if (size <= size_) return true;
  const std::size_t mapped = MappedSize(size);
  if (data_ == nullptr) {
    std::optional<LargeMemory> fresh = Reserve(size);
    if (!fresh) return false;
    *this = std::move(*fresh);
    return true;
  }
  // Grown where it is when the addresses behind it are free, else moved
  // (its pages, not copies of them); the bytes it grows by are zero.
  void* moved = mremap(data_, size_, mapped, MREMAP_MAYMOVE);
  if (moved == MAP_FAILED) return false;
  data_ = static_cast<std::uint8_t*>(moved);
  size_ = mapped;
  AskForLargePages(data_, size_);
  return true;
}

void LargeMemory::Prefault(std::size_t from, std::size_t size) const {
  if (from >= size_) return;
  madvise(data_ + from, std::min(size, size_ - from), MADV_POPULATE_WRITE);
}

LargeMemory::~LargeMemory() {
  Release();
}

void LargeMemory::Release() {
  if (data_ != nullptr) munmap(data_, size_);
  data_ = nullptr;
  size_ = 0;
}

LargeMemory::LargeMemory(LargeMemory&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

LargeMemory& LargeMemory::operator=(LargeMemory&& other) noexcept {
  if (this != &other) {
    Release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
  }
  return *this;
}

}  // namespace hive
