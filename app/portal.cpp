#include "app/portal.h"

#include <algorithm>
#include <cstring>

#include "app/main_window.h"
#include "app/playback_window.h"
#include "core/diagnostics.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "app/shell_hooks.h"
#include "net/stream_link.h"
#include "playback/playback_control.h"
#include "playback/playback.h"
#include "playback/playback_stop.h"
#include "platform/clock.h"
#include "platform/text.h"
#include "platform/thread.h"

namespace lanterna {

namespace {

constexpr int kMaxFetches = 3;
constexpr int kFetchPauseMs = 10000;
constexpr size_t kAnswerSize = 1024;

std::string baseUrl() { return std::string(app().baseUrl, strnlen(app().baseUrl, sizeof app().baseUrl)); }

void setBaseUrl(const std::string& s) {
  // Callers checked the length; the buffer always keeps its terminator.
  std::memset(app().baseUrl, 0, sizeof app().baseUrl);
  std::memcpy(app().baseUrl, s.data(), std::min(s.size(), sizeof app().baseUrl - 1));
}

void setPageUrl(const std::string& s) {
  std::u16string u = toUtf16(s);
  if (u.size() > 259) u.resize(259);
  std::memset(app().pageUrl, 0, sizeof app().pageUrl);
  std::memcpy(app().pageUrl, u.data(), u.size() * sizeof(char16_t));
}

// Cut after the last "/" (the "/" stays); a text without one stays whole.
std::string cutAfterLastSlash(const std::string& s) {
  const size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(0, slash + 1);
}

// Sleeps in one-second steps; false as soon as the link is abandoned.
bool pauseWhileCurrent(int ms, uint32_t generation) {
  while (ms > 0) {
    if (!generationCurrent(generation)) return false;
    const int step = ms > 1000 ? 1000 : ms;
    sleepMs(step);
    ms -= step;
  }
  return generationCurrent(generation);
}

}  // namespace

void navigatePortal() {
  HtmlView* view = proc().htmlView;
  if (!view) return;
  const char16_t* page = app().pageUrl;
  size_t n = 0;
  while (n < 260 && page[n]) ++n;
  view->navigate(std::u16string(page, n));
}

bool resolveStreamAddress(const std::string& target, const std::string& base, std::string& out) {
  std::string u;
  if (target.find("http://") != std::string::npos) {
    u = target;
  } else if (size_t dot = target.find("./"); dot != std::string::npos) {
    u = base + target.substr(dot + 2);
  } else {
    u = base + target;
  }
  if (u.size() > kAddressLimit) return false;
  out = u;
  return true;
}

void playStreamLink(const std::u16string& address, uint32_t generation) {
  PlayerApp& a = app();
  char answer[kAnswerSize + 1];
  for (int fetch = 1; fetch <= kMaxFetches; ++fetch) {
    std::memset(answer, 0, sizeof answer);
    const int ok = shellHooks().fetchLinkDocument ? shellHooks().fetchLinkDocument(address.c_str(), answer) : 0;
    answer[kAnswerSize] = 0;
    if (!ok) break;
    if (std::strstr(answer, "server")) break;
    // The server may still be preparing the stream; ask again a little later.
    if (!pauseWhileCurrent(kFetchPauseMs, generation)) return;
  }
  if (!generationCurrent(generation)) return;
  std::string problem;
  if (!parseLinkText(answer, streamLink().url, a.stream.mode, &problem)) printDiagnostic(toUtf8(address) + " is " + problem);
  if (a.mainWindow) a.mainWindow->sendCommand(kCmdShowPlayer);
  if (!generationCurrent(generation)) return;
  startPlaybackFor(generation, processPlaybackSupply(), ReopenKind::Start);
}

void onLinkClicked(const std::string& target) {
  PlayerApp& a = app();
  ProcessState& p = proc();
  // A target longer than the 260-byte buffer is refused whole: cutting it
  // would make another address.
  if (target.size() > kAddressLimit) return;
  const std::string base = baseUrl();

  if (target.find("suffix_hst") != std::string::npos) {
    std::string address;
    if (!resolveStreamAddress(target, base, address)) return;
    // The view stays on the page it shows while the stream starts.
    if (p.htmlView) p.htmlView->holdNavigation();
    // A second stream click replaces the first one still being fetched.
    if (a.startThread && a.startThread->running()) advancePlaybackGeneration();
    retireThread(a.startThread, 0);
    const uint32_t generation = playbackGeneration();
    const std::u16string wide = toUtf16(address);
    // The fetch loop may wait half a minute: it runs on the start thread,
    // which then goes on into startPlayback, so the window keeps painting.
    a.startThread = Thread::start("start", [wide, generation] {
      playStreamLink(wide, generation);
      return 0;
    });
    return;
  }

  if (target.find("http://") != std::string::npos) {
    setBaseUrl(target);
    setPageUrl(target);
    if (target.find("html") != std::string::npos) setBaseUrl(cutAfterLastSlash(target));
    return;
  }

  if (target.rfind("../", 0) == 0) {
    int n = 0;
    size_t last = 0;
    for (size_t from = 0;;) {
      const size_t at = target.find("../", from);
      if (at == std::string::npos) break;
      ++n;
      last = at;
      from = at + 2;  // the next search starts at this one's "/"
    }
    const std::string tail = target.substr(last + 2);
    std::string b = base;
    for (int i = 0; i < n + 1; ++i) {
      const size_t slash = b.rfind('/');
      if (slash == std::string::npos) break;
      b.erase(slash);
    }
    b += tail;
    if (b.size() > kAddressLimit) return;
    setBaseUrl(b);
    setPageUrl(b);
    setBaseUrl(cutAfterLastSlash(b));
    return;
  }

  if (target.rfind("./", 0) == 0) {
    const std::string b = base + target.substr(2);
    if (b.size() > kAddressLimit) return;
    setBaseUrl(b);
    setPageUrl(b);
    setBaseUrl(cutAfterLastSlash(b));
    return;
  }
  // Any other target (a bare file name): the view follows it by itself.
}

}  // namespace lanterna
