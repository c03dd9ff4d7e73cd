#include "app/command/mounts.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>

#include "hive/file_calls.h"

namespace {

// More than any table of mounts a rescue system or a container shows: a
// larger one is read this far.
constexpr std::size_t kMaxMountInfo = 8u << 20;

// The fields of one line of mountinfo, split at spaces (the kernel escapes
// those of names).
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t space = line.find(' ');
    if (space != 0) fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

bool IsOctal(char c) {
  return c >= '0' && c <= '7';
}

bool IsControl(char c) {
  return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
}

// A name as the kernel wrote it ("\040" for a space), with the escapes of
// printable characters undone. The kernel escapes only a space, a tab, a
// newline and a backslash: any other control character it writes as it
// is, and it is escaped here, as the others stay.
std::string Unescaped(std::string_view escaped) {
  std::string name;
  for (std::size_t i = 0; i < escaped.size(); ++i) {
    if (escaped[i] == '\\' && i + 3 < escaped.size() && IsOctal(escaped[i + 1]) &&
        IsOctal(escaped[i + 2]) && IsOctal(escaped[i + 3])) {
      const int code =
          (escaped[i + 1] - '0') * 64 + (escaped[i + 2] - '0') * 8 + escaped[i + 3] - '0';
      if (code >= 0x20 && code != 0x7f && code <= 0xff) {
        name.push_back(static_cast<char>(code));
        i += 3;
        continue;
      }
    }
    if (IsControl(escaped[i])) {
      const auto code = static_cast<unsigned char>(escaped[i]);
      name += {'\\', static_cast<char>('0' + (code >> 6)),
               static_cast<char>('0' + ((code >> 3) & 7)), static_cast<char>('0' + (code & 7))};
      continue;
    }
    name.push_back(escaped[i]);
  }
  return name;
}

// "MAJOR:MINOR" naming `device`.
bool NamesDevice(std::string_view number, dev_t device) {
  const std::size_t colon = number.find(':');
  if (colon == std::string_view::npos) return false;
  unsigned major_number = 0;
  unsigned minor_number = 0;
  const char* end = number.data() + number.size();
  const auto [major_end, major_error] =
      std::from_chars(number.data(), number.data() + colon, major_number);
  const auto [minor_end, minor_error] =
      std::from_chars(number.data() + colon + 1, end, minor_number);
  return major_error == std::errc() && minor_error == std::errc() &&
         major_end == number.data() + colon && minor_end == end && major_number == major(device) &&
         minor_number == minor(device);
}

}  // namespace

std::vector<std::string> MountPointsOf(std::string_view mountinfo, dev_t device) {
  // Fields: id, parent id, MAJOR:MINOR, root of the mount in its file
  // system, mount point, ...
  std::vector<std::string> whole;
  std::vector<std::string> folders;
  while (!mountinfo.empty()) {
    const std::size_t end = mountinfo.find('\n');
    const std::vector<std::string_view> fields = Fields(mountinfo.substr(0, end));
    mountinfo.remove_prefix(end == std::string_view::npos ? mountinfo.size() : end + 1);
    if (fields.size() < 5 || !NamesDevice(fields[2], device)) continue;
    (fields[3] == "/" ? whole : folders).push_back(Unescaped(fields[4]));
  }
  return whole.empty() ? folders : whole;
}

std::string ReadMountInfo() {
  const int fd =
      hive::Calls().Open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return {};
  struct statfs on {};
  std::string text;
  if (hive::Calls().Fstatfs(fd, &on) == 0 && on.f_type == PROC_SUPER_MAGIC) {
    char chunk[8192];
    ssize_t got = 0;
    while (text.size() < kMaxMountInfo && (got = read(fd, chunk, sizeof chunk)) > 0) {
      text.append(chunk, static_cast<std::size_t>(got));
    }
    if (got < 0) text.clear();
  }
  close(fd);
  return text;
}

std::string BlockDeviceSays(const std::vector<std::string>& mount_points) {
  if (mount_points.empty()) {
    return "a block device, not a folder: mount its Windows partition ('mount DEVICE /mnt/win') "
           "and give the mount point";
  }
  std::string says = "a block device, not a folder: it is mounted on " + mount_points.front();
  for (std::size_t i = 1; i < mount_points.size(); ++i) {
    says += (i + 1 == mount_points.size() ? " and " : ", ") + mount_points[i];
  }
  return says + (mount_points.size() == 1 ? "; give that folder instead"
                                          : "; give one of those folders instead");
}
