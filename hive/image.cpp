#include "hive/image.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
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

std::optional<Image> Image::Read(int fd, std::size_t size) {
  Image image = Sized(size);
  std::uint8_t* at = image.data();
  for (std::size_t done = 0; done < size;) {
    const ssize_t got = pread(fd, at + done, size - done, static_cast<off_t>(done));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return std::nullopt;
    done += static_cast<std::size_t>(got);
  }
  return image;
}

Image Image::Copy(std::span<const std::uint8_t> bytes) {
  Image image = Sized(bytes.size());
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
