/*
 * Plays the part of a stream connection from a shared TransportScript. Each transport call that is
 * noted goes into the script's call list, while results, requests and figures are read from or
 * written to the same script under its lock or through atomics. The install object makes the
 * factory hand out such transports.
 */
#include "support/scripted_transport.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "playback/playback.h"

namespace lanterna::test {

int TransportScript::count(const std::string& call) {
  std::lock_guard<std::mutex> g(lock);
  return static_cast<int>(std::count(calls.begin(), calls.end(), call));
}

void ScriptedTransport::note(const std::string& call) {
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.calls.push_back(call);
  }
  // Called after the lock is released, so a log callback may itself call count(), which takes the
  // same non-recursive mutex.
  if (script_.log) script_.log(call);
}

bool ScriptedTransport::connect(int) {
  note("openStream");
  if (int ms = script_.connectDelayMs.load()) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  return script_.connectOk.load();
}

bool ScriptedTransport::send(const StreamRequest& request) {
  note("sendRequest");
  {
    std::lock_guard<std::mutex> g(script_.lock);
    script_.requests.push_back(request);
    // Later figures() calls report the position the request asked for, as no bytes arrive to move
    // it.
    script_.figures.position = request.start;
  }
  return script_.sendOk.load();
}

void ScriptedTransport::close() { note("closeStream"); }

void ScriptedTransport::receive(const ReceiverPlayback& playback) {
  note("startReceiveThread");
  while (playback.current()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

StreamFigures ScriptedTransport::figures() const {
  std::lock_guard<std::mutex> g(script_.lock);
  return script_.figures;
}

void ScriptedTransport::clearBadResponse() {
  std::lock_guard<std::mutex> g(script_.lock);
  script_.figures.badResponse = false;
}

void ScriptedTransport::rewind(int32_t position, int32_t totalBytes) {
  std::lock_guard<std::mutex> g(script_.lock);
  script_.figures.position = position;
  script_.figures.endOffset = 0;
  // A negative total keeps the one already known.
  if (totalBytes >= 0) script_.figures.totalBytes = totalBytes;
}

ScriptedTransportInstall::ScriptedTransportInstall(TransportScript& script) {
  // The script is captured by reference, so it must outlive every transport made here.
  setTransportFactory([&script](const Playback&) { return std::make_unique<ScriptedTransport>(script); });
}

ScriptedTransportInstall::~ScriptedTransportInstall() { setTransportFactory(nullptr); }

}  // namespace lanterna::test
