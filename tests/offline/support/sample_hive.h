#pragma once

// The small SYSTEM hive the offline command is shown on (scripts/demo-offline
// and the samples of README.md and doc/offline.md): three USB devices of
// the vendor, two of them imaging devices, one of those with a driver key
// that holds UvcFlags as the REG_SZ "3"; and a camera of another vendor.

#include <string>

namespace hive_test {

// Writes `folder`/SYSTEM.
void WriteSampleHive(const std::string& folder);

}  // namespace hive_test
