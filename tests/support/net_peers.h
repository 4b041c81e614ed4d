#pragma once
// Real and scripted network peers for tests, all on loopback ephemeral ports:
// nginx serving a folder, tinyproxy as an HTTP proxy that admits only loopback
// clients, and a scripted HTTP server that answers canned bytes and records
// every request byte for byte. Each peer runs as the current user from a temp
// folder (config, pid and logs there) and is stopped by its destructor.
#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace lanterna::test {

// A fresh folder under the temp directory, removed with everything in it.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::string& path() const { return path_; }
  // Writes `bytes` to path()/name and returns the full path.
  std::string write(const std::string& name, const std::string& bytes) const;

 private:
  std::string path_;
};

// The full path of `program` in PATH, /usr/sbin or /sbin; empty when missing.
std::string findProgram(const std::string& program);
// A port that was free on 127.0.0.1 a moment ago.
int freeLoopbackPort();

// A connected socket to 127.0.0.1:port from 127.0.0.<from> (0: any), so that
// one machine can play several client addresses; -1 when it fails. A
// receiveBuffer above 0 is set before connecting, so the window stays that small.
int connectLoopback(int port, int from = 0, int receiveBuffer = 0);
// True once 127.0.0.1:port accepts a connection (bounded by timeoutMs).
bool waitForLoopbackPort(int port, int timeoutMs);

// A child process with its output in a log file; killed and reaped on stop.
class ChildProcess {
 public:
  ~ChildProcess() { stop(); }
  bool spawn(const std::vector<std::string>& argv, const std::string& logFile);
  bool running();
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// nginx serving `root` over HTTP/1.1 on 127.0.0.1.
class NginxPeer {
 public:
  ~NginxPeer() { stop(); }
  // False with error() set when nginx is missing or does not come up.
  bool start(const std::string& root);
  void stop() { process_.stop(); }
  int port() const { return port_; }
  const std::string& error() const { return error_; }
  std::string log() const;  // nginx's error log, for failure messages
  std::string accessLog() const;

 private:
  TempFolder folder_;
  ChildProcess process_;
  int port_ = 0;
  std::string error_;
};

// tinyproxy as a forward HTTP proxy on 127.0.0.1 that allows loopback clients only.
class TinyproxyPeer {
 public:
  ~TinyproxyPeer() { stop(); }
  bool start();
  void stop() { process_.stop(); }
  // Killed at once (connections and all), then, after downMs, the same proxy
  // on the same port; false when it does not come back within 5 s.
  bool crashAndRestart(int downMs);
  int port() const { return port_; }
  const std::string& error() const { return error_; }
  std::string log() const;

 private:
  TempFolder folder_;
  ChildProcess process_;
  int port_ = 0;
  std::vector<std::string> argv_;
  std::string error_;
};

// One canned answer: `chunks` are written in order with `pauseMs` between
// them; the connection is closed after the last one unless `keepOpen`, in
// which case it stays open until the client closes or the server stops.
struct ScriptedReply {
  std::vector<std::string> chunks;
  int pauseMs = 0;
  bool keepOpen = false;
};

// A one-connection-at-a-time HTTP server on 127.0.0.1:<ephemeral>. Each
// request (read up to its blank line) gets the next reply; the last reply
// repeats. A new connection that sends no request within 5 s is closed.
class ScriptedHttpServer {
 public:
  ScriptedHttpServer();
  ~ScriptedHttpServer();
  ScriptedHttpServer(const ScriptedHttpServer&) = delete;
  ScriptedHttpServer& operator=(const ScriptedHttpServer&) = delete;

  int port() const { return acceptor_.port(); }
  void addReply(ScriptedReply reply);
  // Convenience: one chunk, closed after it.
  void addReply(const std::string& bytes) { addReply(ScriptedReply{{bytes}, 0, false}); }
  std::vector<std::string> requests() const { return requests_.all(); }
  bool waitForRequests(size_t count, int timeoutMs) const { return requests_.waitFor(count, timeoutMs); }
  int connections() const { return acceptor_.connections(); }

 private:
  void serve(int fd);
  std::mutex mutex_;
  std::vector<ScriptedReply> replies_;
  size_t nextReply_ = 0;
  RequestLog<std::string> requests_;
  LoopbackAcceptor acceptor_{16, 50, LoopbackAcceptor::Serving::OneAtATime};
};

// A loopback listener that never accepts and whose queue is full, so a new
// connect to it waits (the SYN is dropped) until its own time-out.
class SilentListener {
 public:
  SilentListener();
  ~SilentListener();
  int port() const { return port_; }

 private:
  int listenFd_ = -1;
  int fillerFd_ = -1;
  int port_ = 0;
};

// An HTTP/1.1 answer with the given status line, headers and body.
std::string httpAnswer(const std::string& statusLine, const std::vector<std::string>& headers,
                       const std::string& body);

}  // namespace lanterna::test
