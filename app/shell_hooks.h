#pragma once
// What the window procedure asks of the platform's devices: sound output,
// the network bearer and the HTTP stream object, the display memory. The
// program wires the real operations in defaultShellHooks()
// (app/shell_wiring.cpp); tests replace them to record calls instead of
// opening devices. The playback itself the window calls directly: tests run
// it on the fake platform and a scripted transport. An empty entry is skipped.
#include <cstdint>
#include <functional>

#include "playback/playback_stop.h"
#include "playback/stream_reader.h"

namespace lanterna {

// The stop's steps (closeOutput, retireDecodingThreads) are hooks like the
// rest, so a stop through the window runs what its tests record.
struct ShellHooks : StopSteps {
  // The paused repaint: presents the last converted picture again.
  std::function<void()> redrawPausedPicture;
  // Waveform output.
  std::function<void(int)> setVolume;
  std::function<void()> pauseOutput;
  std::function<void()> resumeOutput;
  // The HTTP stream, at exit.
  std::function<void()> destroyHttpStream;
  // Network bearer.
  std::function<void()> releaseBearer;
  // GETs a link description: 1 when 1 to 1023 bytes were read into the
  // 1024-byte buffer.
  std::function<int(const char16_t* address, char* buffer)> fetchLinkDocument;
  // Full screen: the raw frame-buffer query, and the Game API open/close.
  std::function<int()> queryRawFrameBuffer;
  std::function<void()> openGameDisplay;
  std::function<void()> closeGameDisplay;
  // The window-mode picture goes away with the player view.
  std::function<void()> clearWindowPicture;
  // Window creation: hands the dialogs their actions.
  std::function<void()> installHandlers;
};

ShellHooks& shellHooks();
ShellHooks defaultShellHooks();

// Calls `f` when it is set.
template <typename F, typename... A>
inline void callHook(const F& f, A&&... args) {
  if (f) f(std::forward<A>(args)...);
}

}  // namespace lanterna
