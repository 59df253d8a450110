// Working memory of predictions: layouts learnt from a prediction serve the next ones of the
// same shapes from one reused arena, blocks alive at once never share memory, and blocks that
// outlive their prediction stay valid.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ModelRuntime/Program/WorkingMemory.h"

namespace platform::mil {
namespace {

// One step of a simulated prediction: allocate `bytes` (a multiple of 64), or release the block
// allocated at step `release`.
struct Step {
  std::size_t bytes = 0;
  int release = -1;
};

struct Block {
  std::shared_ptr<void> memory;
  std::size_t bytes = 0;
  std::uint8_t mark = 0;
};

// Runs `steps` in `memory`, filling every block with its own mark and checking the marks of all
// live blocks at every step, so blocks sharing memory show. Returns the blocks still held and
// the addresses handed out, by step.
struct SimulatedRun {
  std::vector<Block> kept;
  std::vector<const void*> addresses;
  int corrupted = 0;
};

bool intact(const Block& b) {
  const auto* p = static_cast<const std::uint8_t*>(b.memory.get());
  for (std::size_t i = 0; i < b.bytes; i += 61) {
    if (p[i] != b.mark) return false;
  }
  return p[b.bytes - 1] == b.mark;
}

SimulatedRun simulate(WorkingMemory& memory, const std::vector<Step>& steps, std::uint8_t firstMark) {
  SimulatedRun run;
  std::vector<Block> blocks(steps.size());
  for (std::size_t s = 0; s < steps.size(); ++s) {
    if (steps[s].release >= 0) {
      Block& b = blocks[static_cast<std::size_t>(steps[s].release)];
      if (!intact(b)) ++run.corrupted;
      b.memory.reset();
    } else {
      Block& b = blocks[s];
      b.bytes = steps[s].bytes;
      b.mark = static_cast<std::uint8_t>(firstMark + s);
      b.memory = memory.allocate(b.bytes, false);
      std::memset(b.memory.get(), b.mark, b.bytes);
    }
    run.addresses.push_back(blocks[s].memory.get());
    for (const Block& b : blocks) {
      if (b.memory && !intact(b)) ++run.corrupted;
    }
  }
  for (Block& b : blocks) {
    if (b.memory) run.kept.push_back(std::move(b));
  }
  return run;
}

// A chain of layers with a shortcut, ending in a result that outlives the prediction.
const std::vector<Step> kChain = {
    {4096 * 64},  {4096 * 32}, {0, 0},      {4096 * 64}, {4096 * 16}, {0, 1},
    {0, 3},       {4096 * 64}, {0, 4},      {640},       {0, 7},
};

// Four predictions of `steps`, one shape, each leaving one result (allocated at step `result`)
// held on: the addresses of each prediction's other blocks, and the results.
struct RepeatedRuns {
  std::vector<std::vector<const void*>> addresses;
  std::vector<Block> results;
};

RepeatedRuns predictFourTimes(const std::shared_ptr<WorkingMemory>& program, const std::vector<Step>& steps,
                              std::size_t result) {
  RepeatedRuns runs;
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    auto memory = program->forPrediction("[1, 8]");
    SimulatedRun run = simulate(*memory, steps, static_cast<std::uint8_t>(10 * k));
    memory->finishPrediction();
    EXPECT_EQ(run.corrupted, 0);
    EXPECT_EQ(run.kept.size(), 1u);
    for (Block& b : run.kept) runs.results.push_back(std::move(b));
    run.addresses[result] = nullptr;
    runs.addresses.push_back(run.addresses);
  }
  return runs;
}

TEST(WorkingMemoryTests, RepeatedShapesRunInOneArenaOfTheirPeak) {
  auto program = std::make_shared<WorkingMemory>();
  EXPECT_EQ(program->latestPredictionBytes(), 0u);
  const auto [addresses, results] = predictFourTimes(program, kChain, 9);
  // The most alive at once is steps 1, 3 and 4: 32 + 64 + 16 pages, all the arena holds, and
  // what the next prediction would hold.
  EXPECT_EQ(program->arenaBytesKept(), std::size_t{4096} * 112);
  EXPECT_EQ(program->latestPredictionBytes(), std::size_t{4096} * 112);
  EXPECT_EQ(addresses[2], addresses[3]);
  // Only the results of the predictions run in the arena are held by the size classes.
  EXPECT_EQ(program->bytesInUse(), std::size_t{3} * 640);
  // Results were never in the arena the later predictions wrote.
  for (const Block& b : results) EXPECT_TRUE(intact(b));
}

TEST(WorkingMemoryTests, PredictionsThatDifferFromTheLayoutGetSeparateBlocks) {
  auto program = std::make_shared<WorkingMemory>();
  for (int k = 0; k < 2; ++k) {
    auto memory = program->forPrediction("[2]");
    simulate(*memory, kChain, 1);
    memory->finishPrediction();
  }
  // The same shapes allocating in another order and sizes, with everything alive at once.
  const std::vector<Step> cases[] = {
      {{4096 * 16}, {4096 * 64}, {4096 * 64}, {4096 * 32}, {4096 * 64}, {640}, {0, 1}},
      {{4096 * 64}, {4096 * 64}, {4096 * 64}, {4096 * 64}, {4096 * 64}, {4096 * 64}},
      {{640}, {0, 0}, {640}, {4096 * 64}, {0, 2}, {4096 * 16}},
  };
  for (const auto& steps : cases) {
    auto memory = program->forPrediction("[2]");
    SimulatedRun run = simulate(*memory, steps, 100);
    memory->finishPrediction();
    EXPECT_EQ(run.corrupted, 0);
  }
}

TEST(WorkingMemoryTests, ConcurrentPredictionsEachGetTheirOwnArena) {
  auto program = std::make_shared<WorkingMemory>();
  std::vector<int> corrupted(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        auto memory = program->forPrediction(i % 3 == 0 ? "[3]" : "[4]");
        SimulatedRun run = simulate(*memory, kChain, static_cast<std::uint8_t>(t * 40 + i));
        memory->finishPrediction();
        corrupted[static_cast<std::size_t>(t)] += run.corrupted;
        for (const Block& b : run.kept) corrupted[static_cast<std::size_t>(t)] += intact(b) ? 0 : 1;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(corrupted, std::vector<int>(4, 0));
  // At most one arena per prediction that ran at once.
  EXPECT_LE(program->arenaBytesKept(), std::size_t{4} * 4096 * 112);
}

// A result as large as a block allocated after it: it must not take that block's slot, or the
// arena would stay with the result and every prediction would map a fresh one.
TEST(WorkingMemoryTests, AResultOfAnIntermediatesSizeLeavesTheArenaToTheNextPrediction) {
  const std::vector<Step> steps = {{4096 * 64}, {0, 0}, {4096 * 64}, {4096 * 64}, {0, 3}};
  auto program = std::make_shared<WorkingMemory>();
  const auto [addresses, results] = predictFourTimes(program, steps, 2);
  EXPECT_EQ(addresses[2], addresses[3]);
  EXPECT_EQ(program->arenaBytesKept(), std::size_t{4096} * 64);
  for (const Block& b : results) EXPECT_TRUE(intact(b));
}

// Parts of a prediction that run side by side (entries of a batch's front end) compute first fit
// in blocks their prediction lends: what they hold never shares memory, the lent blocks take their
// place in the prediction's arena, and what a block cannot hold comes from the size classes.
TEST(WorkingMemoryTests, PartsComputeInBlocksTheirPredictionLends) {
  auto program = std::make_shared<WorkingMemory>();
  const std::size_t lent = 4096 * 128;  // kChain's peak is 112 pages
  const std::vector<Step> overflowing = {{4096 * 64}, {4096 * 64}, {4096 * 64}, {640}, {0, 0}, {0, 1}, {0, 2}};
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    auto memory = program->forPrediction("[32]");
    for (int round = 0; round < 2; ++round) {
      std::vector<std::shared_ptr<WorkingMemory>> parts;
      std::vector<Block> results;
      for (int i = 0; i < 3; ++i) {
        parts.push_back(memory->forPart(lent));
        const bool over = round == 1 && i == 2;
        SimulatedRun run = simulate(*parts.back(), over ? overflowing : kChain, static_cast<std::uint8_t>(60 * k + 10 * i));
        EXPECT_EQ(run.corrupted, 0);
        for (Block& b : run.kept) results.push_back(std::move(b));
      }
      for (const Block& b : results) EXPECT_TRUE(intact(b));
      results.clear();
      for (auto& part : parts) part->finishPrediction();
    }
    memory->finishPrediction();
  }
  // The three blocks lent at once are all the arena holds; the parts laid nothing out.
  EXPECT_EQ(program->arenaBytesKept(), 3 * lent);
  EXPECT_EQ(program->latestPredictionBytes(), 3 * lent);
  EXPECT_EQ(program->bytesInUse(), 0u);
}

// Inputs of a new length on every call: nothing is laid out, released blocks serve the next call.
TEST(WorkingMemoryTests, ShapesThatKeepChangingShareTheSizeClasses) {
  auto program = std::make_shared<WorkingMemory>();
  for (int k = 0; k < 24; ++k) {
    std::string shape = "[";
    shape += std::to_string(k);
    shape += ']';
    auto memory = program->forPrediction(shape);
    EXPECT_EQ(simulate(*memory, kChain, 3).corrupted, 0);
    memory->finishPrediction();
  }
  EXPECT_EQ(program->arenaBytesKept(), 0u);
  EXPECT_GE(program->bytesKept(), std::size_t{4096} * 64);
}

TEST(WorkingMemoryTests, BlocksMayOutliveTheirProgramAndPrediction) {
  std::shared_ptr<void> held;
  {
    auto program = std::make_shared<WorkingMemory>();
    for (int k = 0; k < 3; ++k) {
      auto memory = program->forPrediction("[5]");
      WorkingMemory::Scope scope(memory);
      held = WorkingMemory::current()->allocate(4096 * 8, true);
      {
        auto scratch = WorkingMemory::current()->allocate(4096 * 8, true);
        EXPECT_EQ(static_cast<const char*>(scratch.get())[4096 * 8 - 1], 0);
        std::memset(scratch.get(), 7, 4096 * 8);
      }
      memory->finishPrediction();
      // Allocations after the end come from the size classes.
      EXPECT_NE(memory->allocate(64, false), nullptr);
    }
  }
  std::memset(held.get(), 1, 4096 * 8);
  held.reset();
}

}  // namespace
}  // namespace platform::mil
