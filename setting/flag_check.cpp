/*
 * Classifies each imaging instance by what its driver key holds, turns the state and the instance
 * into one escaped text line, and tallies a verdict over all instances. kStates gives each
 * CheckState its word and whether it needs setting. The table is indexed by the enum's value, and
 * a compile-time check confirms the rows match that order. CheckInstance settles a missing, empty
 * or invalid Driver text itself and otherwise maps what ReadUvcFlags reports. CheckVerdict counts
 * instances, those needing setting and other-class ones, and keeps the first line that needs
 * setting for ResultLine.
 */
#include "setting/flag_check.h"

#include <iterator>

#include "setting/uvc_flags.h"

namespace {

struct StateInfo {
  CheckState state;
  const char* name;
  bool needs_setting;
};

// In the order of CheckState.
constexpr StateInfo kStates[] = {
    {CheckState::Holds16, "ok", false},
    {CheckState::Missing, "missing", true},
    {CheckState::OtherValue, "other-value", true},
    {CheckState::OtherType, "other-type", true},
    {CheckState::Unreadable, "unreadable", true},
    {CheckState::NoDriverKey, "no-driver-key", false},
    {CheckState::EmptyDriver, "empty-driver", false},
    {CheckState::NoDriver, "no-driver", false},
    {CheckState::InvalidDriver, "invalid-driver", false},
};

constexpr bool InStateOrder() {
  for (std::size_t i = 0; i < std::size(kStates); ++i) {
    if (static_cast<std::size_t>(kStates[i].state) != i) return false;
  }
  return true;
}
// If a row is moved, or missing from the middle, the build breaks instead of giving one state
// another state's word.
static_assert(InStateOrder(), "kStates is looked up by CheckState");

const StateInfo& InfoOf(CheckState state) {
  return kStates[static_cast<std::size_t>(state)];
}

// Maps ReadUvcFlags' result onto the check's states. Unreadable, and any value outside the listed
// cases, falls through to CheckState::Unreadable.
CheckState StateOfFlag(FlagState flag) {
  switch (flag) {
    case FlagState::Holds16:
      return CheckState::Holds16;
    case FlagState::Missing:
      return CheckState::Missing;
    case FlagState::OtherValue:
      return CheckState::OtherValue;
    case FlagState::OtherType:
      return CheckState::OtherType;
    case FlagState::NoDriverKey:
      return CheckState::NoDriverKey;
    case FlagState::Unreadable:
      break;
  }
  return CheckState::Unreadable;
}

constexpr char kKeyRoot[] = "HKLM\\";

}  // namespace

const char* CheckStateName(CheckState state) {
  return InfoOf(state).name;
}

bool NeedsSetting(CheckState state) {
  return InfoOf(state).needs_setting;
}

CheckState CheckInstance(registry::Store& store, const ImagingInstance& instance) {
  // None of these early returns reads the store; only Driver text that NamesDriverKey accepts
  // becomes a path for ReadUvcFlags.
  if (!instance.has_driver) return CheckState::NoDriver;
  if (instance.driver.IsEmpty()) return CheckState::EmptyDriver;
  if (!NamesDriverKey(instance)) return CheckState::InvalidDriver;
  return StateOfFlag(ReadUvcFlags(store, DriverKeyPath(instance)));
}

std::string CheckField(const text::AnsiString& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  const std::string_view bytes(text.c_str(), text.Length());
  if (bytes.empty()) return "-";
  // A field that is "-" would read as an empty one, so its byte is escaped.
  if (bytes == "-") return "%2D";
  std::string field;
  for (const char byte : bytes) {
    const auto c = static_cast<unsigned char>(byte);
    // Bytes '!' to '~' other than '%' are kept as they are. E.g. a space becomes %20, byte 0xE9
    // becomes %E9 (0xE9 >> 4 is 14, which is 'E'), and '%' becomes %25.
    if (c > ' ' && c <= '~' && c != '%') {
      field.push_back(byte);
    } else {
      field.push_back('%');
      field.push_back(kHex[c >> 4]);
      field.push_back(kHex[c & 0xF]);
    }
  }
  return field;
}

namespace {

// The line's fields after the state: the device key, the instance, and the
// driver key. A Driver text that names no key below a class still shows, as
// the path it forms; only an instance without one has nothing to show.
std::string InstanceFields(const ImagingInstance& instance) {
  const bool has_text = instance.has_driver && !instance.driver.IsEmpty();
  return CheckField(kKeyRoot + instance.device_key_path) + ' ' +
         CheckField(instance.instance_name) + ' ' +
         (has_text ? CheckField(kKeyRoot + DriverKeyPath(instance)) : std::string("-"));
}

}  // namespace

std::string CheckLine(const ImagingInstance& instance, CheckState state) {
  return std::string(CheckStateName(state)) + ' ' + InstanceFields(instance);
}

std::string OtherClassLine(const ImagingInstance& instance, const text::AnsiString& class_name) {
  return std::string(OtherClassStateName) + ' ' + InstanceFields(instance) + ' ' +
         CheckField(class_name);
}

std::string PresentLine(const ImagingInstance& instance) {
  return std::string(PresentStateName) + ' ' + InstanceFields(instance);
}

void CheckVerdict::Add(CheckState state, const std::string& line) {
  ++instances_;
  if (!NeedsSetting(state)) return;
  // Only the first instance needing setting keeps its line; later ones only raise the count.
  if (needing_ == 0) first_needing_ = line;
  ++needing_;
}

void CheckVerdict::AddOtherClass() {
  ++other_class_;
}

int CheckVerdict::ExitStatus() const {
  // Other-class instances never reach this count; only states that need setting make the status 1.
  return needing_ == 0 ? CheckAllHold16 : CheckSomeNotHold16;
}

std::string CheckVerdict::ResultLine() const {
  // Where the filter passed cameras over, a result 0 alone would say all is
  // well: the line says so before it names any first key.
  std::string others;
  if (other_class_ != 0) {
    others = "; " + std::to_string(other_class_) +
             (other_class_ == 1 ? " instance" : " instances") +
             " of the vendor's USB devices in another class, which uvcflags.exe passes over"
             " (other-class)";
  }
  const std::string count = std::to_string(instances_);
  if (instances_ == 0) {
    return "result 0: no imaging instance of the vendor's USB devices" + others;
  }
  if (needing_ == 0) {
    return "result 0: every driver key found holds UvcFlags = 16 (" + count +
           (instances_ == 1 ? " instance)" : " instances)") + others;
  }
  // E.g. 1 needing out of 3 gives "result 1: 1 of 3 instances name a driver key…", then any
  // other-class note, then the first line.
  std::string result = "result 1: " + std::to_string(needing_) + " of " + count +
                       " instances name a driver key not known to hold UvcFlags = 16" + others;
  // Add called without a line leaves this empty, and the result then names no first key.
  if (!first_needing_.empty()) result += "; the first: " + first_needing_;
  return result;
}
