// LoopbackServer runs an HTTP server on 127.0.0.1, at a port the system picks, for one test. Add
// routes to server(), then start(). It stops when destroyed, and by itself once its lifetime is
// over, so a hanging test cannot leave it running. Handlers that wait in real time use pause(),
// which gives up as soon as the server stops.
#pragma once

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace platform::testing {

class LoopbackServer {
 public:
  explicit LoopbackServer(std::chrono::milliseconds lifetime = std::chrono::seconds(60));
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() { return server_; }

  // Binds and starts serving; connections made after it returns are answered.
  void start();
  // Stops serving and waits for the server's threads. Later calls do nothing.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string baseURL() const;

  // Sleeps for `duration` unless the server stops first; false when it has stopped.
  bool pause(std::chrono::milliseconds duration);
  bool isStopping() const;

 private:
  httplib::Server server_;
  const std::chrono::milliseconds lifetime_;
  int port_ = -1;
  std::thread listener_;
  std::thread reaper_;

  mutable std::mutex mutex_;
  std::condition_variable stopping_;
  bool stopRequested_ = false;
  bool stopped_ = false;
};

}  // namespace platform::testing
