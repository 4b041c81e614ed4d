#pragma once
// The window's share of the stderr diagnostics: the one-second watch for a
// playback that gets no answer at all.
#include <string>

namespace lanterna {

// "no answer from HOST:PORT after 60 s", for the stream being played.
std::string silenceText();
// Once a second in the window: prints the line when the playback open now has
// had no byte and no other failure for kSilenceLimitSeconds.
void watchForSilence();
// A playback is open and not paused: the watch counts its silence.
bool waitingToPlay();

}  // namespace lanterna
