#pragma once

// How a run ends when it cannot go on: memory runs out (EOutOfMemory, the
// one exception the program raises), or any other exception leaves main.

// The exit status of such a run: the one the Windows C runtime gives a
// program that aborts, which is how such a run ended before it was silenced.
inline constexpr int ExitEndedEarly = 3;

// From the call on, an exception that nothing catches ends the process at
// once with ExitEndedEarly and prints nothing: the C++ runtime's default
// would write the exception's what() to stderr, and the Windows C runtime's
// abort a line of its own. Nothing is undone or retried: registry writes
// already made stay, and the system releases the keys still open. Every
// entry point calls it first.
void EndSilentlyOnUncaughtException();
