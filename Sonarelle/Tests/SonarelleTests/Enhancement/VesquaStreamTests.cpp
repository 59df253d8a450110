// The Vesqua stream on the builder-made delay line, whose clip output is exactly mic − ref: block
// buffering, state adoption, the delay drop and the flush; contract errors; clearing on failure;
// and the FIFO operation lock with a gated model.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>

#include "Concurrency/Task.h"
#include "Enhancement/Vesqua/VesquaConfig.h"
#include "Enhancement/Vesqua/VesquaError.h"
#include "Enhancement/Vesqua/VesquaStream.h"
#include "ModelNames/AuxiliaryModelNames.h"
#include "ModelRuntime/MLDictionaryFeatureProvider.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntimeTestSupport/ArrayFixtures.h"
#include "ModelRuntimeTestSupport/FaultInjectingModel.h"
#include "ThrownError.h"
#include "VesquaFixtures.h"

namespace sonarelle::testing {
namespace {

using Samples = std::vector<float>;

// Takes `a` by value, so the caller's vector stays as it was and the result can grow in the copy;
// `b` is only read.
Samples concat(Samples a, const Samples& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Copies `count` samples starting at `begin`. Nothing is checked here: begin + count must not
// exceed s.size(), or the iterators run past the end.
Samples slice(const Samples& s, std::size_t begin, std::size_t count) {
  return Samples(s.begin() + static_cast<std::ptrdiff_t>(begin), s.begin() + static_cast<std::ptrdiff_t>(begin + count));
}

TEST(VesquaTypesTests, ConfigurationsNameTheirFilesAndBlocks) {
  const VesquaConfig config = VesquaConfig::default_();
  EXPECT_EQ(ModelNames::Vesqua::modelFile(config.variant, config.chunk), "vesqua-v1.3-4.8M-256ms.mlmodelc");
  EXPECT_EQ(ModelNames::Vesqua::variantKey(config.variant, config.chunk), "v1.3-256ms");
  // One frame is 256 samples, so 16 frames make 16 × 256 = 4096 samples and the 16 ms chunk is a
  // single frame.
  EXPECT_EQ(config.chunk.samplesPerCall(), 4096);
  EXPECT_EQ(config.chunk.framesPerCall(), 16);
  EXPECT_EQ(VesquaChunk(VesquaChunk::realtime16ms).samplesPerCall(), 256);
  EXPECT_EQ(VesquaChunk(VesquaChunk::realtime16ms).framesPerCall(), 1);
  EXPECT_EQ(config.computeUnits, platform::MLComputeUnits::cpuOnly);
  // Both variants crossed with both chunks. A file name or key that changes for one pairing fails
  // here, even if the default configuration still matches.
  const std::vector<std::tuple<VesquaVariant, VesquaChunk, std::string, std::string>> pairs = {
      {VesquaVariant::v13, VesquaChunk::batch256ms, "vesqua-v1.3-4.8M-256ms.mlmodelc", "v1.3-256ms"},
      {VesquaVariant::v13, VesquaChunk::realtime16ms, "vesqua-v1.3-4.8M-16ms.mlmodelc", "v1.3-16ms"},
      {VesquaVariant::v12, VesquaChunk::batch256ms, "vesqua-v1.2-1.3M-256ms.mlmodelc", "v1.2-256ms"},
      {VesquaVariant::v12, VesquaChunk::realtime16ms, "vesqua-v1.2-1.3M-16ms.mlmodelc", "v1.2-16ms"},
  };
  for (const auto& [variant, chunk, file, key] : pairs) {
    EXPECT_EQ(ModelNames::Vesqua::modelFile(variant, chunk), file);
    EXPECT_EQ(ModelNames::Vesqua::variantKey(variant, chunk), key);
  }
  // Raw values must match exactly: another letter case or an added space gives an empty optional,
  // not the nearest chunk.
  EXPECT_FALSE(VesquaChunk::fromRawValue("256MS").has_value());
  EXPECT_FALSE(VesquaChunk::fromRawValue("256 ms").has_value());
  EXPECT_EQ(VesquaChunk::fromRawValue("16ms"), VesquaChunk(VesquaChunk::realtime16ms));

  // The first argument is the mic count and the second the reference count; 480 and 512 differ so
  // that a swap would show in the text.
  EXPECT_EQ(VesquaError::lengthMismatch(480, 512).errorDescription(),
            "Vesqua mic (480) and reference (512) sample counts differ");
  // An empty detail still leaves the prefix with its trailing space.
  EXPECT_EQ(VesquaError::modelLoadingFailed("").errorDescription(), "Failed to load Vesqua model: ");
  EXPECT_EQ(VesquaError::modelProcessingFailed("x").errorDescription(), "Vesqua processing failed: x");
  EXPECT_EQ(VesquaError::notInitialized().errorDescription(), "Vesqua not initialized");
}

class VesquaStreamTests : public ::testing::Test {
 protected:
  // The same block size goes to the fixture model and to the stream, so the two agree. Tests of a
  // disagreement call VesquaStream::make themselves.
  static std::shared_ptr<VesquaStream> stream(int samplesPerCall = 4096) {
    return VesquaStream::make(loadVesquaModel(samplesPerCall), samplesPerCall);
  }
};

TEST_F(VesquaStreamTests, AClipComesBackWholeAndTimeAligned) {
  const Samples mic = noise(8192, 1);
  const Samples ref = noise(8192, 2);
  auto s = stream();
  EXPECT_EQ(s->stateCount(), 2);
  // The model's output lags its input by 256 samples. The stream drops those first 256, so the
  // first block of 4096 gives 3840 and the second gives a full 4096.
  const Samples first = s->enhance(slice(mic, 0, 4096), slice(ref, 0, 4096));
  const Samples second = s->enhance(slice(mic, 4096, 4096), slice(ref, 4096, 4096));
  // 8192 samples went in and 3840 + 4096 = 7936 came out, so the flush owes the last 256.
  const Samples tail = s->flush();
  EXPECT_EQ(first.size(), 3840u);
  EXPECT_EQ(second.size(), 4096u);
  EXPECT_EQ(tail.size(), 256u);
  // Compared without a tolerance: the joined pieces must equal mic − ref sample for sample, which
  // a shift of even one sample would break.
  EXPECT_EQ(concat(concat(first, second), tail), difference(mic, ref));

  // After the flush a new clip starts from zero states and drops its delay again.
  const Samples next = s->enhance(slice(ref, 0, 4096), slice(mic, 0, 4096));
  // Mic and reference swap roles for this clip, so samples or states left over from the first clip
  // would not match the expected difference.
  EXPECT_EQ(next, slice(difference(ref, mic), 0, 3840));

  auto small = stream(256);
  // With blocks of 256 the dropped delay is as long as the whole first block, so nothing comes
  // back until the second block, which then carries samples 0 to 255.
  EXPECT_TRUE(small->enhance(slice(mic, 0, 256), slice(ref, 0, 256)).empty());
  EXPECT_EQ(small->enhance(slice(mic, 256, 256), slice(ref, 256, 256)), slice(difference(mic, ref), 0, 256));

  auto partial = stream();
  // 100 samples do not fill a block, so they wait in the stream. The flush gives back exactly
  // those 100, without the padding needed to complete a block.
  EXPECT_TRUE(partial->enhance(slice(mic, 0, 100), slice(ref, 0, 100)).empty());
  EXPECT_EQ(partial->flush(), slice(difference(mic, ref), 0, 100));
}

TEST_F(VesquaStreamTests, AnyPiecesGiveTheOutputOfOnePiece) {
  const Samples mic = noise(12000, 3);
  const Samples ref = noise(12000, 4);
  const Samples expected = difference(mic, ref);
  std::mt19937 engine(5);
  // Zero is in the range, so empty pieces turn up in the middle of a clip too.
  std::uniform_int_distribution<std::size_t> randomSize(0, 5000);
  const std::vector<std::pair<std::string, std::function<std::size_t()>>> plans = {
      {"1", [] { return std::size_t{1}; }},
      {"255", [] { return std::size_t{255}; }},
      {"4097", [] { return std::size_t{4097}; }},
      {"random", [&] { return randomSize(engine); }},
  };
  // Each model is loaded once and shared by all the plans. A stream made later must still start
  // from zero states, whatever earlier streams ran through the same model.
  const std::map<int, std::shared_ptr<platform::MLModel>> models = {{256, loadVesquaModel(256)},
                                                                     {4096, loadVesquaModel(4096)}};
  for (const auto& [name, nextSize] : plans) {
    SCOPED_TRACE(name);
    for (const auto& [samplesPerCall, model] : models) {
      auto s = VesquaStream::make(model, samplesPerCall);
      Samples out;
      // `clipStart` is where the current clip begins in the input and `at` is how far it has been
      // fed. Output since the last flush must equal expected[clipStart, at).
      std::size_t clipStart = 0;
      std::size_t at = 0;
      int pieces = 0;
      while (at < mic.size()) {
        // The last piece is cut to what remains: with 4097 the pieces are 4097, 4097 and 3806.
        const std::size_t n = std::min(nextSize(), mic.size() - at);
        out = concat(out, s->enhance(slice(mic, at, n), slice(ref, at, n)));
        at += n;
        // Now and then a flush returns what the clip is owed, and the next clip starts afresh.
        if (name != "1" && ++pieces % 3 == 0) {
          EXPECT_EQ(concat(out, s->flush()), slice(expected, clipStart, at - clipStart)) << samplesPerCall;
          out.clear();
          clipStart = at;
        }
      }
      // If the last piece already triggered a flush, as the third does in the 4097 plan, clipStart
      // equals `at` and both sides are empty. Otherwise this collects the remainder of the open
      // clip.
      EXPECT_EQ(concat(out, s->flush()), slice(expected, clipStart, at - clipStart)) << samplesPerCall;
    }
  }
}

TEST_F(VesquaStreamTests, NothingOwedMeansNoModelCall) {
  auto gated = std::make_shared<GatedModel>(loadVesquaModel());
  auto s = VesquaStream::make(gated, 4096);
  EXPECT_TRUE(s->flush().empty());
  EXPECT_TRUE(s->enhance({}, {}).empty());
  EXPECT_TRUE(s->flush().empty());
  // Has to be checked before the calls below, whose flush does run the model.
  EXPECT_EQ(gated->callCount(), 0);

  // A length mismatch changes nothing.
  const Samples mic = noise(100, 6);
  const Samples ref = noise(100, 7);
  // Leaves 100 samples waiting in the stream, so the rejected call below has something it could
  // damage.
  s->enhance(mic, ref);
  EXPECT_EQ(thrownDescription([&] { s->enhance(Samples(10, 0.5f), Samples(11, 0.5f)); }),
            "Vesqua mic (10) and reference (11) sample counts differ");
  // Gives back the 100 samples from before the rejected call; none of the 10 or 11 mismatched ones
  // were added.
  EXPECT_EQ(s->flush(), difference(mic, ref));
  // A reset discards the clip.
  s->enhance(mic, ref);
  s->reset();
  EXPECT_TRUE(s->flush().empty());
}

TEST_F(VesquaStreamTests, StateOutputsAreTheNextCallsInputs) {
  auto gated = std::make_shared<GatedModel>(loadVesquaModel(256));
  auto s = VesquaStream::make(gated, 256);
  s->enhance(noise(1024, 8), noise(1024, 9));
  // 1024 samples in blocks of 256 make four calls within one enhance. This is an ASSERT because
  // the loop below indexes the recorded calls.
  ASSERT_EQ(gated->callCount(), 4);
  // Compares three neighbouring pairs: the outputs of calls 0, 1 and 2 with the inputs of calls 1,
  // 2 and 3.
  for (int n = 0; n + 1 < 4; ++n) EXPECT_EQ(gated->stateInput(n + 1), gated->stateOutput(n)) << n;
}

// Removes `name` from every output of `model`.
std::shared_ptr<platform::FaultInjectingModel> without(const std::string& name, int samplesPerCall = 4096) {
  auto model = std::make_shared<platform::FaultInjectingModel>(loadVesquaModel(samplesPerCall));
  // `name` is captured by value because the transform is kept by the model and runs after this
  // function has returned.
  model->setOutputTransform([name](std::shared_ptr<platform::MLFeatureProvider> output) {
    std::map<std::string, platform::MLFeatureValue> kept;
    for (const std::string& feature : output->featureNames()) {
      if (feature != name) kept.emplace(feature, *output->featureValue(feature));
    }
    return std::make_shared<platform::MLDictionaryFeatureProvider>(std::move(kept));
  });
  return model;
}

TEST_F(VesquaStreamTests, ModelsOutsideTheContractAreRefused) {
  const std::string loading = "Failed to load Vesqua model: ";
  struct Case {
    VesquaFixtureVariant variant;
    int modelBlock;
    std::string description;
  };
  const std::vector<Case> cases = {
      {VesquaFixtureVariant::noReference, 4096, loading + "model lacks 'mic'/'ref' inputs"},
      {VesquaFixtureVariant::mic4000, 4096, loading + "model consumes 4000 samples per call, expected 4096"},
      {VesquaFixtureVariant::delayLine, 256, loading + "model consumes 256 samples per call, expected 4096"},
      {VesquaFixtureVariant::unpairedState, 4096, loading + "state 'x' has no matching output"},
      {VesquaFixtureVariant::noState, 4096, loading + "model exposes no in_*/out_* state tensors"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // These mismatches must surface while the stream is made, before any audio is accepted. The
    // expected block stays 4096 throughout, so the third case fails on a model built for 256.
    EXPECT_EQ(thrownDescription([&] { VesquaStream::make(loadVesquaModel(c.modelBlock, c.variant), 4096); }),
              c.description);
  }

  const std::string processing = "Vesqua processing failed: ";
  for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
           {"out_count", "missing state output 'count'"}, {"enhanced", "missing 'enhanced' output"}}) {
    // Making the stream succeeds here, since the output goes missing only from prediction results.
    // The error therefore comes from the first enhance that fills a block.
    auto s = VesquaStream::make(without(name), 4096);
    EXPECT_EQ(thrownDescription([&] { s->enhance(noise(4096, 1), noise(4096, 2)); }), processing + text);
  }

  // An "enhanced" block shorter than a call is made up with zeros.
  auto s = VesquaStream::make(loadVesquaModel(4096, VesquaFixtureVariant::shortEnhanced), 4096);
  const Samples mic = noise(8192, 10);
  // With a silent reference mic − ref is just the mic, so the expected values can be cut from it
  // directly.
  const Samples out = s->enhance(mic, Samples(8192, 0.0f));
  // The model gives 100 samples per block. In block one they fall inside the 256 dropped samples,
  // leaving 4096 − 256 = 3840 zeros. In block two they are mic samples 3840 to 3939, followed by
  // zeros up to 3840 + 4096 = 7936.
  Samples expected(3840, 0.0f);
  expected = concat(expected, slice(mic, 3840, 100));
  expected.resize(7936, 0.0f);
  EXPECT_EQ(out, expected);

  // An empty block is all zeros; one whose strides reach past its storage is refused.
  const struct {
    std::vector<int> shape;
    std::vector<int> strides;
    std::string description;
  } blocks[] = {
      {{1, 0}, {1, 1}, "no error"},
      {{2, 2048}, {1, 1}, processing + "output 'enhanced' [2, 2048] with strides [1, 1] reaches past its storage"},
  };
  for (const auto& block : blocks) {
    auto model = std::make_shared<platform::FaultInjectingModel>(loadVesquaModel());
    model->setOutputTransform(platform::transformingArrays([&](const platform::MLMultiArray& array) {
      // Picks out the enhanced block by its last dimension of 4096. Other arrays get nullptr and
      // still serve as states, as the first case completes without an error.
      return array.shape().back() == 4096 ? platform::makeStridedArray(block.shape, array.dataType(), block.strides)
                                          : nullptr;
    }));
    auto stream = VesquaStream::make(model, 4096);
    Samples enhanced;
    EXPECT_EQ(thrownDescription([&] { enhanced = stream->enhance(noise(8192, 14), noise(8192, 15)); }),
              block.description);
    // `enhanced` is assigned only if the call returns, so its content means something only in the
    // case that does not throw.
    if (block.description == "no error") {
      EXPECT_EQ(enhanced, Samples(7936, 0.0f));
    }
  }
}

TEST_F(VesquaStreamTests, AFailedPredictionEndsTheClip) {
  auto model = std::make_shared<platform::FaultInjectingModel>(loadVesquaModel());
  // 8192 samples need two calls, so the first block succeeds and the second fails. The exception
  // also takes the output of the first block with it.
  model->failOnCall(2);
  auto s = VesquaStream::make(model, 4096);
  const std::string description = thrownDescription([&] { s->enhance(noise(8192, 11), noise(8192, 12)); });
  EXPECT_TRUE(description.starts_with("Vesqua processing failed: ")) << description;
  // The model's own error text must follow the prefix, not an empty detail.
  EXPECT_GT(description.size(), std::string("Vesqua processing failed: ").size());
  // Zero states, and the delay is dropped again.
  const Samples mic = noise(4096, 13);
  // A surviving clip would return 4096 samples starting with delayed old audio; 3840 samples
  // starting at mic[0] show that the states and the delay count both began anew.
  EXPECT_EQ(s->enhance(mic, Samples(4096, 0.0f)), slice(mic, 0, 3840));
}

// Waits until `stream` has `count` callers queued.
void waitForQueue(const VesquaStream& stream, std::size_t count) {
  while (stream.queuedOperationCount() < count) std::this_thread::yield();
}

// Runs `enhance` of 4,096 samples of `level` on a task; `outcome` becomes "ok" or the error.
platform::Task enhanceTask(const std::shared_ptr<VesquaStream>& stream, float level, std::string& outcome) {
  // The task shares ownership of the stream but holds `outcome` by reference. The caller's string
  // must outlive the task and be read only after value() has returned.
  return platform::Task([stream, level, &outcome] {
    try {
      stream->enhance(Samples(4096, level), Samples(4096, 0.0f));
      outcome = "ok";
    } catch (const platform::CancellationError&) {
      outcome = "cancelled";
    }
  });
}

TEST_F(VesquaStreamTests, CallersAreServedInArrivalOrder) {
  auto gated = std::make_shared<GatedModel>(loadVesquaModel());
  auto s = VesquaStream::make(gated, 4096);
  // With the gate closed the first caller stays inside its model call and keeps the lock, so later
  // callers have to queue.
  gated->close();
  std::string a, b, c;
  platform::Task holder = enhanceTask(s, 1.0f, a);
  gated->waitForCalls(1);
  platform::Task first = enhanceTask(s, 2.0f, b);
  // The second waiter starts only once the first is known to be queued; otherwise thread
  // scheduling would decide their order.
  waitForQueue(*s, 1);
  platform::Task second = enhanceTask(s, 3.0f, c);
  waitForQueue(*s, 2);
  gated->open();
  holder.value();
  first.value();
  second.value();
  // Each caller brings exactly one block at its own level, so the first mic sample of each call
  // tells who was served and when.
  EXPECT_EQ(gated->firstMicSamples(), (Samples{1.0f, 2.0f, 3.0f}));
  EXPECT_EQ(a + b + c, "okokok");
}

TEST_F(VesquaStreamTests, ACancelledWaiterLeavesOnlyItselfOutOfTheQueue) {
  auto gated = std::make_shared<GatedModel>(loadVesquaModel());
  auto s = VesquaStream::make(gated, 4096);
  gated->close();
  std::string a, b, c;
  platform::Task holder = enhanceTask(s, 1.0f, a);
  gated->waitForCalls(1);
  platform::Task first = enhanceTask(s, 2.0f, b);
  waitForQueue(*s, 1);
  platform::Task second = enhanceTask(s, 3.0f, c);
  waitForQueue(*s, 2);
  first.cancel();
  // Returns while the gate is still closed, so a cancelled waiter ends without waiting for the
  // lock to come free.
  first.value();
  EXPECT_EQ(b, "cancelled");
  while (s->queuedOperationCount() != 1) std::this_thread::yield();
  gated->open();
  holder.value();
  second.value();
  // Level 2 is absent: the cancelled caller never reached the model, and the one behind it kept
  // its place.
  EXPECT_EQ(gated->firstMicSamples(), (Samples{1.0f, 3.0f}));
  EXPECT_EQ(a + c, "okok");
}

TEST_F(VesquaStreamTests, ACallerCancelledAtTheHandOverPassesTheLockOn) {
  // Whether the cancel meets the caller queued or just handed the lock, it ends cancelled and the
  // next caller is served.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    auto gated = std::make_shared<GatedModel>(loadVesquaModel());
    auto s = VesquaStream::make(gated, 4096);
    gated->close();
    std::string a, b, c;
    platform::Task holder = enhanceTask(s, 1.0f, a);
    gated->waitForCalls(1);
    platform::Task first = enhanceTask(s, 2.0f, b);
    waitForQueue(*s, 1);
    platform::Task second = enhanceTask(s, 3.0f, c);
    waitForQueue(*s, 2);
    gated->open();
    while (gated->callCount() < 1 || s->queuedOperationCount() == 2) std::this_thread::yield();
    first.cancel();
    holder.value();
    first.value();
    second.value();
    EXPECT_EQ(a + c, "okok");
    // "ok" is allowed because the first waiter may have finished its call before the cancel
    // arrived.
    EXPECT_TRUE(b == "cancelled" || b == "ok") << b;
    // Whichever way the cancel went, the last call belongs to the second waiter, so the lock was
    // not lost with the first.
    EXPECT_EQ(gated->firstMicSamples().back(), 3.0f);
  }
}

TEST_F(VesquaStreamTests, CancellingDuringAModelCallClearsTheClip) {
  auto gated = std::make_shared<GatedModel>(loadVesquaModel());
  auto s = VesquaStream::make(gated, 4096);
  // 1000 samples stay below a block and cause no model call. The task's 4096 then make 5096,
  // enough for one call with 1000 left over.
  s->enhance(noise(1000, 14), noise(1000, 15));
  gated->close();
  std::string outcome;
  platform::Task task = enhanceTask(s, 1.0f, outcome);
  gated->waitForCalls(1);
  // The cancel arrives while the call is held at the gate. Opening the gate lets the call finish,
  // and the caller still ends as cancelled.
  task.cancel();
  gated->open();
  task.value();
  EXPECT_EQ(outcome, "cancelled");
  // Both the 1000 samples left over and the output owed for the finished block are gone.
  EXPECT_TRUE(s->flush().empty());
  const Samples mic = noise(4096, 16);
  EXPECT_EQ(s->enhance(mic, Samples(4096, 0.0f)), slice(mic, 0, 3840));
}

}  // namespace
}  // namespace sonarelle::testing
