#pragma once
// Command ids of the menus, the accelerator and the program's own messages:
// the one list that the window's command table and the workers that post
// commands (end of stream, the pause item's text) share.
#include <cstdint>

namespace lanterna {

enum Command : uint32_t {
  kCmdOk = 1,      // a dialog's OK key
  kCmdCancel = 2,  // a dialog's back key
  kCmdBackToPortal = 32776,
  kCmdAbout = 32777,
  kCmdEndOfStream = 32778,
  kCmdPlayerExit = 32781,
  kCmdSettings = 32788,
  kCmdRestoreDefaults = 32792,
  kCmdSeek = 32796,
  kCmdPause = 32797,
  kCmdFullScreenKey = 32810,
  kCmdPortalExit = 32815,
  kCmdShowPlayer = 32817,
  kCmdReload = 32855,
  kCmdFullScreen = 32862,
  kCmdPortalHelp = 32864,
  kCmdPlayerHelp = 32866,
  kCmdHandOver = 40003,
};

// Tag of the copy-data record that hands a link to the running instance; it
// shares its number with the hand-over command.
inline constexpr uint32_t kHandOverTag = kCmdHandOver;

}  // namespace lanterna
