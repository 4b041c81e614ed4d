#pragma once
// The command line of the player and of its check mode, and the link a
// command-line text names: a link file (consumed, as a one-shot hand-over, or
// kept with --keep) or an http:// address.
//
//   lanterna [--keep] LINKFILE | file:///PATH | [--mode vod|flive|live] URL ...
//   lanterna --check [--seconds N] [--seek M@T]... [--null-audio] [--keep] LINKFILE | [--mode M] URL
#include <string>
#include <vector>

namespace lanterna {

// --check --seek M@T: seek to minute M once the check's clock reaches T seconds.
struct CheckSeek {
  int minute = 0;
  int atSecond = 0;
};

struct CommandLine {
  bool check = false;
  bool help = false;
  bool version = false;
  bool keep = false;
  bool nullAudio = false;
  int seconds = 0;        // --check only: stop after N seconds (0: at the end)
  std::vector<CheckSeek> seeks;  // --check only, in the order given
  std::string mode;       // --mode, with an address only
  std::string target;     // the link file or the address, as given (the first of several)
  int otherTargets = 0;   // links given after the first, which are not played
  std::string error;      // why the arguments were refused (empty: accepted)
};

// Reads argv[1..]. False (with `error` set) for arguments it does not take.
// Of several links (a launcher's %U) the first is the target.
bool parseCommandLine(int argc, char** argv, CommandLine& out);

// The local path a "file://" address names (percent escapes decoded; no host
// or "localhost" only). False for any other text.
bool fileUrlPath(const std::string& text, std::string& path);

// The text the window works with and hands to a running instance: the
// absolute path of a link file, "--keep " before it when the file stays the
// user's, a file:// address as given (a file opened so is never consumed), or
// the address with "--mode M " before it. Empty without a target.
std::string commandLineText(const CommandLine& line);

// Loads the link a command-line text names into `url` and `mode` (as
// parseLinkFile does: written only on success, the title to streamLink()).
// A link file is deleted after reading unless the text says --keep or
// `deleteFile` is false. On failure the reason goes to stderr. 1 on success.
int loadCommandLineLink(const std::string& text, char* url, char* mode, bool deleteFile = true);

// Exit codes of the check mode (the window ends with 0 after its exit
// command, or with 128 + the signal that ended it).
inline constexpr int kExitPlayed = 0;      // the stream played to its end, or --seconds passed
inline constexpr int kExitFailed = 1;      // the stream failed: no connection, an error answer, no answer
inline constexpr int kExitUsage = 2;       // arguments refused
inline constexpr int kExitBadLink = 3;     // the link file cannot be read or is not a link file, or a bad address

}  // namespace lanterna
