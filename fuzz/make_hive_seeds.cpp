// Writes the hive fuzz target's seed corpus: small SYSTEM hives made through
// libhivex by the hive test support, which the run reads and writes, and
// damaged copies of them that it must refuse.
//
//   make_hive_seeds FOLDER   (fuzz/corpus/hive is its output)

#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#include "tests/offline/support/empty_hive.h"
#include "tests/offline/support/hive_builder.h"

namespace {

using hive_test::Bytes;

const std::string kUsb = "ControlSet001\\Enum\\USB\\";
const std::string kClass = "ControlSet001\\Control\\Class\\";
const std::string kImage = "{6bdd1fc6-810f-11d0-bec7-08002be2092f}";

void Camera(hive_test::HiveBuilder& hive, const std::string& device, const std::string& instance,
            const std::string& driver) {
  hive.PutString(kUsb + device + "\\" + instance, "Class", "Image")
      .PutString(kUsb + device + "\\" + instance, "Driver", driver)
      .AddKey(kClass + driver);
}

// One camera of the vendor: the smallest hive that the run writes.
void OneCamera(hive_test::HiveBuilder& hive) {
  Camera(hive, "VID_04F2&PID_B5D8", "5&1a2b3c4d&0&1", kImage + "\\0000");
}

// Devices of the vendor and of another, instances of other classes, an
// earlier flag of another type, two instances naming one driver key.
void Several(hive_test::HiveBuilder& hive) {
  Camera(hive, "VID_04F2&PID_B5D8&MI_00", "0000", kImage + "\\0000");
  Camera(hive, "vid_04f2&pid_b71a", "0000", kImage + "\\0001");
  Camera(hive, "vid_04f2&pid_b71a", "0001", kImage + "\\0001");
  hive.PutString(kClass + kImage + "\\0001", "uvcflags", "3");
  Camera(hive, "VID_046D&PID_0825", "0000", kImage + "\\0002");
  hive.PutString(kUsb + "VID_04F2&PID_1516\\0000", "Class", "Keyboard")
      .PutString(kUsb + "VID_04F2&PID_1516\\0000", "Driver", kImage + "\\0003");
}

// Names and data beyond ASCII, and values of other types.
void OddValues(hive_test::HiveBuilder& hive) {
  const std::string instance = kUsb + "VID_04F2&PID_\xc3\xa9\xc3\xbf\\0000";  // é ÿ in UTF-8
  hive.PutValue(instance, "CLASS", hive_test::kRegBinary, {'i', 'M', 'a', 'G', 'e'})
      .PutString(instance, "driver", "{cam\xc3\xa9ra}\\0000")
      .AddKey(kClass + "{CAM\xc3\x89RA}\\0000");
  const std::string multi = kUsb + "VID_04F2&PID_0001\\0000";
  hive.PutValue(multi, "Class", hive_test::kRegMultiSz,
                hive_test::Utf16z(std::string_view("Image\0Camera\0", 13)))
      .PutValue(multi, "Driver", hive_test::kRegExpandSz, hive_test::Utf16z(kImage + "\\0004"))
      .AddKey(kClass + kImage + "\\0004");
  const std::string empty = kUsb + "VID_04F2&PID_0002\\0000";
  hive.PutString(empty, "Class", "Image").PutString(empty, "Driver", "");
}

Bytes Build(const std::string& folder, void (*fill)(hive_test::HiveBuilder&)) {
  const std::string path = folder + "/build.tmp";
  {
    hive_test::HiveBuilder hive(path);
    fill(hive);
    hive.Save();
  }
  Bytes bytes = hive_test::ReadFileBytes(path);
  std::remove(path.c_str());
  return bytes;
}

void Put32(Bytes* bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i)
    (*bytes)[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::uint32_t Get32(const Bytes& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
  return value;
}

// The hive with every free cell marked used: a value the run adds then
// takes a new bin, and the file grows.
Bytes NoFreeCell(Bytes hive) {
  const std::size_t end = hive_test::kBaseBlockSize + Get32(hive, hive_test::kHiveBinsSizeOffset);
  for (std::size_t bin = hive_test::kBaseBlockSize; bin < end; bin += Get32(hive, bin + 8)) {
    for (std::size_t cell = bin + 32; cell < bin + Get32(hive, bin + 8);) {
      const auto size = static_cast<std::int32_t>(Get32(hive, cell));
      if (size > 0) Put32(&hive, cell, static_cast<std::uint32_t>(-size));
      cell += static_cast<std::size_t>(size > 0 ? size : -size);
    }
  }
  return hive;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  try {
    const auto save = [&](const char* name, const Bytes& bytes) {
      hive_test::WriteFileBytes(folder + "/" + name, bytes);
    };
    const Bytes one = Build(folder, OneCamera);
    save("empty", hive_test::EmptyHiveImage());
    save("one_camera", one);
    save("several", Build(folder, Several));
    save("no_free_cell", NoFreeCell(one));
    save("odd_values", Build(folder, OddValues));

    // Damaged copies of one_camera.
    save("truncated_base_block", Bytes(one.begin(), one.begin() + 4096));
    save("truncated_bins", Bytes(one.begin(), one.end() - 4096));
    Bytes bad_checksum = one;
    bad_checksum[hive_test::kChecksumOffset] ^= 1;
    save("bad_checksum", bad_checksum);
    Bytes dirty = one;
    Put32(&dirty, hive_test::kPrimarySequenceOffset, 7);
    hive_test::SealBaseBlock(&dirty);
    save("dirty", dirty);
    Bytes long_bins = one;
    Put32(&long_bins, hive_test::kHiveBinsSizeOffset,
          static_cast<std::uint32_t>(one.size()));  // one bin more than the file holds
    hive_test::SealBaseBlock(&long_bins);
    save("bins_past_the_end", long_bins);
    Bytes no_bin = one;
    no_bin[hive_test::kBaseBlockSize] = 'x';  // the first bin's signature
    save("bad_bin_signature", no_bin);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s\n", error.what());
    return 1;
  }
  return 0;
}
