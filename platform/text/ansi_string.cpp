/*
 * Implements AnsiString over a std::string of bytes. Each allocating step runs through Allocating,
 * so std::bad_alloc and std::length_error both surface as EOutOfMemory, while an EOutOfMemory
 * already thrown passes on unchanged. Both constructors stop at the first NUL, upper-casing is
 * left to UpperCaseInPlace, and Pos reports 1-based positions.
 */
#include "platform/text/ansi_string.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "platform/text/upper_case.h"

namespace text {
namespace {

// Runs an allocating step and turns the library's out-of-memory signals into
// the one exception this type promises.
template <typename Step>
void Allocating(Step step) {
  try {
    step();
  } catch (const EOutOfMemory&) {
    // Caught first because EOutOfMemory derives from std::bad_alloc: otherwise the next handler
    // would catch it and replace it with a new one.
    throw;
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory();
  } catch (const std::length_error&) {
    // std::string throws length_error for a size above max_size, which is treated the same as
    // running out of memory.
    throw EOutOfMemory();
  }
}

}  // namespace

AnsiString::AnsiString(const char* text) {
  if (text == nullptr) return;
  Allocating([&] { bytes_.assign(text, std::strlen(text)); });
}

AnsiString::AnsiString(const char* buffer, std::size_t capacity) {
  if (buffer == nullptr) return;
  const void* nul = std::memchr(buffer, '\0', capacity);
  const std::size_t length =
      nul == nullptr ? capacity : static_cast<std::size_t>(static_cast<const char*>(nul) - buffer);
  Allocating([&] { bytes_.assign(buffer, length); });
}

AnsiString::AnsiString(const AnsiString& other) {
  Allocating([&] { bytes_ = other.bytes_; });
}

AnsiString& AnsiString::operator=(const AnsiString& other) {
  if (this != &other) Allocating([&] { bytes_ = other.bytes_; });
  return *this;
}

AnsiString AnsiString::UpperCase() const {
  AnsiString upper;
  if (bytes_.empty()) return upper;  // nothing to hand to the system
  Allocating([&] { upper.bytes_ = bytes_; });
  UpperCaseInPlace(upper.bytes_.data(), upper.bytes_.size());
  return upper;
}

std::size_t AnsiString::Pos(const AnsiString& part) const {
  if (part.bytes_.empty()) return 0;
  const std::size_t at = bytes_.find(part.bytes_);
  // E.g. "ABC".Pos("BC"): find gives 1, which is returned as 2.
  return at == std::string::npos ? 0 : at + 1;
}

AnsiString operator+(const AnsiString& left, const AnsiString& right) {
  AnsiString joined;
  Allocating([&] {
    joined.bytes_.reserve(left.bytes_.size() + right.bytes_.size());
    joined.bytes_.append(left.bytes_).append(right.bytes_);
  });
  return joined;
}

}  // namespace text
