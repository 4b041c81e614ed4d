#pragma once
// The main window: creation, the two views, the command table, full screen,
// pause and exit.
#include <cstdint>

#include "core/commands.h"
#include "platform/window.h"

namespace lanterna {

inline constexpr int kPortalMenu = 160;
inline constexpr int kPlayerMenu = 102;
inline constexpr uint32_t kTimerKeepAlive = 20000;
inline constexpr uint32_t kTimerTick = 8;
// A tenth of a second: a waiting playback starts as soon as its target is in.
inline constexpr uint32_t kTimerStartCheck = 9;

inline constexpr const char16_t* kTextPause = u"暂停";
inline constexpr const char16_t* kTextPlay = u"播放";

// The creation message. `window` is the window being created.
void onCreate(Window* window);
// The command table; false for a command it does not know.
bool onCommand(uint32_t id);

void showPlayerView();
void showPortalView();
void setFullScreen(bool on);
// Commands 32810 and 32862.
void toggleFullScreen();
void togglePause();
void setPauseCommandEnabled(bool enabled);
// Commands 1, 32781 and 32815.
void exitProgram();

}  // namespace lanterna
