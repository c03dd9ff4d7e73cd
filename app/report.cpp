/*
 * Turns a target's report into text: error lines for standard error, the -v lines and the --json
 * object. Registry names pass through Cp1252ToUtf8 and file paths through PathText, so both are
 * UTF-8 by the time Printable masks control characters for the terminal or Quoted escapes them for
 * JSON. ErrorLines merges per-key failures that share an outcome and reason into one line.
 */
#include "app/report.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "hive/cp1252_unicode.h"

namespace {

// Takes code points up to U+FFFF, which covers the UTF-16 units from Cp1252ToUtf8 and U+FFFD; é
// (0xE9) becomes 0xC3 0xA9.
void AppendUtf8(std::string* out, char32_t code) {
  if (code < 0x80) {
    out->push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code >> 6)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xE0 | (code >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t Utf8Sequence(std::string_view text) {
  // `text` must not be empty, because the lead byte is read without a check; PathText calls this
  // only while bytes remain.
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t least = 0;
  if (lead < 0x80) return 1;
  // The three tests cannot overlap; a stray continuation byte, or a lead of 0xF8 and up, leaves
  // length at 0.
  if ((lead & 0xE0) == 0xC0) length = 2, least = 0x80;
  if ((lead & 0xF0) == 0xE0) length = 3, least = 0x800;
  if ((lead & 0xF8) == 0xF0) length = 4, least = 0x10000;
  if (length == 0 || text.size() < length) return 0;
  // The lead keeps its payload bits, for example 0x7F >> 2 = 0x1F for two bytes. For C3 A9 this
  // gives 0x03, then (0x03 << 6) | 0x29 = 0xE9, which is at least 0x80, so the result is 2.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and UTF-16 surrogates
  // (ED A0 80 is 0xD800) are refused.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// A file name as the system gave it: UTF-8 kept, any other byte shown as
// U+FFFD, so that the report is always valid UTF-8.
std::string PathText(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    const std::size_t length = Utf8Sequence(path);
    // A bad byte costs one U+FFFD and scanning resumes at the next byte, so the bytes a, 0xFF, b
    // become a, U+FFFD, b.
    if (length == 0) {
      AppendUtf8(&out, 0xFFFD);
      path.remove_prefix(1);
    } else {
      out.append(path.substr(0, length));
      path.remove_prefix(length);
    }
  }
  return out;
}

// A JSON string of UTF-8 text.
std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (byte < 0x20 || byte == 0x7F) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

std::string QuotedOrNull(std::string_view text, bool present) {
  return present ? Quoted(text) : "null";
}

// UTF-8 text for a terminal: control characters (C0, DEL, C1), which a
// crafted hive could use to drive the terminal, shown as '?'.
std::string Printable(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    // C1 controls U+0080 to U+009F are encoded as C2 80 to C2 9F; both bytes turn into one '?'.
    const bool c1 = byte == 0xC2 && i + 1 < utf8.size() &&
                    static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(utf8[i + 1]) <= 0x9F;
    // ESC [31m, for example, prints as ?[31m.
    if (byte < 0x20 || byte == 0x7F || c1) {
      out.push_back('?');
      if (c1) ++i;
    } else {
      out.push_back(utf8[i]);
    }
  }
  return out;
}

bool IsFailure(ChangeOutcome outcome) {
  // Only these outcomes get per-key error lines. NotSaved keys are covered by the target's cause,
  // which every path that sets NotSaved also fills.
  return outcome == ChangeOutcome::NotWritten || outcome == ChangeOutcome::Unreadable;
}

bool WasRead(const Change& change) {
  // True when a UvcFlags state was actually found, whether or not the value was there.
  return change.read_before && change.before != FlagState::NoDriverKey &&
         change.before != FlagState::Unreadable;
}

std::string DriverShown(const Change& change) {
  // NoDriverValue is tested first because such a change also has an empty driver.
  return change.outcome == ChangeOutcome::NoDriverValue ? "(no Driver value)"
         : change.driver.empty()                        ? "(empty Driver)"
                                                        : Printable(Cp1252ToUtf8(change.driver));
}

}  // namespace

std::string Cp1252ToUtf8(std::string_view text) {
  std::string out;
  for (const char16_t unit : hive::Cp1252ToUtf16(text)) AppendUtf8(&out, unit);
  return out;
}

std::string ErrorLines(const TargetReport& report) {
  const std::string prefix = "uvcflags: " + Printable(PathText(report.folder)) + ": ";
  // Keys that failed alike (a hive that cannot be written fails them all)
  // share one line.
  std::vector<std::pair<std::string, std::vector<const Change*>>> failures;
  for (const Change& change : report.changes) {
    if (!IsFailure(change.outcome)) continue;
    const std::string what = std::string(OutcomeText(change.outcome)) + ": " + change.reason;
    auto same = std::ranges::find(failures, what, &decltype(failures)::value_type::first);
    if (same == failures.end()) same = failures.insert(failures.end(), {what, {}});
    same->second.push_back(&change);
  }
  std::string lines;
  // Three keys refused alike give "uvcflags: FOLDER: 3 driver keys not written: REASON"; a single
  // key names its Driver value instead.
  for (const auto& [what, changes] : failures) {
    lines += prefix +
             (changes.size() == 1 ? "driver key " + DriverShown(*changes.front())
                                  : std::to_string(changes.size()) + " driver keys") +
             " " + what + "\n";
  }
  // The target's own cause, when there is one, follows the per-key lines.
  if (!report.cause.empty()) lines += prefix + Printable(PathText(report.cause)) + "\n";
  return lines;
}

std::string VerboseLines(const TargetReport& report) {
  std::string lines;
  for (const Change& change : report.changes) {
    std::string line = Printable(PathText(report.folder)) + ": " +
                       Printable(Cp1252ToUtf8(change.device_key)) + "\\" +
                       Printable(Cp1252ToUtf8(change.instance)) + " -> " + DriverShown(change) +
                       ": " + OutcomeText(change.outcome);
    // An AlreadySet key was 16 before, which its outcome already says, so the note is left off.
    if (WasRead(change) && change.before != FlagState::Holds16) {
      line += std::string(" (was ") + FlagStateText(change.before) + ")";
    }
    if (!change.reason.empty()) line += ": " + change.reason;
    lines += line + "\n";
  }
  return lines;
}

std::string JsonLine(const TargetReport& report) {
  std::string json = "{\"target\":" + Quoted(PathText(report.target));
  // Absent things are null: no hive found, no cause, no Driver value, no state read, no reason.
  json += ",\"hive\":" + QuotedOrNull(PathText(report.hive_path), !report.hive_path.empty());
  json += ",\"dry_run\":" + std::string(report.dry_run ? "true" : "false");
  json += ",\"status\":" + std::to_string(report.status);
  json += ",\"outcome\":" + Quoted(StatusWord(report.status));
  json += ",\"cause\":" + QuotedOrNull(PathText(report.cause), !report.cause.empty());
  json += ",\"changes\":[";
  for (std::size_t i = 0; i < report.changes.size(); ++i) {
    const Change& change = report.changes[i];
    if (i > 0) json += ",";
    const bool has_driver = change.outcome != ChangeOutcome::NoDriverValue;
    json += "{\"device_key\":" + Quoted(Cp1252ToUtf8(change.device_key));
    json += ",\"instance\":" + Quoted(Cp1252ToUtf8(change.instance));
    json += ",\"driver\":" + QuotedOrNull(Cp1252ToUtf8(change.driver), has_driver);
    json += ",\"before\":" + QuotedOrNull(FlagStateText(change.before), WasRead(change));
    json += ",\"outcome\":" + Quoted(OutcomeText(change.outcome));
    json += ",\"reason\":" + QuotedOrNull(change.reason, !change.reason.empty()) + "}";
  }
  return json + "]}\n";
}
