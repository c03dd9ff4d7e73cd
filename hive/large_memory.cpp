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

}  // namespace

std::optional<LargeMemory> LargeMemory::Reserve(std::size_t room) {
  room = RoundUp(room, kPage);
  // One large page more than asked, so that the start can be aligned.
  const std::size_t mapped = room + kLargePage;
  void* space = mmap(nullptr,                                      // anywhere
                     mapped,                                       // the room and the slack
                     PROT_NONE,                                    // nothing usable yet
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,  // no memory behind it
                     -1, 0);
  if (space == MAP_FAILED) return std::nullopt;
  LargeMemory memory;
  memory.base_ = static_cast<std::uint8_t*>(space);
  memory.mapped_ = mapped;
  memory.data_ = memory.base_ + (RoundUp(reinterpret_cast<std::uintptr_t>(space), kLargePage) -
                                 reinterpret_cast<std::uintptr_t>(space));
  memory.room_ = room;
  return memory;
}

bool LargeMemory::Use(std::size_t size) {
  if (size <= usable_) return true;
  if (size > room_) return false;
  const std::size_t usable = RoundUp(size, kPage);
  std::uint8_t* const from = data_ + usable_;
  const std::size_t length = usable - usable_;
  if (mprotect(from, length, PROT_READ | PROT_WRITE) != 0) return false;
  usable_ = usable;
  // Only advice: where the system has no large pages, it gives small ones.
  madvise(from, length, MADV_HUGEPAGE);
  return true;
}

void LargeMemory::Prefault(std::size_t from, std::size_t size) const {
  if (from >= usable_) return;
  madvise(data_ + from, std::min(size, usable_ - from), MADV_POPULATE_WRITE);
}

bool LargeMemory::MapFile(int fd, std::size_t size) {
  if (usable_ != 0 || size == 0 || size > room_) return false;
  const std::size_t usable = RoundUp(size, kPage);
  // Read-only while the page tables are filled in one go, so that no page
  // is copied for writing; writable afterwards, a page copied only when
  // first written.
  void* file = mmap(data_,                                   // over the room's start
                    usable,                                  // the file, to a whole page
                    PROT_READ,                               // for now
                    MAP_PRIVATE | MAP_FIXED | MAP_POPULATE,  // changes stay here
                    fd, 0);
  if (file == MAP_FAILED || mprotect(data_, usable, PROT_READ | PROT_WRITE) != 0) return false;
  usable_ = usable;
  return true;
}

LargeMemory::~LargeMemory() {
  Release();
}

void LargeMemory::Release() {
  if (base_ != nullptr) munmap(base_, mapped_);
  base_ = nullptr;
}

LargeMemory::LargeMemory(LargeMemory&& other) noexcept
    : base_(std::exchange(other.base_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)),
      data_(std::exchange(other.data_, nullptr)),
      room_(std::exchange(other.room_, 0)),
      usable_(std::exchange(other.usable_, 0)) {}

LargeMemory& LargeMemory::operator=(LargeMemory&& other) noexcept {
  if (this != &other) {
    Release();
    base_ = std::exchange(other.base_, nullptr);
    mapped_ = std::exchange(other.mapped_, 0);
    data_ = std::exchange(other.data_, nullptr);
    room_ = std::exchange(other.room_, 0);
    usable_ = std::exchange(other.usable_, 0);
  }
  return *this;
}

}  // namespace hive
