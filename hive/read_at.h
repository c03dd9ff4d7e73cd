#pragma once

// Reading a file's bytes at an offset, whole: the one loop every reader of
// the hive and its logs uses.

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace hive {

// Reads `size` bytes of `fd` at `at`; false when the file ends first (errno
// as it was) or a read fails (errno says why).
inline bool ReadAt(int fd, std::uint8_t* data, std::size_t size, std::uint64_t at) {
  while (size > 0) {
    const ssize_t got = pread(fd, data, size, static_cast<off_t>(at));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    data += got;
    size -= static_cast<std::size_t>(got);
    at += static_cast<std::uint64_t>(got);
  }
  return true;
}

}  // namespace hive
