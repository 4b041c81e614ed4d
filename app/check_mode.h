#pragma once
// `lanterna --check LINKFILE|URL [--seconds N]`: plays a link without the
// window and prints one status line per second, for tests and for users
// checking a stream. Returns the process exit code (app/command_line.h).
namespace lanterna {

struct CommandLine;

int runCheck(const CommandLine& line);
// The check mode's usage text.
extern const char kCheckUsage[];

}  // namespace lanterna
