// The main window procedure on the recording fake: creation, the command
// table, pause and full screen, keys and taps, the status lines, link clicks,
// the stop paths and the hand-over. The other layers are recorded hooks.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

#include "app/keys.h"
#include "app/main_window.h"
#include "app/playback_window.h"
#include "core/player_app.h"
#include "core/stream_mode.h"
#include "app/portal.h"
#include "app/shell_hooks.h"
#include "app/startup.h"
#include "app/status_overlay.h"
#include "app/stopping.h"
#include "app/window_proc.h"
#include "media/packet_queue.h"
#include "net/stream_link.h"
#include "platform/clock.h"
#include "platform/fake/fake_platform.h"
#include "platform/text.h"
#include "platform/thread.h"
#include "playback/playback.h"
#include "playback/playback_control.h"
#include "playback/playback_stop.h"
#include "store/link_list.h"
#include "support/scripted_transport.h"
#include "support/temp_dir.h"

using namespace lanterna;
using lanterna::testing::TempDir;

namespace {

// A clock whose sleeps pass at once but are counted.
class CountingClock : public Clock {
 public:
  // Time moves only through sleep(), so a test reads an exact total, such as 10000 after one pause
  // of ten seconds. Both counters are atomic because the start thread and other workers sleep on
  // this clock while the test thread reads it.
  uint32_t tickCount() override { return now; }
  // now and slept grow together here, but a test may set slept back to 0 for a second round
  // without turning the time itself back.
  void sleep(int ms) override {
    now += ms;
    slept += ms;
  }
  std::atomic<uint32_t> now{0};
  std::atomic<int> slept{0};
};

// Zeroes the whole array first, so nothing of a longer earlier text stays behind the new one. At
// most size - 1 bytes are copied, which leaves the last one as the terminator; size must be at
// least 1.
void setText(char* dest, size_t size, const char* text) {
  std::memset(dest, 0, size);
  std::strncpy(dest, text, size - 1);
}

// Takes UTF-8 and stores UTF-16, hence two bytes for each unit. There is no length check: the text
// must be shorter than the array, so that a zero from the memset still ends it.
void setPage(const char* s) {
  std::u16string u = toUtf16(s);
  std::memset(app().pageUrl, 0, sizeof app().pageUrl);
  std::memcpy(app().pageUrl, u.data(), u.size() * 2);
}

// The inverse of setPage(). The count stops at the first zero or at 260 units, so a page address
// that fills the array is still read within its bounds.
std::string pageUrl() {
  const char16_t* p = app().pageUrl;
  size_t n = 0;
  while (n < 260 && p[n]) ++n;
  return toUtf8(std::u16string(p, n));
}

// Fixture for the window procedure. Hooks and scripted transport write their calls into one list,
// events, so a test can check the order between layers; calls on the window system are recorded
// apart, in the fake platform. Tests that send messages must call create() first.
class ShellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("LANTERNA_HOME", dir.path().c_str(), 1);
    proc().programFolder = dir.folder();
    setClock(&clock);
    platform.install();
    // Saved before the table is emptied in the next lines. TearDown puts it back, since the hooks
    // set here capture this fixture and must not outlast it.
    savedHooks = shellHooks();
    ShellHooks& h = shellHooks();
    h = ShellHooks();
    // Makes a hook that logs a fixed name. The string is captured by value because the hook runs
    // long after the argument is gone.
    auto rec = [this](std::string s) { return [this, s] { log(s); }; };
    h.redrawPausedPicture = rec("redraw");
    h.setVolume = [this](int v) { log("setVolume " + std::to_string(v)); };
    h.pauseOutput = rec("pauseOutput");
    h.resumeOutput = rec("resumeOutput");
    h.closeOutput = rec("closeOutput");
    h.destroyHttpStream = rec("destroyHttpStream");
    // The transport reports into the same list as the hooks, which is what lets the exit test
    // compare "closeStream" with "closeOutput".
    script.log = [this](const std::string& call) { log(call); };
    h.releaseBearer = rec("releaseBearer");
    // Reads raw at each call, so a test can change it between two full screen switches without
    // installing the hook again.
    h.queryRawFrameBuffer = [this] { return raw ? 1 : 0; };
    h.openGameDisplay = rec("gxOpen");
    h.closeGameDisplay = rec("gxClose");

    resetProcessState();
    PlayerApp& a = app();
    a.mainWindow = nullptr;
    a.accessMode = 2;
    a.VOL = 10;
    a.LIMIT = 1024000;
    a.TIMES = 10;
    setText(a.stream.mode, sizeof a.stream.mode, "vod");
    setText(a.baseUrl, sizeof a.baseUrl, "http://h/a/b/");
    setPage("http://h/a/b/index.html");
    // The queues stay for the whole process and are made only if there are none yet, so a test may
    // find packets that an earlier one left in them.
    if (!a.packetQueues) a.packetQueues = new MediaQueues();
    ProcessState& p = proc();
    p.portalMenuBar = p.playerMenuBar = nullptr;
    p.htmlView = nullptr;
    std::memset(streamLink().title, 0, sizeof streamLink().title);
    // The history goes to the temporary folder and starts empty; the hand-over test relies on that
    // when it expects exactly one entry.
    historyList().setFileName((dir.folder() + "history.dat").c_str());
    historyList().clear();
  }

  // The order matters. The playback is stopped and the start thread waited for while hooks and
  // clock are still in place, because both may call into them; only then are the hooks restored
  // and the clock taken away.
  void TearDown() override {
    PlayerApp& a = app();
    stopPlayback(StopSteps{});
    // The comma keeps the wait and the reset under the same condition: the thread gets up to five
    // seconds to end before its handle is dropped.
    if (a.startThread) a.startThread->wait(5000), a.startThread.reset();
    shellHooks() = savedHooks;
    setClock(nullptr);
    a.mainWindow = nullptr;
    proc().portalMenuBar = proc().playerMenuBar = nullptr;
    proc().htmlView = nullptr;
    unsetenv("LANTERNA_HOME");
  }

  // Creates the main window as start-up does and lays out the bands.
  void create() {
    // mainWindow is set before layoutBands(), which fills the topBand and bottomBand that the
    // paint tests compare with.
    Window* w = platform.createMainWindow(u"Lanterna", u"LANTERNA", mainWindowProc);
    app().mainWindow = w;
    layoutBands();
  }

  // Hands the message straight to the window and returns the procedure's answer, so its direct
  // effects are there when this returns. Work passed to a thread is not, and commands that were
  // posted need platform.pump().
  long send(MessageKind kind, uint32_t wParam = 0) {
    Message m;
    m.kind = kind;
    m.wParam = wParam;
    return platform.window()->deliver(m);
  }
  long command(uint32_t id) { return send(MessageKind::Command, id); }

  // Locked because the transport and some hooks are called from worker threads while the test
  // reads the list.
  void log(const std::string& s) {
    std::lock_guard<std::mutex> lock(logMutex);
    events.push_back(s);
  }
  // Copies and clears under one lock, so a call logged by a worker meanwhile lands either in this
  // batch or in the next. Tests also use it just to drop what came before the step they look at.
  std::vector<std::string> takeEvents() {
    std::lock_guard<std::mutex> lock(logMutex);
    auto e = events;
    events.clear();
    return e;
  }
  // Looks at what was logged since the last takeEvents(). A check that something did not happen
  // therefore needs that call first.
  bool happened(const std::string& s) {
    std::lock_guard<std::mutex> lock(logMutex);
    return std::find(events.begin(), events.end(), s) != events.end();
  }

  FakeMenuBar* playerBar() { return platform.menuBar(kPlayerMenu); }
  FakeMenuBar* portalBar() { return platform.menuBar(kPortalMenu); }

  // The playback in force, made as a start makes it (on the scripted transport).
  Playback& playbackInForce() {
    // Makes a playback only when there is none, so repeated calls give the same one until it is
    // stopped, and a call after a stop makes a new one. Tests that check what a stop left use
    // currentPlayback(), or a shared pointer taken before it.
    if (!currentPlayback()) beginPlayback(playbackGeneration(), processPlaybackSupply());
    return *currentPlayback();
  }

  // A stream link reached its start: the playback in force is open.
  bool started() {
    // The local pointer keeps the playback alive while its flag is read, even if a stop drops it
    // at the same moment.
    const std::shared_ptr<Playback> pb = currentPlayback();
    return pb && pb->playbackOpen.load();
  }
  // The tick ran: it repaints the top band (without erasing) every second.
  bool ticked() { return platform.called("invalidate 0,0,240,20"); }

  // A playback that runs unpaused and unheld.
  void playing() {
    // These four values together are the state in which full screen can be entered; changing
    // playing, playState or buffering refuses it, as the full screen table shows.
    playbackInForce().playbackOpen = 1;
    playbackInForce().playing = 1;
    playbackInForce().buffering = 0;
    playbackInForce().playState = 0;
  }

  TempDir dir;
  CountingClock clock;
  FakePlatform platform;
  ShellHooks savedHooks;
  std::mutex logMutex;
  test::TransportScript script;
  // Declared after script because it is built from it, and members are built in order of
  // declaration. For the same reason it is taken down first.
  test::ScriptedTransportInstall scripted{script};
  std::vector<std::string> events;
  // With raw access the full screen switch leaves the game display alone; a test sets this to
  // false to see it opened and closed.
  bool raw = true;
};

// --- creation and views ------------------------------------------------------

TEST_F(ShellTest, CreationBuildsThePortalViewWithBothTimers) {
  create();
  ASSERT_NE(portalBar(), nullptr);
  ASSERT_NE(playerBar(), nullptr);
  EXPECT_TRUE(portalBar()->visible);
  EXPECT_FALSE(playerBar()->visible);
  ASSERT_NE(platform.htmlView(), nullptr);
  // The view gets the full width and 320 - 52 = 268 of the height.
  EXPECT_EQ(platform.htmlView()->geometry, (Rect{0, 0, 240, 320 - 2 * 26}));
  ASSERT_EQ(platform.htmlView()->navigations.size(), 1u);
  EXPECT_EQ(platform.htmlView()->navigations[0], u"http://h/a/b/index.html");
  EXPECT_EQ(platform.fakeTimers().running.at(kTimerKeepAlive), 1000);
  EXPECT_EQ(platform.fakeTimers().running.at(kTimerTick), 1000);
  // The item starts disabled; the tap that starts decoding enables the same one, as the tap table
  // checks.
  EXPECT_TRUE(platform.called("menubar 102 disable 32797"));
  ASSERT_NE(proc().runEvent, nullptr);
  // The event exists from creation on but is not set. Resuming, or starting to decode, sets it,
  // and a pause clears it.
  EXPECT_FALSE(proc().runEvent->isSet());
  // The keep-alive arrives as a timer message on the fake; it is not the tick.
  platform.clearCalls();
  // ticked() searches all calls recorded since the last clearCalls(), so the keep-alive must be
  // tried before the tick; the other way round the tick's repaint would be found here.
  send(MessageKind::Timer, kTimerKeepAlive);
  EXPECT_FALSE(ticked());
  send(MessageKind::Timer, kTimerTick);
  EXPECT_TRUE(ticked());
}

TEST_F(ShellTest, WithoutTheHtmlViewTheProgramEndsWithItsMessage) {
  // Has to be set before create(), since the view is made while the window is being created.
  platform.failHtmlView = true;
  create();
  EXPECT_EQ(platform.messageBoxTexts(), std::vector<std::u16string>{u"Unable to Launch Browser"});
  EXPECT_TRUE(platform.called("messagebox Unable to Launch Browser | Browser Control Problem:"));
  EXPECT_TRUE(platform.window()->destroyed);
  EXPECT_EQ(platform.window()->destroyCode, 0);
}

TEST_F(ShellTest, ViewsSwitchBarsViewAndFocus) {
  create();
  platform.clearCalls();
  command(kCmdShowPlayer);
  EXPECT_FALSE(portalBar()->visible);
  EXPECT_TRUE(playerBar()->visible);
  EXPECT_FALSE(platform.htmlView()->visible);
  EXPECT_TRUE(platform.called("focus main"));
  platform.clearCalls();
  showPortalView();
  EXPECT_TRUE(portalBar()->visible);
  EXPECT_FALSE(playerBar()->visible);
  EXPECT_TRUE(platform.htmlView()->visible);
  EXPECT_TRUE(platform.called("focus html"));
  EXPECT_TRUE(platform.called("invalidate 0,22,240,272 erase"));
  EXPECT_TRUE(platform.called("invalidate 0,0,240,20 erase"));
}

// --- the command table -------------------------------------------------------

TEST_F(ShellTest, CommandTableOpensTheRightDialogs) {
  // The seek command needs two things at once, a playback that runs and a mode that is not live.
  // Its four rows cover all combinations, and only "playing, not live" opens dialog 133.
  create();
  struct Row {
    uint32_t command;
    int dialog;  // 0: none
    uint8_t isLive;
    uint8_t playing;
  } rows[] = {
      {kCmdAbout, 105, 0, 0},       {kCmdSettings, 130, 0, 0},  {kCmdPortalHelp, 175, 0, 0},
      {kCmdPlayerHelp, 175, 0, 0},  {kCmdSeek, 133, 0, 1},      {kCmdSeek, 0, 1, 1},
      {kCmdSeek, 0, 0, 0},          {kCmdSeek, 0, 1, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.command) + " live " + std::to_string(r.isLive) + " playing " +
                 std::to_string(r.playing));
    // Emptied for each row, so comparing the whole list shows that the command opened this one
    // dialog and no second one.
    platform.fakeDialogs().opened.clear();
    std::strcpy(app().stream.mode, r.isLive ? "live" : "vod");
    playbackInForce().playing = r.playing;
    EXPECT_EQ(command(r.command), 0);
    if (r.dialog) {
      EXPECT_EQ(platform.fakeDialogs().opened, std::vector<int>{r.dialog});
    } else {
      EXPECT_TRUE(platform.fakeDialogs().opened.empty());
    }
  }
  // Unknown commands go to the default handling.
  EXPECT_NE(command(12345), 0);
}

TEST_F(ShellTest, ReloadNavigatesToThePageShownAndFocusesTheView) {
  create();
  // Changes the stored address without navigating, so the view still shows the page from creation.
  // That the last navigation is the new address proves that a reload reads pageUrl and does not
  // repeat the view's own last page.
  setPage("http://h/other.html");
  platform.clearCalls();
  command(kCmdReload);
  EXPECT_EQ(platform.htmlView()->navigations.back(), u"http://h/other.html");
  EXPECT_TRUE(platform.called("focus html"));
}

TEST_F(ShellTest, ExitSavesResetsStopsTimersAndEndsTheLoop) {
  for (uint32_t id : {kCmdOk, kCmdPlayerExit, kCmdPortalExit}) {
    SCOPED_TRACE(id);
    // Each exit destroys the window, so every round needs a new one.
    create();
    app().VOL = 3;
    playbackInForce();  // a playback whose connection the exit closes
    // The exit drops the playback in force; this pointer keeps it alive so that its playState can
    // be read afterwards.
    const std::shared_ptr<Playback> held = currentPlayback();
    // Removes the file the previous round wrote, so the content compared below must come from this
    // exit.
    std::remove((dir.folder() + "setting.dat").c_str());
    takeEvents();
    command(id);
    std::ifstream f(dir.folder() + "setting.dat");
    std::string content((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    // VOL=3 was set after creation, so this shows that the values in force at the exit are
    // written, not the ones from the start.
    EXPECT_EQ(content, "ACESS=0 LIMIT=1024000 VOL=3 RATIO=0 TIMES=10");
    EXPECT_EQ(held->playState.load(), 2);  // resetPlayback ran
    auto e = takeEvents();
    // Gives the place of a call in the log. A call that is not there counts as the end of the
    // list, so a missing "closeStream" fails its comparison instead of passing unseen.
    auto at = [&](const std::string& s) { return std::find(e.begin(), e.end(), s) - e.begin(); };
    EXPECT_LT(at("closeStream"), at("closeOutput"));
    EXPECT_LT(at("closeOutput"), at("destroyHttpStream"));
    EXPECT_LT(at("destroyHttpStream"), at("releaseBearer"));
    EXPECT_TRUE(platform.fakeTimers().running.empty());
    EXPECT_TRUE(platform.window()->destroyed);
    EXPECT_EQ(platform.window()->destroyCode, 0);
  }
}

// --- pause and full screen ---------------------------------------------------

TEST_F(ShellTest, PauseTwiceTogglesTextStateAndLeavesFullScreen) {
  create();
  playerBar()->texts[kCmdPause] = kTextPause;
  playing();
  setFullScreen(true);
  ASSERT_EQ(app().fullScreen.load(), 1);
  // Set by hand so that the pause has something to clear; creation leaves the event unset, and the
  // check after the first pause would hold without it.
  proc().runEvent->set();
  takeEvents();

  // The first command pauses and leaves full screen in one step. The item then names what the next
  // press does, so it reads 播放 while the playback is paused.
  command(kCmdPause);
  EXPECT_EQ(playerBar()->itemText(kCmdPause), u"播放");
  EXPECT_EQ(playbackInForce().playState.load(), 1);
  EXPECT_FALSE(proc().runEvent->isSet());
  EXPECT_EQ(app().fullScreen.load(), 0);
  EXPECT_TRUE(happened("pauseOutput"));

  command(kCmdPause);
  EXPECT_EQ(playerBar()->itemText(kCmdPause), u"暂停");
  EXPECT_EQ(playbackInForce().playState.load(), 0);
  EXPECT_TRUE(proc().runEvent->isSet());
  EXPECT_TRUE(happened("resumeOutput"));
}

TEST_F(ShellTest, FullScreenToggleRules) {
  create();
  struct Row {
    const char* name;
    uint8_t fullScreen, playing;
    int playState;
    uint8_t buffering;
    uint8_t expected;
  } rows[] = {
      {"running unpaused and unheld", 0, 1, 0, 0, 1},
      {"already in full screen", 1, 1, 0, 0, 0},
      {"not playing", 0, 0, 0, 0, 0},
      {"paused", 0, 1, 1, 0, 0},
      {"paused in full screen", 1, 1, 1, 0, 0},
      {"held for the buffer", 0, 1, 0, 1, 0},
      {"held in full screen", 1, 1, 0, 1, 0},
  };
  // Both commands obey the same rules: entering needs a playback that runs, is not paused and is
  // not held for the buffer, while leaving works in whatever state it is in.
  for (uint32_t id : {kCmdFullScreenKey, kCmdFullScreen}) {
    for (const Row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " " + std::to_string(id));
      app().fullScreen = r.fullScreen;
      playbackInForce().playing = r.playing;
      playbackInForce().playState = r.playState;
      playbackInForce().buffering = r.buffering;
      command(id);
      EXPECT_EQ(app().fullScreen.load(), r.expected);
      // The rows build on each other here, as only the flag is set by hand and not the bar. The
      // first row hides the bar by entering, the second brings it back by leaving, and from then
      // on it has to stay visible.
      EXPECT_EQ(playerBar()->visible, r.expected == 0);
    }
  }
}

TEST_F(ShellTest, FullScreenCoversTheScreenAndUsesTheGameApiWithoutRawAccess) {
  create();
  // Creation shows the portal's bar and hides this one, so it is made visible first to let the
  // switch hide it.
  playerBar()->visible = true;
  raw = false;
  platform.clearCalls();
  setFullScreen(true);
  EXPECT_EQ(platform.window()->windowRect(), (Rect{0, 0, 240, 320}));
  EXPECT_TRUE(platform.called("shell bars hidden"));
  EXPECT_FALSE(portalBar()->visible);
  EXPECT_FALSE(playerBar()->visible);
  EXPECT_TRUE(happened("gxOpen"));
  setFullScreen(false);
  EXPECT_TRUE(happened("gxClose"));
  EXPECT_TRUE(platform.called("shell bars shown"));
  // On the way out the window goes back to the work area, not to the whole screen it covered
  // before.
  EXPECT_EQ(platform.window()->windowRect(), platform.window()->workArea());
  EXPECT_TRUE(playerBar()->visible);
  EXPECT_TRUE(platform.called("update"));

  raw = true;
  // Drops the "gxOpen" and "gxClose" of the first half, which the two checks at the end would
  // otherwise find.
  takeEvents();
  setFullScreen(true);
  setFullScreen(false);
  EXPECT_FALSE(happened("gxOpen"));
  EXPECT_FALSE(happened("gxClose"));
}

// --- keys ----------------------------------------------------------------------

TEST_F(ShellTest, KeyTable) {
  // The table separates press from release. In "vod", pressing 0x25 or 0x27 moves the target
  // minute by one, and the release starts the seek; in live modes, or with no mode, neither does
  // anything. 0x26 and 0x28 change the volume on the press in every mode tried.
  create();
  struct Row {
    uint32_t vk;
    bool down;
    const char* mode;
    uint8_t fullScreen;
    // expectations
    int seekMinute;       // -1: unchanged from the start value 5
    int vol;              // from 5
    bool seekStarted;
    uint8_t fullScreenAfter;
  } rows[] = {
      {0x25, true, "vod", 0, 4, 5, false, 0},   {0x27, true, "vod", 0, 6, 5, false, 0},
      {0x25, true, "live", 0, -1, 5, false, 0}, {0x27, true, "flive", 0, -1, 5, false, 0},
      {0x27, true, "", 0, -1, 5, false, 0},     {0x26, true, "vod", 0, -1, 6, false, 0},
      {0x26, true, "live", 0, -1, 6, false, 0}, {0x28, true, "vod", 0, -1, 4, false, 0},
      {0x28, true, "live", 0, -1, 4, false, 0}, {0x25, false, "vod", 0, -1, 5, true, 0},
      {0x27, false, "vod", 0, -1, 5, true, 0},  {0x25, false, "live", 0, -1, 5, false, 0},
      {0x27, false, "live", 0, -1, 5, false, 0}, {0x26, false, "vod", 1, -1, 5, false, 1},
      {0x1B, true, "vod", 1, -1, 5, false, 1},
  };
  // Sets every value it checks afterwards, because all rows share one window and one playback;
  // otherwise the seek or volume of one row would count against the next.
  auto run = [&](const Row& r) {
    setText(app().stream.mode, sizeof app().stream.mode, r.mode);
    app().seekMinute = 5;
    Playback& pb = playbackInForce();
    pb.seek = SeekState::None;
    pb.downloading = true;
    // Ten minutes, so both 5 - 1 = 4 and 5 + 1 = 6 are minutes the stream has, and neither end of
    // the range interferes.
    pb.properties.durationSeconds = 600;
    pb.properties.fileSize = 6000000;
    // Taken right before the key. A seek is recognised by a generation that differs afterwards, so
    // nothing between here and the message may move it.
    const uint32_t generation = playbackGeneration();
    app().VOL = 5;
    app().fullScreen = r.fullScreen;
    takeEvents();
    send(r.down ? MessageKind::KeyDown : MessageKind::KeyUp, r.vk);
    // A seek moves the generation on and is served by the reader: let it land.
    ASSERT_TRUE(waitPlaybackIdle(5000));
    EXPECT_EQ(app().seekMinute.load(), r.seekMinute < 0 ? 5 : r.seekMinute);
    // Choosing lasts from the press until the release, so it is expected exactly in the rows that
    // name a new minute.
    EXPECT_EQ(playbackInForce().seek.load() == SeekState::Choosing, r.seekMinute >= 0);
    EXPECT_EQ(app().VOL.load(), r.vol);
    EXPECT_EQ(playbackGeneration() != generation, r.seekStarted);
    EXPECT_EQ(app().fullScreen.load(), r.fullScreenAfter);
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.vk) + (r.down ? " down " : " up ") + r.mode);
    run(r);
  }
  // Keys whose release leaves full screen, in "vod" and other modes; their
  // key down does nothing, and outside full screen the release does nothing.
  std::vector<uint32_t> leaving = {0x1B, 0x5B, 0x70, 0x71, 0x72, 0x73, 0x75, 0x76};
  for (uint32_t vk = 0xC1; vk <= 0xC6; ++vk) leaving.push_back(vk);
  for (const char* mode : {"vod", "live"}) {
    for (uint32_t vk : leaving) {
      SCOPED_TRACE(std::to_string(vk) + " " + mode);
      // Three runs for each key: the press in full screen changes nothing, the release leaves it,
      // and the release outside full screen does not enter it.
      run({vk, true, mode, 1, -1, 5, false, 1});
      run({vk, false, mode, 1, -1, 5, false, 0});
      run({vk, false, mode, 0, -1, 5, false, 0});
    }
  }
}

TEST_F(ShellTest, VolumeAndSeekTargetStayInTheirRanges) {
  create();
  // The volume runs from 0 to 10. At either end the key leaves the value as it is, but the output
  // is still given it again.
  app().VOL = 10;
  send(MessageKind::KeyDown, 0x26);
  EXPECT_EQ(app().VOL.load(), 10);
  EXPECT_TRUE(happened("setVolume 10"));  // applied again
  app().VOL = 0;
  send(MessageKind::KeyDown, 0x28);
  EXPECT_EQ(app().VOL.load(), 0);
  EXPECT_TRUE(happened("setVolume 0"));

  // 59 seconds: no whole minute to go to.
  playbackInForce().properties.durationSeconds = 59;
  // 59 seconds hold 59 / 60 = 0 whole minutes, so the largest target is 0. The right key is
  // stopped by that upper end and the left key by the lower one.
  app().seekMinute = 0;
  send(MessageKind::KeyDown, 0x27);
  EXPECT_EQ(app().seekMinute.load(), 0);
  send(MessageKind::KeyDown, 0x25);
  EXPECT_EQ(app().seekMinute.load(), 0);
  // The top band is redrawn with each target.
  EXPECT_TRUE(platform.called("invalidate 0,0,240,20 erase"));
}

// --- taps ----------------------------------------------------------------------

TEST_F(ShellTest, TapCases) {
  // One tap has several meanings, chosen by state: start decoding, resume a held playback, enter
  // full screen or leave it. The first two need at least 50 percent of the target, as the rows
  // with 49 and 50 show; full screen does not depend on it.
  create();
  struct Row {
    const char* name;
    int percent;
    uint8_t playing, linkReady;
    int playState;
    uint8_t buffering, fullScreen, isLive;
    // expectations
    bool decodingStarted;
    uint8_t playingAfter, bufferingAfter, fullScreenAfter;
    bool runEventSet;
  } rows[] = {
      {"short of halfway to the target starts nothing", 49, 0, 1, 0, 1, 0, 0, false, 0, 1, 0, false},
      {"halfway to the target starts decoding", 50, 0, 1, 0, 1, 0, 0, true, 1, 0, 0, true},
      {"no link loaded", 50, 0, 0, 0, 1, 0, 0, false, 0, 1, 0, false},
      {"held playback resumes", 50, 1, 1, 0, 1, 0, 0, false, 1, 0, 0, true},
      {"held, short of halfway: stays held", 49, 1, 1, 0, 1, 0, 0, false, 1, 1, 0, false},
      {"running playback enters full screen", 0, 1, 1, 0, 0, 0, 0, false, 1, 0, 1, false},
      {"paused outside full screen: nothing", 50, 1, 1, 1, 0, 0, 0, false, 1, 0, 0, false},
      {"paused in full screen leaves it", 50, 1, 1, 1, 0, 1, 0, false, 1, 0, 0, false},
      {"full screen is left", 0, 1, 1, 0, 0, 1, 0, false, 1, 0, 0, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The last row's decoding threads: not open, so they ended at once.
    for (auto* t : {&playbackInForce().videoThread, &playbackInForce().audioThread})
      if (*t) (*t)->wait(5000), t->reset();
    playbackInForce().targetPercent = r.percent;
    playbackInForce().playing = r.playing;
    // No link loaded: no playback, or one whose seek repositions it.
    playbackInForce().seek = r.linkReady ? SeekState::None : SeekState::Moving;
    playbackInForce().playState = r.playState;
    playbackInForce().buffering = r.buffering;
    app().fullScreen = r.fullScreen;
    std::strcpy(app().stream.mode, r.isLive ? "live" : "vod");
    // Cleared for each row, so a set event at the end comes from this tap: from starting to decode
    // or from resuming a held playback.
    proc().runEvent->reset();
    takeEvents();
    platform.clearCalls();
    send(MessageKind::LeftButtonDown);
    // An existing video thread is the sign that decoding was started. That is why the threads of
    // the row before must be dropped at the top of the loop.
    EXPECT_EQ(playbackInForce().videoThread != nullptr, r.decodingStarted);
    EXPECT_EQ(playbackInForce().playing.load(), r.playingAfter);
    EXPECT_EQ(playbackInForce().buffering.load(), r.bufferingAfter);
    EXPECT_EQ(app().fullScreen.load(), r.fullScreenAfter);
    EXPECT_EQ(proc().runEvent->isSet(), r.runEventSet);
    if (r.decodingStarted) EXPECT_TRUE(platform.called("menubar 102 enable 32797"));
  }
}

TEST_F(ShellTest, TimerGivesFocusByPlayingThenTicks) {
  create();
  platform.clearCalls();
  send(MessageKind::Timer, kTimerTick);
  ASSERT_FALSE(platform.calls().empty());
  // The first call recorded has to be the focus, so it is given before the tick repaints: to the
  // page while nothing plays, to the main window once something does.
  EXPECT_EQ(platform.calls().front(), "focus html");
  EXPECT_TRUE(ticked());
  playbackInForce().playing = 1;
  platform.clearCalls();
  // The id is not the tick's and still ticks. The keep-alive is the exception, as the creation
  // test shows.
  send(MessageKind::Timer, 99);  // whatever its id
  ASSERT_FALSE(platform.calls().empty());
  EXPECT_EQ(platform.calls().front(), "focus main");
  EXPECT_TRUE(ticked());
}

// --- status lines ----------------------------------------------------------------

TEST_F(ShellTest, StatusTexts) {
  PlayerApp& a = app();
  // 1 h 5 min 9 s on demand at 2 min 3 s.
  playbackInForce().durationClock.set(1, 5, 9);
  playbackInForce().playClock.set(0, 2, 3);
  // Hours are folded into the minutes: 1 h 5 min is 65, so the end reads 65:09 and the play time
  // keeps its two digits.
  EXPECT_EQ(statusTimeText(), u"02:03/65:09");
  // Live: the elapsed play time only.
  setText(a.stream.mode, sizeof a.stream.mode, "live");
  EXPECT_EQ(statusTimeText(), u"02:03");
  // On demand without a duration: the elapsed time alone, not "/00:00".
  setText(a.stream.mode, sizeof a.stream.mode, "vod");
  playbackInForce().durationClock.clear();
  EXPECT_EQ(statusTimeText(), u"02:03");
  // Right twice from 0 on a stream of 10 min 30 s.
  setText(a.stream.mode, sizeof a.stream.mode, "vod");
  // The seconds limit how far the seek target may go, while durationClock below supplies the text
  // after the slash. Both are set, so the two agree on 10:30.
  playbackInForce().properties.durationSeconds = 630;
  playbackInForce().durationClock.set(0, 10, 30);
  // The window is needed only from here on, for the key messages; the texts above are built from
  // the state alone.
  create();
  Playback& pb = playbackInForce();
  send(MessageKind::KeyDown, 0x27);
  send(MessageKind::KeyDown, 0x27);
  // While a target is being chosen, its minute replaces the play time: two presses give 02:00
  // although the clock still stands at 2 min 3 s.
  EXPECT_EQ(statusTimeText(), u"02:00/10:30");
  EXPECT_EQ(statusStateText().rfind(u"正在定位   音量：", 0), 0u);
  pb.seek = SeekState::None;

  // The percent shown is the progress toward the target in force.
  playbackInForce().targetPercent = 150;
  a.accessMode = 1;
  // Progress beyond the target is capped, so 150 shows as 100%. The words in brackets follow
  // accessMode, 1 here and 2 below.
  EXPECT_EQ(statusBufferText(), u"缓存(wap):100% ");
  playbackInForce().targetPercent = 37;
  a.accessMode = 2;
  EXPECT_EQ(statusBufferText(), u"缓存(直接连接):37% ");

  a.VOL = 7;
  EXPECT_EQ(statusStateText(), u"音量：70%");
  playbackInForce().playState = 1;
  playbackInForce().playing = 1;
  EXPECT_EQ(statusStateText(), u"已暂停    音量：70%");
  pb.seek = SeekState::Refilling;
  playbackInForce().targetPercent = 99;
  EXPECT_EQ(statusStateText(), u"正在定位   音量：70%");  // the pause text is not shown while seeking
  // At 100 percent the seek text goes, although seek still says Refilling. The playback is still
  // paused as well, yet the pause text does not come back in that state.
  playbackInForce().targetPercent = 100;
  EXPECT_EQ(statusStateText(), u"音量：70%");
}

TEST_F(ShellTest, PaintDrawsTheBandsOnlyWhenThePlaybackIsOpen) {
  create();
  setText(streamLink().title, sizeof streamLink().title, "新闻 News");
  playbackInForce().durationClock.set(0, 3, 0);
  auto paint = [&] {
    // A new context for each paint, so the texts returned belong to this one message.
    FakePaintContext ctx;
    Message m;
    m.kind = MessageKind::Paint;
    m.paint = &ctx;
    platform.window()->deliver(m);
    return ctx.texts;
  };
  EXPECT_TRUE(paint().empty());
  playbackInForce().playbackOpen = 1;
  auto texts = paint();
  // Title, buffer and state. Once decoding has started the time joins them and is drawn first,
  // which moves the title to index 1.
  ASSERT_EQ(texts.size(), 3u);  // no time before decoding starts
  EXPECT_EQ(texts[0].text, u"新闻 News");
  EXPECT_EQ(texts[0].rect, app().topBand);
  EXPECT_EQ(texts[0].align, TextAlign::Left);
  EXPECT_EQ(texts[1].rect, app().bottomBand);
  EXPECT_EQ(texts[2].align, TextAlign::Right);
  playbackInForce().playing = 1;
  texts = paint();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_EQ(texts[0].text, u"00:00/03:00");
  EXPECT_EQ(texts[0].align, TextAlign::Right);
  app().fullScreen = 1;
  // Full screen leaves the picture alone: the bands draw nothing although the playback is open and
  // playing.
  EXPECT_TRUE(paint().empty());
  // Paused: the last picture again, in full screen too.
  takeEvents();
  // A paused playback brings no new pictures, so painting has to ask for the last one again; the
  // log was emptied just before, so the "redraw" comes from this paint.
  playbackInForce().playState = 1;
  paint();
  EXPECT_TRUE(happened("redraw"));
}

// Texts that share a band never reach into each other, whatever their widths.
TEST_F(ShellTest, BandTextsKeepOutOfEachOther) {
  create();
  struct Metric : FakePaintContext {
    // A fixed 9 per character makes the layout predictable. On a screen 240 wide the 45 characters
    // of the title need 405 and cannot fit beside the time.
    int textWidth(const std::u16string& text) override { return 9 * static_cast<int>(text.size()); }
    // Notes how the text is to be fitted, then passes it on to drawText(), so texts holds fitted
    // and plain ones in the order they were drawn.
    void drawFittedText(const std::u16string& text, const Rect& r, TextAlign align, uint32_t rgb, TextFit fit) override {
      fits.push_back(fit);
      drawText(text, r, align, rgb);
    }
    std::vector<TextFit> fits;
  };
  setText(streamLink().title, sizeof streamLink().title, "A rather long evening news title that runs on");
  setText(app().stream.mode, sizeof app().stream.mode, "vod");
  playbackInForce().durationClock.set(1, 5, 9);
  playbackInForce().targetPercent = 41;
  // Brings the long state text. With 13 characters for the buffer (117) and 14 for the seek text
  // and a volume of 100% (126), the line needs 243 of 240, so the band has to be divided.
  playbackInForce().seek = SeekState::Choosing;
  playbackInForce().playbackOpen = 1;
  playbackInForce().playing = 1;
  Metric ctx;
  paintStatus(ctx);
  ASSERT_EQ(ctx.texts.size(), 4u);
  const auto& time = ctx.texts[0];
  const auto& title = ctx.texts[1];
  const auto& buffer = ctx.texts[2];
  const auto& state = ctx.texts[3];
  EXPECT_EQ(time.rect, app().topBand);
  EXPECT_LT(title.rect.right, app().topBand.right - ctx.textWidth(time.text)) << "the title stops before the time";
  // Three entries for four texts: the time is drawn plainly at its full width, the title is cut
  // short to what is left, and the two lower texts shrink.
  EXPECT_EQ(ctx.fits, (std::vector<TextFit>{TextFit::Elide, TextFit::Shrink, TextFit::Shrink}));
  EXPECT_LT(buffer.rect.right, state.rect.left) << "percent and seek text side by side";
  EXPECT_EQ(buffer.rect.left, app().bottomBand.left);
  EXPECT_EQ(state.rect.right, app().bottomBand.right);
  // Texts that fit side by side keep the whole band.
  playbackInForce().seek = SeekState::None;
  // A volume of 10% alone is 6 characters, 54 wide. With the 117 of the buffer text that makes
  // 171, which fits, so neither text gets a narrower rectangle.
  app().VOL = 1;
  Metric fitting;
  paintStatus(fitting);
  ASSERT_EQ(fitting.texts.size(), 4u);
  EXPECT_EQ(fitting.texts[2].rect, app().bottomBand);
  EXPECT_EQ(fitting.texts[3].rect, app().bottomBand);
}

// --- link clicks -----------------------------------------------------------------

TEST_F(ShellTest, LinkClickCases) {
  create();
  struct Row {
    const char* base;
    const char* page;
    const char* target;
    const char* baseAfter;
    const char* pageAfter;
  } rows[] = {
      {"http://h/a/b/", "http://h/a/b/i.html", "../c/d.html", "http://h/a/c/", "http://h/a/c/d.html"},
      {"http://h/a/b/", "http://h/a/b/i.html", "../../x.html", "http://h/", "http://h/x.html"},
      {"http://h/a/", "http://h/a/i.html", "./p.html", "http://h/a/", "http://h/a/p.html"},
      {"http://h/a/", "http://h/a/i.html", "http://h/list.jsp?id=3", "http://h/list.jsp?id=3",
       "http://h/list.jsp?id=3"},
      {"http://h/list.jsp?id=3", "http://h/list.jsp?id=3", "./q.html", "http://h/",
       "http://h/list.jsp?id=3q.html"},
      {"http://h/a/", "http://h/a/i.html", "http://g/b/page.html", "http://g/b/", "http://g/b/page.html"},
      {"http://h/a/", "http://h/a/i.html", "page2.html", "http://h/a/", "http://h/a/i.html"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.target);
    setText(app().baseUrl, sizeof app().baseUrl, r.base);
    setPage(r.page);
    onLinkClicked(r.target);
    EXPECT_STREQ(app().baseUrl, r.baseAfter);
    EXPECT_EQ(pageUrl(), r.pageAfter);
  }
}

TEST_F(ShellTest, OverlongTextsAreRefusedNotCut) {
  create();
  setText(app().baseUrl, sizeof app().baseUrl, "http://h/a/");
  setPage("http://h/a/i.html");
  // Long enough that each of the three links passes 260 characters: the first comes to 11 + 255 =
  // 266, the second to 9 + 260 = 269 and the stream link to 11 + 11 + 250 = 272.
  const std::string longName(250, 'x');
  onLinkClicked("./" + longName + ".html");   // 11 + 255 bytes
  onLinkClicked("http://h/" + std::string(260, 'y'));
  std::string address;
  EXPECT_FALSE(resolveStreamAddress("suffix_hst/" + longName, "http://h/a/", address));
  onLinkClicked("suffix_hst/" + longName);
  EXPECT_STREQ(app().baseUrl, "http://h/a/");
  EXPECT_EQ(pageUrl(), "http://h/a/i.html");
  // A refused stream address must not even start the thread that would fetch it; base and page
  // stay as they were, too.
  EXPECT_EQ(app().startThread, nullptr);
}

TEST_F(ShellTest, StreamAddressResolution) {
  std::string u;
  ASSERT_TRUE(resolveStreamAddress("../suffix_hst/x", "http://h/a/", u));
  EXPECT_EQ(u, "http://h/a/suffix_hst/x");  // the "./" inside "../" matches
  ASSERT_TRUE(resolveStreamAddress("http://s/suffix_hst/y", "http://h/a/", u));
  EXPECT_EQ(u, "http://s/suffix_hst/y");
  // A bare stream name is appended to the base, unlike a bare page name, which a click ignores.
  ASSERT_TRUE(resolveStreamAddress("suffix_hst/z", "http://h/a/", u));
  EXPECT_EQ(u, "http://h/a/suffix_hst/z");
}

TEST_F(ShellTest, StreamLinkFetchesUntilAServerIsNamedThenPlays) {
  create();
  int fetches = 0;
  std::u16string fetched;
  // Runs on the start thread, so fetches and fetched may be read only after the wait below. The
  // first answer names no server, which makes the loop pause and ask again.
  shellHooks().fetchLinkDocument = [&](const char16_t* address, char* buffer) {
    ++fetches;
    fetched = address;
    const char* body = fetches < 2 ? "wait" : "description=T\rserver=127.0.0.1\rport=80\rrelatvieurl=/v.flv\rmode=vod\r";
    std::strcpy(buffer, body);
    return 1;
  };
  onLinkClicked("../suffix_hst/x");
  ASSERT_NE(app().startThread, nullptr);
  ASSERT_TRUE(app().startThread->wait(5000));
  EXPECT_EQ(fetched, u"http://h/a/b/suffix_hst/x");
  EXPECT_EQ(fetches, 2);
  // One pause of ten seconds between the two fetches; the answer that names a server is followed
  // by none.
  EXPECT_EQ(clock.slept.load(), 10000);
  EXPECT_STREQ(app().stream.mode, "vod");
  EXPECT_FALSE(isLiveMode(app().stream.mode));
  EXPECT_TRUE(platform.called("send 32817"));
  EXPECT_TRUE(started());
  // A stream link leaves the portal where it was.
  EXPECT_STREQ(app().baseUrl, "http://h/a/b/");
}

TEST_F(ShellTest, FetchLoopEndsAfterThreeFetchesOrAFailure) {
  create();
  int fetches = 0;
  shellHooks().fetchLinkDocument = [&](const char16_t*, char* buffer) {
    ++fetches;
    std::strcpy(buffer, "busy");
    return 1;
  };
  // Called directly, not through a click, so the whole loop runs on this thread and its counts can
  // be read without waiting.
  playStreamLink(u"http://h/suffix_hst/x", playbackGeneration());
  EXPECT_EQ(fetches, 3);
  EXPECT_EQ(clock.slept.load(), 30000);  // the third answer is followed by its pause too
  // Three answers without a server do not end the start: it goes on with what it has, and the
  // playback opens.
  EXPECT_TRUE(started());
  // Ends the first playback, so the second half begins without one.
  stopPlayback(StopSteps{});

  fetches = 0;
  clock.slept = 0;
  // The comma counts the call and returns 0, a failed fetch. That ends the loop at once, with
  // neither a pause nor a second try.
  shellHooks().fetchLinkDocument = [&](const char16_t*, char*) { return ++fetches, 0; };
  playStreamLink(u"http://h/suffix_hst/x", playbackGeneration());
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(clock.slept.load(), 0);
}

TEST_F(ShellTest, FetchLoopGivesUpWhenTheUserLeaves) {
  create();
  int fetches = 0;
  shellHooks().fetchLinkDocument = [&](const char16_t*, char* buffer) {
    ++fetches;
    // The caller passed the generation in force before the fetch, so after this line the loop
    // finds that its own is out of date. It stops after this answer and must not begin a playback
    // or send the command.
    advancePlaybackGeneration();  // back or exit meanwhile
    std::strcpy(buffer, "busy");
    return 1;
  };
  takeEvents();
  playStreamLink(u"http://h/suffix_hst/x", playbackGeneration());
  EXPECT_EQ(fetches, 1);
  EXPECT_EQ(currentPlayback(), nullptr);
  EXPECT_FALSE(platform.called("send 32817"));
}

// --- stop paths and hand-over ------------------------------------------------------

TEST_F(ShellTest, BackToPortalWithAndWithoutAPlayback) {
  for (bool open : {true, false}) {
    SCOPED_TRACE(open ? "with a playback" : "portal view, no playback");
    create();
    command(kCmdShowPlayer);
    // The text of a paused playback, set in both rounds so that the change back to 暂停 can be seen
    // even when nothing was playing.
    playerBar()->texts[kCmdPause] = u"播放";
    if (open) {
      Playback& pb = playbackInForce();
      pb.playbackOpen = true;
      pb.playing = true;
      pb.downloading = true;
      pb.playState = 1;
    }
    // The two rounds differ here: the target minute goes back to 0 only when there was a playback
    // to stop, and without one the 3 stays.
    app().seekMinute = 3;
    // One packet is left waiting, to show that the queue is emptied whether or not a playback was
    // open.
    app().packetQueues->videoQueue.push(reinterpret_cast<const uint8_t*>("abc"), 3, 0);
    const uint32_t generation = playbackGeneration();
    takeEvents();
    command(kCmdBackToPortal);
    auto e = takeEvents();
    EXPECT_EQ(std::count(e.begin(), e.end(), "closeStream"), open ? 1 : 0);
    EXPECT_EQ(app().seekMinute.load(), open ? 0 : 3);
    // Asked with currentPlayback() on purpose, as playbackInForce() would make a new playback and
    // hide the result.
    EXPECT_EQ(currentPlayback(), nullptr);
    EXPECT_EQ(std::count(e.begin(), e.end(), "closeOutput"), 1);  // resetPlayback in both cases
    EXPECT_EQ(currentPlaybackStatus().playState, 2);
    EXPECT_EQ(app().packetQueues->videoQueue.count(), 0);
    EXPECT_EQ(playerBar()->itemText(kCmdPause), u"暂停");
    EXPECT_FALSE(currentPlaybackStatus().playbackOpen);
    EXPECT_FALSE(currentPlaybackStatus().playing);
    EXPECT_FALSE(proc().runEvent->isSet());
    // The generation moves on even without a playback, so a start still under way finds itself out
    // of date.
    EXPECT_NE(playbackGeneration(), generation);
    EXPECT_TRUE(portalBar()->visible);
    EXPECT_TRUE(platform.htmlView()->visible);
  }
}

TEST_F(ShellTest, EndOfStreamStopsResetsAndShowsThePortal) {
  create();
  command(kCmdShowPlayer);
  playing();
  app().fullScreen = 1;
  Playback& pb = playbackInForce();
  pb.downloading = true;
  pb.stream().startReceiving();
  ASSERT_TRUE(pb.stream().receiving());
  // Both threads return at once, so the stop can join them within its grace; the count of detached
  // threads must then stay the same.
  pb.videoThread = Thread::start("video", [] { return 0; });
  pb.audioThread = Thread::start("audio", [] { return 0; });
  // Keeps the playback, and with it the reference pb, alive after the stop has dropped it, so its
  // thread handles and open flag can still be checked.
  const std::shared_ptr<Playback> held = currentPlayback();
  const int detachedBefore = detachedThreadCount();
  command(kCmdEndOfStream);
  EXPECT_EQ(currentPlayback(), nullptr);
  EXPECT_EQ(held->videoThread, nullptr);
  EXPECT_EQ(held->audioThread, nullptr);
  EXPECT_EQ(detachedThreadCount(), detachedBefore);
  EXPECT_EQ(app().fullScreen.load(), 0);
  EXPECT_FALSE(held->playbackOpen.load());
  EXPECT_TRUE(portalBar()->visible);
}

TEST_F(ShellTest, AThreadThatOutlivesItsGraceIsDetachedAndCounted) {
  create();
  // The flag is shared, not on this stack: the detached thread may still look
  // at it after the test has returned.
  auto release = std::make_shared<std::atomic<bool>>(false);
  Playback& pb = playbackInForce();
  pb.videoThread = Thread::start("video", [release] {
    while (!*release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return 0;
  });
  // The count covers the whole process, so only the difference says something about this test.
  const int before = detachedThreadCount();
  stopWorkerThreads(&pb, shellStopSteps());  // one thread only: 1000 ms of grace
  // The handle is given up although the thread still runs; it ends only when the flag is set at
  // the end.
  EXPECT_EQ(pb.videoThread, nullptr);
  EXPECT_EQ(detachedThreadCount(), before + 1);
  *release = true;
}

TEST_F(ShellTest, HandOverTakesOnlyTag40003WithAText) {
  create();
  app().commandLine = u"/old";
  acceptHandedOverLink(1234, "/tmp/x.lnk");
  EXPECT_EQ(app().commandLine, u"/old");
  // With the right tag an empty text still replaces the command line, but no command is posted for
  // it. A wrong tag, as above, leaves even the old text.
  acceptHandedOverLink(kHandOverTag, "");
  EXPECT_TRUE(app().commandLine.empty());
  EXPECT_TRUE(platform.pendingCommands().empty());
  acceptHandedOverLink(kHandOverTag, "/tmp/新.lnk");
  EXPECT_EQ(app().commandLine, u"/tmp/新.lnk");
  EXPECT_EQ(platform.pendingCommands(), std::vector<uint32_t>{kCmdHandOver});
}

TEST_F(ShellTest, HandedOverLinkWithTimesZeroStartsTheReceiverAndOpens) {
  create();
  // Zero times means no connect and no request at all, so the test sees the steps around them: the
  // receiver starts, the playback opens and no failure is shown.
  app().TIMES = 0;
  const std::string path = dir.folder() + "h.lnk";
  {
    std::ofstream f(path);
    // The key is spelled "relatvieurl" in the link format itself, and a test has to write it the
    // same way to have it read. The inner block closes the file before the link is handed over.
    f << "description=Clip\nserver=127.0.0.1\nport=8080\nrelatvieurl=/live/a\nmode=live\n";
  }
  acceptHandedOverLink(kHandOverTag, path);
  takeEvents();
  // Accepting the link only posts a command; this delivers it, and the wait after it lets the work
  // on the threads finish.
  platform.pump();
  ASSERT_TRUE(waitPlaybackIdle(5000));
  EXPECT_TRUE(isLiveMode(app().stream.mode));
  EXPECT_STREQ(streamLink().url, "http://127.0.0.1:8080/live/a");
  EXPECT_TRUE(platform.called("send 32817"));
  EXPECT_FALSE(happened("openStream"));
  EXPECT_FALSE(happened("sendRequest"));
  ASSERT_NE(currentPlayback(), nullptr);
  EXPECT_TRUE(currentPlayback()->stream().receiving());
  EXPECT_TRUE(platform.messageBoxTexts().empty());
  EXPECT_EQ(playbackInForce().playbackOpen.load(), 1);
  EXPECT_TRUE(currentPlayback()->downloading.load());
}

TEST_F(ShellTest, HandedOverLinkReportsItsFailuresAndRecordsTheHistory) {
  create();
  app().TIMES = 1;
  const std::string link = dir.folder() + "h.lnk";
  auto play = [&] {
    takeEvents();
    // Written anew for every play, because a file that parsed as a link is deleted once it has
    // been taken. The unnamed stream closes at the end of the statement, before the command reads
    // the file.
    std::ofstream(link) << "description=T\nserver=127.0.0.1\nport=9\nrelatvieurl=/v.flv\nmode=vod\n";
    app().commandLine = toUtf16(link);
    command(kCmdHandOver);
    ASSERT_TRUE(waitPlaybackIdle(20000));
  };
  script.connectOk = false;
  play();
  auto e = takeEvents();
  // TIMES is 1 and stands for 100 tries. A failing connect uses all of them before its one message
  // shows; further down, failing requests do the same.
  EXPECT_EQ(std::count(e.begin(), e.end(), "openStream"), 100);
  EXPECT_EQ(platform.messageBoxTexts().back(), u"连接失败1！");
  EXPECT_EQ(playbackInForce().playbackOpen.load(), 0);

  script.connectOk = true;
  script.sendOk = false;
  play();
  e = takeEvents();
  EXPECT_EQ(std::count(e.begin(), e.end(), "sendRequest"), 100);
  EXPECT_EQ(platform.messageBoxTexts().back(), u"申请播放失败！");

  script.sendOk = true;
  play();
  EXPECT_EQ(playbackInForce().playbackOpen.load(), 1);
  // Three plays of the same link, two of them failing, leave a single entry.
  EXPECT_EQ(historyList().entryCount, 1);
  EXPECT_STREQ(historyList().records[0].url, "http://127.0.0.1:9/v.flv");
}

TEST_F(ShellTest, BackEndsAHandOverStillConnecting) {
  create();
  script.connectOk = false;
  // Slows each connect a little, so the 1000 tries last long enough for the stop to land among
  // them.
  script.connectDelayMs = 2;
  auto attempts = [&] { return script.count("openStream"); };
  app().TIMES = 10;  // 1000 attempts
  const std::string link = dir.folder() + "slow.lnk";
  std::ofstream(link) << "description=T\nserver=127.0.0.1\nport=9\nrelatvieurl=/v.flv\nmode=vod\n";
  app().commandLine = toUtf16(link);
  command(kCmdHandOver);
  while (attempts() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The loop above has seen three tries, so the hand-over is certainly connecting by now. Going
  // back must drop the playback at once, without waiting for the remaining tries.
  command(kCmdBackToPortal);
  EXPECT_EQ(currentPlayback(), nullptr);
  const int seen = attempts();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // One try may already have been on its way when the stop came; a second would mean that the loop
  // goes on.
  EXPECT_LE(attempts() - seen, 1);
  EXPECT_LT(attempts(), 1000);
  EXPECT_TRUE(platform.messageBoxTexts().empty());
}

}  // namespace

namespace {

// Whatever is named on the command line or handed over: only a file that
// parsed as a link is consumed, and --keep keeps even that. An FLV file plays
// from the disk, whatever it is called.
TEST_F(ShellTest, OnlyAParsedLinkFileIsEverDeleted) {
  StartupHooks savedStartup = startupHooks();
  StartupHooks& sh = startupHooks();
  sh = StartupHooks();
  // Stands in for the start from the command line, so this route ends with the address set in
  // streamLink() and connects to nothing.
  sh.startCommandLinePlayback = [this] { log("start " + std::string(streamLink().url)); };
  const std::string link = "description=News\nserver=127.0.0.1\nport=9\nrelatvieurl=/a.flv\nmode=vod\n";
  // The length is given because the text contains zero bytes, at which a plain C string would end:
  // 9 bytes of FLV header and 4 more zero bytes, 13 in all.
  std::string flv("FLV\x01\x05\0\0\0\x09\0\0\0\0", 13);
  flv += std::string(400, '\x12');
  struct Case {
    const char* name;
    std::string content;
    bool directory;
    const char* prefix;
    bool deleted;
    const char* plays;  // the address played; nullptr: said at once, nothing plays
  } cases[] = {
      {"movie.flv", flv, false, "", false, "file://"},
      {"movie.lnk", flv, false, "", false, "file://"},
      {"notes.txt", "shopping: bread, milk\n", false, "", false, nullptr},
      {"empty.lnk", "", false, "", false, nullptr},
      {"folder", "", true, "", false, nullptr},
      {"news.lnk", link, false, "", true, "http://127.0.0.1:9/a.flv"},
      {"kept.lnk", link, false, "--keep ", false, "http://127.0.0.1:9/a.flv"},
  };
  // Each file takes both routes, the command line and the hand-over, and is written again for
  // each, as the first may have deleted it. What decides is the content: FLV data named movie.lnk
  // plays from the disk and stays.
  for (const Case& c : cases) {
    for (const bool handOver : {false, true}) {
      const std::string path = dir.folder() + c.name;
      if (c.directory) {
        std::filesystem::create_directory(path);
      } else {
        std::ofstream(path, std::ios::binary) << c.content;
      }
      const std::string text = c.prefix + path;
      // The message boxes add up over the whole test, so each case counts only what it adds: none
      // when something plays, one when nothing does.
      const size_t boxesBefore = platform.messageBoxTexts().size();
      if (!handOver) {
        playerMain(toUtf16(text));
      } else {
        // Without tries the hand-over only sets the address and opens, so no server is needed.
        app().TIMES = 0;
        acceptHandedOverLink(kHandOverTag, text);
        platform.pump();
        ASSERT_TRUE(waitPlaybackIdle(5000));
      }
      const std::string route = std::string(c.name) + (handOver ? " handed over" : " on the command line");
      EXPECT_EQ(!std::filesystem::exists(path), c.deleted) << route;
      const auto boxes = platform.messageBoxTexts();
      EXPECT_EQ(boxes.size() - boxesBefore, c.plays ? 0u : 1u) << route;
      // The number in the message tells the routes apart: 1 for a link handed over, 2 for one from
      // the command line.
      if (boxes.size() > boxesBefore) EXPECT_EQ(boxes.back(), handOver ? u"连接失败1！" : u"连接失败2！") << route;
      if (c.plays) {
        const std::string expected = std::string(c.plays) == "file://" ? "file://" + path : c.plays;
        EXPECT_EQ(std::string(streamLink().url), expected) << route;
      }
      // Clears away what the case left behind. If the link file is already gone, this does
      // nothing.
      std::filesystem::remove(path);
    }
  }
  startupHooks() = savedStartup;
}

}  // namespace
