/*
 * Drives a ProgressEmitter through scripted calls and compares what its stream delivers with
 * expected values and an optional error code. The calls run first, on the test's own thread, and
 * the stream is read only afterwards, so the tests rely on it holding its values until a consumer
 * comes. A table covers the first session; a separate test covers the session after a failed one.
 */
#include "Shared/ProgressEmitter.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "Concurrency/Task.h"
#include "Foundation/Error.h"

namespace {

using sonarelle::ProgressEmitter;

// `progress` counts only for report steps; the other kinds leave it at 0 and it is not read.
struct Step {
  enum Kind { ensure, report, finish, fail } kind;
  double progress = 0;
};

// What a consumer of a stream saw: its values, and the code of the error it ended with, if any.
struct Seen {
  std::vector<double> values;
  std::optional<long> errorCode;
  bool operator==(const Seen&) const = default;
};

// Reads `stream` to its end on a task of its own, as a transcriber's caller would.
Seen consume(ProgressEmitter::ProgressStream stream) {
  Seen seen;
  platform::Task consumer([&] {
    try {
      for (double value : stream) seen.values.push_back(value);
    } catch (const platform::Error& error) {
      seen.errorCode = error.code();
    }
  });
  // The task's closure refers to `seen` and `stream` in this frame, so the function must wait for
  // it before returning.
  consumer.value();
  return seen;
}

TEST(ProgressEmitterTests, StreamOfTheFirstSessionFollowsTheStateTable) {
  struct Case {
    std::string name;
    std::vector<Step> steps;
    Seen expected;
  };
  // The stream itself adds the leading 0.0 and, on a normal finish, the closing 1.0. In the
  // clamping case 1.7 becomes 1.0 and -0.2 becomes 0.0; the reported 1.0 and the one from the
  // finish then both appear, hence two at the end.
  const std::vector<Case> cases = {
      {"reports between 0.0 and 1.0, then the normal end",
       {{Step::ensure}, {Step::report, 0.5}, {Step::report, 0.75}, {Step::finish}},
       {{0.0, 0.5, 0.75, 1.0}, std::nullopt}},
      {"reports are clamped to [0, 1]",
       {{Step::ensure}, {Step::report, 1.7}, {Step::report, -0.2}, {Step::report, 1.0},
        {Step::finish}},
       {{0.0, 1.0, 0.0, 1.0, 1.0}, std::nullopt}},
      {"ensuring twice keeps the stream and yields 0.0 once",
       {{Step::ensure}, {Step::ensure}, {Step::report, 0.3}, {Step::finish}},
       {{0.0, 0.3, 1.0}, std::nullopt}},
      {"a failed session ends with its error and no 1.0",
       {{Step::ensure}, {Step::report, 0.4}, {Step::fail}},
       {{0.0, 0.4}, 17}},
      {"after the end nothing reaches the old stream",
       {{Step::ensure}, {Step::finish}, {Step::report, 0.9}, {Step::finish}, {Step::fail}},
       {{0.0, 1.0}, std::nullopt}},
      {"events on an idle emitter do nothing and make no stream",
       {{Step::report, 0.3}, {Step::finish}, {Step::fail}, {Step::ensure}, {Step::finish}},
       {{0.0, 1.0}, std::nullopt}},
  };
  for (const Case& testCase : cases) {
    SCOPED_TRACE(testCase.name);
    ProgressEmitter emitter;
    std::optional<ProgressEmitter::ProgressStream> first;
    for (const Step& step : testCase.steps) {
      switch (step.kind) {
        case Step::ensure: {
          ProgressEmitter::ProgressStream stream = emitter.ensureSession();
          // Only the first stream is kept. If a second ensure replaced the session, the later
          // reports would be missing from this one and the comparison would fail.
          if (!first) first = stream;
          break;
        }
        case Step::report:
          emitter.report(step.progress);
          break;
        case Step::finish:
          emitter.finishSession();
          break;
        case Step::fail:
          emitter.failSession(std::make_exception_ptr(platform::Error("Test", 17)));
          break;
      }
    }
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(consume(*first), testCase.expected);
  }
}

TEST(ProgressEmitterTests, NextOperationGetsANewStream) {
  ProgressEmitter emitter;
  ProgressEmitter::ProgressStream failed = emitter.ensureSession();
  emitter.failSession(std::make_exception_ptr(platform::Error("Test", 5)));
  ProgressEmitter::ProgressStream second = emitter.ensureSession();
  emitter.report(0.5);
  emitter.finishSession();
  // Read only after the second session has ended, so a 0.5 or 1.0 in it would show that values
  // leak into the failed stream.
  EXPECT_EQ(consume(failed), (Seen{{0.0}, 5}));
  EXPECT_EQ(consume(second), (Seen{{0.0, 0.5, 1.0}, std::nullopt}));
}

}  // namespace
