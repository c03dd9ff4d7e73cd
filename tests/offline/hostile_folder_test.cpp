// A folder that other users may write (every folder of an ntfs-3g mount
// is) and other programs that have its files open: nothing but the
// installation's own regular files is ever opened, a hive linked in from
// elsewhere is never used, no commit goes on without the lease it counts
// on, two runs on one folder both end as documented, and the command works
// the same without /proc.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "hive/file_calls.h"
#include "hive/hive_file.h"
#include "hive/hive_store.h"
#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/exit_statuses.h"
#include "tests/offline/support/hive_builder.h"
#include "tests/offline/support/recording_calls.h"
#include "tests/offline/support/run_program.h"
#include "tests/offline/support/temp_folder.h"

namespace {

using hive_test::Bytes;
using registry::KeyHandle;
namespace status = hive_test::exit_statuses;

constexpr std::uint32_t kWrite = registry::KeySetValue | registry::KeyCreateSubKey;
const std::uint8_t kSixteen[4] = {0x10, 0, 0, 0};

// A character device with /dev/null's numbers: its open does nothing, but
// it is seen.
bool MakeDevice(const std::string& path) {
  return mknod(path.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0;
}

bool CanMakeDevices(const std::string& folder) {
  const std::string probe = folder + "/probe";
  const bool made = MakeDevice(probe);
  unlink(probe.c_str());
  return made;
}

// Counts the opens of one file (IN_OPEN on its inode) from now on.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path)
      : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)),
        watching_(inotify_add_watch(fd_, path.c_str(), IN_OPEN) >= 0) {}
  ~OpenWatch() { close(fd_); }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool watching() const { return watching_; }
  int Opens() const {
    alignas(inotify_event) char buffer[4096];
    int opens = 0;
    ssize_t got = 0;
    while ((got = read(fd_, buffer, sizeof buffer)) > 0) {
      for (const char* at = buffer; at < buffer + got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(at);
        if ((event->mask & IN_OPEN) != 0) ++opens;
        at += sizeof(inotify_event) + event->len;
      }
    }
    return opens;
  }

 private:
  int fd_;
  bool watching_;
};

void MakeSmallHive(const std::string& path) {
  hive_test::HiveBuilder hive(path);
  hive.PutString("Drv", "DriverDesc", "Camera");
  hive.Save();
}

// Sets UvcFlags in Drv through `store`; the first refusal or failure, or
// 0.
registry::Status SetFlag(hive::HiveStore& store) {
  KeyHandle key = 0;
  if (const auto opened = store.OpenKey("SYSTEM\\Drv", kWrite, &key); opened != 0) return opened;
  EXPECT_EQ(store.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4), 0);
  return store.CloseKey(key);
}

// An installation's root with its config folder and a sound SYSTEM hive.
struct Installation {
  hive_test::TempFolder root;
  std::string config = root.path() + "/Windows/System32/config";
  Installation() {
    EXPECT_EQ(system(("mkdir -p '" + config + "'").c_str()), 0);
    MakeSmallHive(config + "/SYSTEM");
  }
};

// A device named as one of the files a run reads is never opened, by any
// run: its type is known before anything opens it.
TEST(HostileFolder, DevicesNamedAsTheInstallationsFilesAreNeverOpened) {
  struct Planted {
    const char* name;
    bool in_root;  // beside Windows, else beside SYSTEM
  };
  const Planted planted[] = {
      {"SYSTEM", false},   {"SYSTEM.LOG1", false}, {"SYSTEM.LOG", false},
      {"SOFTWARE", false}, {"hiberfil.sys", true},
  };
  for (const Planted& p : planted) {
    SCOPED_TRACE(p.name);
    Installation installation;
    if (!CanMakeDevices(installation.config)) GTEST_SKIP() << "no mknod here";
    const std::string device =
        (p.in_root ? installation.root.path() : installation.config) + "/" + p.name;
    unlink(device.c_str());
    ASSERT_TRUE(MakeDevice(device));
    const OpenWatch watch(device);
    ASSERT_TRUE(watch.watching());
    for (const bool read_only : {true, false}) {
      hive::HiveStore store(installation.config, {.read_only = read_only});
      if (read_only) {
        KeyHandle key = 0;
        if (store.OpenKey("SYSTEM\\Drv", registry::KeyRead, &key) == 0) store.CloseKey(key);
      } else {
        SetFlag(store);
      }
    }
    EXPECT_EQ(watch.Opens(), 0);
  }
}

// Where a file's name is swapped for a device between the check of its
// type and its open, the open goes to the file checked (by its handle, or
// through /proc), never to the device; only where the system gives
// neither is it by name, and then the device is refused once opened.
class Swapping : public hive_test::RecordingCalls {
 public:
  bool handles = true;
  bool proc = true;
  std::function<void(const char* name)> after_check;

  int OpenByHandle(int mount_fd, struct file_handle* handle, int flags) override {
    if (handles) return FileCalls::OpenByHandle(mount_fd, handle, flags);
    errno = EPERM;  // as without CAP_DAC_READ_SEARCH
    return -1;
  }
  int Open(const char* path, int flags) override {
    if (proc) return FileCalls::Open(path, flags);
    errno = ENOENT;  // as without /proc
    return -1;
  }
  void AfterTypeChecked(int /*folder_fd*/, const char* name) override {
    if (after_check) after_check(name);
  }
};

TEST(HostileFolder, ANameSwappedForADeviceAfterItsCheckIsNeverOpened) {
  struct Ways {
    const char* name;
    bool handles;
    bool proc;
  };
  const Ways ways[] = {
      {"by handle", true, true}, {"through /proc", false, true}, {"by name", false, false}};
  for (const Ways& way : ways) {
    for (const char* swapped : {"SYSTEM", "SYSTEM.LOG1"}) {
      SCOPED_TRACE(std::string(way.name) + ", " + swapped);
      hive_test::TempFolder folder;
      if (!CanMakeDevices(folder.path())) GTEST_SKIP() << "no mknod here";
      const std::string hive = folder.path() + "/SYSTEM";
      MakeSmallHive(hive);
      hive_test::WriteFileBytes(folder.path() + "/SYSTEM.LOG1", Bytes());
      const Bytes before = hive_test::ReadFileBytes(hive);
      const std::string device = folder.path() + "/" + swapped;
      std::optional<OpenWatch> watch;
      Swapping calls;
      calls.handles = way.handles;
      calls.proc = way.proc;
      calls.after_check = [&](const char* name) {
        if (watch || std::string(name) != swapped) return;
        ASSERT_EQ(rename(device.c_str(), (device + ".checked").c_str()), 0);
        ASSERT_TRUE(MakeDevice(device));
        watch.emplace(device);
        ASSERT_TRUE(watch->watching());
      };
      hive::HiveStore store(folder.path());
      EXPECT_NE(SetFlag(store), 0);
      ASSERT_TRUE(watch);
      // By name, the device is opened before it is refused: the window
      // doc/safety.md tells of, where the system gives no other way. That
      // one open shows the run took the way by name.
      const bool by_name = !way.handles && !way.proc;
      EXPECT_EQ(watch->Opens(), by_name ? 1 : 0);
      if (std::string(swapped) == "SYSTEM") {
        // The file opened is compared with the one checked: by name, the
        // device is refused as what it is (status 4), never read as a hive
        // of the wrong size; otherwise the checked file, now renamed, is
        // found moved.
        EXPECT_EQ(store.Refusal().fault,
                  by_name ? hive::HiveFault::NotRegular : hive::HiveFault::Moved)
            << hive::Describe(store.Refusal());
      } else {
        EXPECT_EQ(store.WriteFailure().fault, hive::HiveFault::WriteFailed)
            << hive::Describe(store.WriteFailure());
      }
      const std::string checked_hive = std::string(swapped) == "SYSTEM" ? hive + ".checked" : hive;
      EXPECT_TRUE(hive_test::ReadFileBytes(checked_hive) == before);
    }
  }
}

// Each way of opening a checked file works on its own: a run by handle,
// through /proc, or by name alone reads and writes the hive alike.
TEST(HostileFolder, EachWayOfOpeningAFileWorksOnItsOwn) {
  for (const bool handles : {true, false}) {
    for (const bool proc : {true, false}) {
      SCOPED_TRACE(std::string(handles ? "handles" : "no handles") + (proc ? ", /proc" : ""));
      hive_test::TempFolder folder;
      MakeSmallHive(folder.path() + "/SYSTEM");
      Swapping calls;
      calls.handles = handles;
      calls.proc = proc;
      hive::HiveStore store(folder.path());
      EXPECT_EQ(SetFlag(store), 0);
      EXPECT_TRUE(hive_test::HiveValue(folder.path() + "/SYSTEM", "Drv", "UvcFlags"));
    }
  }
}

// A user links a hive they cannot write (another folder's, root's) into
// their own folder as SYSTEM: it is never read as this folder's hive, let
// alone written, and the refusal says why. A log with a second name is
// not written through either, and its refusal names it.
TEST(HostileFolder, HardLinkedHiveAndLogAreRefusedEachWithItsOwnCause) {
  hive_test::TempFolder others;
  hive_test::TempFolder mine;
  MakeSmallHive(others.path() + "/SYSTEM");
  chmod((others.path() + "/SYSTEM").c_str(), 0600);
  const Bytes theirs = hive_test::ReadFileBytes(others.path() + "/SYSTEM");
  ASSERT_EQ(link((others.path() + "/SYSTEM").c_str(), (mine.path() + "/SYSTEM").c_str()), 0);
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "read only" : "writing");
    hive::HiveStore store(mine.path(), {.read_only = read_only});
    KeyHandle key = 0;
    EXPECT_EQ(store.OpenKey("SYSTEM\\Drv", read_only ? registry::KeyRead : kWrite, &key),
              registry::ErrorAccessDenied);
    EXPECT_EQ(store.Refusal().fault, hive::HiveFault::HiveLinked);
  }
  const hive_test::ProgramRun run =
      hive_test::RunProgram(UVCFLAGS_EXE, {.arguments = {mine.path()}});
  EXPECT_EQ(run.status, status::kNoTarget);
  EXPECT_NE(run.errors.find("more than one hard link"), std::string::npos) << run.errors;
  EXPECT_TRUE(hive_test::ReadFileBytes(others.path() + "/SYSTEM") == theirs);
  EXPECT_EQ(others.Entries(), std::vector<std::string>{"SYSTEM"});
  EXPECT_EQ(mine.Entries(), std::vector<std::string>{"SYSTEM"});

  // The log.
  ASSERT_EQ(unlink((mine.path() + "/SYSTEM").c_str()), 0);
  MakeSmallHive(mine.path() + "/SYSTEM");
  hive_test::WriteFileBytes(mine.path() + "/twin", Bytes(100, 'v'));
  ASSERT_EQ(link((mine.path() + "/twin").c_str(), (mine.path() + "/SYSTEM.LOG1").c_str()), 0);
  hive::HiveStore store(mine.path());
  EXPECT_EQ(SetFlag(store), registry::ErrorWriteFault);
  EXPECT_EQ(store.WriteFailure().fault, hive::HiveFault::LogLinked);
  const std::string cause = hive::Describe(store.WriteFailure());
  EXPECT_NE(cause.find("hard link"), std::string::npos) << cause;
  EXPECT_NE(cause.find("SYSTEM.LOG1"), std::string::npos) << cause;
  EXPECT_EQ(hive_test::ReadFileBytes(mine.path() + "/twin"), Bytes(100, 'v'));
}

// A hive or log whose name is removed between its check and its open has
// no link left, not a second one: the run writes nothing and says the file
// went, never that it may be another folder's.
TEST(HostileFolder, AFileRemovedAfterItsCheckIsNotCalledHardLinked) {
  struct Case {
    const char* removed;
    int nth_check;  // the log's second check is that of its open for writing
    hive::HiveFault fault;
  };
  const Case cases[] = {{"SYSTEM", 1, hive::HiveFault::Moved},
                        {"SYSTEM.LOG1", 2, hive::HiveFault::Moved}};
  for (const Case& removal : cases) {
    SCOPED_TRACE(removal.removed);
    hive_test::TempFolder folder;
    MakeSmallHive(folder.path() + "/SYSTEM");
    hive_test::WriteFileBytes(folder.path() + "/SYSTEM.LOG1", Bytes());
    const Bytes before = hive_test::ReadFileBytes(folder.path() + "/SYSTEM");
    Swapping calls;
    int checks = 0;
    calls.after_check = [&](const char* name) {
      if (std::string(name) != removal.removed || ++checks != removal.nth_check) return;
      ASSERT_EQ(unlink((folder.path() + "/" + name).c_str()), 0);
    };
    hive::HiveStore store(folder.path());
    EXPECT_NE(SetFlag(store), 0);
    ASSERT_EQ(checks, removal.nth_check);
    const hive::HiveError& cause = store.Refusal() ? store.Refusal() : store.WriteFailure();
    EXPECT_EQ(cause.fault, removal.fault) << hive::Describe(cause);
    EXPECT_EQ(hive::Describe(cause).find("hard link"), std::string::npos) << hive::Describe(cause);
    if (std::string(removal.removed) != "SYSTEM") {
      EXPECT_TRUE(hive_test::ReadFileBytes(folder.path() + "/SYSTEM") == before);
    }
  }
}

// Someone who has the hive open, even only for reading (`sleep 300 <
// SYSTEM`), keeps the write lease from the run, and with it the hold on
// every other writer from the final check to the last flush: the run waits
// for them for the lock's time, then writes nothing; one who lets go
// meanwhile is held off as anyone else.
TEST(HostileFolder, AHiveKeptOpenElsewhereIsWaitedForAndNeverCommittedWithoutTheLease) {
  hive_test::TempFolder folder;
  if (!hive_test::LeasesHoldOn(folder.path())) GTEST_SKIP() << "no leases on this file system";
  const std::string hive = folder.path() + "/SYSTEM";
  for (const bool lets_go : {false, true}) {
    SCOPED_TRACE(lets_go ? "lets go during the wait" : "keeps it open throughout");
    unlink((folder.path() + "/SYSTEM.LOG1").c_str());
    MakeSmallHive(hive);
    const Bytes before = hive_test::ReadFileBytes(hive);
    int reader = open(hive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    hive_test::RecordingCalls calls;
    calls.on_pause = [&] {
      if (lets_go && calls.pauses == 3) close(std::exchange(reader, -1));
    };
    int probed = 0;
    calls.before_final_check = [&] {
      const int fd = open(hive.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      probed = fd < 0 ? errno : 0;
      if (fd >= 0) close(fd);
    };
    hive::HiveStore store(folder.path());
    const registry::Status set = SetFlag(store);
    if (reader >= 0) close(reader);
    if (lets_go) {
      EXPECT_EQ(set, 0);
      EXPECT_EQ(calls.pauses, 3);
      EXPECT_EQ(probed, EWOULDBLOCK) << "held off from the final check on";
      EXPECT_TRUE(hive_test::HiveValue(hive, "Drv", "UvcFlags"));
      continue;
    }
    EXPECT_EQ(set, registry::ErrorWriteFault);
    EXPECT_EQ(store.WriteFailure().fault, hive::HiveFault::InUse);
    EXPECT_GE(calls.pauses * 20, hive::kLockWaitMilliseconds);
    EXPECT_TRUE(hive_test::ReadFileBytes(hive) == before);
    EXPECT_EQ(folder.Entries(), std::vector<std::string>{"SYSTEM"});
  }
}

// The second of two runs on one folder, in a child: it tells the parent
// (a byte on `ready`) when it first has to wait, pauses for real when
// `patient`, else not at all (its wait then runs out at once). Ends 0 when
// it found the flag set already, 7 when it gave up waiting, else 100 plus
// its refusal's cause.
[[noreturn]] void SecondRun(const std::string& folder, int ready, bool patient) {
  struct Waiting : hive::FileCalls {
    int ready = -1;
    bool patient = false;
    bool told = false;
    void Pause(int milliseconds) override {
      if (!told && write(ready, "W", 1) == 1) told = true;
      if (patient) FileCalls::Pause(milliseconds);
    }
  } calls;
  calls.ready = ready;
  calls.patient = patient;
  const hive::ScopedFileCalls installed(calls);
  hive::HiveStore store(folder);
  KeyHandle key = 0;
  if (store.OpenKey("SYSTEM\\Drv", kWrite | registry::KeyRead, &key) != 0) {
    _exit(store.Refusal().fault == hive::HiveFault::Locked
              ? 7
              : 100 + static_cast<int>(store.Refusal().fault));
  }
  std::uint8_t data[4] = {};
  std::uint32_t size = sizeof data;
  const bool sixteen = store.QueryValue(key, "UvcFlags", data, &size, nullptr) == 0 && size == 4 &&
                       data[0] == 16 && data[1] == 0 && data[2] == 0 && data[3] == 0;
  _exit(store.CloseKey(key) == 0 && sixteen ? 0 : 50);
}

// Two runs at once on one folder: the second waits for the first's lock
// and lease (never opening the hive meanwhile, so never mistaking the
// lease's EWOULDBLOCK for a file of another kind), then does its own work
// and finds the flag set; or, kept waiting past the lock's time, gives
// up as locked. The second arrives while the first holds its lease.
TEST(HostileFolder, TwoRunsOnOneFolderBothEndAsDocumented) {
  for (const bool patient : {true, false}) {
    SCOPED_TRACE(patient ? "the second waits" : "the second's time runs out");
    hive_test::TempFolder folder;
    MakeSmallHive(folder.path() + "/SYSTEM");
    int go[2];
    int ready[2];
    ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(ready, O_CLOEXEC), 0);
    const pid_t second = fork();
    ASSERT_GE(second, 0);
    if (second == 0) {
      close(go[1]);
      close(ready[0]);
      char started = 0;
      if (read(go[0], &started, 1) != 1) _exit(99);
      SecondRun(folder.path(), ready[1], patient);
    }
    close(go[0]);
    close(ready[1]);
    int second_status = -1;
    const auto collect = [&] {
      int raw = 0;
      if (waitpid(second, &raw, 0) == second)
        second_status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    };
    {
      hive::HiveStore first(folder.path());
      KeyHandle key = 0;
      ASSERT_EQ(first.OpenKey("SYSTEM\\Drv", kWrite, &key), 0);
      ASSERT_EQ(first.SetValue(key, "UvcFlags", registry::RegDword, kSixteen, 4), 0);
      hive_test::RecordingCalls calls;
      calls.before_final_check = [&] {
        EXPECT_EQ(write(go[1], "g", 1), 1);
        char waiting = 0;
        // 'W' once the second waits; nothing when it ended without waiting.
        EXPECT_EQ(read(ready[0], &waiting, 1), 1) << "the second did not wait";
        if (!patient) collect();
      };
      EXPECT_EQ(first.CloseKey(key), 0);
    }
    close(go[1]);  // a second never started ends now, rather than waiting on
    close(ready[0]);
    if (second_status == -1) collect();
    EXPECT_EQ(second_status, patient ? 0 : 7);
    EXPECT_TRUE(hive_test::HiveValue(folder.path() + "/SYSTEM", "Drv", "UvcFlags"));
  }
}

// A lease another program holds on the hive (a file server's, say) makes
// the run's open fail with EWOULDBLOCK: that is a wait for the lock's
// time, never a file of another kind.
TEST(HostileFolder, AnotherProgramsLeaseOnTheHiveIsWaitedForNotTakenForAnotherKindOfFile) {
  hive_test::TempFolder folder;
  if (!hive_test::LeasesHoldOn(folder.path())) GTEST_SKIP() << "no leases on this file system";
  const std::string hive = folder.path() + "/SYSTEM";
  MakeSmallHive(hive);
  // The break of the lease is announced to its holder, this process.
  const sighandler_t previous = signal(SIGIO, SIG_IGN);
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "let go during the wait" : "held throughout");
    int holder = open(hive.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(fcntl(holder, F_SETLEASE, F_RDLCK), 0);
    hive_test::RecordingCalls calls;
    calls.on_pause = [&] {
      if (lets_go && calls.pauses == 3) close(std::exchange(holder, -1));
    };
    hive::HiveStore store(folder.path());
    KeyHandle key = 0;
    const registry::Status opened = store.OpenKey("SYSTEM\\Drv", kWrite, &key);
    if (holder >= 0) close(holder);
    if (lets_go) {
      EXPECT_EQ(opened, 0) << hive::Describe(store.Refusal());
      EXPECT_EQ(calls.pauses, 3);
      if (opened == 0) store.CloseKey(key);
    } else {
      EXPECT_EQ(opened, registry::ErrorAccessDenied);
      EXPECT_EQ(store.Refusal().fault, hive::HiveFault::Locked) << hive::Describe(store.Refusal());
    }
  }
  signal(SIGIO, previous);
}

// Two hives of one folder open at once in one run share the folder's lock:
// neither waits for the other.
TEST(HostileFolder, HivesOfOneFolderOpenAtOnceInOneRunDoNotWaitForEachOther) {
  hive_test::TempFolder folder;
  MakeSmallHive(folder.path() + "/SYSTEM");
  MakeSmallHive(folder.path() + "/SOFTWARE");
  hive_test::RecordingCalls calls;
  hive::HiveStore store(folder.path());
  KeyHandle system_key = 0;
  KeyHandle software_key = 0;
  ASSERT_EQ(store.OpenKey("SYSTEM\\Drv", kWrite, &system_key), 0);
  ASSERT_EQ(store.OpenKey("SOFTWARE\\Drv", kWrite, &software_key), 0);
  EXPECT_EQ(store.SetValue(software_key, "UvcFlags", registry::RegDword, kSixteen, 4), 0);
  EXPECT_EQ(store.CloseKey(software_key), 0);
  EXPECT_EQ(store.SetValue(system_key, "UvcFlags", registry::RegDword, kSixteen, 4), 0);
  EXPECT_EQ(store.CloseKey(system_key), 0);
  EXPECT_EQ(calls.pauses, 0);
  EXPECT_TRUE(hive_test::HiveValue(folder.path() + "/SYSTEM", "Drv", "UvcFlags"));
  EXPECT_TRUE(hive_test::HiveValue(folder.path() + "/SOFTWARE", "Drv", "UvcFlags"));
}

// A rescue system or container without /proc: the command works the same,
// with or without the right to open files by handle (without either, it
// opens each checked file by name, doc/safety.md).
TEST(HostileFolder, WithoutProcTheCommandWorksTheSame) {
  if (geteuid() != 0) GTEST_SKIP() << "chroot needs root";
  constexpr int kNoChroot = 90;
  const std::string usb = "ControlSet001\\Enum\\USB\\VID_04F2&PID_0001\\1";
  const std::string driver = "ControlSet001\\Control\\Class\\{cam}\\0000";
  for (const bool handles : {true, false}) {
    SCOPED_TRACE(handles ? "handles" : "no handles");
    hive_test::TempFolder root;
    const std::string config = root.path() + "/Windows/System32/config";
    ASSERT_EQ(
        system(("mkdir -p '" + config + "' && cp '" UVCFLAGS_EXE "' '" + root.path() + "/uvcflags'")
                   .c_str()),
        0);
    {
      hive_test::HiveBuilder hive(config + "/SYSTEM");
      hive.PutString(usb, "Class", "Image").PutString(usb, "Driver", "{cam}\\0000");
      hive.PutString(driver, "DriverDesc", "Camera");
      hive.Save();
    }
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      if (chroot(root.path().c_str()) != 0 || chdir("/") != 0) _exit(kNoChroot);
      if (!handles && prctl(PR_CAPBSET_DROP, CAP_DAC_READ_SEARCH, 0, 0, 0) != 0) _exit(kNoChroot);
      execl("/uvcflags", "uvcflags", "/", static_cast<char*>(nullptr));
      _exit(kNoChroot);  // not a static executable (a sanitizer's build)
    }
    int raw = 0;
    ASSERT_EQ(waitpid(child, &raw, 0), child);
    ASSERT_TRUE(WIFEXITED(raw));
    if (WEXITSTATUS(raw) == kNoChroot) GTEST_SKIP() << "cannot run the command in a chroot here";
    EXPECT_EQ(WEXITSTATUS(raw), status::kOk);
    EXPECT_TRUE(hive_test::HiveValue(config + "/SYSTEM", driver, "UvcFlags"));
  }
}

}  // namespace
