#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Shared/Download/ConcurrentProgress.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/ProgressReporter.h"

namespace {

using sonarelle::ConcurrentProgress;
using sonarelle::DownloadPhase;
using sonarelle::DownloadProgress;
using sonarelle::ProgressReporter;

TEST(ProgressTests, ConcurrentProgressNeverFallsWhenAFileRestartsOrFinishesSmaller) {
  std::vector<DownloadProgress> reports;
  auto progress = std::make_shared<ConcurrentProgress>(
      ProgressReporter{[&](const DownloadProgress& report) { reports.push_back(report); }, 1.0},
      400, 2);
  auto first = progress->liveBytesCallback(0);
  auto second = progress->liveBytesCallback(1);
  first(50, 100);
  second(150, 300);
  EXPECT_EQ(reports.back(), (DownloadProgress{0.5, DownloadPhase::downloading(0, 2)}));
  second(0, 300);  // the second file starts over
  EXPECT_EQ(reports.back().fractionCompleted, 0.5);
  EXPECT_EQ(progress->fileCompleted(0, 100), 1);
  EXPECT_EQ(reports.back(), (DownloadProgress{0.5, DownloadPhase::downloading(1, 2)}));
  second(300, 300);
  EXPECT_EQ(reports.back().fractionCompleted, 1.0);
}

TEST(ProgressTests, WithoutByteTotalsOnlyFinishedFilesCount) {
  std::vector<DownloadProgress> reports;
  auto progress = std::make_shared<ConcurrentProgress>(
      ProgressReporter{[&](const DownloadProgress& report) { reports.push_back(report); }, 0.8},
      0, 4);
  progress->liveBytesCallback(0)(500, -1);
  EXPECT_TRUE(reports.empty());
  progress->fileCompleted(0, -1);
  progress->fileCompleted(1, 10);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_DOUBLE_EQ(reports[0].fractionCompleted, 0.8 * 0.25);
  EXPECT_DOUBLE_EQ(reports[1].fractionCompleted, 0.8 * 0.5);
  EXPECT_EQ(reports[1].phase, DownloadPhase::downloading(2, 4));

  auto silent = std::make_shared<ConcurrentProgress>(ProgressReporter{nullptr, 1.0}, 10, 1);
  EXPECT_FALSE(silent->liveBytesCallback(0));
}

TEST(ProgressTests, SequentialProgressScalesBaseAndLiveBytesIntoThePhase) {
  std::vector<DownloadProgress> reports;
  ProgressReporter reporter{[&](const DownloadProgress& report) { reports.push_back(report); },
                            0.5};
  auto callback = reporter.liveBytesCallback(100, 400, 1, 3);
  callback(100, 300);
  callback(0, 300);  // no state: a restart reports less
  callback(900, 300);
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0], (DownloadProgress{0.25, DownloadPhase::downloading(1, 3)}));
  EXPECT_DOUBLE_EQ(reports[1].fractionCompleted, 0.125);
  EXPECT_DOUBLE_EQ(reports[2].fractionCompleted, 0.5);

  reporter.liveBytesCallback(0, 0, 0, 1)(10, 10);
  EXPECT_EQ(reports.size(), 3u);
  EXPECT_FALSE(ProgressReporter{}.liveBytesCallback(0, 10, 0, 1));

  sonarelle::DownloadConfig defaults = sonarelle::DownloadConfig::default_();
  EXPECT_EQ(defaults.timeout, 1800);
  EXPECT_EQ(defaults.minStallBytes, 1048576);
  EXPECT_EQ(defaults.stallWindow, 120);
  EXPECT_EQ(defaults.maxConcurrentFiles, 4);
}

}  // namespace
