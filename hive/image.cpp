#include "hive/image.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <utility>

#include "hive/format.h"
#include "hive/layout.h"
#include "hive/two_threads.h"

namespace hive {

Image Image::Sized(std::size_t size) {
  // Room for the largest hive, whatever the file holds: a hive grows at
  // its end, over any bytes the file has past its hive bins data.
  const std::size_t room =
      std::max(size, kBaseBlockSize + std::size_t{layout::kMaxBinsSize} + kPageSize);
  std::optional<LargeMemory> memory = LargeMemory::Reserve(room);
  if (!memory || (size != 0 && !memory->Use(size))) throw std::bad_alloc();
  Image image;
  image.memory_ = std::move(*memory);
  image.size_ = size;
  return image;
}

namespace {

// Hives smaller than this are read by one thread: a second one would cost
// more to start than it saves.
constexpr std::size_t kTwoThreadsFrom = std::size_t{8} << 20;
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

// Runs `part` over [0, half) and [half, size), the second half on a thread
// of its own when `size` is large enough for that to pay; true when both
// parts returned true.
template <typename Part>
bool InTwoHalves(std::size_t size, Part part) {
  const std::size_t half = size >= kTwoThreadsFrom ? size / 2 / kLargePage * kLargePage : size;
  bool first = true;
  bool second = true;
  MaybeInTwo(
      half < size, [&] { first = part(0, half); }, [&] { second = part(half, size); });
  return first && second;
}

}  // namespace

std::optional<Image> Image::Read(int fd, std::size_t size) {
  Image image = Sized(size);
  // Filling fresh memory and copying the file into it are most of what
  // reading costs, and both go twice as fast on two processors.
  if (!InTwoHalves(size, [&](std::size_t from, std::size_t to) {
        return ReadPart(fd, image.memory_, from, to);
      })) {
    return std::nullopt;
  }
  return image;
}

std::optional<Image> Image::Map(int fd, std::size_t size) {
  Image image = Sized(0);
  if (!image.memory_.MapFile(fd, size)) return std::nullopt;
  image.size_ = size;
  image.mapped_ = true;
  // The first touch of each page costs far more than what is read from it
  // (on a virtual machine most of all), and the check touches them all:
  // they are touched here first, by two processors at once.
  const std::uint8_t* bytes = image.data();
  InTwoHalves(size, [bytes](std::size_t from, std::size_t to) {
    for (std::size_t at = from; at < to; at += kPageSize) {
      static_cast<void>(*static_cast<const volatile std::uint8_t*>(bytes + at));
    }
    return true;
  });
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
