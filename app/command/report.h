#pragma once

// What the Linux command says about a target: one line on standard error
// per failure, the -v lines, the --json object. Registry names are
// Windows-1252 bytes and are shown in UTF-8.

#include <string>
#include <string_view>

#include "app/command/target_run.h"

// "uvcflags: FOLDER: CAUSE" lines, one per failure or warning; empty on
// a success that needs no warning.
std::string ErrorLines(const TargetReport& report);

// Without -v: the line naming the backup made, if one was.
std::string QuietLines(const TargetReport& report);

// One line per imaging instance: "FOLDER: DEVICE\INSTANCE -> DRIVER: OUTCOME".
std::string VerboseLines(const TargetReport& report);

// The target as one JSON object on one line, newline-terminated.
std::string JsonLine(const TargetReport& report);

// A file name as the system gave it: UTF-8 kept, any other byte shown as
// U+FFFD, so that the report is always valid UTF-8.
std::string PathText(std::string_view path);

// A JSON string of UTF-8 text.
std::string Quoted(std::string_view text);

// UTF-8 text for a terminal: control characters (C0, DEL, C1), which a
// crafted hive could use to drive the terminal, shown as '?'.
std::string Printable(std::string_view utf8);

// Text of Windows-1252 bytes in UTF-8.
std::string Cp1252ToUtf8(std::string_view text);
