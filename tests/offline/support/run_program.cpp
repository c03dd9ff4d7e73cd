#include "tests/offline/support/run_program.h"

#include <grp.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace hive_test {
namespace {

constexpr uid_t kNobody = 65534;
constexpr int kChildCannotRun = 127;

// The test's environment without the variable, then the variable if given.
std::vector<std::string> Environment(const RunOptions& options) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (std::string(*entry).rfind("UVCFLAGS_HIVE_DIR=", 0) != 0) entries.emplace_back(*entry);
  }
  if (options.hive_dir) entries.push_back("UVCFLAGS_HIVE_DIR=" + *options.hive_dir);
  return entries;
}

// In the child, between fork and exec: only async-signal-safe calls.
[[noreturn]] void Exec(const std::string& program, const RunOptions& options,
                       std::vector<char*>& env) {
  if (options.file_size_limit) {
    const rlimit limit{*options.file_size_limit, *options.file_size_limit};
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(kChildCannotRun);
  }
  if (options.unprivileged && geteuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0) {
      _exit(kChildCannotRun);
    }
  }
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  execve(program.c_str(), argv, env.data());
  _exit(kChildCannotRun);
}

}  // namespace

int RunProgram(const std::string& program, const RunOptions& options) {
  std::vector<std::string> entries = Environment(options);
  std::vector<char*> env;
  for (std::string& entry : entries) env.push_back(entry.data());
  env.push_back(nullptr);

  const pid_t child = fork();
  if (child < 0) return kCannotRun;
  if (child == 0) Exec(program, options, env);
  int status = 0;
  while (waitpid(child, &status, 0) < 0) {
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  const int code = WEXITSTATUS(status);
  return code == kChildCannotRun ? kCannotRun : code;
}

}  // namespace hive_test
