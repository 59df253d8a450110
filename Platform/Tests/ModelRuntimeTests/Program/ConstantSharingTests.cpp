// Decompressed weights shared between the programs of one process: the functions of one weight
// file hold one copy, freed with the last of them; another file never shares.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "ModelRuntime/Program/ConstantCache.h"
#include "ProgramTestSupport.h"

namespace platform::mil {
namespace {

using testing::ScratchDirectory;

constexpr int64_t kIn = 64, kOut = 32;

Tensor quantized() {
  return testing::filled(DataType::int32, {kOut, kIn}, [](int64_t i) { return static_cast<int>(i * 37 % 255) - 127; });
}
Tensor scales() {
  return testing::filled(DataType::fp32, {kOut}, [](int64_t i) { return 0.01 * (i + 1); });
}

// Two functions reading one int8 weight through dequantisation: "plain" and "doubled". A matmul
// reads it dense (linear layers read int8 weights as stored).
std::string writeModel(const std::string& path) {
  ModelBuilder b;
  for (const char* name : {"plain", "doubled"}) {
    auto& f = b.function(name);
    auto x = f.input("x", DataType::fp32, {1, kIn});
    auto w = f.op("constexpr_affine_dequantize", {{"quantized_data", f.constant(quantized(), "", DataType::int8)},
                                                  {"scale", f.constant(scales())},
                                                  {"zero_point", f.constant(Tensor::scalarInt(3, DataType::int8))},
                                                  {"axis", f.scalar(0)}});
    auto y = f.op("matmul", {{"x", x}, {"y", w}, {"transpose_x", f.boolean(false)}, {"transpose_y", f.boolean(true)}});
    f.output(std::string(name) == "plain" ? y : f.op("mul", {{"x", y}, {"y", f.scalar(2.0f)}}), "y");
  }
  return b.write(path);
}

std::vector<float> expected(const Tensor& x, float factor) {
  std::vector<float> y(kOut, 0.0f);
  for (int64_t o = 0; o < kOut; ++o) {
    for (int64_t i = 0; i < kIn; ++i) y[o] += x.f32()[i] * scales().f32()[o] * static_cast<float>(quantized().i32()[o * kIn + i] - 3);
    y[o] *= factor;
  }
  return y;
}

void expectResult(const LoadedProgram& program, const Tensor& x, float factor) {
  Tensor y = testing::predict(program, {{"x", x}}).at("y");
  const std::vector<float> want = expected(x, factor);
  for (int64_t o = 0; o < kOut; ++o) EXPECT_NEAR(y.f32()[o], want[o], 1e-3f) << o;
}

std::shared_ptr<LoadedProgram> load(const std::string& path, const std::string& function) {
  return LoadedProgram::load(path, {function, 1});
}

TEST(ConstantSharingTests, FunctionsOfOneWeightFileHoldOneCopyUntilTheLastGoes) {
  ScratchDirectory dir;
  const std::string path = writeModel(dir.file("Multi.mlmodelc"));
  ConstantCache& cache = ConstantCache::shared();
  const size_t before = cache.liveCount();
  const Tensor x = testing::randomTensor({1, kIn}, 7);

  auto plain = load(path, "plain");
  EXPECT_EQ(cache.liveCount(), before + 1);
  auto doubled = load(path, "doubled");
  EXPECT_EQ(cache.liveCount(), before + 1);
  expectResult(*plain, x, 1.0f);
  expectResult(*doubled, x, 2.0f);

  // The same bytes at the same offsets in another file are another weight.
  std::filesystem::copy(path, dir.file("Copy.mlmodelc"), std::filesystem::copy_options::recursive);
  auto copy = load(dir.file("Copy.mlmodelc"), "plain");
  EXPECT_EQ(cache.liveCount(), before + 2);
  expectResult(*copy, x, 1.0f);

  plain.reset();
  copy.reset();
  EXPECT_EQ(cache.liveCount(), before + 1);
  expectResult(*doubled, x, 2.0f);
  doubled.reset();
  EXPECT_EQ(cache.liveCount(), before);

  // Loaded again after all are gone, the weights are decompressed afresh.
  expectResult(*load(path, "doubled"), x, 2.0f);
}

TEST(ConstantSharingTests, ConcurrentLoadsOfTwoFunctionsAgreeOnOneCopy) {
  ScratchDirectory dir;
  const std::string path = writeModel(dir.file("Multi.mlmodelc"));
  const size_t before = ConstantCache::shared().liveCount();
  const Tensor x = testing::randomTensor({1, kIn}, 11);
  for (int round = 0; round < 4; ++round) {
    std::shared_ptr<LoadedProgram> plain, doubled;
    std::thread other([&] { doubled = load(path, "doubled"); });
    plain = load(path, "plain");
    other.join();
    EXPECT_EQ(ConstantCache::shared().liveCount(), before + 1);
    expectResult(*plain, x, 1.0f);
    expectResult(*doubled, x, 2.0f);
  }
  EXPECT_EQ(ConstantCache::shared().liveCount(), before);
}

}  // namespace
}  // namespace platform::mil
