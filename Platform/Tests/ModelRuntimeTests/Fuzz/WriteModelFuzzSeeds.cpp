// Writes the seed corpora of the model fuzzers from small builder models, one per operation
// family: <out>/ProgramCompilerFuzzer and ModelLoadPredictFuzzer (model.mil, NUL, weight file),
// BlobFileFuzzer (weight files) and ModelMetadataFuzzer (metadata.json).
//
//   WriteModelFuzzSeeds <out directory>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ModelRuntime/Builder/ModelBuilder.h"

using namespace platform::mil;
namespace fs = std::filesystem;

namespace {

// Fills the tensor by flat index with a short repeating pattern, so a rerun gives the same values.
// At the default scale the floats go -0.3, -0.2 up to 0.3 and start over at the eighth element.
// The branch follows the storage kind, not the data type, and scale affects the float branch
// alone.
Tensor ramp(DataType type, const Shape& shape, double scale = 0.1) {
  Tensor t = Tensor::zeros(type, shape);
  for (int64_t i = 0; i < t.count(); ++i) {
    if (t.storage() == StorageKind::f32) t.f32()[i] = static_cast<float>((i % 7 - 3) * scale);
    else if (t.storage() == StorageKind::i32) t.i32()[i] = static_cast<int32_t>(i % 5);
    else t.u8()[i] = i % 2;
  }
  return t;
}

using Family = std::function<void(ModelFunctionBuilder&)>;

// Pairs a name with a function that adds operations to an empty model function. The name becomes
// both the scratch model's directory and the seed's file name, so it must be unique and valid as a
// file name; a repeated name would overwrite the earlier seed.
std::vector<std::pair<std::string, Family>> families() {
  return {
      {"elementwise", [](ModelFunctionBuilder& f) {
         auto a = f.input("a", DataType::fp32, {2, 3});
         auto b = f.input("b", DataType::fp32, {3});
         // Shapes {2, 3} and {3} differ on purpose here: b is broadcast over both rows of a.
         auto s = f.op("add", {{"x", a}, {"y", b}});
         auto q = f.op("real_div", {{"x", f.op("mul", {{"x", s}, {"y", a}})}, {"y", f.scalar(2.0f)}});
         // Takes q where q < b and exp(a) elsewhere, so the comparison's boolean result feeds
         // another operation.
         auto c = f.op("select", {{"cond", f.op("less", {{"x", q}, {"y", b}})}, {"a", q}, {"b", f.op("exp", {{"x", a}})}});
         f.output(f.op("clip", {{"x", c}, {"alpha", f.scalar(-1.0f)}, {"beta", f.scalar(1.0f)}}), "y");
       }},
      {"integer", [](ModelFunctionBuilder& f) {
         auto i = f.input("i", DataType::int32, {4});
         // The smallest int32 is written as a subtraction because 2147483648 does not fit an int,
         // and its negated literal would have a wider type.
         auto k = f.ints({-2147483647 - 1, 7, -3, 0});
         // The divisor depends on the input: an element of 1 makes it 0, and a first element of 0
         // makes it -1, which paired with the smallest int32 has a quotient outside int32.
         f.output(f.op("floor_div", {{"x", k}, {"y", f.op("sub", {{"x", i}, {"y", f.scalar(1)}})}}), "q");
         // The pairs cover the smallest int32 by -1, an ordinary 7 by 2, a zero divisor under -3,
         // and a zero dividend.
         f.output(f.op("mod", {{"x", k}, {"y", f.ints({-1, 2, 0, 5})}}), "r");
         f.output(f.op("abs", {{"x", f.op("add", {{"x", i}, {"y", k}})}}), "a");
         // Goes int32 to fp32 to int8, so the last step narrows a float whose value comes from the
         // input.
         f.output(f.op("cast", {{"x", f.op("cast", {{"x", i}, {"dtype", f.text("fp32")}})}, {"dtype", f.text("int8")}}), "c");
       }},
      {"linear", [](ModelFunctionBuilder& f) {
         auto x = f.input("x", DataType::fp32, {2, 4});
         // A {3, 4} weight maps the 4 features of each row to 3, giving {2, 3}; the matmul below
         // then turns that into {2, 5}.
         auto h = f.op("linear", {{"x", x}, {"weight", f.constant(ramp(DataType::fp32, {3, 4}))}, {"bias", f.constant(ramp(DataType::fp32, {3}))}});
         auto m = f.op("matmul", {{"x", h}, {"y", f.constant(ramp(DataType::fp32, {3, 5}))}, {"transpose_x", f.boolean(false)}, {"transpose_y", f.boolean(false)}});
         f.output(f.op("softmax", {{"x", f.op("gelu", {{"x", m}})}, {"axis", f.scalar(-1)}}), "p");
       }},
      {"convolution", [](ModelFunctionBuilder& f) {
         auto x = f.input("x", DataType::fp32, {1, 2, 6});
         // Four filters of width 3 over 2 channels. One element of padding on each side keeps the
         // length: 6 + 2 - 3 + 1 = 6, so the result is {1, 4, 6}.
         auto c = f.op("conv", {{"x", x}, {"weight", f.constant(ramp(DataType::fp32, {4, 2, 3}))}, {"strides", f.ints({1})},
                                {"pad_type", f.text("custom")}, {"pad", f.ints({1, 1})}, {"dilations", f.ints({1})}, {"groups", f.scalar(1)}});
         // Scale 0.0 makes every variance zero, so the normalisation divides by the square root of
         // its epsilon alone. Mean and variance need one entry for each of the 4 channels.
         auto n = f.op("batch_norm", {{"x", c}, {"mean", f.constant(ramp(DataType::fp32, {4}))}, {"variance", f.constant(ramp(DataType::fp32, {4}, 0.0).reshaped({4}))}});
         f.output(f.op("max_pool", {{"x", f.op("relu", {{"x", n}})}, {"kernel_sizes", f.ints({2})}, {"strides", f.ints({2})},
                                    {"pad_type", f.text("valid")}, {"pad", f.ints({0, 0})}, {"ceil_mode", f.boolean(false)}}), "y");
       }},
      {"shapes", [](ModelFunctionBuilder& f) {
         auto x = f.input("x", DataType::fp32, {2, 3, 4});
         // In this shape 0 keeps the input's dimension and -1 is worked out from the rest: 24
         // elements / (2 * 2) = 6, so {2, 3, 4} becomes {2, 6, 2}.
         auto r = f.op("reshape", {{"x", x}, {"shape", f.ints({0, -1, 2})}});
         // The permutation turns {2, 6, 2} into {2, 2, 6}; the first dimension has to be 2 for the
         // split below to yield two equal parts of {1, 2, 6}.
         auto t = f.op("transpose", {{"x", r}, {"perm", f.ints({2, 0, 1})}});
         auto parts = f.operation("split", {{"x", t}, {"axis", f.scalar(0)}, {"num_splits", f.scalar(2)}});
         auto cat = f.op("concat", {{"values", std::vector<BuilderValue>{parts[0], parts[1]}}, {"axis", f.scalar(1)}});
         // The joined tensor is {1, 4, 6}. Rows 1 and 2 and every second column remain, which
         // gives {1, 2, 3}.
         auto s = f.op("slice_by_index", {{"x", cat}, {"begin", f.ints({0, 1, 0})}, {"end", f.ints({1, 3, 6})}, {"stride", f.ints({1, 1, 2})}});
         f.output(f.op("tile", {{"x", s}, {"reps", f.ints({1, 2, 1})}}), "y");
         // The amounts are before and after pairs for the last two dimensions: 3 + 1 + 0 = 4 and 4
         // + 2 + 1 = 7, so the result is {2, 4, 7}.
         f.output(f.op("pad", {{"x", x}, {"pad", f.ints({1, 0, 2, 1})}, {"mode", f.text("constant")}, {"constant_val", f.scalar(-1.0f)}}), "padded");
       }},
      {"fill-range", [](ModelFunctionBuilder& f) {
         auto x = f.input("x", DataType::fp32, {3});
         auto shape = f.op("shape", {{"x", x}});
         f.output(f.op("fill", {{"shape", shape}, {"value", f.scalar(7.5f)}}), "filled");
         // The end is exclusive, so the values are 1, 4 and 7, and 10 is left out.
         f.output(f.op("range_1d", {{"end", f.scalar(10)}, {"start", f.scalar(1)}, {"step", f.scalar(3)}}), "range");
         f.output(f.op("one_hot", {{"indices", f.ints({0, 2, 1})}, {"one_hot_vector_size", f.scalar(3)}}), "hot");
       }},
      {"gather", [](ModelFunctionBuilder& f) {
         auto x = f.input("x", DataType::fp32, {3, 4});
         // Picks columns 2 and 0 in that order, so {3, 4} becomes {3, 2}.
         f.output(f.op("gather", {{"x", x}, {"indices", f.ints({2, 0})}, {"axis", f.scalar(1)}}), "g");
         f.output(f.op("gather_along_axis", {{"x", x}, {"indices", f.constant(ramp(DataType::int32, {3, 4}).relabeled(DataType::int32))}, {"axis", f.scalar(0)}}), "ga");
         f.output(f.op("reduce_sum", {{"x", x}, {"axes", f.ints({0})}, {"keep_dims", f.boolean(true)}}), "sum");
         f.output(f.op("reduce_argmax", {{"x", x}, {"axis", f.scalar(1)}}), "arg");
       }},
      {"normalisation", [](ModelFunctionBuilder& f) {
         auto x = f.input("x", DataType::fp16, {1, 3, 4});
         // The epsilons are typed fp16 to match x. Both lie under the smallest normal
         // half-precision value, about 6.1e-5, so that type can hold them only as subnormals.
         auto n = f.op("layer_norm", {{"x", x}, {"axes", f.ints({-1})}, {"epsilon", f.scalar(1e-5f, DataType::fp16)}});
         f.output(f.op("l2_norm", {{"x", n}, {"epsilon", f.scalar(1e-6f, DataType::fp16)}}), "y");
       }},
      {"constexpr", [](ModelFunctionBuilder& f) {
         auto x = f.input("x", DataType::fp32, {2, 6});
         // The values are handed over in int32 storage and the third argument names the type of
         // the constant. The lut has one table for each of the 2 rows, with the 4 entries that a
         // 2-bit index can address.
         auto dense = f.op("constexpr_lut_to_dense", {{"indices", f.constant(ramp(DataType::int32, {2, 6}), "", DataType::uint2)},
                                                      {"lut", f.constant(ramp(DataType::fp32, {2, 1, 4, 1}))}});
         // A {2, 2} scale over {2, 6} data means blocks of one row by three columns; the offset
         // must have the same shape as the scale.
         auto shifted = f.op("constexpr_blockwise_shift_scale", {{"data", f.constant(ramp(DataType::int32, {2, 6}), "", DataType::int4)},
                                                                  {"scale", f.constant(ramp(DataType::fp32, {2, 2}))},
                                                                  {"offset", f.constant(ramp(DataType::int32, {2, 2}), "", DataType::int8)}});
         Tensor mask = Tensor::zeros(DataType::int32, {2, 6});
         // Sets elements 1, 4, 7 and 10. These four ones must match the four values in
         // nonzero_data below.
         for (int64_t i = 0; i < 12; ++i) mask.i32()[i] = i % 3 == 1;
         auto sparse = f.op("constexpr_sparse_to_dense", {{"nonzero_data", f.constant(ramp(DataType::fp32, {4}))}, {"mask", f.constant(mask, "", DataType::uint1)}});
         auto both = f.op("add", {{"x", f.op("add", {{"x", dense}, {"y", shifted}})}, {"y", sparse}});
         f.output(f.op("mul", {{"x", both}, {"y", x}}), "y");
       }},
      {"sparse-constexpr", [](ModelFunctionBuilder& f) {
         auto x = f.input("x", DataType::fp32, {1, 6});
         Tensor mask = Tensor::zeros(DataType::int32, {4, 6});
         // Sets every third of 24 elements, thus 8 ones, which is why both nonzero tensors below
         // hold 8 values.
         for (int64_t i = 0; i < 24; ++i) mask.i32()[i] = i % 3 == 0;
         auto shifted = f.operation("constexpr_sparse_blockwise_shift_scale",
                                    {{"data_mask", f.constant(mask, "", DataType::uint1)},
                                     {"nonzero_data", f.constant(ramp(DataType::int32, {8}), "", DataType::int8)},
                                     {"scale", f.constant(ramp(DataType::fp32, {2, 2}))},
                                     {"offset", f.constant(ramp(DataType::int32, {2, 2}), "", DataType::int8)}});
         // Each lut entry is a vector of 2 laid along axis 0, so the 4 mask rows stand for 8 rows
         // of the expanded weight.
         auto palette = f.operation("constexpr_lut_to_sparse",
                                    {{"indices_mask", f.constant(mask, "", DataType::uint1)},
                                     {"indices_nonzero_data", f.constant(ramp(DataType::int32, {8}), "", DataType::uint2)},
                                     {"lut", f.constant(ramp(DataType::fp32, {1, 1, 4, 2}))},
                                     {"vector_axis", f.scalar(0)}});
         // The sparse operations return the mask first and the nonzero values second, so the
         // indices are crossed over here.
         auto a = f.op("constexpr_sparse_to_dense", {{"nonzero_data", shifted[1]}, {"mask", shifted[0]}});
         auto b = f.op("constexpr_sparse_to_dense", {{"nonzero_data", palette[1]}, {"mask", palette[0]}});
         f.output(f.op("linear", {{"x", x}, {"weight", a}}), "a");
         f.output(f.op("linear", {{"x", x}, {"weight", b}}), "b");
       }},
      {"recurrent", [](ModelFunctionBuilder& f) {
         // Sequence length 2, batch 1, 3 input features and hidden size 2. The weights and the
         // bias have 8 rows because the four gates each need 2.
         auto r = f.operation("lstm", {{"x", f.input("x", DataType::fp32, {2, 1, 3})},
                                       {"initial_h", f.input("h", DataType::fp32, {1, 2})},
                                       {"initial_c", f.input("c", DataType::fp32, {1, 2})},
                                       {"weight_ih", f.constant(ramp(DataType::fp32, {8, 3}))}, {"weight_hh", f.constant(ramp(DataType::fp32, {8, 2}))},
                                       {"bias", f.constant(ramp(DataType::fp32, {8}))}, {"direction", f.text("forward")},
                                       {"output_sequence", f.boolean(true)}, {"recurrent_activation", f.text("sigmoid")},
                                       {"cell_activation", f.text("tanh")}, {"activation", f.text("tanh")}});
         for (size_t i = 0; i < r.size(); ++i) f.output(r[i], "o" + std::to_string(i));
       }},
      {"attention", [](ModelFunctionBuilder& f) {
         auto q = f.input("q", DataType::fp32, {1, 2, 3, 4});
         // Key and value share the length 5 while the query has 3, so the scores are 3 by 5 and
         // the output has the query's shape, {1, 2, 3, 4}.
         auto k = f.input("k", DataType::fp32, {1, 2, 5, 4});
         auto v = f.input("v", DataType::fp32, {1, 2, 5, 4});
         f.output(f.op("scaled_dot_product_attention", {{"query", q}, {"key", k}, {"value", v}}), "y");
       }},
      {"state", [](ModelFunctionBuilder& f) {
         auto x = f.input("x", DataType::fp16, {1, 4});
         auto total = f.state("total", DataType::fp16, {1, 4});
         // The sum is used both for the write and for the output, so the output does not depend on
         // a second read after the write.
         auto next = f.op("add", {{"x", f.op("read_state", {{"input", total}})}, {"y", x}});
         f.operation("write_state", {{"input", total}, {"data", next}});
         f.output(f.op("mul", {{"x", next}, {"y", next}}), "y");
       }},
  };
}

// Binary mode keeps the bytes as they are, which the weight file needs. A file that cannot be
// opened gives an empty string.
std::string contents(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Truncates, so a rerun into the same directory replaces earlier seeds. The parent directory must
// already exist.
void put(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

}  // namespace

// Returns 2 for wrong usage, 1 if some family threw, else 0. One failing family is reported and
// the others are still written.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: WriteModelFuzzSeeds <out directory>\n";
    return 2;
  }
  const fs::path out = argv[1];
  // Made up front because opening an output stream does not create directories; existing ones are
  // left as they are.
  for (const char* target : {"ProgramCompilerFuzzer", "ModelLoadPredictFuzzer", "BlobFileFuzzer", "ModelMetadataFuzzer"}) {
    fs::create_directories(out / target);
  }
  const fs::path scratch = fs::temp_directory_path() / "model-fuzz-seeds";
  int failures = 0;
  for (const auto& [name, family] : families()) {
    try {
      // Each family gets a fresh builder, so no constants or functions carry over from the one
      // before.
      ModelBuilder builder;
      family(builder.function());
      const fs::path model = builder.write((scratch / (name + ".mlmodelc")).string());
      std::string program = contents(model / "model.mil");
      const fs::path weights = model / "weights" / "weight.bin";
      // A model without a weight file gives program text alone, with no separator, and no
      // BlobFileFuzzer seed.
      if (fs::exists(weights)) {
        // The count form of append is needed: a "\0" literal would count as an empty string and
        // add no separator.
        program.append(1, '\0').append(contents(weights));
        put(out / "BlobFileFuzzer" / name, contents(weights));
      }
      put(out / "ProgramCompilerFuzzer" / name, program);
      put(out / "ModelLoadPredictFuzzer" / name, program);
      put(out / "ModelMetadataFuzzer" / name, contents(model / "metadata.json"));
    } catch (const std::exception& e) {
      std::cerr << name << ": " << e.what() << "\n";
      ++failures;
    }
  }
  // Runs after the loop whether or not families failed, since their exceptions are caught inside
  // it.
  fs::remove_all(scratch);
  return failures ? 1 : 0;
}
