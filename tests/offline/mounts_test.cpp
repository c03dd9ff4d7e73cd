// A block device given as a target: where the kernel's table of mounts
// says it is mounted, and what the command then tells; and what is read
// of a table put in the kernel's place (through the system-call seam,
// hive/file_calls.h).

#include "app/command/mounts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "hive/file_calls.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/temp_folder.h"

namespace {

// /proc/self/mountinfo of a rescue system with a Windows disk: its NTFS
// partition (8:19) through ntfs-3g on a folder whose name holds a space,
// and a folder of it bound elsewhere; its EFI partition (8:17); a partition
// (8:20) mounted only as one of its folders, on a name holding a newline;
// lines too short to read; 8:190, whose number starts like 8:19's; and a
// name that ends in an escaped space (8:23).
constexpr const char* kMountInfo =
    "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
    "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
    "60 27 8:19 / /mnt/my\\040win rw,relatime shared:40 - fuseblk /dev/sdb3 rw,user_id=0\n"
    "61 27 8:17 / /boot/efi rw,relatime - vfat /dev/sdb1 rw\n"
    "62 27 8:19 /Windows /srv/windows rw,relatime shared:40 - fuseblk /dev/sdb3 rw\n"
    "63 27 8:19 / /media/back\\134slash ro,relatime - ntfs3 /dev/sdb3 ro\n"
    "64 27 8:20 /Users /mnt/odd\\012name rw - ntfs3 /dev/sdb4 rw\n"
    "65 27 8:190 / /mnt/other rw - ext4 /dev/sdl14 rw\n"
    "66 27 8:21\n"
    "\n"
    "67 27 8:23 / /mnt/ends\\040 rw - ext4 /dev/sdb7 rw\n"
    "68 27 8:22 / /mnt/last rw - ext4 /dev/sdb6 rw";

TEST(Mounts, MountPointsOfADeviceByItsNumber) {
  const struct {
    unsigned major_number;
    unsigned minor_number;
    std::vector<std::string> points;
  } cases[] = {
      // Whole mounts only, in the table's order; escapes undone.
      {8, 19, {"/mnt/my win", "/media/back\\slash"}},
      {8, 17, {"/boot/efi"}},
      // Only a folder of it is mounted: that mount, its newline kept escaped.
      {8, 20, {"/mnt/odd\\012name"}},
      {8, 190, {"/mnt/other"}},
      // An escape at the very end of the name.
      {8, 23, {"/mnt/ends "}},
      // A line cut short, and the last line without its newline.
      {8, 21, {}},
      {8, 22, {"/mnt/last"}},
      {8, 1, {}},
      {7, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.major_number) + ":" + std::to_string(c.minor_number));
    EXPECT_EQ(MountPointsOf(kMountInfo, makedev(c.major_number, c.minor_number)), c.points);
  }
  EXPECT_EQ(MountPointsOf("", makedev(8, 19)), std::vector<std::string>{});
}

// The kernel escapes a space, a tab, a newline and a backslash in a name,
// and writes any other control character as it is (a carriage return, an
// escape that starts a terminal's command): those are escaped too, so a
// name never rewrites or breaks the line of a message.
TEST(Mounts, ControlCharactersOfANameAreShownEscaped) {
  const std::string table =
      "70 27 8:24 / /mnt/a\rb\033[2Jc\177 rw - ntfs3 /dev/sdb8 rw\n"
      "71 27 8:24 / /mnt/\\011tab rw - ntfs3 /dev/sdb8 rw\n";
  EXPECT_EQ(MountPointsOf(table, makedev(8, 24)),
            (std::vector<std::string>{"/mnt/a\\015b\\033[2Jc\\177", "/mnt/\\011tab"}));
}

TEST(Mounts, BlockDeviceIsToldWhereItIsMountedOrHowToMountIt) {
  const struct {
    std::vector<std::string> points;
    const char* says;
  } cases[] = {
      {{},
       "a block device, not a folder: mount its Windows partition ('mount DEVICE /mnt/win') and "
       "give the mount point"},
      {{"/mnt/win"},
       "a block device, not a folder: it is mounted on /mnt/win; give that folder "
       "instead"},
      {{"/mnt/win", "/media/w"},
       "a block device, not a folder: it is mounted on /mnt/win and /media/w; give one of those "
       "folders instead"},
      {{"/a", "/b", "/c"},
       "a block device, not a folder: it is mounted on /a, /b and /c; give one of those folders "
       "instead"},
  };
  for (const auto& c : cases) EXPECT_EQ(BlockDeviceSays(c.points), c.says);
}

// This process's own table: the file system of / is found mounted on /
// when it lives on a block device.
TEST(Mounts, OwnTableShowsTheRootFileSystem) {
  const std::string table = ReadMountInfo();
  ASSERT_NE(table, "") << "/proc/self/mountinfo unread";
  struct stat root {};
  ASSERT_EQ(stat("/", &root), 0);
  const std::vector<std::string> points = MountPointsOf(table, root.st_dev);
  EXPECT_NE(std::find(points.begin(), points.end(), "/"), points.end())
      << "no mount of " << major(root.st_dev) << ":" << minor(root.st_dev) << " on /";
}

// The table of mounts opened from `table` instead of /proc/self/mountinfo,
// on a file system that says it is procfs when `as_procfs`, else as its
// own.
class PlantedTable : public hive::FileCalls {
 public:
  PlantedTable(std::string table, bool as_procfs)
      : table_(std::move(table)), as_procfs_(as_procfs) {
    previous_ = hive::SetFileCallsForTesting(this);
  }
  ~PlantedTable() override { hive::SetFileCallsForTesting(previous_); }
  PlantedTable(const PlantedTable&) = delete;
  PlantedTable& operator=(const PlantedTable&) = delete;

  int Open(const char* path, int flags) override {
    if (std::strcmp(path, "/proc/self/mountinfo") != 0) return FileCalls::Open(path, flags);
    table_fd_ = FileCalls::Open(table_.c_str(), flags);
    return table_fd_;
  }
  int Fstatfs(int fd, struct statfs* st) override {
    const int found = FileCalls::Fstatfs(fd, st);
    if (found == 0 && fd == table_fd_ && as_procfs_) st->f_type = PROC_SUPER_MAGIC;
    return found;
  }

 private:
  std::string table_;
  bool as_procfs_;
  int table_fd_ = -1;
  hive::FileCalls* previous_ = nullptr;
};

// A file bound over /proc/self/mountinfo, or a /proc that is no procfs (a
// chroot's folder): its text is not taken for where devices are mounted.
TEST(Mounts, TableThatIsNotProcfsIsNotRead) {
  hive_test::TempFolder folder;
  const std::string table = folder.path() + "/mountinfo";
  const std::string text(kMountInfo);
  hive_test::WriteFileBytes(table, {text.begin(), text.end()});
  PlantedTable planted(table, /*as_procfs=*/false);
  EXPECT_EQ(ReadMountInfo(), "");
}

// A table without end (here a sparse file of 64 MiB that procfs would
// never show) is read only a few MiB far.
TEST(Mounts, HugeTableIsReadOnlySoFar) {
  hive_test::TempFolder folder;
  const std::string table = folder.path() + "/mountinfo";
  constexpr std::size_t kHuge = std::size_t{64} << 20;
  {
    const int fd = open(table.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(pwrite(fd, kMountInfo, std::strlen(kMountInfo), 0),
              static_cast<ssize_t>(std::strlen(kMountInfo)));
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(kHuge)), 0);
    close(fd);
  }
  PlantedTable planted(table, /*as_procfs=*/true);
  const std::string read = ReadMountInfo();
  EXPECT_TRUE(read.starts_with(kMountInfo)) << "the planted table is not the one read";
  EXPECT_LE(read.size(), std::size_t{16} << 20);
}

}  // namespace
