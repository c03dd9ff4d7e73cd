// Makes one synthetic SYSTEM registry and writes it in the forms the
// benchmark needs:
//   make_system_hive --devices N [--seed S] [--hive FILE] [--reg FILE]
//                    [--changes FILE] [--reset FILE] [--expect FILE]
// --hive: the hive file (read back through libhivex before it counts);
// --reg: the whole registry as regedit text (to seed Wine);
// --changes / --reset: the run's changes, and their undoing, as .reg;
// --expect: the UvcFlags every tool must leave (see reg_text.h).

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include "bench/hive_check.h"
#include "bench/hive_image.h"
#include "bench/reg_text.h"
#include "bench/synthetic_system.h"
#include "tests/offline/support/empty_hive.h"

namespace {

bool WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

int Usage() {
  std::fprintf(stderr,
               "usage: make_system_hive --devices N [--seed S] [--hive FILE] [--reg FILE]\n"
               "                        [--changes FILE] [--reset FILE] [--expect FILE]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> options{{"--seed", "1"}};
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  if (argc % 2 == 0 || options.count("--devices") == 0) return Usage();

  const auto devices =
      static_cast<std::size_t>(std::strtoull(options["--devices"].c_str(), nullptr, 10));
  const std::uint64_t seed = std::strtoull(options["--seed"].c_str(), nullptr, 10);
  const bench::SyntheticSystem system = bench::MakeSyntheticSystem(devices, seed);

  std::size_t targets = 0;
  for (const auto& flags : system.flags) targets += flags.target ? 1 : 0;
  std::printf("device keys %zu, instance keys %zu, driver keys to set %zu\n", system.device_keys,
              system.instance_keys, targets);

  if (options.count("--hive")) {
    const std::string& path = options["--hive"];
    const std::vector<std::uint8_t> image = bench::HiveImage(system.root);
    hive_test::WriteFileBytes(path, image);
    const std::string error = bench::CompareHive(path, system.root);
    if (!error.empty()) {
      std::fprintf(stderr, "%s does not read back as written: %s\n", path.c_str(), error.c_str());
      return 1;
    }
    std::printf("hive %s: %zu bytes\n", path.c_str(), image.size());
  }
  const std::pair<const char*, std::string (*)(const bench::SyntheticSystem&)> texts[] = {
      {"--changes", bench::ChangesText},
      {"--reset", bench::ResetText},
      {"--expect", bench::ExpectedText},
      {"--reg", [](const bench::SyntheticSystem& s) { return bench::RegistryText(s.root); }},
  };
  for (const auto& [option, make] : texts) {
    if (options.count(option) && !WriteText(options[option], make(system))) {
      std::fprintf(stderr, "cannot write %s\n", options[option].c_str());
      return 1;
    }
  }
  return 0;
}
