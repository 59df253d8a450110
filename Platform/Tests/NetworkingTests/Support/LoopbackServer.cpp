#include "LoopbackServer.h"

#include <stdexcept>

namespace platform::testing {

LoopbackServer::LoopbackServer(std::chrono::milliseconds lifetime) : lifetime_(lifetime) {
  // Clients of the tests close their connections; an idle one must not hold up stop().
  server_.set_keep_alive_timeout(1);
}

LoopbackServer::~LoopbackServer() { stop(); }

void LoopbackServer::start() {
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ < 0) throw std::runtime_error("loopback server could not bind");
  listener_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() does nothing to a server that has not begun listening, so wait until it has.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  reaper_ = std::thread([this] {
    std::unique_lock lock(mutex_);
    stopping_.wait_for(lock, lifetime_, [&] { return stopRequested_; });
    stopRequested_ = true;
    stopping_.notify_all();
    lock.unlock();
    server_.stop();
  });
}

void LoopbackServer::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopped_) return;
    stopped_ = true;
    stopRequested_ = true;
    stopping_.notify_all();
  }
  if (reaper_.joinable()) reaper_.join();
  server_.stop();
  if (listener_.joinable()) listener_.join();
}

std::string LoopbackServer::baseURL() const {
  return "http://127.0.0.1:" + std::to_string(port_);
}

bool LoopbackServer::pause(std::chrono::milliseconds duration) {
  std::unique_lock lock(mutex_);
  return !stopping_.wait_for(lock, duration, [&] { return stopRequested_; });
}

bool LoopbackServer::isStopping() const {
  std::lock_guard lock(mutex_);
  return stopRequested_;
}

}  // namespace platform::testing
