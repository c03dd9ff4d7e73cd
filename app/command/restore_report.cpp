/*
 * Turns a RestoreReport into the three forms a restore prints: an error line when a cause is set,
 * one -v line per file, and one JSON object. Each form reads only the report, so they can be
 * called in any order. Shown and Removal are shared by the text and JSON forms.
 */
#include "app/command/restore_report.h"

#include "app/command/report.h"

namespace {

std::string Shown(const std::string& path) {
  return Printable(PathText(path));
}

bool Removal(RestoreAction action) {
  return action == RestoreAction::Removed || action == RestoreAction::WouldRemove;
}

}  // namespace

std::string RestoreErrorLines(const RestoreReport& report) {
  // An empty cause is the report's sign of success, so nothing goes to standard error.
  if (report.cause.empty()) return "";
  return "uvcflags: " + Shown(report.backup) + ": " + Shown(report.cause) + "\n";
}

std::string RestoreVerboseLines(const RestoreReport& report) {
  std::string lines;
  for (const RestoredFile& file : report.files) {
    // A leftover is named as one first. Other removals say "not in the backup", and a put-back
    // gives its size and the backup it came from.
    lines +=
        Shown(report.folder) + ": " + Shown(file.name) + ": " + RestoreActionText(file.action) +
        (file.leftover ? " (left by a restore that was stopped)"
         : Removal(file.action)
             ? " (not in the backup)"
             : " (" + std::to_string(file.size) + " bytes from " + Shown(report.backup) + ")") +
        "\n";
  }
  return lines;
}

std::string RestoreJsonLine(const RestoreReport& report) {
  std::string json = "{\"restore\":" + Quoted(PathText(report.backup));
  json += ",\"folder\":" + Quoted(PathText(report.folder));
  json += ",\"dry_run\":" + std::string(report.dry_run ? "true" : "false");
  json += ",\"status\":" + std::to_string(report.status);
  json += ",\"outcome\":" + Quoted(StatusWord(report.status));
  json += ",\"cause\":" + (report.cause.empty() ? "null" : Quoted(PathText(report.cause)));
  json += ",\"files\":[";
  for (std::size_t i = 0; i < report.files.size(); ++i) {
    const RestoredFile& file = report.files[i];
    json += std::string(i > 0 ? "," : "") + "{\"name\":" + Quoted(PathText(file.name)) +
            ",\"action\":" + Quoted(RestoreActionText(file.action)) +
            ",\"size\":" + (Removal(file.action) ? "null" : std::to_string(file.size)) + "}";
  }
  return json + "]}\n";
}
