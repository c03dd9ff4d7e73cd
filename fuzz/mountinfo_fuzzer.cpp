// Fuzz target: the reader of /proc/self/mountinfo.
//
// Most inputs (first byte even) describe mounts: the input's bytes become
// lines as the kernel writes them, each mount's root and mount point
// escaped as the kernel escapes them (space, tab, newline and backslash as
// \ooo; every other byte as it is), and the mounts of one device looked
// up. The reader must give back exactly the mount points written for that
// device, in order, whole file system mounts only when there are any, each
// with the escapes undone but those of control characters, and no control
// character raw: a name never breaks the line of a message. The other
// inputs are the table's text itself: no mount point read from it holds
// a control character.

#include <sys/sysmacros.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/command/mounts.h"

namespace {

void Fail(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  bool Done() const { return at_ >= size_; }
  std::uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(std::size_t count) {
    std::string text;
    while (count-- > 0 && !Done()) text.push_back(static_cast<char>(Byte()));
    return text;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t at_ = 0;
};

bool Control(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte < 0x20 || byte == 0x7f;
}

std::string Octal(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + ((byte >> 3) & 7)),
          static_cast<char>('0' + (byte & 7))};
}

// As the kernel writes a path in mountinfo.
std::string KernelEscaped(std::string_view name) {
  std::string out;
  for (const char c : name) {
    out += c == ' ' || c == '\t' || c == '\n' || c == '\\' ? Octal(c) : std::string(1, c);
  }
  return out;
}

// What the reader gives for a name: itself, control characters as \ooo.
std::string Shown(std::string_view name) {
  std::string out;
  for (const char c : name) out += Control(c) ? Octal(c) : std::string(1, c);
  return out;
}

void CheckNoControl(const std::vector<std::string>& points) {
  for (const std::string& point : points) {
    for (const char c : point) {
      if (Control(c)) Fail("a mount point with a control character");
    }
  }
}

// A path of the input's bytes, starting with '/'; often a common one.
std::string Path(Input& in) {
  static constexpr const char* kCommon[] = {"/", "/mnt/win", "/media/user/Windows 10",
                                            "/mnt/a\\040b", "/run/media/x"};
  const std::uint8_t form = in.Byte();
  if (form < 0x80) return kCommon[form % 5];
  std::string path = "/" + in.Bytes(form & 0x3f);
  for (char& c : path) {
    if (c == 0) c = '/';  // no name the kernel shows holds a NUL
  }
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const dev_t device = makedev(8, 3);
  if (data[0] & 1) {
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    CheckNoControl(MountPointsOf(text, device));
    CheckNoControl(MountPointsOf(text, makedev(data[0], 1)));
    return 0;
  }
  Input in(data + 1, size - 1);
  std::string table;
  std::vector<std::string> whole;
  std::vector<std::string> folders;
  for (int id = 20; !in.Done(); ++id) {
    const std::uint8_t form = in.Byte();
    // The device: the one looked up, another, or one of its numbers alike.
    static constexpr const char* kDevices[] = {"8:3", "8:3", "8:4", "259:3", "0:3", "8:30"};
    const std::string number = kDevices[form % 6];
    const bool ours = form % 6 < 2;
    const std::string root = form & 0x40 ? Path(in) : "/";
    const std::string point = Path(in);
    table +=
        std::to_string(id) + " 1 " + number + " " + KernelEscaped(root) + " " +
        KernelEscaped(point) + " rw,relatime shared:1 - " +
        (form & 0x80 ? "fuseblk /dev/sda3 rw,user_id=0" : "ntfs3 /dev/sda3 rw,iocharset=utf8") +
        "\n";
    if (ours) (root == "/" ? whole : folders).push_back(Shown(point));
  }
  const std::vector<std::string> read = MountPointsOf(table, device);
  const std::vector<std::string>& expected = whole.empty() ? folders : whole;
  if (read != expected) Fail("mount points read back otherwise than written:\n" + table);
  return 0;
}
