#pragma once

// Reads a hive file back through libhivex and compares every key, subkey
// order and value with the tree it was written from: the hive is then one
// that the tools under test (all of them libhivex-based on Linux) read as
// intended.

#include <string>

#include "bench/synthetic_system.h"

namespace bench {

// Empty when the file holds exactly `root`'s tree, else what differs first.
std::string CompareHive(const std::string& path, const Key& root);

}  // namespace bench
