// The floor of the job for any tool built on libhivex: open the hive for
// writing and commit it unchanged, which reads and writes the whole file
// and pays libhivex's own checks on open, but walks and changes nothing.
//   hivex_floor [--fsync] FILE
// With --fsync the committed file is also flushed to the disk.

#include <fcntl.h>
#include <hivex.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  const bool flush = argc == 3 && std::strcmp(argv[1], "--fsync") == 0;
  if (argc != 2 && !flush) {
    std::fprintf(stderr, "usage: hivex_floor [--fsync] FILE\n");
    return 2;
  }
  const char* path = argv[argc - 1];
  hive_h* hive = hivex_open(path, HIVEX_OPEN_WRITE);
  if (hive == nullptr) return 1;
  const bool committed = hivex_commit(hive, nullptr, 0) == 0;
  hivex_close(hive);
  if (!committed) return 1;
  if (!flush) return 0;
  const int fd = open(path, O_RDONLY | O_CLOEXEC);
  const bool synced = fd >= 0 && fsync(fd) == 0;
  if (fd >= 0) close(fd);
  return synced ? 0 : 1;
}
