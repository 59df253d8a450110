// AsyncStream and AsyncThrowingStream carry values from producers to one consumer on another
// thread, in order, never dropping a value while the stream runs. Buffering is unbounded unless
// the stream is made with a capacity: then yield() waits while that many values are buffered,
// until the consumer takes one, the stream ends, or the producer's task is cancelled (the value
// is then buffered anyway, so nothing is lost, and the producer notices the cancellation at its
// next check). The
// producer ends the stream with finish(), or for a throwing stream with finish(error); the
// consumer then reads what is buffered and sees the end (next() gives no value) or the error
// (next() throws it once, then gives no value).
//
//   auto [stream, continuation] = platform::AsyncThrowingStream<double>::makeStream();
//   producer: continuation.yield(0.5); continuation.finish();
//   consumer: for (double value : stream) use(value);   // may throw the producer's error
//
// The termination handler runs once, on the thread that ends the stream: with `finished` when the
// producer finishes, with `cancelled` when the consumer lets go of every copy of the stream or
// its task is cancelled while it reads. A handler set after the stream has ended never runs.
// A consumer whose task is cancelled reads what is buffered, then the end. Dropping the
// producer's continuation does not end the stream.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Concurrency/Activity.h"
#include "Concurrency/Task.h"

namespace platform {

enum class StreamTermination { finished, cancelled };
// What yield() did with a value: buffered it, or dropped it because the stream has ended.
enum class StreamYieldResult { enqueued, terminated };

template <class T, bool Throwing>
class BasicAsyncStream {
  struct Storage;

 public:
  // The producing end; copies share one stream. Safe to use from any thread.
  class Continuation {
   public:
    StreamYieldResult yield(T value) const {
      if (storage_->capacity == 0) return storage_->yield(std::move(value), nullptr);
      auto released = std::make_shared<bool>(false);
      std::shared_ptr<Storage> storage = storage_;
      detail::CancellationHandlerRegistration registration([storage, released] {
        std::lock_guard lock(storage->mutex);
        *released = true;
        storage->changed.notify_all();
      });
      return storage_->yield(std::move(value), released.get());
    }
    // Ends the stream normally. Later calls do nothing.
    void finish() const { storage_->finish(nullptr); }
    // Ends the stream with `error`, which the consumer receives after the buffered values.
    void finish(std::exception_ptr error) const
      requires Throwing
    {
      storage_->finish(std::move(error));
    }
    void setOnTermination(std::function<void(StreamTermination)> handler) const {
      storage_->setOnTermination(std::move(handler));
    }

   private:
    friend class BasicAsyncStream;
    explicit Continuation(std::shared_ptr<Storage> storage) : storage_(std::move(storage)) {}
    std::shared_ptr<Storage> storage_;
  };

  class Iterator {
   public:
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    const T& operator*() const { return *current_; }
    T& operator*() { return *current_; }
    Iterator& operator++() {
      current_ = stream_.next();
      return *this;
    }
    void operator++(int) { ++*this; }
    bool operator==(std::default_sentinel_t) const { return !current_.has_value(); }

   private:
    friend class BasicAsyncStream;
    explicit Iterator(BasicAsyncStream stream) : stream_(std::move(stream)) {}
    BasicAsyncStream stream_;
    std::optional<T> current_;
  };

  // A new stream and its producing end; a capacity of 0 buffers without bound.
  static std::pair<BasicAsyncStream, Continuation> makeStream(std::size_t capacity = 0) {
    auto storage = std::make_shared<Storage>();
    storage->capacity = capacity;
    return {BasicAsyncStream(storage), Continuation(storage)};
  }

  // Blocks until a value is buffered or the stream has ended. Returns the oldest value, or none
  // at the end; a throwing stream throws its error once in place of the end.
  std::optional<T> next() const {
    std::shared_ptr<Storage> storage = storage_;
    detail::CancellationHandlerRegistration registration([storage] { storage->cancel(); });
    return storage->next();
  }

  // Reads the stream to its end; the first value is read when begin() is called.
  Iterator begin() const {
    Iterator iterator(*this);
    ++iterator;
    return iterator;
  }
  std::default_sentinel_t end() const { return {}; }

 private:
  // The consumer's hold on the stream: when the last copy goes, the stream is cancelled.
  struct ConsumerHold {
    explicit ConsumerHold(std::shared_ptr<Storage> storage) : storage(std::move(storage)) {}
    ~ConsumerHold() { storage->abandon(); }
    std::shared_ptr<Storage> storage;
  };

  struct Storage {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> buffer;
    bool ended = false;
    std::exception_ptr error;
    std::function<void(StreamTermination)> onTermination;
    std::size_t capacity = 0;  // fixed before the stream is shared

    // `released`, guarded by `mutex`, ends the wait for room (the producer was cancelled).
    StreamYieldResult yield(T value, const bool* released) {
      std::unique_lock lock(mutex);
      if (capacity > 0) {
        detail::blockingWait(lock, changed,
                             [&] { return ended || buffer.size() < capacity || *released; });
      }
      if (ended) return StreamYieldResult::terminated;
      buffer.push_back(std::move(value));
      changed.notify_all();
      return StreamYieldResult::enqueued;
    }

    void finish(std::exception_ptr finishError) {
      std::function<void(StreamTermination)> handler;
      {
        std::lock_guard lock(mutex);
        if (ended) return;
        ended = true;
        error = std::move(finishError);
        handler = std::move(onTermination);
        changed.notify_all();
      }
      if (handler) handler(StreamTermination::finished);
    }

    void cancel() {
      std::function<void(StreamTermination)> handler;
      {
        std::lock_guard lock(mutex);
        ended = true;
        handler = std::move(onTermination);
        changed.notify_all();
      }
      if (handler) handler(StreamTermination::cancelled);
    }

    // Nobody will read any more: cancel, and let go of the buffered values.
    void abandon() {
      cancel();
      std::deque<T> dropped;
      std::lock_guard lock(mutex);
      dropped.swap(buffer);
    }

    void setOnTermination(std::function<void(StreamTermination)> handler) {
      std::function<void(StreamTermination)> replaced;
      std::lock_guard lock(mutex);
      if (ended) return;
      replaced = std::exchange(onTermination, std::move(handler));
    }

    std::optional<T> next() {
      std::exception_ptr failure;
      {
        std::unique_lock lock(mutex);
        detail::blockingWait(lock, changed, [&] { return !buffer.empty() || ended; });
        if (!buffer.empty()) {
          std::optional<T> value(std::move(buffer.front()));
          buffer.pop_front();
          if (capacity > 0) changed.notify_all();  // room for a waiting producer
          return value;
        }
        failure = std::exchange(error, nullptr);
      }
      if (failure) std::rethrow_exception(failure);
      return std::nullopt;
    }
  };

  explicit BasicAsyncStream(std::shared_ptr<Storage> storage)
      : storage_(storage), consumer_(std::make_shared<ConsumerHold>(std::move(storage))) {}

  std::shared_ptr<Storage> storage_;
  std::shared_ptr<ConsumerHold> consumer_;
};

template <class T>
using AsyncStream = BasicAsyncStream<T, false>;
template <class T>
using AsyncThrowingStream = BasicAsyncStream<T, true>;

}  // namespace platform
