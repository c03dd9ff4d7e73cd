#pragma once

// Writes a whole registry tree as a hive file image in one pass.
//
// Why not add the keys through libhivex: libhivex copies a key's subkey
// list into a new cell on every insert and never reuses the old one, so a
// key with n subkeys leaves about 4*n*n bytes of dead cells behind (1,000
// children: 5 MB; 50,000: 10 GB). Windows' own hives are compact, and a
// benchmark of reading and writing hives must use hives of a real size.
// So the tree is laid out here, cell after cell, starting from the empty
// hive the offline tests use (base block, root key, security cell), and
// the result is then read back whole through libhivex (see hive_check.h).

#include <cstdint>
#include <vector>

#include "bench/synthetic_system.h"

namespace bench {

// `root`'s subtree below the hive's root key (root.name is not used).
std::vector<std::uint8_t> HiveImage(const Key& root);

}  // namespace bench
