// The floor of the job on a hive file: read the whole file and write the
// same bytes back over it, the least any tool that changes a hive in place
// must do.
//   copy_floor [--fsync] FILE
// With --fsync the bytes are also flushed to the disk before it returns.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <vector>

namespace {

bool ReadAll(int fd, std::vector<char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool WriteAll(int fd, const std::vector<char>& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const bool flush = argc == 3 && std::strcmp(argv[1], "--fsync") == 0;
  if (argc != 2 && !flush) {
    std::fprintf(stderr, "usage: copy_floor [--fsync] FILE\n");
    return 2;
  }
  const char* path = argv[argc - 1];

  const int in = open(path, O_RDONLY | O_CLOEXEC);
  struct stat info {};
  if (in < 0 || fstat(in, &info) != 0) return 1;
  std::vector<char> bytes(static_cast<std::size_t>(info.st_size));
  const bool read_ok = ReadAll(in, bytes);
  close(in);
  if (!read_ok) return 1;

  const int out = open(path, O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (out < 0) return 1;
  bool ok = WriteAll(out, bytes);
  if (flush) ok = ok && fsync(out) == 0;
  return close(out) == 0 && ok ? 0 : 1;
}
