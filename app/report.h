#pragma once

// What the Linux command says about a target: one line on standard error
// per failure, the -v lines, the --json object. Registry names are
// Windows-1252 bytes and are shown in UTF-8.

#include <string>
#include <string_view>

#include "app/target_run.h"

// "uvcflags: FOLDER: CAUSE" lines, one per failure or warning; empty on
// a success that needs no warning.
std::string ErrorLines(const TargetReport& report);

// Without -v: the line naming the backup made, if one was.
std::string QuietLines(const TargetReport& report);

// One line per imaging instance: "FOLDER: DEVICE\INSTANCE -> DRIVER: OUTCOME".
std::string VerboseLines(const TargetReport& report);

// The target as one JSON object on one line, newline-terminated.
std::string JsonLine(const TargetReport& report);

// Text of Windows-1252 bytes in UTF-8.
std::string Cp1252ToUtf8(std::string_view text);
