#include "hive/windows_security.h"

#include <cerrno>

#include "hive/file_calls.h"

namespace hive {
namespace {

// The most an extended attribute holds on Linux.
constexpr std::size_t kLargest = 64 << 10;

// Whether a failed read says only that the volume keeps no descriptor
// (ENOTSUP is EOPNOTSUPP on Linux).
bool NoneShown(int cause) {
  return cause == ENODATA || cause == EOPNOTSUPP;
}

}  // namespace

bool ReadWindowsSecurity(int fd, std::vector<std::uint8_t>* descriptor) {
  descriptor->clear();
  // Asked for its size first; read again should it grow meanwhile.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const ssize_t size = Calls().Fgetxattr(fd, kWindowsSecurityName, nullptr, 0);
    if (size < 0) return NoneShown(errno);
    if (static_cast<std::size_t>(size) > kLargest) {
      errno = E2BIG;
      return false;
    }
    descriptor->resize(static_cast<std::size_t>(size));
    const ssize_t got =
        Calls().Fgetxattr(fd, kWindowsSecurityName, descriptor->data(), descriptor->size());
    if (got >= 0) {
      descriptor->resize(static_cast<std::size_t>(got));
      return true;
    }
    if (errno != ERANGE) {
      descriptor->clear();
      return NoneShown(errno);
    }
  }
  descriptor->clear();
  return false;
}

bool GiveWindowsSecurity(int fd, const std::vector<std::uint8_t>& descriptor) {
  if (descriptor.empty()) return true;
  return Calls().Fsetxattr(fd, kWindowsSecurityName, descriptor.data(), descriptor.size(), 0) == 0;
}

bool KeepWindowsSecurity(int from, int to) {
  std::vector<std::uint8_t> descriptor;
  return ReadWindowsSecurity(from, &descriptor) && GiveWindowsSecurity(to, descriptor);
}

}  // namespace hive
