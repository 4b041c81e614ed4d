#pragma once
// What the tests lend a playback, as the window and the check mode do: the
// mode the test wrote into the link, the process's queues and runEvent.
#include "core/player_app.h"
#include "media/packet_queue.h"
#include "platform/thread.h"
#include "playback/check_session.h"
#include "playback/playback.h"

namespace lanterna::test {

inline PlaybackSupply processSupply() {
  PlaybackSupply s;
  s.mode = app().stream.mode;
  s.queues = app().packetQueues;
  s.runEvent = proc().runEvent;
  return s;
}

// The same for a headless playback; queues and runEvent are made where the
// test has none, as the check mode does.
inline HeadlessSupply headlessSupply() {
  if (!app().packetQueues) {
    static MediaQueues queues;
    queues.videoQueue.initialise();
    queues.audioQueue.initialise();
    app().packetQueues = &queues;
  }
  if (!proc().runEvent) {
    static Event runEvent;
    proc().runEvent = &runEvent;
  }
  HeadlessSupply s;
  s.playback = processSupply();
  s.screenWidth = proc().screenWidth;
  s.screenHeight = proc().screenHeight;
  return s;
}

}  // namespace lanterna::test
