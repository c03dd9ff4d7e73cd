/*
 * Makes and mounts an NTFS volume in a scratch folder. The constructor runs its steps in order and
 * stops at the first failure, storing the reason in why_not_ with mounted_ left false. The
 * destructor unmounts only when the mount succeeded, and scratch_ is destroyed only after that.
 */
#include "tests/offline/support/ntfs_mount.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

namespace hive_test {

NtfsMount::NtfsMount(const std::string& options, off_t size) {
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0) {
    why_not_ = "needs root and /dev/fuse";
    return;
  }
  const std::string image = scratch_.path() + "/ntfs.img";
  point_ = scratch_.path() + "/mnt";
  const int fd = open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  // ftruncate makes a sparse image of `size` bytes, 512 MiB by default.
  const bool sized = fd >= 0 && ftruncate(fd, size) == 0;
  if (fd >= 0) close(fd);
  if (!sized || mkdir(point_.c_str(), 0700) != 0) {
    why_not_ = "cannot make the image";
    return;
  }
  if (std::system(("mkntfs -F -f -q " + image + " >/dev/null 2>&1").c_str()) != 0) {
    why_not_ = "mkntfs failed (is ntfs-3g installed?)";
    return;
  }
  const std::string with = options.empty() ? "" : " -o " + options;
  if (std::system(("ntfs-3g" + with + " " + image + " " + point_ + " >/dev/null 2>&1").c_str()) !=
      0) {
    why_not_ = "ntfs-3g cannot mount here (is it installed? FUSE not usable?)";
    return;
  }
  mounted_ = true;
}

NtfsMount::~NtfsMount() {
  // A lazy detach is tried if a normal unmount fails, for example while the mount is still busy.
  if (mounted_ && umount2(point_.c_str(), 0) != 0) umount2(point_.c_str(), MNT_DETACH);
}

}  // namespace hive_test
