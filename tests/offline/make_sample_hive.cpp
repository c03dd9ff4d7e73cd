// Writes a small SYSTEM hive to show the offline tool on (sample_hive.h).
//
//   make_sample_hive FOLDER   writes FOLDER/SYSTEM

#include <cstdio>
#include <exception>
#include <string>

#include "tests/offline/support/sample_hive.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER  (writes FOLDER/SYSTEM)\n", argv[0]);
    return 2;
  }
  try {
    hive_test::WriteSampleHive(argv[1]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
