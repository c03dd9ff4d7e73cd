#pragma once

// The read-only check: what each imaging instance's driver key holds, as
// one line of plain ASCII text, and the verdict over all of them.
//
// A line is four fields separated by one space:
//
//   STATE DEVICE-KEY INSTANCE DRIVER-KEY
//
// STATE is one of the names below; DEVICE-KEY and DRIVER-KEY are full paths
// beginning with "HKLM\"; DRIVER-KEY is "-" when the instance has no Driver
// text, and the path that text forms when it names no key below a class.
// So that no field holds a space and every byte shows, each byte outside
// '!'..'~' and the '%' itself are written as %HH (two upper-case hex
// digits, as in a URL), an empty field as "-", and a field that is "-"
// itself as "%2D".
//
// An instance of the vendor's devices whose "Class" names another class is
// listed for information, with a fifth field, the class as read:
//
//   other-class DEVICE-KEY INSTANCE DRIVER-KEY CLASS
//
// uvcflags.exe passes such instances over (a camera whose driver installs
// it in the Camera class, say), and they do not change the exit status.
//
// Only when the caller asks (uvcflags-check.exe /present), an imaging
// instance's line is followed by one more when the instance key has a
// Control subkey, the mark of a device Windows has started:
//
//   present DEVICE-KEY INSTANCE DRIVER-KEY
//
// the same fields as the line before it. It changes no status either.

#include <cstddef>
#include <string>

#include "setting/imaging_instances.h"

// The check's exit statuses.
inline constexpr int CheckAllHold16 = 0;       // every driver key found holds the value, or none
inline constexpr int CheckSomeNotHold16 = 1;   // a driver key lacks it (uvcflags.exe would set it)
inline constexpr int CheckUsbKeyUnopened = 2;  // the USB enumeration key could not be opened

enum class CheckState {
  Holds16,        // "ok": UvcFlags is the REG_DWORD 16
  Missing,        // "missing": the driver key has no UvcFlags
  OtherValue,     // "other-value": a REG_DWORD of another number or size
  OtherType,      // "other-type": a value of another type
  Unreadable,     // "unreadable": the driver key or the value refused this account
  NoDriverKey,    // "no-driver-key": Driver names a key that does not exist
  EmptyDriver,    // "empty-driver": the Driver value is empty
  NoDriver,       // "no-driver": the instance has no Driver value that can be read
  InvalidDriver,  // "invalid-driver": the Driver text names no key below a class
};

// The word a line begins with.
const char* CheckStateName(CheckState state);

// Whether the state makes the verdict CheckSomeNotHold16: the driver key
// exists and is not known to hold the REG_DWORD 16. These are the keys
// uvcflags.exe writes to some effect.
bool NeedsSetting(CheckState state);

// Looks at the instance's driver key, with read access only.
CheckState CheckInstance(registry::Store& store, const ImagingInstance& instance);

// One field of a line, escaped as described above.
std::string CheckField(const text::AnsiString& text);

// The line for one instance, without a line break.
std::string CheckLine(const ImagingInstance& instance, CheckState state);

// The state word of an instance in another class.
inline constexpr char OtherClassStateName[] = "other-class";

// The information line for an instance in another class.
std::string OtherClassLine(const ImagingInstance& instance, const text::AnsiString& class_name);

// The state word of the line that follows a started instance's line.
inline constexpr char PresentStateName[] = "present";

// The line saying that the instance's device is started (its instance key
// has a Control subkey).
std::string PresentLine(const ImagingInstance& instance);

// The verdict of a whole check, built one instance at a time.
class CheckVerdict {
 public:
  // `line` is the instance's line (CheckLine); the first one that needs
  // setting is named again in the result line.
  void Add(CheckState state, const std::string& line = std::string());
  // An instance in another class: named in the result line, never in the
  // status.
  void AddOtherClass();
  int ExitStatus() const;
  // The last line of the check's output: "result STATUS: " and the verdict
  // in words, with the first line that needs setting, so that this line
  // alone tells what is wrong when a tool keeps only the end of the output.
  std::string ResultLine() const;

 private:
  std::size_t instances_ = 0;
  std::size_t needing_ = 0;
  std::size_t other_class_ = 0;
  std::string first_needing_;
};
