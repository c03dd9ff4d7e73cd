#pragma once

// The check run by uvcflags-check.exe: the same walk as the setting run,
// reading each imaging instance's driver key instead of writing it.

#include <functional>
#include <string>

// Receives each line of the check's output, without its line break.
using CheckLineSink = std::function<void(const std::string& line)>;

// Hands `print` one line per imaging instance of the vendor's USB devices,
// in the walk's order, then the result line (setting/flag_check.h), and
// returns the check's exit status. Opens keys for reading only.
int CheckUsbDevices(const CheckLineSink& print);
