// HubTestCase is the fixture of the tests of code that fetches models from the hub: a loopback
// hub over a temporary tree that REGISTRY_URL points at, a models directory, captured logs, and
// a virtual process clock that the retry back-off sleeps on. run() calls the operation under
// test on a task of its own and moves the clock on whenever that task sleeps. Header-only; a test
// that uses it links SonarelleDownloadTestSupport and PlatformModelBuilder.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Concurrency/Clock.h"
#include "Concurrency/Task.h"
#include "Concurrency/VirtualClock.h"
#include "Foundation/Data.h"
#include "Foundation/Environment.h"
#include "LoopbackHub.h"
#include "Logging/LogCapture.h"
#include "ModelNames/Repo.h"
#include "ModelRuntime/Builder/ModelBuilder.h"
#include "ScopedEnvironment.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/DownloadProgress.h"
#include "Shared/Download/ModelHub.h"
#include "TemporaryDirectory.h"

namespace sonarelle::testing {

namespace fs = std::filesystem;

inline void writeFile(const fs::path& path, const std::string& content) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

inline std::string readFile(const fs::path& path) {
  return std::string(platform::Data::contentsOf(path).view());
}

// Writes a small compiled model to `directory`: y = x · W for a 1x4 input and a 4x4 weight
// (stored in the blob file), so it has every file a downloaded model has.
inline void writeTinyModel(const fs::path& directory) {
  using platform::mil::DataType;
  platform::mil::ModelBuilder builder;
  auto& main = builder.function();
  auto x = main.input("x", DataType::fp32, {1, 4});
  std::vector<float> weights(16);
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<float>(i) * 0.25f;
  auto w = main.floats(DataType::fp32, {4, 4}, weights);
  main.output(main.op("linear", {{"x", x}, {"weight", w}}), "y");
  fs::create_directories(directory.parent_path());
  builder.write(directory.string());
}

// The same model with its operation renamed: a valid program this runtime does not support.
inline void makeUnsupported(const fs::path& model) {
  std::string program = readFile(model / "model.mil");
  const std::size_t at = program.find("linear(");
  ASSERT_NE(at, std::string::npos);
  program.replace(at, 6, "frobnicate");
  writeFile(model / "model.mil", program);
}

// A program cut short: the file is damaged.
inline void makeBroken(const fs::path& model) {
  const std::string program = readFile(model / "model.mil");
  writeFile(model / "model.mil", program.substr(0, program.size() / 2));
}

class HubTestCase : public ::testing::Test {
 protected:
  HubTestCase() {
    AppLogger::setMirrorsToConsole(false);
    ModelHub::setOfflineMode(false);
    environment.set("REGISTRY_URL", hub.baseURL());
    // The shared hub session reads the proxies once; these tests talk to loopback only.
    for (const char* name : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN",
                             "https_proxy", "http_proxy"}) {
      environment.set(name, std::nullopt);
    }
  }
  ~HubTestCase() override {
    ModelHub::setOfflineMode(false);
    AppLogger::setMirrorsToConsole(true);
  }

  // The hub's copy of `path` in `repo`'s hub repository.
  fs::path onHub(Repo repo, const std::string& path) const {
    return tree / std::string(repo.remotePath()) / path;
  }
  void publish(Repo repo, const std::string& path, const std::string& content) {
    writeFile(onHub(repo, path), content);
  }
  void publishModel(Repo repo, const std::string& path) { writeTinyModel(onHub(repo, path)); }

  // The repository folder of `repo` in the models directory.
  fs::path local(Repo repo) const { return models / std::string(repo.folderName()); }

  static std::string listingPath(Repo repo, const std::string& folder = "") {
    return LoopbackHub::listingPath(std::string(repo.remotePath()), std::string(repo.revision()),
                                    folder);
  }
  static std::string resolvePath(Repo repo, const std::string& file) {
    return LoopbackHub::resolvePath(std::string(repo.remotePath()), std::string(repo.revision()),
                                    file);
  }

  // Runs `operation` on a task while the back-off sleeps pass in virtual time; rethrows what it
  // threw.
  template <class Operation>
  void run(Operation operation) {
    std::atomic<bool> finished{false};
    std::exception_ptr error;
    platform::Task task([&] {
      try {
        operation();
      } catch (...) {
        error = std::current_exception();
      }
      finished = true;
    });
    while (!finished) {
      if (clock->sleeperCount() > 0) {
        clock->advance(std::chrono::seconds(10));
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
    task.value();
    if (error) std::rethrow_exception(error);
  }

  // The DownloadUtils messages logged so far, in order.
  std::vector<std::string> messages() const {
    std::vector<std::string> lines;
    for (const auto& record : capture.records()) {
      if (record.category == "DownloadUtils") lines.push_back(record.message);
    }
    return lines;
  }
  // How many logged messages start with `prefix`.
  std::size_t countMessages(const std::string& prefix) const {
    std::size_t count = 0;
    for (const auto& line : messages()) count += line.starts_with(prefix) ? 1 : 0;
    return count;
  }

  // A handler that records every report.
  DownloadProgressHandler recorder() {
    return [this](const DownloadProgress& progress) {
      std::lock_guard lock(progressMutex);
      reports.push_back(progress);
    };
  }
  std::vector<DownloadProgress> progressReports() {
    std::lock_guard lock(progressMutex);
    return reports;
  }

  // The stall watchdog is off: the virtual clock jumps far whenever anything sleeps.
  static DownloadConfig quietConfig(int maxConcurrentFiles = 4) {
    DownloadConfig config = DownloadConfig::default_();
    config.minStallBytes = 0;
    config.maxConcurrentFiles = maxConcurrentFiles;
    return config;
  }

  platform::testing::TemporaryDirectory temp;
  const fs::path tree = temp / "hub";
  const fs::path models = temp / "Models";
  LoopbackHub hub{tree};
  ScopedEnvironment environment;
  platform::LogCapture capture;
  std::shared_ptr<platform::VirtualClock> clock = std::make_shared<platform::VirtualClock>();
  platform::Clock::ProcessDefaultOverride clockOverride{clock};

 private:
  std::mutex progressMutex;
  std::vector<DownloadProgress> reports;
};

}  // namespace sonarelle::testing
