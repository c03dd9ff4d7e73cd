#pragma once

// How the stores that stand in for the Windows registry read key paths and
// compare names, so that they all agree with RegOpenKeyEx.

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/registry.h"

namespace registry {

// Splits a key path the way RegOpenKeyEx reads it: "" is the root itself, a
// single trailing backslash is ignored, a leading one is refused
// (ErrorBadPathname), and an empty name between two backslashes names no key
// (ErrorFileNotFound). The names point into `path`.
Status SplitKeyPath(std::string_view path, std::vector<std::string_view>* names);

// A Windows-1252 name upper-cased as the registry compares names.
std::string UpperCaseName(std::string_view name);

}  // namespace registry
