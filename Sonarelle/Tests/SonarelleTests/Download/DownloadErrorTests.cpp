#include "Shared/Download/DownloadError.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using sonarelle::DownloadError;

TEST(DownloadErrorTests, EveryCaseHasItsFixedDescription) {
  struct Case {
    DownloadError error;
    std::string description;
  };
  const std::vector<Case> cases = {
      {DownloadError::rateLimited(429, "Rate limited while listing files (HTTP 429)"),
       "Hugging Face rate limit encountered: Rate limited while listing files (HTTP 429)"},
      {DownloadError::downloadFailed("a.bin", std::make_shared<platform::Error>("HTTP", 404)),
       "Failed to download a.bin: The operation couldn\u2019t be completed. (HTTP error 404.)"},
      {DownloadError::modelNotFound("m.mlmodelc"), "Model file not found: m.mlmodelc"},
      {DownloadError::htmlErrorResponse("d", "<html>"),
       "HuggingFace returned HTML instead of JSON for d (rate limit or server issue): <html>"},
      {DownloadError::invalidArtifact("a.bin", "empty file"),
       "Downloaded artifact for a.bin is invalid (empty file); refusing to cache it."},
      {DownloadError::stalled("a.bin", 120),
       "Download of a.bin stalled (no meaningful progress for 120s); cancelled for retry."},
      {DownloadError::stalled("a.bin", 0.9),
       "Download of a.bin stalled (no meaningful progress for 0s); cancelled for retry."},
      {DownloadError::networkDisabled("listTree(/x)"),
       "Sonarelle offline mode: listTree(/x) blocked"},
      {DownloadError::modelMissing("x", {"A.mlmodelc", "b.json"}),
       "Sonarelle offline mode: required models missing for x: A.mlmodelc, b.json"},
      {DownloadError::invalidResponse(), "Received an invalid response from Hugging Face."},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.description);
    EXPECT_EQ(row.error.errorDescription(), row.description);
    EXPECT_EQ(row.error.clone()->localizedDescription(), row.description);
  }
}

}  // namespace
