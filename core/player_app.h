#pragma once
// The one application object: what outlives one playback (settings, the
// window and what it shows between playbacks, the link chosen, the process's
// queues and start thread). What belongs to one playing stream, its flags and
// status and decoding threads included, is its Playback (playback/).
// Single values that several threads touch are atomics, text fields are
// written only while the threads that read them are stopped.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "core/messages.h"
#include "core/stream_properties.h"
#include "platform/thread.h"
#include "platform/types.h"

namespace lanterna {

class Window;
class MenuBar;
class HtmlView;
class Event;
struct MediaQueues;

struct PlayerApp {
  Window* mainWindow = nullptr;
  Rect topBand;
  Rect videoArea;
  Rect bottomBand;
  std::atomic<bool> fullScreen{false};
  std::atomic<int32_t> accessMode{0};   // 1 through the WAP gateway, 2 direct
  // The five settings, in the field order of the application object.
  int32_t ACESS = 0;
  int32_t RATIO = 0;
  std::atomic<int32_t> VOL{0};
  int32_t LIMIT = 0;
  std::atomic<int32_t> seekMinute{0};
  int32_t TIMES = 0;
  LinkMode stream;                      // the mode of the link in force
  char baseUrl[260] = {};
  char16_t pageUrl[260] = {};
  std::u16string commandLine;           // user-interface thread only
  MediaQueues* packetQueues = nullptr;
  std::unique_ptr<Thread> startThread;
};

PlayerApp& app();

// Process-wide values kept beside the application object.
struct ProcessState {
  int screenWidth = 240;
  int screenHeight = 320;
  std::string programFolder;    // ends in "/"
  MenuBar* portalMenuBar = nullptr;
  MenuBar* playerMenuBar = nullptr;
  HtmlView* htmlView = nullptr;
  Event* runEvent = nullptr;    // signalled: the decoding threads may run
};

ProcessState& proc();

// Every value of the application object and the process state back to what
// a process that has just started holds (the initialisers above). Left alone:
// the objects the process owns or points to (window, bars, view, runEvent,
// queues, threads), the program folder, and the playback generation, which
// only ever moves on. Tests start each case from here.
void resetProcessState();

}  // namespace lanterna
