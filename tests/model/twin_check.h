#pragma once

// Runs the read-only check over a registry description and compares it with
// the model's check walk: the same lines (read back from the printed text),
// the same exit status, the same keys opened, all for reading; and nothing
// written, every key closed, the registry as it was.

#include <string>
#include <string_view>
#include <vector>

#include "platform/registry/store.h"
#include "setting/usb_check.h"
#include "tests/model/registry_shape.h"
#include "tests/model/scan_check.h"
#include "tests/model/scan_model.h"
#include "tests/support/memory_store.h"

namespace model {

namespace detail {

inline int HexDigit(char c) {
  if ('0' <= c && c <= '9') return c - '0';
  if ('A' <= c && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One field of a printed line back to its bytes: "-" is empty, %HH one
// byte; anything else must be a visible ASCII character other than '%'.
inline bool DecodeField(std::string_view field, std::string* text) {
  text->clear();
  if (field == "-") return true;
  for (std::size_t i = 0; i < field.size(); ++i) {
    const char c = field[i];
    if (c == '%') {
      if (i + 2 >= field.size()) return false;
      const int high = HexDigit(field[i + 1]);
      const int low = HexDigit(field[i + 2]);
      if (high < 0 || low < 0) return false;
      text->push_back(static_cast<char>(high * 16 + low));
      i += 2;
    } else if (c > ' ' && c <= '~') {
      text->push_back(c);
    } else {
      return false;
    }
  }
  return !text->empty();
}

// A printed line read back as the model writes it down.
inline bool ParseLine(const std::string& line, ExpectedLine* parsed) {
  std::vector<std::string_view> fields;
  std::string_view rest(line);
  while (true) {
    const std::size_t cut = rest.find(' ');
    fields.push_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  parsed->state = std::string(fields[0]);
  // An instance in another class has its class as a fifth field.
  const std::size_t count = parsed->state == "other-class" ? 5 : 4;
  if (fields.size() != count) return false;
  parsed->class_name.clear();
  if (count == 5 && !DecodeField(fields[4], &parsed->class_name) && fields[4] != "-") {
    return false;
  }
  if (parsed->state == "other-value" || parsed->state == "other-type") parsed->state = "other";
  std::string device;
  std::string driver;
  if (!DecodeField(fields[1], &device) || !DecodeField(fields[2], &parsed->instance) ||
      !DecodeField(fields[3], &driver)) {
    return false;
  }
  static constexpr std::string_view kRoot = "HKLM\\";
  if (device.rfind(kRoot, 0) != 0) return false;
  parsed->device_key = device.substr(kRoot.size());
  if (fields[3] == "-") {
    parsed->driver_key.clear();
  } else if (driver.rfind(kRoot, 0) == 0) {
    parsed->driver_key = driver.substr(kRoot.size());
  } else {
    return false;
  }
  return true;
}

inline std::string Describe(const ExpectedLine& line) {
  return line.state + " | " + Printable(line.device_key) + " | " + Printable(line.instance) +
         " | " + Printable(line.driver_key) + " | " + Printable(line.class_name);
}

}  // namespace detail

// The check on `store`, which holds what `registry` describes and has no
// calls recorded, asked with `options`; the model walks with the same. The
// store's contents are left to the caller to compare: through the store's
// interface only a SetValue, which fails here, could change them.
inline CheckResult RunCheckAndCompareOn(Key& registry, registry::MemoryStore& store,
                                        CheckOptions options = {}) {
  CheckResult result;
  std::vector<std::string>& failures = result.failures;

  const std::size_t keys_before = store.KeyCount();
  result.expected = RunCheckModel(registry, options.present_lines);

  std::vector<std::string> printed;
  int status = 0;
  {
    status = CheckUsbDevices(
        store, [&](const std::string& line) { printed.push_back(line); }, options);
  }

  if (status != result.expected.status) {
    failures.push_back("exit status " + std::to_string(status) + ", expected " +
                       std::to_string(result.expected.status));
  }
  const std::string result_line = "result " + std::to_string(status) + ": ";
  if (printed.empty() || printed.back().rfind(result_line, 0) != 0) {
    failures.push_back("the last line does not begin \"" + result_line + "\"");
  } else {
    printed.pop_back();
  }
  std::vector<ExpectedLine> lines;
  for (const std::string& text : printed) {
    ExpectedLine parsed;
    if (!detail::ParseLine(text, &parsed)) {
      failures.push_back("a line that does not read back: " + Printable(text));
      continue;
    }
    lines.push_back(parsed);
  }
  if (lines != result.expected.lines) {
    std::string report = "lines:";
    for (const ExpectedLine& line : lines) report += "\n    " + detail::Describe(line);
    report += "\n  expected:";
    for (const ExpectedLine& line : result.expected.lines) {
      report += "\n    " + detail::Describe(line);
    }
    failures.push_back(report);
  }

  std::vector<ExpectedOpen> opens;
  for (const registry::RecordedCall& call : store.Calls()) {
    if (call.result == registry::ErrorInvalidHandle) {
      failures.push_back("a call on a handle that is not open, path " + Printable(call.path));
    }
    if (call.operation == registry::Operation::SetValue) {
      failures.push_back("the check wrote to " + Printable(call.path));
    }
    if (call.operation == registry::Operation::Open) opens.push_back({call.path, call.access});
  }
  if (opens != result.expected.opens) {
    failures.push_back("keys opened:" + detail::Describe(opens) +
                       "\n  expected:" + detail::Describe(result.expected.opens));
  }
  if (store.OpenHandles() != 0) {
    failures.push_back(std::to_string(store.OpenHandles()) + " keys left open");
  }
  if (store.KeyCount() != keys_before) failures.push_back("the key count changed");
  return result;
}

inline CheckResult RunCheckAndCompare(Key registry, CheckOptions options = {}) {
  registry::MemoryStore store;
  BuildStore(registry, store);
  CheckResult result = RunCheckAndCompareOn(registry, store, options);
  // The model wrote nothing either: the registry it walked is the one built.
  detail::CheckContents(store, registry, "", &result.failures);
  return result;
}

}  // namespace model
