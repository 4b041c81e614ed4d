#pragma once
// The program's entry: fills the application object, creates the main window
// and runs the message loop.
#include <functional>
#include <string>

#include "platform/window.h"

namespace lanterna {

// The box for a command-line link that cannot be read or parsed: the words
// the start's own connect failure would have used, only at once.
inline constexpr const char16_t* kTextUnusableCommandLineLink = u"连接失败2！";

// Returns 0 when a start-up step fails (another instance included), otherwise
// the code the message loop ended with.
int playerMain(const std::u16string& commandLine);
int initPlayerApp(const std::u16string& commandLine);
int createMainWindow(const std::u16string& commandLine);
int layoutBands();

// Name of the single-instance channel: derived from the program folder (a
// hash, not the path), so two program folders are two instances.
std::string instanceChannelName(const std::string& programFolder);

// The accelerator table: key 5 (0x35) becomes command 32810. The message loop
// offers every message here first; true when it was turned into a command.
bool translateAccelerator(Message& message);

// The hand-over record (tag 40003) carries the command line in UTF-8.

// Start-up steps carried out by other layers; the program wires them in
// defaultStartupHooks() (app/startup_wiring.cpp); tests may replace them.
struct StartupHooks {
  std::function<void()> chooseAccess;           // connectBearer / selectBearerAutomatically
  std::function<void()> createHttpStream;       // the one HTTP stream object
  std::function<void()> openAudio;              // openOutput(8000, 16, 1) and setVolume(VOL)
  std::function<void()> startCommandLinePlayback;  // a link file given on the command line
};
StartupHooks& startupHooks();
StartupHooks defaultStartupHooks();

}  // namespace lanterna
