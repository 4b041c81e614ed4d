/*
 * Keeps one screensaver inhibition in step with the last request. setInhibited records the wish
 * and sends an asynchronous Inhibit; the reply handler either stores the cookie or, if the wish
 * has changed meanwhile, returns it with UnInhibit. State is shared with that handler through a
 * weak pointer, so a reply may arrive after the inhibitor is gone. Built without
 * LANTERNA_WITH_DBUS, the class just records the wish and held() stays false.
 */
#include "platform/qt/qt_screensaver.h"

#ifdef LANTERNA_WITH_DBUS
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#endif

namespace lanterna::qt {

struct ScreenSaverInhibitor::State {
  bool wanted = false;   // what the program asked for last
  bool pending = false;  // an Inhibit call is on its way
  bool held = false;     // the service answered with `cookie`
  uint32_t cookie = 0;
};

#ifdef LANTERNA_WITH_DBUS

namespace {

const char kService[] = "org.freedesktop.ScreenSaver";
const char kPath[] = "/org/freedesktop/ScreenSaver";
const char kInterface[] = "org.freedesktop.ScreenSaver";
constexpr int kCallTimeoutMs = 2000;

QDBusMessage unInhibitCall(uint32_t cookie) {
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, "UnInhibit");
  m << cookie;
  return m;
}

}  // namespace

ScreenSaverInhibitor::ScreenSaverInhibitor() : state_(std::make_shared<State>()) {}

ScreenSaverInhibitor::~ScreenSaverInhibitor() = default;

void ScreenSaverInhibitor::setInhibited(bool on) {
  State& s = *state_;
  if (on == s.wanted) return;
  s.wanted = on;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected()) return;
  if (!on) {
    if (s.held) {
      s.held = false;
      bus.send(unInhibitCall(s.cookie));
    }
    return;  // a pending Inhibit gives itself back when its answer comes
  }
  // On, off and on again before the first answer sends one Inhibit: pending is still set here, and
  // the handler finds wanted true when the cookie comes.
  if (s.held || s.pending) return;
  QDBusMessage m = QDBusMessage::createMethodCall(kService, kPath, kInterface, "Inhibit");
  m << QStringLiteral("Lanterna") << QStringLiteral("Playing a stream");
  s.pending = true;
  // The watcher has no parent and outlives the inhibitor if need be; its handler frees it.
  auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(m, kCallTimeoutMs));
  std::weak_ptr<State> weak = state_;
  QObject::connect(watcher, &QDBusPendingCallWatcher::finished, watcher, [weak](QDBusPendingCallWatcher* w) {
    w->deleteLater();
    std::shared_ptr<State> state = weak.lock();
    QDBusPendingReply<uint32_t> reply = *w;
    if (!state) {
      if (reply.isValid()) QDBusConnection::sessionBus().send(unInhibitCall(reply.value()));
      return;
    }
    state->pending = false;
    if (!reply.isValid()) return;  // no such service: nothing to hold
    if (state->wanted) {
      state->held = true;
      state->cookie = reply.value();
    } else {
      QDBusConnection::sessionBus().send(unInhibitCall(reply.value()));
    }
  });
}

void ScreenSaverInhibitor::releaseNow() {
  State& s = *state_;
  s.wanted = false;
  if (!s.held) return;
  s.held = false;
  QDBusConnection bus = QDBusConnection::sessionBus();
  // Blocking with a 500 ms limit, because a queued message could be lost if the process ended
  // before it was written out.
  if (bus.isConnected()) bus.call(unInhibitCall(s.cookie), QDBus::Block, 500);
}

#else

ScreenSaverInhibitor::ScreenSaverInhibitor() : state_(std::make_shared<State>()) {}
ScreenSaverInhibitor::~ScreenSaverInhibitor() = default;
void ScreenSaverInhibitor::setInhibited(bool on) { state_->wanted = on; }
void ScreenSaverInhibitor::releaseNow() { state_->wanted = false; }

#endif

bool ScreenSaverInhibitor::held() const { return state_->held; }

}  // namespace lanterna::qt
