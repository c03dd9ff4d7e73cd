/*
 * Makes the walk's fixed ControlSet001 paths name the chosen control set: OpenKey rewrites each
 * path through InControlSet before the wrapped store opens it, and the handles it returns already
 * lie in that set, so the other calls pass through unchanged.
 */
#include "app/command/control_set_store.h"

#include <cstdio>
#include <string_view>

#include "platform/registry/key_path.h"

std::string ControlSetName(std::uint32_t number) {
  char name[32];
  std::snprintf(name, sizeof name, "ControlSet%03u", static_cast<unsigned>(number));
  return name;
}

std::string InControlSet(const std::string& path, std::uint32_t number) {
  constexpr std::string_view kFirstSet = "SYSTEM\\CONTROLSET001";
  // The path's first 20 characters go through registry::UpperCaseName before they are compared
  // with the upper-case constant; a path shorter than that is returned as it is.
  if (path.size() < kFirstSet.size() ||
      registry::UpperCaseName(std::string_view(path).substr(0, kFirstSet.size())) != kFirstSet) {
    return path;
  }
  const std::string_view rest = std::string_view(path).substr(kFirstSet.size());
  if (!rest.empty() && rest.front() != '\\') return path;  // ControlSet0012 is another key
  return "SYSTEM\\" + ControlSetName(number) + std::string(rest);
}

registry::Status ControlSetStore::OpenKey(const char* path, std::uint32_t access,
                                          registry::KeyHandle* key) {
  // A null path cannot be rewritten, so it goes on as it is for the wrapped store to answer.
  if (path == nullptr) return hives_.OpenKey(path, access, key);
  return hives_.OpenKey(InControlSet(path, control_set_).c_str(), access, key);
}
