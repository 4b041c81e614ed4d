#pragma once
// SIGINT, SIGTERM and SIGHUP end the program in its own exit order. The
// handler only writes the signal number into a pipe (async-signal-safe); the
// window watches the pipe from its event loop, the check mode polls it. A
// second signal while the first is being handled ends the process at once,
// and so does the first one when the orderly exit takes longer than
// kExitGraceSeconds.
namespace lanterna {

inline constexpr int kExitGraceSeconds = 3;

// Installs the handlers and creates the pipe; true when both are in place.
// A signal that was ignored at start stays ignored. Safe to call more than once.
bool installExitSignals();
// The pipe's read end (non-blocking), or -1 before installExitSignals.
int exitSignalFd();
// Drains the pipe: the number of a signal that arrived, or 0.
int takeExitSignal();
// The first exit signal received so far, or 0.
int exitSignalReceived();
// The conventional exit code of a process ended by `signal`: 128 + its number.
inline int exitCodeForSignal(int signal) { return 128 + signal; }

}  // namespace lanterna
