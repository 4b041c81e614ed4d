#pragma once
// Stopping a playback (back to the portal, end of stream), returning every
// layer's playback state to its start values, and taking over a link that a
// second instance hands to this one.
#include <cstdint>
#include <string>

#include "playback/playback_stop.h"
#include "playback/stream_reader.h"

namespace lanterna {

void backToPortal();   // command 32776
void endOfStream();    // command 32778
// The playback's stop steps as the window has them: its shell hooks.
StopSteps shellStopSteps();
// The window's stop: the playback's, and the portal's start thread given up
// beside it (it ends by itself once it finds its playback generation gone).
// True when there was a playback to end.
bool stopWindowPlayback(const StopOptions& options);
// The copy-data record of a second instance: tag and bytes (UTF-8 path).
void acceptHandedOverLink(uint32_t tag, const std::string& data);
// Command 40003.
void playHandedOverLink();

}  // namespace lanterna
