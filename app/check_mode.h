#pragma once
// `lanterna --check LINKFILE [--seconds N]`: plays a link without the window
// and prints one status line per second, for tests and for users checking a
// stream. Returns the process exit code.
namespace lanterna {

int runCheck(int argc, char** argv);

}  // namespace lanterna
