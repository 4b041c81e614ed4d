#include "platform/exit_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

namespace lanterna {

namespace {

int gPipe[2] = {-1, -1};
volatile std::sig_atomic_t gFirst = 0;
std::atomic<int> gReceived{0};

void onExitSignal(int signal) {
  const int savedErrno = errno;
  if (gFirst != 0) _exit(exitCodeForSignal(signal));  // the second one: no more waiting
  gFirst = signal;
  // The orderly exit gets a few seconds; the alarm ends the process after that.
  alarm(kExitGraceSeconds);
  const unsigned char byte = static_cast<unsigned char>(signal);
  if (gPipe[1] >= 0) {
    ssize_t ignored = write(gPipe[1], &byte, 1);
    (void)ignored;
  }
  errno = savedErrno;
}

void onGraceOver(int) { _exit(exitCodeForSignal(gFirst != 0 ? gFirst : SIGALRM)); }

}  // namespace

bool installExitSignals() {
  if (gPipe[0] >= 0) return true;
  if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    gPipe[0] = gPipe[1] = -1;
    return false;
  }
  struct sigaction sa {};
  sa.sa_handler = onExitSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  bool ok = true;
  for (int s : {SIGINT, SIGTERM, SIGHUP}) {
    // A signal ignored by whoever started us stays ignored (nohup, a
    // background job of a script), as every Unix program keeps it.
    struct sigaction before {};
    if (sigaction(s, nullptr, &before) == 0 && before.sa_handler == SIG_IGN) continue;
    ok = sigaction(s, &sa, nullptr) == 0 && ok;
  }
  struct sigaction alarmAction {};
  alarmAction.sa_handler = onGraceOver;
  sigemptyset(&alarmAction.sa_mask);
  ok = sigaction(SIGALRM, &alarmAction, nullptr) == 0 && ok;
  return ok;
}

int exitSignalFd() { return gPipe[0]; }

int takeExitSignal() {
  if (gPipe[0] < 0) return 0;
  int got = 0;
  unsigned char byte = 0;
  while (read(gPipe[0], &byte, 1) == 1) got = byte;
  if (got != 0) {
    int expected = 0;
    gReceived.compare_exchange_strong(expected, got);
  }
  return got;
}

int exitSignalReceived() {
  takeExitSignal();
  return gReceived.load();
}

}  // namespace lanterna
