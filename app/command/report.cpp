/*
 * Turns a target's report into what the command prints: warning and failure lines for standard
 * error, the quiet or verbose change lines, or one JSON object per target. Key names and data come
 * from the hive in Windows-1252 and go through Cp1252ToUtf8, while folder and hive paths are bytes
 * that PathText makes valid UTF-8. Terminal text then passes through Printable, and JSON text
 * through Quoted. Lookup tables turn outcomes, flag states and registry types into words, with a
 * fallback for an absent value. The Select values are checked against the control set read.
 */
#include "app/command/report.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "app/command/control_set_store.h"
#include "hive/cp1252_unicode.h"

namespace {

// The words for an outcome and for a value found.
struct OutcomeWords {
  ChangeOutcome outcome;
  const char* text;
};

// OutcomeText searches this table in order; an outcome absent from it prints as "?".
constexpr OutcomeWords kOutcomeWords[] = {
    {ChangeOutcome::Set, "set"},
    {ChangeOutcome::WouldSet, "would set"},
    {ChangeOutcome::AlreadySet, "already 16"},
    {ChangeOutcome::NoDriverKey, "no such driver key"},
    {ChangeOutcome::EmptyDriver, "empty Driver"},
    {ChangeOutcome::NoKeyNamed, "no driver key named"},
    {ChangeOutcome::NoDriverValue, "no Driver value"},
    {ChangeOutcome::Unreadable, "not read"},
    {ChangeOutcome::NotWritten, "not written"},
    {ChangeOutcome::NotSaved, "not saved"},
};

struct StateWords {
  FlagState state;
  const char* text;
};

// The words for what a key held before; FlagStateText prints "?" for a state absent here.
constexpr StateWords kStateWords[] = {
    {FlagState::Holds16, "16"},
    {FlagState::Missing, "missing"},
    {FlagState::OtherValue, "another number"},
    {FlagState::OtherType, "another type"},
    {FlagState::NoDriverKey, "no driver key"},
    {FlagState::Unreadable, "unreadable"},
};

const char* OutcomeText(ChangeOutcome outcome) {
  for (const OutcomeWords& entry : kOutcomeWords) {
    if (entry.outcome == outcome) return entry.text;
  }
  return "?";
}

const char* FlagStateText(FlagState state) {
  for (const StateWords& entry : kStateWords) {
    if (entry.state == state) return entry.text;
  }
  return "?";
}

// Writes one to three bytes, chosen by the code point's size: 0x41 stays one byte, 0xE9 becomes C3
// A9, and 0xFFFD becomes EF BF BD.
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
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  std::size_t length = 0;
  char32_t least = 0;
  if (lead < 0x80) return 1;
  // The lead byte's top bits pick the length and the smallest code point that length may carry, so
  // the overlong C0 80, which decodes to 0, is refused.
  if ((lead & 0xE0) == 0xC0) length = 2, least = 0x80;
  if ((lead & 0xF0) == 0xE0) length = 3, least = 0x800;
  if ((lead & 0xF8) == 0xF0) length = 4, least = 0x10000;
  // A stray continuation byte or an F8..FF lead leaves length 0, and a sequence cut off by the end
  // of the text is refused too.
  if (length == 0 || text.size() < length) return 0;
  // 0x7F >> length keeps the lead's payload bits: five for a two-byte lead, four for three, three
  // for four.
  char32_t code = lead & (0x7F >> length);
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return 0;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  // Code points past U+10FFFF and the surrogates D800..DFFF are not scalar values, and they are
  // refused like overlong forms.
  if (code < least || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

}  // namespace

// Each byte that starts no well-formed sequence becomes U+FFFD, and only that one byte is dropped.
// A Latin-1 path ending in byte E9 thus ends in one U+FFFD, while valid UTF-8 passes untouched.
std::string PathText(std::string_view path) {
  std::string out;
  while (!path.empty()) {
    const std::size_t length = Utf8Sequence(path);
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

namespace {

std::string QuotedOrNull(std::string_view text, bool present) {
  return present ? Quoted(text) : "null";
}

}  // namespace

// Each C0 control byte and DEL becomes "?". Each C1 control, encoded C2 80..C2 9F, becomes one "?"
// for both its bytes, so ESC and CSI never reach the terminal as themselves; other UTF-8 passes
// unchanged.
std::string Printable(std::string_view utf8) {
  std::string out;
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto byte = static_cast<unsigned char>(utf8[i]);
    const bool c1 = byte == 0xC2 && i + 1 < utf8.size() &&
                    static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(utf8[i + 1]) <= 0x9F;
    if (byte < 0x20 || byte == 0x7F || c1) {
      out.push_back('?');
      if (c1) ++i;
    } else {
      out.push_back(utf8[i]);
    }
  }
  return out;
}

namespace {

struct TypeName {
  std::uint32_t type;
  const char* name;
};

constexpr TypeName kTypeNames[] = {
    {0, "REG_NONE"},
    {1, "REG_SZ"},
    {2, "REG_EXPAND_SZ"},
    {3, "REG_BINARY"},
    {4, "REG_DWORD"},
    {5, "REG_DWORD_BIG_ENDIAN"},
    {6, "REG_LINK"},
    {7, "REG_MULTI_SZ"},
    {8, "REG_RESOURCE_LIST"},
    {9, "REG_FULL_RESOURCE_DESCRIPTOR"},
    {10, "REG_RESOURCE_REQUIREMENTS_LIST"},
    {11, "REG_QWORD"},
};

// A number outside the table prints in hex, for example 31 as "type 0x1f".
std::string TypeText(std::uint32_t type) {
  for (const TypeName& entry : kTypeNames) {
    if (entry.type == type) return entry.name;
  }
  char text[24];
  std::snprintf(text, sizeof text, "type 0x%x", type);
  return text;
}

// How a value's data reads: a number, strings, or bytes in hex.
enum class DataShape { Number, Text, Texts, Bytes };

DataShape ShapeOf(const ValueBefore& value) {
  const std::size_t size = value.size;
  // A REG_DWORD or REG_QWORD counts as a number only at its exact size of 4 or 8 bytes; a 3-byte
  // REG_DWORD is shown as bytes.
  if ((value.type == 4 && size == 4) || (value.type == 11 && size == 8)) return DataShape::Number;
  if (value.type == 1 || value.type == 2) return DataShape::Text;
  if (value.type == 7) return DataShape::Texts;
  return DataShape::Bytes;
}

std::uint64_t NumberOf(const ValueBefore& value) {
  std::uint64_t number = 0;
  // Reads the held bytes little-endian, as the registry stores numbers: 10 00 00 00 gives 16.
  for (std::size_t i = value.data.size(); i > 0; --i) {
    number = number << 8 | static_cast<unsigned char>(value.data[i - 1]);
  }
  return number;
}

// The strings of string data, without the terminators (Windows-1252).
std::vector<std::string> TextsOf(const ValueBefore& value) {
  std::vector<std::string> texts;
  // Trailing terminators are dropped first, so a\0b\0\0 splits into a and b with no empty last
  // string, while a\0\0b keeps an empty string between them.
  std::string_view data = value.data;
  while (!data.empty() && data.back() == '\0') data.remove_suffix(1);
  // A REG_SZ or REG_EXPAND_SZ stays one string even with NULs inside it; only REG_MULTI_SZ is
  // split.
  if (ShapeOf(value) == DataShape::Text) return {std::string(data)};
  while (!data.empty()) {
    const std::size_t end = std::min(data.find('\0'), data.size());
    texts.emplace_back(data.substr(0, end));
    data.remove_prefix(std::min(end + 1, data.size()));
  }
  return texts;
}

bool Cut(const ValueBefore& value) {
  return value.cut;
}

// " ... (N bytes)": how much there is of a value shown in part.
std::string RestOf(std::size_t size) {
  return " ... (" + std::to_string(size) + " bytes)";
}

// Bytes in hex, "01 02 03", at most `most` of them.
std::string HexOf(std::string_view bytes, std::size_t most) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < most; ++i) {
    char pair[4];
    std::snprintf(pair, sizeof pair, i == 0 ? "%02x" : " %02x",
                  static_cast<unsigned char>(bytes[i]));
    text += pair;
  }
  return text;
}

// A string for the terminal, in double quotes; the quote and backslash
// escaped.
std::string QuotedForLine(const std::string& cp1252) {
  std::string out = "\"";
  // The string is converted to UTF-8 and made printable before quoting, so the escapes apply to
  // the text as printed.
  for (const char c : Printable(Cp1252ToUtf8(cp1252))) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// Fewer bytes than this shown in a line of -v; the JSON has all that
// was read (kValueShownBytes).
constexpr std::size_t kBytesInALine = 32;

// "REG_DWORD 1", "REG_SZ \"3\"", "missing": what a key held before.
std::string BeforeText(const Change& change) {
  const ValueBefore& value = change.was;
  if (!value.present)
    return change.before == FlagState::Missing ? "missing" : FlagStateText(change.before);
  std::string text = TypeText(value.type);
  switch (ShapeOf(value)) {
    case DataShape::Number:
      return text + " " + std::to_string(NumberOf(value));
    case DataShape::Text:
    case DataShape::Texts:
      // Each string is shown quoted; a value read only in part then ends with its full size, such
      // as " ... (300 bytes)".
      for (const std::string& each : TextsOf(value)) text.append(" ").append(QuotedForLine(each));
      return Cut(value) ? text + RestOf(value.size) : text;
    case DataShape::Bytes:
      if (value.size == 0) return text + " (no data)";
      text += " " + HexOf(value.data, kBytesInALine);
      // At most 32 bytes show: 40 bytes give 32 hex pairs followed by " ... (40 bytes)".
      return value.size > kBytesInALine ? text + RestOf(value.size) : text;
  }
  return text;
}

bool IsFailure(ChangeOutcome outcome) {
  // Only an unread or unwritten key counts here; other outcomes, "not saved" among them, stay out
  // of the failure lines.
  return outcome == ChangeOutcome::NotWritten || outcome == ChangeOutcome::Unreadable;
}

bool WasRead(const Change& change) {
  // A before value is shown only when the key was read and its driver key was found and readable.
  return change.read_before && change.before != FlagState::NoDriverKey &&
         change.before != FlagState::Unreadable;
}

std::string DriverShown(const Change& change) {
  // NoDriverValue is tested first, so a key with no Driver value never shows as "(empty Driver)".
  return change.outcome == ChangeOutcome::NoDriverValue ? "(no Driver value)"
         : change.driver.empty()                        ? "(empty Driver)"
                                                        : Printable(Cp1252ToUtf8(change.driver));
}

// One text per kind of driver key failure: keys that failed alike (a hive
// that cannot be written fails them all) share one.
std::vector<std::string> FailureTexts(const TargetReport& report) {
  // A vector of pairs keeps the kinds in the order first met, and lookup by text is linear. Three
  // keys not written for the same reason give one "3 driver keys not written: REASON", while a
  // single key names its driver instead.
  std::vector<std::pair<std::string, std::vector<const Change*>>> failures;
  for (const Change& change : report.changes) {
    if (!IsFailure(change.outcome)) continue;
    const std::string what = std::string(OutcomeText(change.outcome)) + ": " + change.reason;
    auto same = std::ranges::find(failures, what, &decltype(failures)::value_type::first);
    if (same == failures.end()) same = failures.insert(failures.end(), {what, {}});
    same->second.push_back(&change);
  }
  std::vector<std::string> texts;
  for (const auto& [what, changes] : failures) {
    texts.push_back((changes.size() == 1 ? "driver key " + DriverShown(*changes.front())
                                         : std::to_string(changes.size()) + " driver keys") +
                    " " + what);
  }
  return texts;
}

// What each value of the Select key tells, and whether the way on to a
// change the installation sees follows.
struct SelectMeaning {
  // A pointer to member lets one loop read either Select value from the report.
  SelectValue TargetReport::*value;
  const char* name;
  const char* meaning;  // "the next boot starts"
  // Only Default leads on to the next boot, so only its warning suggests --control-set default;
  // Current's warning names the set read instead.
  bool way_on;
};

constexpr SelectMeaning kSelectMeanings[] = {
    {&TargetReport::default_select, "Default", "the next boot starts", true},
    {&TargetReport::current_select, "Current", "the last boot used", false},
};

// A warning for a Select value that names another control set than the one
// read and set, or cannot be read; empty when it names that one or is not
// there.
std::string SelectWarning(const TargetReport& report, const SelectMeaning& select) {
  const SelectValue& value = report.*select.value;
  const std::string name = std::string("Select\\") + select.name;
  // No Select value at all gives no warning; one present but not readable as a number says which
  // set is unknown.
  if (!value.present) return "";
  if (!value.number) {
    return "warning: " + name + " cannot be read as a REG_DWORD: which control set " +
           select.meaning + " is unknown";
  }
  const std::uint32_t written = *report.control_set;
  if (*value.number == written) return "";
  const std::string other = ControlSetName(*value.number);
  // Example: Default 2 while ControlSet001 was set warns that the next boot starts ControlSet002
  // and will not see the change, and suggests --control-set default.
  std::string warning = "warning: " + name + " is " + std::to_string(*value.number) + ": " +
                        select.meaning + " " + other;
  if (!select.way_on) {
    return warning + ", not " + ControlSetName(written) + ", the set this command reads and sets";
  }
  return warning + ", and this installation will not see a change made in " +
         ControlSetName(written) + "; run again with --control-set default to make it in " + other;
}

// The warnings of a target that was read: the run may not do what its
// user expects, though nothing failed.
std::vector<std::string> Warnings(const TargetReport& report) {
  std::vector<std::string> warnings;
  for (const SelectMeaning& select : kSelectMeanings) {
    // Select values are only known once the hive was walked; walked is the same for both entries,
    // so break skips both.
    if (!report.walked) break;
    if (std::string warning = SelectWarning(report, select); !warning.empty()) {
      warnings.push_back(std::move(warning));
    }
  }
  // The dirty-hive warning does not depend on the walk, and it says "read" on a dry run and
  // "taken" otherwise.
  if (!report.accepted_dirty.empty()) {
    warnings.push_back("warning: the hive is dirty and its logs cannot recover it (" +
                       report.accepted_dirty + "); " + (report.dry_run ? "read" : "taken") +
                       " as the file holds it: what only its logs held is lost");
  }
  return warnings;
}

}  // namespace

std::string ErrorLines(const TargetReport& report) {
  // Warnings come first, then failures, then the cause, each line after the folder; the folder,
  // the warnings and the cause are made valid UTF-8 and printable.
  const std::string prefix = "uvcflags: " + Printable(PathText(report.folder)) + ": ";
  std::string lines;
  for (const std::string& warning : Warnings(report))
    lines += prefix + Printable(PathText(warning)) + "\n";
  for (const std::string& text : FailureTexts(report)) lines += prefix + text + "\n";
  if (!report.cause.empty()) lines += prefix + Printable(PathText(report.cause)) + "\n";
  return lines;
}

namespace {

std::string BackupLine(const TargetReport& report) {
  if (report.backup.empty()) return "";
  return Printable(PathText(report.folder)) +
         ": backup of the hive and its logs as they were: " + Printable(PathText(report.backup)) +
         "\n";
}

// "FOLDER: DEVICE\INSTANCE -> DRIVER: OUTCOME (was ...): REASON"
std::string ChangeLine(const TargetReport& report, const Change& change) {
  std::string line = Printable(PathText(report.folder)) + ": " +
                     Printable(Cp1252ToUtf8(change.device_key)) + "\\" +
                     Printable(Cp1252ToUtf8(change.instance)) + " -> " + DriverShown(change) +
                     ": " + OutcomeText(change.outcome);
  // A key that already held 16, or was not read, shows no "(was ...)" part.
  if (WasRead(change) && change.before != FlagState::Holds16) {
    line += " (was " + BeforeText(change) + ")";
  }
  if (!change.reason.empty()) line += ": " + change.reason;
  return line + "\n";
}

}  // namespace

std::string QuietLines(const TargetReport& report) {
  // Without -v, only the backup line and the keys a dry run would set are printed.
  std::string lines = BackupLine(report);
  // A dry run is asked what would change: it says so even without -v.
  for (const Change& change : report.changes) {
    if (change.outcome == ChangeOutcome::WouldSet) lines += ChangeLine(report, change);
  }
  return lines;
}

std::string VerboseLines(const TargetReport& report) {
  std::string lines = BackupLine(report);
  const std::string set = ControlSetName(report.control_set.value_or(1));
  // The control set line needs a walked hive and a stated source, as the JSON's control_set field
  // does.
  if (report.walked && !report.control_set_from.empty()) {
    lines += Printable(PathText(report.folder)) + ": control set: " + set + " (" +
             report.control_set_from + ")\n";
  }
  // A walked hive with nothing to list still gets a line, so -v never prints nothing for a target
  // it read.
  if (report.walked && report.changes.empty()) {
    lines +=
        Printable(PathText(report.folder)) + ": no imaging instance of the vendor in " + set + "\n";
  }
  for (const Change& change : report.changes) lines += ChangeLine(report, change);
  return lines;
}

namespace {

std::string NumberOrNull(const std::optional<std::uint32_t>& number) {
  return number ? std::to_string(*number) : "null";
}

// {"type":"REG_DWORD","data":1}; a missing value {"type":null,"data":null};
// null when the key was not read.
std::string JsonBefore(const Change& change) {
  if (!WasRead(change)) return "null";
  const ValueBefore& value = change.was;
  if (!value.present) return "{\"type\":null,\"data\":null}";
  std::string data;
  switch (ShapeOf(value)) {
    case DataShape::Number:
      data = std::to_string(NumberOf(value));
      break;
    case DataShape::Text:
      // TextsOf gives exactly one string for this shape, even for empty data, so front() always
      // has an element.
      data = Quoted(Cp1252ToUtf8(TextsOf(value).front()));
      break;
    case DataShape::Texts:
      for (const std::string& each : TextsOf(value)) {
        data += (data.empty() ? "[" : ",") + Quoted(Cp1252ToUtf8(each));
      }
      data = data.empty() ? "[]" : data + "]";
      break;
    case DataShape::Bytes:
      // The JSON carries every byte held, not just the 32 a -v line shows.
      data = Quoted(HexOf(value.data, value.data.size()));
      break;
  }
  // A value read in part says so, and how large it is.
  const std::string cut =
      Cut(value) ? ",\"truncated\":true,\"size\":" + std::to_string(value.size) : "";
  return "{\"type\":" + Quoted(TypeText(value.type)) + ",\"data\":" + data + cut + "}";
}

// Why the target failed: its cause, else its driver keys' failures, as on
// standard error.
std::string JsonCause(const TargetReport& report) {
  // A target's own cause takes the place of its driver key failures, which are otherwise joined
  // with "; ".
  if (!report.cause.empty()) return Quoted(PathText(report.cause));
  std::string joined;
  for (const std::string& text : FailureTexts(report)) {
    joined += (joined.empty() ? "" : "; ") + text;
  }
  // Each text is UTF-8 already (its driver key's name converted once).
  return QuotedOrNull(joined, !joined.empty());
}

}  // namespace

std::string JsonLine(const TargetReport& report) {
  // The fields keep a fixed order and the object ends with a newline, so each target is one line.
  // Missing values are null rather than left out, except control_set.
  std::string json = "{\"target\":" + Quoted(PathText(report.target));
  json += ",\"hive\":" + QuotedOrNull(PathText(report.hive_path), !report.hive_path.empty());
  json += ",\"dry_run\":" + std::string(report.dry_run ? "true" : "false");
  json += ",\"status\":" + std::to_string(report.status);
  // The status goes out both as its number and as the word the exit status table gives it.
  json += ",\"outcome\":" + Quoted(StatusWord(report.status));
  json += ",\"cause\":" + JsonCause(report);
  json += ",\"current_control_set\":" + NumberOrNull(report.current_select.number);
  json += ",\"default_control_set\":" + NumberOrNull(report.default_select.number);
  // Without --control-set, ControlSet001 as ever: the field is left out.
  if (!report.control_set_from.empty()) {
    json += ",\"control_set\":" + NumberOrNull(report.control_set);
  }
  json += ",\"backup\":" + QuotedOrNull(PathText(report.backup), !report.backup.empty());
  json += ",\"accepted_dirty\":" +
          QuotedOrNull(PathText(report.accepted_dirty), !report.accepted_dirty.empty());
  json += ",\"changes\":[";
  for (std::size_t i = 0; i < report.changes.size(); ++i) {
    const Change& change = report.changes[i];
    if (i > 0) json += ",";
    // Only a missing Driver value makes driver null; an empty one stays "", so the two can be told
    // apart.
    const bool has_driver = change.outcome != ChangeOutcome::NoDriverValue;
    json += "{\"device_key\":" + Quoted(Cp1252ToUtf8(change.device_key));
    json += ",\"instance\":" + Quoted(Cp1252ToUtf8(change.instance));
    json += ",\"driver\":" + QuotedOrNull(Cp1252ToUtf8(change.driver), has_driver);
    json += ",\"before\":" + JsonBefore(change);
    json += ",\"outcome\":" + Quoted(OutcomeText(change.outcome));
    json += ",\"reason\":" + QuotedOrNull(change.reason, !change.reason.empty()) + "}";
  }
  return json + "]}\n";
}

std::string Cp1252ToUtf8(std::string_view text) {
  std::string out;
  // Each UTF-16 unit is encoded alone; Windows-1252 maps only to characters below U+10000, so no
  // surrogate pair needs joining.
  for (const char16_t unit : hive::Cp1252ToUtf16(text)) AppendUtf8(&out, unit);
  return out;
}
