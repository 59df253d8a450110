/*
 * Runs data tasks against a loopback HTTP server and checks which delegate callbacks arrive, in
 * what order and on which queue. The fixture registers its routes before the server starts, and
 * its start() helper creates a session and a task for one path. Callbacks land in
 * RecordingDelegate, which stores them under a mutex and signals a condition variable, while the
 * test thread waits there and then reads copies. A test should wait for completion before it
 * compares the recorded events.
 */
#include "Networking/URLSessionDataTask.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "Concurrency/DispatchQueue.h"
#include "Foundation/Error.h"
#include "Networking/URLSession.h"
#include "Networking/URLSessionDataDelegate.h"
#include "LoopbackServer.h"

namespace {

using namespace std::chrono_literals;
using platform::HTTPURLResponse;
using platform::ResponseDisposition;
using platform::URL;
using platform::URLRequest;
using platform::URLSession;
using platform::URLSessionDataTask;
using platform::testing::LoopbackServer;

// Records the events of its tasks and lets a test wait for the end.
class RecordingDelegate : public platform::URLSessionDataDelegate {
 public:
  // The disposition is fixed for the delegate's life; passing cancel makes it refuse the response
  // when the headers arrive.
  explicit RecordingDelegate(ResponseDisposition disposition = ResponseDisposition::allow)
      : disposition_(disposition) {}

  ResponseDisposition didReceiveResponse(URLSessionDataTask&,
                                         const HTTPURLResponse& response) override {
    std::lock_guard lock(mutex_);
    events_.push_back("response " + std::to_string(response.statusCode()));
    // Sticky: one callback off the queue leaves the flag false for good. A queue that was not set
    // counts as a failure too, so a forgotten assignment cannot pass unnoticed.
    onQueue_ = onQueue_ && queue && queue->isCurrent();
    return disposition_;
  }
  void didReceiveData(URLSessionDataTask&, std::span<const std::uint8_t> data) override {
    std::lock_guard lock(mutex_);
    // Adjacent data callbacks are recorded as one event, because how the body is split depends on
    // the transport. Eight pieces may arrive in any number of calls and still give a single
    // "data".
    if (events_.empty() || events_.back() != "data") events_.push_back("data");
    body_.append(reinterpret_cast<const char*>(data.data()), data.size());
    onQueue_ = onQueue_ && queue && queue->isCurrent();
    changed_.notify_all();
  }
  void didCompleteWithError(URLSessionDataTask& task, std::exception_ptr error) override {
    std::lock_guard lock(mutex_);
    events_.push_back("complete");
    // Read from the task rather than from the recorded events, to check that the task itself still
    // holds its response when it completes.
    hadResponse_ = task.response() != nullptr;
    try {
      // A null pointer means success and leaves errorCode_ empty. Rethrowing is the way to get at
      // the object behind an exception_ptr.
      if (error) std::rethrow_exception(error);
    } catch (const platform::Error& caught) {
      errorCode_ = caught.code();
    }
    onQueue_ = onQueue_ && queue && queue->isCurrent();
    changed_.notify_all();
  }

  // Both give up after a generous while, so a broken session fails the test instead of hanging.
  bool waitForBody() {
    std::unique_lock lock(mutex_);
    // Completion ends the wait as well, so a task that fails before any data does not use up the
    // 30 seconds. True therefore does not prove that a body arrived.
    return changed_.wait_for(lock, 30s, [&] { return !body_.empty() || completed(); });
  }
  bool waitForCompletion() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return completed(); });
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::string body() const {
    std::lock_guard lock(mutex_);
    return body_;
  }
  std::optional<long> errorCode() const {
    std::lock_guard lock(mutex_);
    return errorCode_;
  }
  bool hadResponse() const {
    std::lock_guard lock(mutex_);
    return hadResponse_;
  }
  bool everyCallOnQueue() const {
    std::lock_guard lock(mutex_);
    return onQueue_;
  }

  // Set it before the task is resumed: the callbacks read it from the session's side, and the
  // assignment in start() takes no lock.
  std::shared_ptr<platform::DispatchQueue> queue;

 private:
  // The caller must hold mutex_. It does not lock by itself, since the wait predicates run with
  // the mutex already held and std::mutex is not recursive.
  bool completed() const { return !events_.empty() && events_.back() == "complete"; }

  const ResponseDisposition disposition_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
  std::string body_;
  std::optional<long> errorCode_;
  bool hadResponse_ = false;
  bool onQueue_ = true;
};

class URLSessionDataTaskTests : public ::testing::Test {
 protected:
  void SetUp() override {
    httplib::Server& server = loopback.server();
    // The body in eight pieces, with redirects in front.
    server.Get("/pieces", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "application/octet-stream", [](size_t offset, httplib::DataSink& sink) {
            // The offset counts the bytes sent so far and grows by 1000 with each piece. At 3000
            // the piece is filled with 'd'; at 8000 all eight letters, 'a' to 'h', are out and the
            // body is ended.
            if (offset == 8 * 1000) {
              sink.done();
              return true;
            }
            std::string piece(1000, static_cast<char>('a' + offset / 1000));
            return sink.write(piece.data(), piece.size());
          });
    });
    server.Get("/moved", [](const httplib::Request&, httplib::Response& response) {
      response.set_redirect("/pieces", 301);
    });
    server.Get("/trickle", [this](const httplib::Request&, httplib::Response& response) {
      ++requests;
      response.set_chunked_content_provider(
          "application/octet-stream", [this](size_t, httplib::DataSink& sink) {
            // pause() returns false once the server is stopping, and returning false here aborts
            // the response. Without that the endless body could keep its handler busy while stop()
            // waits for the listener thread.
            if (!loopback.pause(20ms)) return false;
            return sink.write("x", 1);
          });
    });
    loopback.start();
  }

  // The queue is stored before resume(), so the first callback already finds it. The session is
  // invalidated while the task is still pending: a task made earlier may finish, and the local
  // session pointer can go away when this returns. Pass resume = false to get a task that has not
  // started.
  std::shared_ptr<URLSessionDataTask> start(const std::shared_ptr<RecordingDelegate>& delegate,
                                            const std::string& path, bool resume = true) {
    auto session = URLSession::make(platform::URLSessionConfiguration::default_(), delegate);
    delegate->queue = session->delegateQueue();
    auto task = session->dataTask(URLRequest(*URL::fromString(loopback.baseURL() + path)));
    session->finishTasksAndInvalidate();
    if (resume) task->resume();
    return task;
  }

  LoopbackServer loopback;
  std::atomic<int> requests{0};
};

TEST_F(URLSessionDataTaskTests, DeliversTheFinalResponseThenTheBodyInOrderThenTheEnd) {
  auto delegate = std::make_shared<RecordingDelegate>();
  auto task = start(delegate, "/moved");
  ASSERT_TRUE(delegate->waitForCompletion());

  // One response event is expected although the server answered twice: the 301 is followed without
  // being reported to the delegate.
  EXPECT_EQ(delegate->events(), (std::vector<std::string>{"response 200", "data", "complete"}));
  std::string expected;
  for (char c = 'a'; c < 'a' + 8; ++c) expected += std::string(1000, c);
  EXPECT_EQ(delegate->body(), expected);
  EXPECT_FALSE(delegate->errorCode());
  EXPECT_TRUE(delegate->everyCallOnQueue());
  ASSERT_TRUE(task->response());
  EXPECT_EQ(task->response()->url().absoluteString(), loopback.baseURL() + "/pieces");
}

TEST_F(URLSessionDataTaskTests, EveryWayOfCancellingEndsWithTheCancelledError) {
  auto duringBody = std::make_shared<RecordingDelegate>();
  auto running = start(duringBody, "/trickle");
  // The body has no end, so the task cannot complete normally before cancel(). Waiting for data
  // first makes sure that the cancellation hits a transfer with a response.
  ASSERT_TRUE(duringBody->waitForBody());
  running->cancel();
  ASSERT_TRUE(duringBody->waitForCompletion());
  EXPECT_EQ(duringBody->errorCode(), platform::URLError::cancelled);
  EXPECT_TRUE(duringBody->hadResponse());

  auto refused = std::make_shared<RecordingDelegate>(ResponseDisposition::cancel);
  // The returned task is dropped at once, and the completion must still arrive. No "data" event
  // may appear, since the delegate turned the body down.
  start(refused, "/trickle");
  ASSERT_TRUE(refused->waitForCompletion());
  EXPECT_EQ(refused->events(), (std::vector<std::string>{"response 200", "complete"}));
  EXPECT_EQ(refused->errorCode(), platform::URLError::cancelled);

  // The parts above have already requested /trickle, so the last check compares with this count
  // instead of zero.
  int requestsSoFar = requests;
  auto beforeResume = std::make_shared<RecordingDelegate>();
  auto suspended = start(beforeResume, "/trickle", false);
  suspended->cancel();
  // Resuming after the cancellation must not bring the task back to life: the delegate gets just
  // the completion, and the server sees no further request.
  suspended->resume();
  ASSERT_TRUE(beforeResume->waitForCompletion());
  EXPECT_EQ(beforeResume->events(), (std::vector<std::string>{"complete"}));
  EXPECT_EQ(beforeResume->errorCode(), platform::URLError::cancelled);
  EXPECT_EQ(requests, requestsSoFar);
}

TEST_F(URLSessionDataTaskTests, AnInvalidatedSessionLetsGoOfItsDelegateAfterTheLastTask) {
  auto delegate = std::make_shared<RecordingDelegate>();
  // Watches the delegate without owning it, so expiry means that the session and its task have let
  // go too.
  std::weak_ptr<RecordingDelegate> watched = delegate;
  auto task = start(delegate, "/pieces");
  ASSERT_TRUE(delegate->waitForCompletion());
  // Drops the test's own references; a delegate that is still alive afterwards is held by the
  // session's side.
  delegate.reset();
  task.reset();
  // The task's thread lets go of the session just after the last callback.
  for (int i = 0; i < 1000 && !watched.expired(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(watched.expired());
}

}  // namespace
