#pragma once

// The same registry, and the changes the run makes to it, as regedit text
// (.reg files, "Windows Registry Editor Version 5.00", ASCII with CRLF).

#include <string>

#include "bench/synthetic_system.h"

namespace bench {

inline constexpr char kSystemKey[] = "HKEY_LOCAL_MACHINE\\SYSTEM";
inline constexpr char kClassKey[] = "ControlSet001\\Control\\Class";

// Every key and value of the tree, below HKEY_LOCAL_MACHINE\SYSTEM: what
// regedit imports to seed a Wine prefix.
std::string RegistryText(const Key& root);

// The run's changes alone: UvcFlags = 16 in every driver key it targets.
// What `hivexregedit --merge` applies.
std::string ChangesText(const SyntheticSystem& system);

// Undoes the run's changes: each target's UvcFlags as before the run, or
// deleted where it had none.
std::string ResetText(const SyntheticSystem& system);

// The state every tool must leave: one line per driver key holding
// UvcFlags, "<KEY BELOW Class, UPPER CASE>\t<type>\t<data in hex>", sorted.
// bench/flags_dump prints the same from a hive or a regedit export.
std::string ExpectedText(const SyntheticSystem& system);

}  // namespace bench
