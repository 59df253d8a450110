// lfm3Message runs `body` and returns the message of the LFM3AudioError it throws, checking the
// error's kind; a body that throws nothing fails the test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "ASR/LFM3Audio/LFM3AudioError.h"

namespace sonarelle::testing {

template <typename Body>
std::string lfm3Message(Body body, LFM3AudioError::Kind kind) {
  try {
    body();
  } catch (const LFM3AudioError& error) {
    EXPECT_EQ(error.kind(), kind) << error.errorDescription();
    return error.message();
  }
  ADD_FAILURE() << "nothing thrown";
  return {};
}

}  // namespace sonarelle::testing
