#pragma once

// A fresh folder for one test, removed with everything in it afterwards,
// whatever permissions the test left on it.

#include <string>
#include <vector>

namespace hive_test {

class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  // The names in the folder, sorted.
  std::vector<std::string> Entries() const;

 private:
  std::string path_;
};

// Whether the file system that holds `path` grants write leases (the local
// ones the engine's lease is tested on), so a test of the lease can run.
bool LeasesHoldOn(const std::string& path);

}  // namespace hive_test
