/*
 * Turns a blocked signal into handler calls in two hops: a reader thread, started by resume(),
 * polls the signal descriptor and passes each signal it reads to the queue, where deliver() calls
 * the handler. The reader and the queued deliveries share ownership of State, so the descriptors
 * stay open while either still needs them. cancel() sets a flag that deliver() checks, then wakes
 * the reader through a second descriptor and joins it.
 */
#include "Concurrency/DispatchSourceSignal.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>

#include "Concurrency/DispatchQueue.h"
#include "Foundation/Error.h"

namespace platform {

struct DispatchSourceSignal::State : std::enable_shared_from_this<State> {
  std::shared_ptr<DispatchQueue> queue;
  int signalDescriptor = -1;
  int stopDescriptor = -1;

  std::mutex mutex;
  std::function<void()> handler;
  bool resumed = false;
  bool cancelled = false;
  std::thread reader;

  ~State() {
    if (signalDescriptor >= 0) close(signalDescriptor);
    if (stopDescriptor >= 0) close(stopDescriptor);
  }

  void read() {
    pollfd descriptors[2] = {{signalDescriptor, POLLIN, 0}, {stopDescriptor, POLLIN, 0}};
    for (;;) {
      int ready = poll(descriptors, 2, -1);
      if (ready < 0 && errno == EINTR) continue;
      // The stop descriptor is checked before the signal, so when both are readable the reader
      // ends without taking the signal.
      if (ready < 0 || (descriptors[1].revents & POLLIN)) return;
      if (!(descriptors[0].revents & POLLIN)) continue;
      signalfd_siginfo info;
      if (::read(signalDescriptor, &info, sizeof info) != sizeof info) continue;
      queue->async([self = shared_from_this()] { self->deliver(); });
    }
  }

  void deliver() {
    std::function<void()> current;
    {
      std::lock_guard lock(mutex);
      if (cancelled) return;
      // Copied so that the handler runs without the mutex and may itself call setEventHandler() or
      // cancel().
      current = handler;
    }
    if (current) current();
  }
};

DispatchSourceSignal::DispatchSourceSignal(int signalNumber, std::shared_ptr<DispatchQueue> queue)
    : signalNumber_(signalNumber), state_(std::make_shared<State>()) {
  state_->queue = std::move(queue);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, signalNumber);
  int status = pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // pthread_sigmask returns its error number instead of setting errno.
  if (status != 0) throw posixError(status, "pthread_sigmask");
  state_->signalDescriptor = signalfd(-1, &signals, SFD_CLOEXEC);
  if (state_->signalDescriptor < 0) throw posixError(errno, "signalfd");
  state_->stopDescriptor = eventfd(0, EFD_CLOEXEC);
  if (state_->stopDescriptor < 0) throw posixError(errno, "eventfd");
}

DispatchSourceSignal::~DispatchSourceSignal() { cancel(); }

void DispatchSourceSignal::setEventHandler(std::function<void()> handler) {
  // Declared before the lock, so the old handler's captures are destroyed after the mutex is
  // released.
  std::function<void()> replaced;
  std::lock_guard lock(state_->mutex);
  if (state_->cancelled) return;
  replaced = std::exchange(state_->handler, std::move(handler));
}

void DispatchSourceSignal::resume() {
  std::lock_guard lock(state_->mutex);
  if (state_->resumed || state_->cancelled) return;
  state_->resumed = true;
  // The reader must block the signal from its first instant, so it inherits the mask.
  sigset_t signals;
  sigset_t previous;
  sigemptyset(&signals);
  sigaddset(&signals, signalNumber_);
  pthread_sigmask(SIG_BLOCK, &signals, &previous);
  state_->reader = std::thread([state = state_] { state->read(); });
  // Puts the caller's mask back, since resume() may run on a thread that had not blocked the
  // signal.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

void DispatchSourceSignal::cancel() {
  std::thread reader;
  std::function<void()> dropped;
  {
    std::lock_guard lock(state_->mutex);
    if (state_->cancelled) return;
    state_->cancelled = true;
    dropped = std::move(state_->handler);
    reader = std::move(state_->reader);
  }
  if (!reader.joinable()) return;
  // An eventfd takes eight-byte integers, and a nonzero count makes poll() report it readable.
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t written = write(state_->stopDescriptor, &one, sizeof one);
  reader.join();
}

}  // namespace platform
