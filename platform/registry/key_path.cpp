/*
 * Splits registry key paths into their names and upper-cases names byte by byte with the
 * Windows-1252 mapping, so that stores emulating the registry resolve and compare names alike.
 */
#include "platform/registry/key_path.h"

#include "platform/text/upper_case.h"

namespace registry {

Status SplitKeyPath(std::string_view path, std::vector<std::string_view>* names) {
  names->clear();
  if (path.empty()) return ErrorSuccess;
  if (path.front() == '\\') return ErrorBadPathname;
  if (path.back() == '\\') path.remove_suffix(1);
  while (true) {
    const std::size_t cut = path.find('\\');
    const std::string_view name = path.substr(0, cut);
    // Two backslashes in a row give an empty name here, and `names` keeps whatever was pushed
    // before it.
    if (name.empty()) return ErrorFileNotFound;
    names->push_back(name);
    if (cut == std::string_view::npos) return ErrorSuccess;
    path.remove_prefix(cut + 1);
  }
}

std::string UpperCaseName(std::string_view name) {
  std::string upper(name);
  for (char& c : upper) c = text::UpperCaseCp1252(c);
  return upper;
}

}  // namespace registry
