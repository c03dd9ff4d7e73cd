/*
 * Tests AnsiString as a byte string: construction stops at the first NUL or at a given bound,
 * concatenation joins bytes, UpperCase returns a new string with Windows-1252 letters mapped, Pos
 * gives a position counted from one or 0, equality compares length and bytes, and c_str is never
 * null. Each test reads results through Text, which takes exactly Length() bytes.
 */
#include "platform/text/ansi_string.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <string>

namespace {

using text::AnsiString;

// Reads Length() bytes rather than stopping at a NUL, so any byte counted in the length shows up
// in the comparison.
std::string Text(const AnsiString& s) {
  return std::string(s.c_str(), s.Length());
}

TEST(AnsiStringTest, ConstructionTakesTheBytesInFrontOfTheFirstNul) {
  const char embedded[] = "ab\0cd";
  EXPECT_EQ(Text(AnsiString("VID_04F2")), "VID_04F2");
  EXPECT_EQ(Text(AnsiString(embedded)), "ab");
  // A null pointer is expected to give an empty string.
  EXPECT_EQ(AnsiString(static_cast<const char*>(nullptr)).Length(), 0u);
  EXPECT_EQ(AnsiString("").Length(), 0u);
}

TEST(AnsiStringTest, BoundedConstructionNeverReadsPastTheBytesGiven) {
  // The byte after the bound is a marker that must not show up.
  const char no_nul[] = {'I', 'm', 'a', 'g', 'e', 'X'};
  const char early_nul[] = {'a', '\0', 'b', 'c'};
  // The bound of 5 stops just before the 'X' marker; no_nul holds no NUL, so only the bound ends
  // the copy.
  EXPECT_EQ(Text(AnsiString(no_nul, 5)), "Image");
  // The NUL at index 1 ends the string even though the bound of 4 would allow more.
  EXPECT_EQ(Text(AnsiString(early_nul, 4)), "a");
  EXPECT_EQ(AnsiString(no_nul, 0).Length(), 0u);
}

TEST(AnsiStringTest, ConcatenationJoinsTheBytesWithNothingBetween) {
  struct Case {
    const char* left;
    const char* right;
    const char* joined;
  };
  // An empty operand on either side, or both, leaves the other operand unchanged.
  for (const Case& c : {Case{"SYSTEM\\", "USB", "SYSTEM\\USB"}, Case{"", "x", "x"},
                        Case{"x", "", "x"}, Case{"", "", ""}}) {
    EXPECT_EQ(Text(AnsiString(c.left) + AnsiString(c.right)), c.joined) << c.left << "+" << c.right;
  }
}

TEST(AnsiStringTest, UpperCaseMapsLettersAsWindows1252AndKeepsTheOriginal) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"vid_04f2&pid_1234", "VID_04F2&PID_1234"},
      {"Image", "IMAGE"},
      {"", ""},
      {"0123456789_&#{}-\\", "0123456789_&#{}-\\"},
      // à..þ onto À..Þ, ÷ left alone; š œ ž ÿ onto Š Œ Ž Ÿ; ß and µ have no
      // single upper-case form and stay.
      {"\xe0\xe9\xfe\xf7", "\xc0\xc9\xde\xf7"},
      {"\x9a\x9c\x9e\xff", "\x8a\x8c\x8e\x9f"},
      {"\xdf\xb5\xc0", "\xdf\xb5\xc0"},
  };
  for (const Case& c : cases) {
    const AnsiString original(c.in);
    const AnsiString upper = original.UpperCase();
    EXPECT_EQ(Text(upper), c.out) << c.in;
    EXPECT_EQ(Text(original), c.in) << "the string itself must not change";
  }
}

TEST(AnsiStringTest, PosFindsTheLeftmostExactOccurrenceCountingFromOne) {
  struct Case {
    const char* string;
    const char* part;
    std::size_t pos;
  };
  // Zero is the "not found" result, and an empty part also gives 0, not 1; "aXbab" skips the
  // partial match at 1 and finds "ab" at 4.
  const Case cases[] = {
      {"VID_04F2&PID_1234", "VID_04F2", 1},
      {"VID_04F2", "VID_04F2", 1},
      {"XVID_04F2", "VID_04F2", 2},
      {"abab", "ab", 1},
      {"aXbab", "ab", 4},
      {"VID_04F", "VID_04F2", 0},   // longer than the string
      {"vid_04f2", "VID_04F2", 0},  // case is compared exactly
      {"abc", "", 0},               // empty part
      {"", "a", 0},                 // empty string
      {"", "", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(AnsiString(c.string).Pos(c.part), c.pos)
        << '"' << c.string << "\" / \"" << c.part << '"';
  }
}

TEST(AnsiStringTest, EqualityComparesLengthAndBytesExactly) {
  // A default-constructed string equals the empty literal.
  EXPECT_TRUE(AnsiString("") == AnsiString());
  EXPECT_TRUE(AnsiString("IMAGE") == "IMAGE");
  EXPECT_FALSE(AnsiString("Image") == "IMAGE");
  EXPECT_FALSE(AnsiString("IMAGE") == "IMAGES");
  // The trailing space alone makes the lengths differ.
  EXPECT_FALSE(AnsiString("IMAGE ") == "IMAGE");
}

TEST(AnsiStringTest, TextForSystemCallsIsNulTerminatedAndNeverNull) {
  const AnsiString empty;
  // Even with no contents, c_str must point at a NUL.
  ASSERT_NE(empty.c_str(), nullptr);
  EXPECT_EQ(empty.c_str()[0], '\0');
  const AnsiString joined = AnsiString("a") + "b";
  EXPECT_EQ(std::strcmp(joined.c_str(), "ab"), 0);
}

TEST(AnsiStringTest, CopiesAreIndependentValues) {
  AnsiString original("abc");
  AnsiString copy = original;
  // Appending to the copy, assigning, and then reassigning the original show that no two of the
  // strings share contents.
  copy = copy + "d";
  AnsiString assigned;
  assigned = original;
  original = "zz";
  EXPECT_EQ(Text(copy), "abcd");
  EXPECT_EQ(Text(assigned), "abc");
  EXPECT_EQ(Text(original), "zz");
}

}  // namespace
