#pragma once
// Stopping a playback (back to the portal, end of stream), returning every
// layer's playback state to its start values, and taking over a link that a
// second instance hands to this one.
#include <cstdint>
#include <string>

#include "playback/reopen.h"

namespace lanterna {

void backToPortal();   // command 32776
void endOfStream();    // command 32778
// Waits for the receive, video and audio threads within their grace periods;
// a thread that outlives its grace is detached and counted (it finds its
// playback generation gone), never killed mid-write.
void stopWorkerThreads();
void resetPlayback();
// The copy-data record of a second instance: tag and bytes (UTF-8 path).
void acceptHandedOverLink(uint32_t tag, const std::string& data);
// Command 40003.
void playHandedOverLink();
// What the hand-over asks of reopenStream: the shell's connect and first
// request hooks, its own failure text, the history record once sent.
ReopenPlan handOverPlan(uint32_t generation);

// Grace periods in milliseconds.
inline constexpr int kGraceAllThreeMs = 3000;
inline constexpr int kGraceAudioMs = 1000;
inline constexpr int kGraceVideoMs = 1000;
inline constexpr int kGraceReceiveMs = 2000;
inline constexpr int kGraceSingleMs = 1000;

inline constexpr const char16_t* kTextConnectFailed1 = u"连接失败1！";

}  // namespace lanterna
