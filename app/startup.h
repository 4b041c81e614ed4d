#pragma once
// The program's entry: fills the application object, creates the main window
// and runs the message loop.
#include <string>

namespace lanterna {

// Returns 0 when a start-up step fails (another instance included), otherwise
// the code the message loop ended with.
int playerMain(const std::u16string& commandLine);
int initPlayerApp(const std::u16string& commandLine);
int createMainWindow(const std::u16string& commandLine);
int layoutBands();

// Name of the single-instance channel: derived from the program folder (a
// hash, not the path), so two program folders are two instances.
std::string instanceChannelName(const std::string& programFolder);

}  // namespace lanterna
