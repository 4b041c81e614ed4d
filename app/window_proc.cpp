#include "app/window_proc.h"

#include "app/keys.h"
#include "app/main_window.h"
#include "app/shell_hooks.h"
#include "core/player_app.h"
#include "app/portal.h"
#include "app/status_overlay.h"
#include "app/stopping.h"
#include "playback/playback_control.h"

namespace lanterna {

long mainWindowProc(const Message& m) {
  switch (m.kind) {
    case MessageKind::Create:
      onCreate(m.window ? m.window : app().mainWindow);
      return 0;
    case MessageKind::Destroy:
      if (proc().portalMenuBar) proc().portalMenuBar->show(false);
      if (app().mainWindow) app().mainWindow->destroy(0);
      return 0;
    case MessageKind::Activate:
    case MessageKind::SettingChange:
      // The shell's standard handling; nothing of the playback changes here.
      return 0;
    case MessageKind::Paint:
      if (m.paint) paintStatus(*m.paint);
      return 0;
    case MessageKind::CopyData:
      acceptHandedOverLink(m.copyTag, m.copyData);
      return 0;
    case MessageKind::Notify:
      onLinkClicked(m.linkTarget);
      return 0;
    case MessageKind::KeyDown:
      onKeyDown(m.wParam);
      return 0;
    case MessageKind::KeyUp:
      onKeyUp(m.wParam);
      return 0;
    case MessageKind::Command:
      // Commands the table does not know go to the default handling.
      return onCommand(m.wParam & 0xFFFF) ? 0 : 1;
    case MessageKind::Timer:
      // Platforms without callback timers deliver the keep-alive here.
      if (m.wParam == kTimerKeepAlive) keepAwake();
      else if (m.wParam == kTimerStartCheck) playbackStartCheck();
      else onTimerMessage();
      return 0;
    case MessageKind::LeftButtonDown:
      onTap();
      return 0;
  }
  return 1;
}

}  // namespace lanterna
