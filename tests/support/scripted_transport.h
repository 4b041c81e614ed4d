#pragma once
// A stream transport that answers from a script instead of a socket: each
// connect and request succeeds or fails as the test says, every call is
// recorded, and the receive thread only waits for its playback to end.
// Installed as the transport of every new playback while it lives.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "playback/stream_reader.h"

namespace lanterna::test {

struct TransportScript {
  std::atomic<bool> connectOk{true};
  std::atomic<bool> sendOk{true};
  std::atomic<int> connectDelayMs{0};
  // Called with "openStream", "sendRequest", "closeStream", "startReceiveThread".
  std::function<void(const std::string&)> log;
  std::mutex lock;
  std::vector<StreamRequest> requests;  // every request sent, under lock
  StreamFigures figures;                // what figures() answers, under lock
  int count(const std::string& call);
  std::vector<std::string> calls;       // under lock
};

class ScriptedTransport final : public StreamTransport {
 public:
  explicit ScriptedTransport(TransportScript& script) : script_(script) {}
  bool connect(int timeoutMs) override;
  bool send(const StreamRequest& request) override;
  void close() override;
  void receive(const ReceiverPlayback& playback) override;
  StreamFigures figures() const override;
  void expectNewAnswer() override {}
  void clearBadResponse() override;
  void rewind(int32_t position, int32_t totalBytes) override;

 private:
  void note(const std::string& call);
  TransportScript& script_;
};

// Every playback made while it lives runs on a ScriptedTransport of `script`.
class ScriptedTransportInstall {
 public:
  explicit ScriptedTransportInstall(TransportScript& script);
  ~ScriptedTransportInstall();
};

}  // namespace lanterna::test
