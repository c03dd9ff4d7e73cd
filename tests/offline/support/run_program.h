#pragma once

// Runs the offline tool as its own process, the way a user runs it.

#include <optional>
#include <string>
#include <vector>

namespace hive_test {

struct RunOptions {
  // UVCFLAGS_HIVE_DIR; unset when empty.
  std::optional<std::string> hive_dir{};
  // The arguments after the program's name.
  std::vector<std::string> arguments{};
  // Run as the unprivileged user "nobody" when the tests run as root, so
  // that file permissions bind.
  bool unprivileged = false;
  // A limit on the size of files the process may write (RLIMIT_FSIZE), in
  // bytes: writes beyond it fail as on a full disk.
  std::optional<unsigned long> file_size_limit{};
  // A limit on the address space the process may take (RLIMIT_AS), in bytes.
  std::optional<unsigned long> address_space_limit{};
  // The folder it starts in; the test's own when empty.
  std::optional<std::string> working_directory{};
  // More environment variables, "NAME=value".
  std::vector<std::string> environment{};
  // Start it with standard input, output and error closed, as a careless
  // caller may: nothing it writes is then collected.
  bool standard_streams_closed = false;
};

// The exit status as Linux reports it (0..255); -N when signal N ended the
// process. kCannotRun when the program could not be started as asked;
// kStatusLost when it ran but its status could not be collected.
inline constexpr int kCannotRun = 1000;
inline constexpr int kStatusLost = 1001;

struct ProgramRun {
  int status = kCannotRun;
  std::string output{};  // all it wrote to standard output
  std::string errors{};  // all it wrote to standard error
};

ProgramRun RunProgram(const std::string& program, const RunOptions& options);

}  // namespace hive_test
