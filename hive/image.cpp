#include "hive/image.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <system_error>
#include <thread>
#include <utility>

#include "hive/format.h"
#include "hive/layout.h"

namespace hive {

Image Image::Sized(std::size_t size) {
  // Room for the largest hive, whatever the file holds: a hive grows at
  // its end, over any bytes the file has past its hive bins data.
  const std::size_t room =
      std::max(size, kBaseBlockSize + std::size_t{layout::kMaxBinsSize} + kPageSize);
  std::optional<LargeMemory> memory = LargeMemory::Reserve(room);
  if (!memory || !memory->Use(size)) throw std::bad_alloc();
  Image image;
  image.memory_ = std::move(*memory);
  image.size_ = size;
  return image;
}

namespace {

// Hives smaller than this are read by one thread: a second one would cost
// more to start than it saves.
constexpr std::size_t kReadInTwoFrom = std::size_t{8} << 20;
constexpr std::size_t kLargePage = std::size_t{2} << 20;

// Puts the memory for bytes [from, to) of the file in place and reads them.
bool ReadPart(int fd, const LargeMemory& memory, std::size_t from, std::size_t to) {
  memory.Prefault(from, to - from);
  for (std::size_t done = from; done < to;) {
    const ssize_t got = pread(fd, memory.data() + done, to - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    done += static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

std::optional<Image> Image::Read(int fd, std::size_t size) {
  Image image = Sized(size);
  // Filling fresh memory and copying the file into it are most of what
  // reading costs, and both go twice as fast on two processors: a large
  // hive is read in two halves at once.
  const std::size_t half = size >= kReadInTwoFrom ? size / 2 / kLargePage * kLargePage : size;
  bool second_read = true;
  std::thread second;
  if (half < size) {
    try {
      second = std::thread([&] { second_read = ReadPart(fd, image.memory_, half, size); });
    } catch (const std::system_error&) {
      second_read = ReadPart(fd, image.memory_, half, size);  // no thread to be had
    }
  }
  const bool first_read = ReadPart(fd, image.memory_, 0, half);
  if (second.joinable()) second.join();
  if (!first_read || !second_read) return std::nullopt;
  return image;
}

Image Image::Copy(std::span<const std::uint8_t> bytes) {
  Image image = Sized(bytes.size());
  image.memory_.Prefault(0, bytes.size());
  if (!bytes.empty()) std::memcpy(image.data(), bytes.data(), bytes.size());
  return image;
}

void Image::Reserve(std::size_t size) {
  if (!memory_.Use(size)) throw std::bad_alloc();
}

void Image::Grow(std::size_t size) {
  if (size <= size_) return;
  Reserve(size);
  // Past the old end the memory is zero already: nothing has written it.
  size_ = size;
}

}  // namespace hive
