/*
 * Starts a program in a forked child with a prepared environment and argument list, collects
 * everything it writes to standard output and error, and returns its exit status. RunProgram
 * builds every char* vector before fork, so the child only calls dup2, close, setrlimit, chdir,
 * the set-id calls and execve on data that already exists. Both pipes are close-on-exec, and the
 * parent closes its write ends right after fork, so Drain sees end of file once the child has
 * closed its copies. Drain runs before Wait, so the child never stays blocked on a full pipe while
 * the parent waits for it.
 */
#include "tests/offline/support/run_program.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace hive_test {
namespace {

// Used as both the group and the user id the child switches to.
constexpr uid_t kNobody = 65534;
// Exit code the child uses when any setup step or execve fails. Wait maps it to kCannotRun, so a
// program that itself exits with 127 is also reported as kCannotRun.
constexpr int kChildCannotRun = 127;

// The test's environment without the variable, then the variable if given.
std::vector<std::string> Environment(const RunOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    // rfind at position 0 is a prefix test: any inherited UVCFLAGS_HIVE_DIR is dropped, so only
    // options.hive_dir can set it.
    if (std::string(*entry).rfind("UVCFLAGS_HIVE_DIR=", 0) != 0) entries.emplace_back(*entry);
  }
  if (options.hive_dir) entries.push_back("UVCFLAGS_HIVE_DIR=" + *options.hive_dir);
  // Extra entries are appended last and are not filtered against the ones above.
  entries.insert(entries.end(), options.environment.begin(), options.environment.end());
  return entries;
}

// A pipe whose ends are closed in the program started; the child puts the
// write end in place of one of its standard streams.
struct Pipe {
  int read = -1;
  int write = -1;
};

bool Open(Pipe* pipe) {
  int ends[2];
  // With O_CLOEXEC the executed program does not inherit these ends. The dup2 copies made in the
  // child do not carry the flag, so its standard output and error survive exec.
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  pipe->read = ends[0];
  pipe->write = ends[1];
  return true;
}

// Resetting to -1 makes a second Close a no-op, and it is the mark Drain's loop tests.
void Close(int* fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void Exec(const RunOptions& options, std::vector<char*>& argv, std::vector<char*>& env,
                       const Pipe& output, const Pipe& errors) {
  // Redirection comes first, so a later _exit still leaves the pipes as the child's only output.
  if (dup2(output.write, STDOUT_FILENO) < 0 || dup2(errors.write, STDERR_FILENO) < 0) {
    _exit(kChildCannotRun);
  }
  // Closing after dup2 leaves only the close-on-exec pipe ends, which vanish at exec. The parent
  // then reads end of file at once and collects nothing.
  if (options.standard_streams_closed) {
    for (const int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) close(fd);
  }
  if (options.file_size_limit) {
    // Soft and hard limits are set alike, so the program cannot raise them.
    const rlimit limit{*options.file_size_limit, *options.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kChildCannotRun);
  }
  if (options.address_space_limit) {
    const rlimit limit{*options.address_space_limit, *options.address_space_limit};
    if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(kChildCannotRun);
  }
  if (options.working_directory && chdir(options.working_directory->c_str()) != 0) {
    _exit(kChildCannotRun);
  }
  // Only a root run changes identity; otherwise the program runs as the current user. Groups and
  // group id are dropped before the user id, because after setuid away from root the other two
  // would be refused.
  if (options.unprivileged && geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      _exit(kChildCannotRun);
    }
  }
  // execve does no PATH search, so `program` must be a path to the file.
  execve(argv[0], argv.data(), env.data());
  _exit(kChildCannotRun);
}

// Reads both streams until the child has closed them (or reading fails),
// so that neither fills up and blocks it.
void Drain(Pipe* output, Pipe* errors, ProgramRun* run) {
  // poll ignores entries whose descriptor is negative, so a stream already closed stays in fds
  // without being watched.
  while (output->read >= 0 || errors->read >= 0) {
    pollfd fds[2] = {{output->read, POLLIN, 0}, {errors->read, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    struct Stream {
      int* fd;
      std::string* text;
      short events;
    };
    for (const Stream& stream : {Stream{&output->read, &run->output, fds[0].revents},
                                 Stream{&errors->read, &run->errors, fds[1].revents}}) {
      // POLLHUP also gives nonzero events, and the read that follows returns 0 and closes the
      // stream.
      if (*stream.fd < 0 || stream.events == 0) continue;
      char buffer[4096];
      // One read of up to 4096 bytes per stream per wake-up, so neither stream starves the other.
      const ssize_t got = read(*stream.fd, buffer, sizeof buffer);
      if (got > 0) {
        stream.text->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        Close(stream.fd);
      }
    }
  }
  // Reached after a failed poll too, so both read ends are always closed on the way out.
  Close(&output->read);
  Close(&errors->read);
}

// The child's status; kStatusLost when waitpid cannot give it (ECHILD: the
// child was reaped elsewhere, or SIGCHLD is ignored).
int Wait(pid_t child) {
  int status = 0;
  // waitpid is retried when a signal interrupts it.
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) return kStatusLost;
  }
  // A child ended by signal 9 gives -9, which stays apart from exit codes 0..255.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  return code == kChildCannotRun ? kCannotRun : code;
}

}  // namespace

// name and arguments are copied so that argv can hold non-const char*. entries, name and arguments
// all outlive the exec in the child and the Drain in the parent.
ProgramRun RunProgram(const std::string& program, const RunOptions& options) {
  std::vector<std::string> entries = Environment(options);
  std::vector<char*> env;
  for (std::string& entry : entries) env.push_back(entry.data());
  env.push_back(nullptr);
  std::string name = program;
  std::vector<std::string> arguments = options.arguments;
  std::vector<char*> argv = {name.data()};
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  ProgramRun run;
  Pipe output;
  Pipe errors;
  // If the second Open fails, only the first pipe has ends to close. Open leaves `errors` at -1
  // unless it succeeds, and run.status keeps its default kCannotRun.
  if (!Open(&output) || !Open(&errors)) {
    Close(&output.read);
    Close(&output.write);
    return run;
  }
  const pid_t child = fork();
  // Exec never returns, so only the parent goes on past this line.
  if (child == 0) Exec(options, argv, env, output, errors);
  // The parent's write ends must close before Drain, or end of file would never arrive.
  Close(&output.write);
  Close(&errors.write);
  // When fork fails, status stays kCannotRun.
  if (child < 0) {
    Close(&output.read);
    Close(&errors.read);
    return run;
  }
  Drain(&output, &errors, &run);
  run.status = Wait(child);
  return run;
}

}  // namespace hive_test
