#include "app/startup.h"

#include <cstdio>
#include <cstring>
#include <unistd.h>

#include "core/commands.h"
#include "core/messages.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "app/command_line.h"
#include "app/window_proc.h"
#include "media/packet_queue.h"
#include "net/stream_link.h"
#include "platform/env.h"
#include "platform/key_codes.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "platform/window.h"
#include "store/link_list.h"
#include "store/settings.h"

namespace lanterna {

namespace {

StartupHooks& hooks() {
  static StartupHooks h = defaultStartupHooks();
  return h;
}

}  // namespace

StartupHooks& startupHooks() { return hooks(); }

std::string instanceChannelName(const std::string& folder) {
  // FNV-1a: the channel name must not reveal or depend on the path's characters.
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : folder) {
    h ^= c;
    h *= 1099511628211ull;
  }
  char name[64];
  std::snprintf(name, sizeof name, "lanterna-%u-%016llx", static_cast<unsigned>(getuid()),
                static_cast<unsigned long long>(h));
  return name;
}

bool translateAccelerator(Message& m) {
  // Accelerator table 2: the key 5 without modifiers is the full-screen command.
  if (m.kind == MessageKind::KeyDown && m.wParam == kKey5) {
    m.kind = MessageKind::Command;
    m.wParam = kCmdFullScreenKey;
    return true;
  }
  return false;
}

int initPlayerApp(const std::u16string& commandLine) {
  PlayerApp& a = app();
  ProcessState& p = proc();
  // The program folder; every file below lives there.
  p.programFolder = programFolder();
  // The settings.
  loadSettings();
  // Paths of the two lists, history first.
  std::string historyPath = p.programFolder + "history.dat";
  std::string favouritesPath = p.programFolder + "favorate.dat";
  // The portal address.
  readPortalAddress(p.programFolder + "url.ini");
  // The lists: names, then clear, then load, history first in each step.
  historyList().setFileName(historyPath.c_str());
  favouritesList().setFileName(favouritesPath.c_str());
  historyList().clear();
  favouritesList().clear();
  historyList().load();
  favouritesList().load();
  // Window mode, buffering, nothing playing yet.
  a.fullScreen = 0;
  a.commandLine = commandLine;
  a.seekMinute = 0;
  // The two packet queues.
  if (!a.packetQueues) a.packetQueues = new MediaQueues();
  a.packetQueues->videoQueue.initialise();
  a.packetQueues->audioQueue.initialise();
  // The network access.
  if (hooks().chooseAccess) hooks().chooseAccess();
  // The one HTTP stream object.
  if (hooks().createHttpStream) hooks().createHttpStream();
  // Sound output at 8000 Hz, 16 bits, mono, at the stored volume; the screen size.
  if (hooks().openAudio) hooks().openAudio();
  if (WindowSystem* ws = windowSystem()) {
    p.screenWidth = ws->screenWidth();
    p.screenHeight = ws->screenHeight();
  }
  return 1;
}

int createMainWindow(const std::u16string& commandLine) {
  WindowSystem* ws = windowSystem();
  if (!ws) return 0;
  const std::u16string title = u"Lanterna";
  const std::u16string className = u"LANTERNA";
  // Single instance: the first process of this program folder owns the
  // channel; a second one hands its link over and ends.
  std::string channel = instanceChannelName(proc().programFolder);
  if (!ws->claimSingleInstance(channel)) {
    ws->handOverToFirstInstance(channel, kHandOverTag, toUtf8(commandLine));
    return 0;
  }
  Window* w = ws->createMainWindow(title, className, mainWindowProc);
  if (!w) return 0;
  app().mainWindow = w;
  if (MenuBar* bar = proc().portalMenuBar) {
    Rect r = w->windowRect();
    if (r.bottom == proc().screenHeight) {
      r.bottom -= bar->rect().height();
      w->moveTo(r, false);
    }
  }
  // The portal view fills the window as it now stands, down to the soft keys,
  // wherever the desktop put the window's top.
  if (HtmlView* view = proc().htmlView) {
    const Rect client = w->clientRect();
    view->setGeometry({0, 0, client.width(), client.height()});
  }
  return 1;
}

int layoutBands() {
  PlayerApp& a = app();
  if (!a.mainWindow) return 1;
  Rect client = a.mainWindow->clientRect();
  a.topBand = a.videoArea = a.bottomBand = client;
  a.topBand.bottom = 20;
  a.bottomBand.top = client.bottom - 20;
  a.videoArea.top = 22;
  a.videoArea.bottom = a.bottomBand.top - 2;
  return 1;
}

int playerMain(const std::u16string& commandLine) {
  if (!initPlayerApp(commandLine) || !createMainWindow(commandLine) || !layoutBands()) return 0;
  PlayerApp& a = app();
  if (!commandLine.empty()) {
    // A link on the command line: load it (a link file is consumed unless
    // kept), switch to the player view and start. A link that cannot be used
    // is said at once, over the portal: there is nothing to connect to.
    if (loadCommandLineLink(toUtf8(commandLine), streamLink().url, a.stream.mode)) {
      a.mainWindow->sendCommand(kCmdShowPlayer);
      if (hooks().startCommandLinePlayback) hooks().startCommandLinePlayback();
    } else {
      a.mainWindow->messageBox(kTextUnusableCommandLineLink, kCaption, MessageIcon::Exclamation);
    }
  }
  return windowSystem()->runMessageLoop();
}

}  // namespace lanterna
