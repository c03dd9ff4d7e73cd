// Upper-casing on Windows goes through CharUpperBuffA; these tests hold the
// system's answer against the names the program compares and against the
// Windows-1252 table that the Linux stores use to stand in for it.

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "platform/text/ansi_string.h"
#include "platform/text/upper_case.h"

namespace {

using text::AnsiString;

std::string Upper(const std::string& in) {
  const AnsiString upper = AnsiString(in.data(), in.size()).UpperCase();
  return std::string(upper.c_str(), upper.Length());
}

TEST(WindowsUpperCaseTest, RunsInTheWindows1252CodePage) {
  // Every other expectation here is about code page 1252.
  ASSERT_EQ(GetACP(), 1252u);
}

TEST(WindowsUpperCaseTest, NamesTheProgramComparesComeOutUpperCase) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", "ABCDEFGHIJKLMNOPQRSTUVWXYZ"},
      {"0123456789_&\\{}-#", "0123456789_&\\{}-#"},
      {"vid_04f2", "VID_04F2"},
      {"Vid_04f2&pid_b001", "VID_04F2&PID_B001"},
      {"image", "IMAGE"},
      {"iMaGe", "IMAGE"},
      {"image ", "IMAGE "},
  };
  for (const Case& c : cases) EXPECT_EQ(Upper(c.in), c.out) << c.in;
}

TEST(WindowsUpperCaseTest, EveryByteMapsAsTheWindows1252Table) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    char buffer[2] = {c, 'a'};  // a neighbour that must stay lower case
    text::UpperCaseInPlace(buffer, 1);
    char hex[8];
    std::snprintf(hex, sizeof hex, "0x%02X", static_cast<unsigned>(byte));
    EXPECT_EQ(static_cast<unsigned char>(buffer[0]),
              static_cast<unsigned char>(text::UpperCaseCp1252(c)))
        << hex;
    EXPECT_EQ(buffer[1], 'a') << hex << ": changed the byte after the count";
  }
}

TEST(WindowsUpperCaseTest, TextAsLargeAsTheProgramsBuffersIsUpperCasedWhole) {
  // 4096 bytes is the largest text a registry read hands over; the system
  // call works on a copy beyond a small size, so the ends must come back too.
  std::string in(4096, 'i');
  in[0] = 'v';
  in[4095] = 'z';
  std::string out(4096, 'I');
  out[0] = 'V';
  out[4095] = 'Z';
  EXPECT_EQ(Upper(in), out);
}

}  // namespace
