// ScriptedCoreAIBundle is a Core AI bundle a test scripts in C++, since Linux has no Core AI
// runtime: functions with the descriptors the test gives and a handler per function over the
// run's inputs, states and outputs. It counts loads and runs, logs every run (function, rows,
// positions), fails the k-th load or run, holds the k-th run until the test releases it, and
// can leave functions out of loadFunction. Install it for a bundle path with Installation; every
// AIModel::load of that path then makes one more model of it.
//
// Safe to share between threads: handlers run outside its lock and must be thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ModelRuntime/CoreAI/AIModel.h"
#include "ModelRuntime/CoreAI/AIModelCache.h"

namespace platform::testing {

class ScriptedCoreAIBundle : public std::enable_shared_from_this<ScriptedCoreAIBundle> {
 public:
  struct Run {
    const InferenceFunction::Inputs& inputs;
    InferenceFunction::MutableViews& states;
    InferenceFunction::MutableViews& outputs;
  };
  // A handler writes the outputs and updates the states, or throws the run's error.
  using Handler = std::function<void(Run& run)>;

  struct Function {
    std::string name;
    FunctionDescriptor descriptor;
    Handler handler;  // none: the run does nothing
  };

  struct RunRecord {
    std::string function;
    std::int64_t rows = 0;       // dimension 1 of the first input, 0 without one
    std::int64_t positions = 0;  // last dimension of the second input, 0 without one
    bool operator==(const RunRecord&) const = default;
  };

  // Functions in bundle order.
  explicit ScriptedCoreAIBundle(std::vector<Function> functions);

  // Names loadFunction answers none for, though the bundle lists them.
  void setMissingFunctions(std::set<std::string> names);
  // failLoad makes the k-th load (1 = the first) throw MLModelError (io) "scripted load failure".
  void failLoad(int k);
  // failRun makes the k-th run of any function (1 = the first) throw MLModelError (generic)
  // "scripted run failure" before its handler runs.
  void failRun(int k);
  // holdRun makes the k-th run wait before its handler until release(); waitUntilHeld() returns
  // once it waits.
  void holdRun(int k);
  void waitUntilHeld();
  void release();

  int loadCount() const;
  int runCount() const;
  std::vector<RunRecord> runLog() const;
  // The options of every load, and every function loaded as (model number, 1 = first load; name).
  std::vector<SpecializationOptions> loadOptions() const;
  std::vector<std::pair<int, std::string>> functionLoads() const;

  // Installation answers AIModel::load of `bundle` with this bundle while it lives.
  class Installation {
   public:
    Installation(const std::filesystem::path& bundle, std::shared_ptr<ScriptedCoreAIBundle> scripted);

   private:
    AIModel::ScopedBundle scoped_;
  };

 private:
  class Model;
  class LoadedFunction;

  std::shared_ptr<AIModel> load(const SpecializationOptions& options);
  void run(const Function& function, const InferenceFunction::Inputs& inputs,
           InferenceFunction::MutableViews& states, InferenceFunction::MutableViews& outputs);

  std::vector<Function> functions_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::set<std::string> missing_;
  int failingLoad_ = 0;
  int failingRun_ = 0;
  int heldRun_ = 0;
  bool holding_ = false;
  bool released_ = false;
  int loads_ = 0;
  int runs_ = 0;
  std::vector<RunRecord> log_;
  std::vector<SpecializationOptions> options_;
  std::vector<std::pair<int, std::string>> functionLoads_;
};

// RecordingAIModelCache records every deleteEntries and fails the k-th (1 = the first) with
// MLModelError (io) "scripted cache failure". Put it in place with AIModelCache::ScopedDefault.
class RecordingAIModelCache : public AIModelCache {
 public:
  explicit RecordingAIModelCache(int failing = 0) : failing_(failing) {}
  void deleteEntries(const std::filesystem::path& bundle) override;
  std::vector<std::filesystem::path> deleted() const;

 private:
  mutable std::mutex mutex_;
  int failing_;
  std::vector<std::filesystem::path> deleted_;
};

}  // namespace platform::testing
