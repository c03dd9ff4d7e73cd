#pragma once

#include <cstddef>
#include <new>
#include <string>

namespace text {

// Raised when storage for a string cannot be obtained. Nothing in the program
// catches it: running out of memory ends the process.
class EOutOfMemory : public std::bad_alloc {
 public:
  const char* what() const noexcept override { return "out of memory"; }
};

// Text in the system's ANSI code page: 8-bit characters plus a length. The
// length, not a NUL, delimits the text. Copies are independent values.
class AnsiString {
 public:
  AnsiString() = default;
  // The bytes in front of the first NUL of `text`; a null pointer is empty.
  AnsiString(const char* text);  // NOLINT(google-explicit-constructor): mirrors the literal form
  // The bytes in front of the first NUL within the first `capacity` bytes of
  // `buffer`, or all of them when there is no NUL: for buffers filled by the
  // system, where a terminator is not guaranteed.
  AnsiString(const char* buffer, std::size_t capacity);

  AnsiString(const AnsiString& other);
  AnsiString& operator=(const AnsiString& other);
  AnsiString(AnsiString&&) noexcept = default;
  AnsiString& operator=(AnsiString&&) noexcept = default;
  ~AnsiString() = default;

  // A copy with every letter upper-cased as Windows maps it; same length.
  AnsiString UpperCase() const;
  // 1-based index of the leftmost occurrence of `part`, compared byte for
  // byte; 0 when `part` is empty, longer than this string, or absent.
  std::size_t Pos(const AnsiString& part) const;
  // The text followed by a NUL; never a null pointer, even when empty.
  const char* c_str() const noexcept { return bytes_.c_str(); }
  std::size_t Length() const noexcept { return bytes_.size(); }
  bool IsEmpty() const noexcept { return bytes_.empty(); }

  friend AnsiString operator+(const AnsiString& left, const AnsiString& right);
  friend bool operator==(const AnsiString& left, const AnsiString& right) noexcept {
    return left.bytes_ == right.bytes_;
  }

 private:
  std::string bytes_;
};

}  // namespace text
