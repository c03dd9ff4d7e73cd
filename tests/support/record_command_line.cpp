// A stand-in for a Windows program the deployment scripts call (the tests
// put it in place of eventcreate.exe, which Wine lacks): appends its command
// line, as the process received it, to the file named like itself with
// ".log" added, and exits 0.

#include <windows.h>

#include <cstdio>
#include <string>

int main() {
  char path[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return 1;
  const std::string log = std::string(path, length) + ".log";
  std::FILE* file = std::fopen(log.c_str(), "ab");
  if (file == nullptr) return 1;
  std::fputs(GetCommandLineA(), file);
  std::fputs("\n", file);
  return std::fclose(file) == 0 ? 0 : 1;
}
