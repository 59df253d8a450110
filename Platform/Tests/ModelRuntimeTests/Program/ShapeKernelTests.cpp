// Shape and data-movement operations, gathers and scatters, and the remaining element ops,
// against direct index arithmetic.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <vector>

#include "ProgramTestSupport.h"

namespace platform::mil {
namespace {

using testing::closeTensors;
using testing::compiled;
using testing::filled;
using testing::one;
using testing::randomTensor;
using testing::ravel;
using testing::runGraph;
using testing::unravel;
using Arg = ModelFunctionBuilder::Argument;

// Element i holds its own flat row-major index, so a value in an expected list names the source
// position it came from: in a [2, 3, 4] tensor, 13 is [1, 0, 1].
Tensor iota(const Shape& s) { return filled(DataType::fp32, s, [](int64_t i) { return static_cast<double>(i); }); }

// Widening fp32 to double is exact, but it keeps the fp32 rounding. An expected list must
// therefore write 1.7f, not 1.7, wherever the number has no exact binary form.
std::vector<double> values(const Tensor& t) { return t.toDoubles(); }

TEST(ShapeKernelTests, ReshapeTransposeAndFriends) {
  Tensor x = iota({2, 3, 4});
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, {2, 3, 4});
    return std::vector<BuilderValue>{
        f.op("reshape", {{"x", in}, {"shape", f.ints({0, -1, 2})}}),
        f.op("transpose", {{"x", in}, {"perm", f.ints({2, 0, 1})}}),
        f.op("expand_dims", {{"x", in}, {"axes", f.ints({0, -1})}}),
        f.op("squeeze", {{"x", f.op("expand_dims", {{"x", in}, {"axes", f.ints({1})}})}}),
        f.op("flatten2d", {{"x", in}, {"axis", f.scalar(2)}}),
        f.op("reverse", {{"x", in}, {"axes", f.ints({1, 2})}}),
    };
  }, {{"x", x}});
  // In the target shape, 0 keeps the input's size on that axis (2) and -1 is worked out from the
  // element count: 24 / (2 · 2) = 6.
  EXPECT_EQ(outs[0].shape(), (Shape{2, 6, 2}));
  // Reshaping leaves the row-major order alone, so the flat values must be identical.
  EXPECT_EQ(values(outs[0]), values(x));
  ASSERT_EQ(outs[1].shape(), (Shape{4, 2, 3}));
  for (int64_t i = 0; i < 24; ++i) {
    auto o = unravel(i, {4, 2, 3});
    // With perm {2, 0, 1}, output axis 0 walks input axis 2, so output position (o0, o1, o2) reads
    // x at (o1, o2, o0).
    EXPECT_EQ(outs[1].f32()[i], x.f32()[ravel({o[1], o[2], o[0]}, {2, 3, 4})]);
  }
  // The axes count in the result's rank of 5, so -1 puts the new axis after the 4 rather than
  // before it.
  EXPECT_EQ(outs[2].shape(), (Shape{1, 2, 3, 4, 1}));
  // Given no axes, squeeze drops the size-1 axis that expand_dims has just put in, which restores
  // the input's shape.
  EXPECT_EQ(outs[3].shape(), (Shape{2, 3, 4}));
  // The axes before axis 2 fold into the rows (2 · 3 = 6) and the rest into the columns (4).
  EXPECT_EQ(outs[4].shape(), (Shape{6, 4}));
  for (int64_t i = 0; i < 24; ++i) {
    auto o = unravel(i, {2, 3, 4});
    // Axes 1 and 2 have sizes 3 and 4, so their mirrored indices are 2 - o and 3 - o. Axis 0 is
    // not reversed.
    EXPECT_EQ(outs[5].f32()[i], x.f32()[ravel({o[0], 2 - o[1], 3 - o[2]}, {2, 3, 4})]);
  }
}

// Transposes large enough to be split over the pool (so pieces start mid-tensor), for rows
// that stay dense (the innermost axis kept) and rows gathered with a stride, in each storage.
TEST(ShapeKernelTests, LargeTransposesMatchIndexArithmetic) {
  struct Case { DataType type; Shape shape; std::vector<int32_t> perm; };
  // The first and third permutations leave the last axis in place, so whole rows move together.
  // The second and fourth bring another axis innermost, so neighbouring outputs lie a stride apart
  // in the input.
  const Case cases[] = {{DataType::fp32, {3, 50, 7, 40}, {0, 2, 1, 3}},
                        {DataType::fp32, {30, 40, 50}, {2, 0, 1}},
                        {DataType::int32, {6, 70, 80}, {1, 0, 2}},
                        {DataType::boolean, {5, 6, 70, 30}, {3, 1, 0, 2}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(shapeText(c.shape));
    // Two positions in three are zero, so the boolean case holds both truth values and a misplaced
    // element can show there too.
    Tensor x = filled(c.type, c.shape, [](int64_t i) { return static_cast<double>(i % 3 == 0 ? i % 1000 : 0); });
    Tensor out = one([&](ModelFunctionBuilder& f) {
      return f.op("transpose", {{"x", f.input("x", c.type, c.shape)}, {"perm", f.ints(c.perm)}});
    }, {{"x", x}});
    Shape shape;
    for (int32_t p : c.perm) shape.push_back(c.shape[static_cast<size_t>(p)]);
    ASSERT_EQ(out.shape(), shape);
    // Mismatches are counted and asserted once, so a broken kernel gives one failure per case
    // instead of tens of thousands.
    int64_t wrong = 0;
    for (int64_t i = 0; i < out.count(); ++i) {
      const std::vector<int64_t> o = unravel(i, shape);
      std::vector<int64_t> from(o.size());
      // Output axis d comes from input axis perm[d], so the source index is filled through perm.
      // For perm {2, 0, 1} the output index (7, 1, 2) gives from[2] = 7, from[0] = 1 and from[1] =
      // 2, that is x[1, 2, 7].
      for (size_t d = 0; d < o.size(); ++d) from[static_cast<size_t>(c.perm[d])] = o[d];
      wrong += out.number(i) != x.number(ravel(from, c.shape));
    }
    EXPECT_EQ(wrong, 0);
  }
}

TEST(ShapeKernelTests, ConcatSplitAndStack) {
  // The second tensor starts at 100, so its values can't be mistaken for the 0 to 11 of the first.
  Tensor a = iota({2, 2, 3}), b = filled(DataType::fp32, {2, 1, 3}, [](int64_t i) { return 100 + i; });
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto va = f.input("a", DataType::fp32, {2, 2, 3});
    auto vb = f.input("b", DataType::fp32, {2, 1, 3});
    auto cat = f.op("concat", {{"values", std::vector<BuilderValue>{va, vb}}, {"axis", f.scalar(1)}});
    // Joining a tensor to itself with interleave takes one element from each input in turn along
    // the last axis, so each value must appear twice in a row.
    auto inter = f.op("concat", {{"values", std::vector<BuilderValue>{va, va}}, {"axis", f.scalar(-1)}, {"interleave", f.boolean(true)}});
    // The joined axis has size 2 + 1 = 3, so three splits give parts of size 1: parts 0 and 1 are
    // the rows of a, and part 2 is b.
    auto parts = f.operation("split", {{"x", cat}, {"axis", f.scalar(1)}, {"num_splits", f.scalar(3)}});
    auto stacked = f.op("stack", {{"values", std::vector<BuilderValue>{parts[0], parts[2]}}, {"axis", f.scalar(0)}});
    return std::vector<BuilderValue>{cat, inter, parts[1], stacked};
  }, {{"a", a}, {"b", b}});
  ASSERT_EQ(outs[0].shape(), (Shape{2, 3, 3}));
  // Joining on axis 1 alternates per outer index: six values of a, three of b, then the next six
  // of a. Appending b whole after a would give another order.
  EXPECT_EQ(values(outs[0]), (std::vector<double>{0, 1, 2, 3, 4, 5, 100, 101, 102, 6, 7, 8, 9, 10, 11, 103, 104, 105}));
  ASSERT_EQ(outs[1].shape(), (Shape{2, 2, 6}));
  std::vector<double> interleaved = values(outs[1]);
  EXPECT_EQ(std::vector<double>(interleaved.begin(), interleaved.begin() + 6), (std::vector<double>{0, 0, 1, 1, 2, 2}));
  EXPECT_EQ(values(outs[2]), (std::vector<double>{3, 4, 5, 9, 10, 11}));
  // Stacking adds a new axis of size 2 in front of the parts' [2, 1, 3], where a concat would have
  // widened an existing axis.
  ASSERT_EQ(outs[3].shape(), (Shape{2, 2, 1, 3}));
  EXPECT_EQ(values(outs[3]), (std::vector<double>{0, 1, 2, 6, 7, 8, 100, 101, 102, 103, 104, 105}));
}

// Shape moves large enough to be split over the pool, so chunks start inside rows and inside
// values, on odd sizes and every storage, against index arithmetic.
TEST(ShapeKernelTests, PooledShapeMovesMatchIndexArithmetic) {
  using Index = std::vector<int64_t>;
  using Inputs = std::vector<Tensor>;
  using Values = std::vector<BuilderValue>;
  // One operation under test: build wires it up from the declared inputs, and expected gives the
  // value at an output index straight from the input tensors, without going through a kernel.
  struct Case {
    const char* name;
    DataType type;
    std::vector<Shape> shapes;
    std::function<BuilderValue(ModelFunctionBuilder&, const Values&)> build;
    std::function<double(const Index&, const Inputs&)> expected;  // -1000 for the fill value
  };
  // number() reads an element as a double whatever the storage, so one expected formula serves
  // fp32, int32 and boolean cases.
  auto at = [](const Tensor& t, const Index& i) { return t.number(ravel(i, t.shape())); };
  // The index is taken by value, so the caller's output index stays as it was while one coordinate
  // of the copy is replaced.
  auto with = [](Index i, size_t d, int64_t v) {
    i[d] = v;
    return i;
  };
  auto ints = [](ModelFunctionBuilder& f, std::vector<int32_t> v) { return f.ints(v); };
  // The formulas capture the helpers above by reference, so the table must not outlive this test
  // body. Sizes are picked so that each output exceeds the 32768 elements asserted in the loop
  // below.
  const Case cases[] = {
      {"concat of whole rows", DataType::fp32, {{1, 37, 61, 29}, {1, 5, 61, 29}, {1, 64, 61, 29}},
       [](auto& f, const Values& v) { return f.op("concat", {{"values", v}, {"axis", f.scalar(1)}}); },
       [&](const Index& o, const Inputs& in) {
         // The inputs cover rows 0 to 36, 37 to 41 and 42 to 105 of the output: row 41 is row 4 of
         // the second input, and row 42 is row 0 of the third.
         return o[1] < 37 ? at(in[0], o) : o[1] < 42 ? at(in[1], with(o, 1, o[1] - 37)) : at(in[2], with(o, 1, o[1] - 42));
       }},
      {"concat of many short rows", DataType::int32, {{30, 41, 7}, {30, 41, 130}},
       [](auto& f, const Values& v) { return f.op("concat", {{"values", v}, {"axis", f.scalar(-1)}}); },
       [&](const Index& o, const Inputs& in) { return o[2] < 7 ? at(in[0], o) : at(in[1], with(o, 2, o[2] - 7)); }},
      {"interleaved concat", DataType::fp32, {{20, 33, 67}, {20, 33, 67}},
       [](auto& f, const Values& v) {
         // Interleaving takes columns from the two inputs in turn, so output column 5 is column 5
         // / 2 = 2 of input 5 % 2 = 1.
         return f.op("concat", {{"values", v}, {"axis", f.scalar(2)}, {"interleave", f.boolean(true)}});
       },
       [&](const Index& o, const Inputs& in) { return at(in[static_cast<size_t>(o[2] % 2)], with(o, 2, o[2] / 2)); }},
      {"stack", DataType::boolean, {{50, 31, 23}, {50, 31, 23}, {50, 31, 23}},
       [](auto& f, const Values& v) { return f.op("stack", {{"values", v}, {"axis", f.scalar(1)}}); },
       [&](const Index& o, const Inputs& in) { return at(in[static_cast<size_t>(o[1])], {o[0], o[2], o[3]}); }},
      {"split, middle part", DataType::fp32, {{2, 61, 501}},
       [](auto& f, const Values& v) {
         // The sizes add up to the axis length of 61 and include an empty part. Part 2 thus starts
         // at row 5 + 0 = 5, which is the offset the formula adds.
         return f.operation("split", {{"x", v[0]}, {"axis", f.scalar(1)}, {"split_sizes", f.ints({5, 0, 44, 12})}})[2];
       },
       [&](const Index& o, const Inputs& in) { return at(in[0], with(o, 1, o[1] + 5)); }},
      {"split of short rows", DataType::int32, {{400, 30, 77}},
       [](auto& f, const Values& v) {
         // The second part skips the first 10 values of each 77-long row, so the copy starts
         // inside a row for each of the 12000 rows.
         return f.operation("split", {{"x", v[0]}, {"axis", f.scalar(2)}, {"split_sizes", f.ints({10, 67})}})[1];
       },
       [&](const Index& o, const Inputs& in) { return at(in[0], with(o, 2, o[2] + 10)); }},
      {"tile of one value per row", DataType::fp32, {{1, 61, 1}},
       [&](auto& f, const Values& v) { return f.op("tile", {{"x", v[0]}, {"reps", ints(f, {3, 2, 385})}}); },
       [&](const Index& o, const Inputs& in) { return at(in[0], {0, o[1] % 61, 0}); }},
      {"tile of rows", DataType::int32, {{7, 1, 13}},
       [&](auto& f, const Values& v) { return f.op("tile", {{"x", v[0]}, {"reps", ints(f, {2, 300, 3})}}); },
       [&](const Index& o, const Inputs& in) { return at(in[0], {o[0] % 7, 0, o[2] % 13}); }},
      {"constant pad", DataType::fp32, {{9, 63, 71}},
       [&](auto& f, const Values& v) {
         // The list holds (before, after) pairs for the last axes, here two of three: axis 1 grows
         // from 63 to 66, axis 2 from 71 to 74, and axis 0 is left alone.
         return f.op("pad", {{"x", v[0]}, {"pad", ints(f, {1, 2, 3, 0})}, {"constant_val", f.scalar(-1000.0f)}});
       },
       [&](const Index& o, const Inputs& in) {
         // Input rows land on output rows 1 to 63, so rows 0, 64 and 65 are fill. Axis 2 is padded
         // only in front, so columns 0 to 2 are the only fill there.
         return o[1] < 1 || o[1] >= 64 || o[2] < 3 ? -1000.0 : at(in[0], {o[0], o[1] - 1, o[2] - 3});
       }},
      {"constant pad that crops the end", DataType::int32, {{5, 70, 100}},
       [&](auto& f, const Values& v) {
         // A negative amount crops: 3 columns are added in front and 2 are cut from the end,
         // giving 100 + 3 - 2 = 101. The last output column reads input column 97, and columns 98
         // and 99 are lost.
         return f.op("pad", {{"x", v[0]}, {"pad", ints(f, {0, 0, 3, -2})}, {"constant_val", f.scalar(-1000.0f)}});
       },
       [&](const Index& o, const Inputs& in) { return o[2] < 3 ? -1000.0 : at(in[0], {o[0], o[1], o[2] - 3}); }},
      {"reflect pad", DataType::fp32, {{7, 50, 90}},
       [&](auto& f, const Values& v) {
         // Six numbers cover all three axes, and the leading 0, 0 pair leaves axis 0 unpadded.
         return f.op("pad", {{"x", v[0]}, {"pad", ints(f, {0, 0, 2, 3, 4, 1})}, {"mode", f.text("reflect")}});
       },
       [&](const Index& o, const Inputs& in) {
         // The mirror runs through the edge element without repeating it: index -2 reads 2, and
         // with n = 50 index 52 reads 98 - 52 = 46. One fold is enough because the padding is
         // shorter than the axis.
         auto reflect = [](int64_t s, int64_t n) { return s < 0 ? -s : s >= n ? 2 * (n - 1) - s : s; };
         return at(in[0], {o[0], reflect(o[1] - 2, 50), reflect(o[2] - 4, 90)});
       }},
      {"replicate pad", DataType::fp32, {{5, 41, 201}},
       [&](auto& f, const Values& v) {
         return f.op("pad", {{"x", v[0]}, {"pad", ints(f, {2, 2, 0, 5})}, {"mode", f.text("replicate")}});
       },
       [&](const Index& o, const Inputs& in) {
         // Positions outside the input take the nearest edge element. Axis 2 has no padding in
         // front, so only its upper bound of 200 needs a limit.
         return at(in[0], {o[0], std::clamp<int64_t>(o[1] - 2, 0, 40), std::min<int64_t>(o[2], 200)});
       }},
      {"slice of dense rows, rows backwards", DataType::fp32, {{6, 70, 900}},
       [&](auto& f, const Values& v) {
         // The end is exclusive in both directions. Axis 0 picks rows 1, 3 and 5, while axis 1
         // walks 69, 66, ... down to 3 and stops before 0, which gives 23 rows.
         return f.op("slice_by_index", {{"x", v[0]}, {"begin", ints(f, {1, 69, 3})}, {"end", ints(f, {6, 0, 880})},
                                        {"stride", ints(f, {2, -3, 1})}});
       },
       [&](const Index& o, const Inputs& in) { return at(in[0], {1 + 2 * o[0], 69 - 3 * o[1], 3 + o[2]}); }},
      {"slice with a backward inner stride", DataType::int32, {{9, 80, 121}},
       [&](auto& f, const Values& v) {
         // For a backward walk to include column 0, the end has to lie before it. On a length of
         // 121, -122 resolves to -1, giving columns 120, 118, ... 0, or 61 of them. An end of -1
         // would mean column 120 and select nothing.
         return f.op("slice_by_index", {{"x", v[0]}, {"begin", ints(f, {0, 5, 120})}, {"end", ints(f, {9, 77, -122})},
                                        {"stride", ints(f, {1, 1, -2})}});
       },
       [&](const Index& o, const Inputs& in) { return at(in[0], {o[0], 5 + o[1], 120 - 2 * o[2]}); }},
      {"slice update", DataType::fp32, {{9, 60, 80}, {9, 19, 80}},
       [&](auto& f, const Values& v) {
         // Rows 3, 6, ... 57 are written, 19 in number, which has to match the 19 rows of the
         // update tensor.
         return f.op("slice_update", {{"x", v[0]}, {"update", v[1]}, {"begin", ints(f, {0, 3, 0})}, {"end", ints(f, {9, 60, 80})},
                                      {"stride", ints(f, {1, 3, 1})}});
       },
       [&](const Index& o, const Inputs& in) {
         // A written row maps back to update row (o - 3) / 3, so output row 9 takes update row 2.
         // Rows off the stride keep the input's values.
         return o[1] >= 3 && (o[1] - 3) % 3 == 0 ? at(in[1], with(o, 1, (o[1] - 3) / 3)) : at(in[0], o);
       }},
      {"gather with negative indices", DataType::fp32, {{30, 50, 400}},
       [&](auto& f, const Values& v) {
         // Indices may repeat and may be negative, counting from the end of the 50-long axis: -1
         // is row 49 and -50 is row 0, the lowest index allowed.
         return f.op("gather", {{"x", v[0]}, {"indices", ints(f, {4, -1, 0, 4, 49, 17, -50})}, {"axis", f.scalar(1)}});
       },
       [&](const Index& o, const Inputs& in) {
         // The same index list with the negative entries already resolved by adding 50.
         const int64_t picked[] = {4, 49, 0, 4, 49, 17, 0};
         return at(in[0], with(o, 1, picked[o[1]]));
       }},
      {"nearest upsampling", DataType::fp32, {{6, 41, 50}},
       [&](auto& f, const Values& v) {
         // The expected rows use the integer form of dividing by 1.5, o · 2 / 3: output rows 0, 1,
         // 2, 3 read input rows 0, 0, 1, 2. The factor of 2 across simply doubles the columns.
         return f.op("upsample_nearest_neighbor", {{"x", v[0]}, {"scale_factor_height", f.scalar(1.5f)},
                                                   {"scale_factor_width", f.scalar(2.0f)}});
       },
       [&](const Index& o, const Inputs& in) { return at(in[0], {o[0], o[1] * 2 / 3, o[2] / 2}); }},
      {"reverse", DataType::fp32, {{7, 60, 83}},
       [&](auto& f, const Values& v) { return f.op("reverse", {{"x", v[0]}, {"axes", ints(f, {0, 2})}}); },
       [&](const Index& o, const Inputs& in) { return at(in[0], {6 - o[0], o[1], 82 - o[2]}); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs inputs;
    std::map<std::string, Tensor> feeds;
    for (size_t k = 0; k < c.shapes.size(); ++k) {
      // Shifting the pattern by 1000 per input gives the inputs different contents, so reading
      // from the wrong one is noticed.
      const auto salt = static_cast<int64_t>(k) * 1000;
      inputs.push_back(filled(c.type, c.shapes[k], [salt](int64_t i) {
        // 7 shares no factor with 1999, so v doesn't repeat within 1999 neighbouring positions and
        // a shifted read shows up. Values stay between 0 and 1998: exact in fp32, and never equal
        // to the fill of -1000.
        const int64_t v = (i * 7 + salt) % 1999;
        return static_cast<double>(v % 3 ? v : 0);  // zeros too, for booleans
      }));
      // The feeds are matched by name, so x0, x1, ... here must be spelled as in the f.input calls
      // below.
      feeds.emplace(std::string("x").append(std::to_string(k)), inputs.back());
    }
    Tensor out = one([&](ModelFunctionBuilder& f) {
      Values v;
      for (size_t k = 0; k < c.shapes.size(); ++k) v.push_back(f.input(std::string("x").append(std::to_string(k)), c.type, c.shapes[k]));
      return c.build(f, v);
    }, feeds);
    // A smaller output would still pass but wouldn't exercise the split. Being an ASSERT, a
    // failure here also ends the test and skips the cases that follow.
    ASSERT_GT(out.count(), 32768);  // big enough to be split
    int64_t wrong = 0, first = -1;
    // The scan gives up after five mismatches, so a reported count of 5 means five or more.
    for (int64_t i = 0; i < out.count() && wrong < 5; ++i) {
      const double want = c.expected(unravel(i, out.shape()), inputs);
      // The count moves only when the values differ, and first is set by the first such element
      // alone.
      if (out.number(i) != want && ++wrong == 1) first = i;
    }
    // The flat position and shape in the message are enough to unravel the failing index by hand.
    EXPECT_EQ(wrong, 0) << "first at " << first << " of " << shapeText(out.shape());
  }
}

TEST(ShapeKernelTests, SlicesFollowPythonRules) {
  const Shape s = {4, 5, 6};
  Tensor x = iota(s);
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, s);
    return std::vector<BuilderValue>{
        // x[1:-1, ::-2, 2] with squeeze on the last axis
        f.op("slice_by_index", {{"x", in}, {"begin", f.ints({1, 0, 2})}, {"end", f.ints({-1, 0, 0})}, {"stride", f.ints({1, -2, 1})},
                                {"begin_mask", f.bools({false, true, false})}, {"end_mask", f.bools({false, true, false})},
                                {"squeeze_mask", f.bools({false, false, true})}}),
        // x[-3:99, 1:4:2, :]
        f.op("slice_by_index", {{"x", in}, {"begin", f.ints({-3, 1, 0})}, {"end", f.ints({99, 4, 0})}, {"stride", f.ints({1, 2, 1})},
                                {"end_mask", f.bools({false, false, true})}}),
        f.op("slice_by_size", {{"x", in}, {"begin", f.ints({1, 2, 3})}, {"size", f.ints({2, -1, 2})}}),
        f.op("slice_update", {{"x", in}, {"update", f.constant(Tensor::zeros(DataType::fp32, {4, 2, 1}))},
                              {"begin", f.ints({0, 1, 5})}, {"end", f.ints({4, 5, 6})}, {"stride", f.ints({1, 2, 1})}}),
    };
  }, {{"x", x}});
  // 1:-1 leaves 2 of 4 rows, ::-2 takes columns 4, 2 and 0, and the squeezed last axis disappears.
  // Masked begin and end entries are ignored, so the zeros given for axis 1 have no effect.
  ASSERT_EQ(outs[0].shape(), (Shape{2, 3}));
  for (int64_t i = 0; i < 2; ++i) {
    // With its begin masked, a backward slice starts at the last element, hence 4 - 2j.
    for (int64_t j = 0; j < 3; ++j) EXPECT_EQ(outs[0].f32()[i * 3 + j], x.f32()[ravel({1 + i, 4 - 2 * j, 2}, s)]);
  }
  // On a size of 4, -3 resolves to 1 and the end of 99 is cut back to 4, so rows 1 to 3 remain.
  // 1:4:2 gives columns 1 and 3, and the masked end keeps the full last axis.
  ASSERT_EQ(outs[1].shape(), (Shape{3, 2, 6}));
  EXPECT_EQ(outs[1].f32()[0], x.f32()[ravel({1, 1, 0}, s)]);
  // Flat position 6 is [0, 1, 0] in the result, so this is where the stride of 2 on axis 1 shows:
  // it must read column 3, not 2.
  EXPECT_EQ(outs[1].f32()[6], x.f32()[ravel({1, 3, 0}, s)]);
  // A size of -1 means the rest of the axis: 5 - 2 = 3.
  ASSERT_EQ(outs[2].shape(), (Shape{2, 3, 2}));
  // Flat position 11 is the last element, [1, 2, 1]. Adding the begin of {1, 2, 3} gives x[2, 4,
  // 4].
  EXPECT_EQ(outs[2].f32()[11], x.f32()[ravel({2, 4, 4}, s)]);
  for (int64_t i = 0; i < x.count(); ++i) {
    auto o = unravel(i, s);
    // The slice 0:4, 1:5:2, 5:6 touches only column 5 of rows 1 and 3. Everything else has to come
    // through unchanged.
    const bool updated = o[2] == 5 && (o[1] == 1 || o[1] == 3);
    EXPECT_EQ(outs[3].f32()[i], updated ? 0.0f : x.f32()[i]) << i;
  }
}

TEST(ShapeKernelTests, GathersAndScatters) {
  Tensor x = iota({3, 4, 2});
  // The -1 stands for row 3 of the gathered axis, so row 3 is picked twice, once by each spelling.
  Tensor idx = filled(DataType::int32, {2, 2}, [](int64_t i) { return std::vector<int>{3, -1, 0, 2}[i]; });
  // Each batch holds {0, 1}, {2, 3}, so last-axis position 0 addresses rows 0 and 2 and position 1
  // addresses rows 1 and 3.
  Tensor along = filled(DataType::int32, {3, 2, 2}, [](int64_t i) { return i % 4; });
  // Each row is a partial index into the first two axes, (2, 1) and (0, 3), so what it selects is
  // a whole slice along the last axis.
  Tensor nd = filled(DataType::int32, {2, 2}, [](int64_t i) { return std::vector<int>{2, 1, 0, 3}[i]; });
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, {3, 4, 2});
    auto i2 = f.input("idx", DataType::int32, {2, 2});
    // The flat entries are 0, 3, 2, 1, 0, 3, which gives each batch a different index row. Using
    // another batch's row would change the result.
    auto batchIdx = f.constant(filled(DataType::int32, {3, 2}, [](int64_t i) { return (i * 3) % 4; }));
    return std::vector<BuilderValue>{
        f.op("gather", {{"x", in}, {"indices", i2}, {"axis", f.scalar(1)}}),
        f.op("gather", {{"x", in}, {"indices", batchIdx}, {"axis", f.scalar(1)}, {"batch_dims", f.scalar(1)}}),
        f.op("gather_along_axis", {{"x", in}, {"indices", f.constant(along)}, {"axis", f.scalar(1)}}),
        f.op("gather_nd", {{"x", in}, {"indices", f.constant(nd)}}),
        f.op("scatter", {{"data", in}, {"indices", f.ints({2, 0})}, {"updates", f.constant(filled(DataType::fp32, {3, 2, 2}, [](int64_t) { return -1; }))},
                         {"axis", f.scalar(1)}, {"mode", f.text("update")}}),
        f.op("scatter_along_axis", {{"data", in}, {"indices", f.constant(along)}, {"updates", f.constant(filled(DataType::fp32, {3, 2, 2}, [](int64_t) { return 10; }))},
                                    {"axis", f.scalar(1)}, {"mode", f.text("add")}}),
        f.op("scatter_nd", {{"data", in}, {"indices", f.constant(nd)}, {"updates", f.constant(filled(DataType::fp32, {2, 2}, [](int64_t) { return 5; }))},
                            {"mode", f.text("mul")}}),
    };
  }, {{"x", x}, {"idx", idx}});
  const Shape s = {3, 4, 2};
  // The gathered axis is replaced by the index tensor's two axes, so rank 3 becomes rank 4.
  ASSERT_EQ(outs[0].shape(), (Shape{3, 2, 2, 2}));
  for (int64_t i = 0; i < outs[0].count(); ++i) {
    auto o = unravel(i, {3, 2, 2, 2});
    int64_t j = idx.i32()[o[1] * 2 + o[2]];
    // The expected side resolves negative indices itself, against the axis length of 4.
    if (j < 0) j += 4;
    EXPECT_EQ(outs[0].f32()[i], x.f32()[ravel({o[0], j, o[3]}, s)]);
  }
  // With one batch dimension, index row b applies only to batch b. Without it, the result would be
  // [3, 3, 2, 2], each batch combined with each index row.
  ASSERT_EQ(outs[1].shape(), (Shape{3, 2, 2}));
  for (int64_t i = 0; i < 12; ++i) {
    auto o = unravel(i, {3, 2, 2});
    // Recomputes the index constant's fill at flat position o0 · 2 + o1, because that tensor
    // exists only inside the graph lambda.
    EXPECT_EQ(outs[1].f32()[i], x.f32()[ravel({o[0], ((o[0] * 2 + o[1]) * 3) % 4, o[2]}, s)]);
  }
  for (int64_t i = 0; i < 12; ++i) {
    auto o = unravel(i, {3, 2, 2});
    // The index tensor has the output's shape and replaces only the axis 1 coordinate. The other
    // two come from the output position.
    EXPECT_EQ(outs[2].f32()[i], x.f32()[ravel({o[0], along.i32()[i], o[2]}, s)]);
  }
  ASSERT_EQ(outs[3].shape(), (Shape{2, 2}));
  EXPECT_EQ(values(outs[3]), (std::vector<double>{x.f32()[ravel({2, 1, 0}, s)], x.f32()[ravel({2, 1, 1}, s)],
                                                  x.f32()[ravel({0, 3, 0}, s)], x.f32()[ravel({0, 3, 1}, s)]}));
  for (int64_t i = 0; i < x.count(); ++i) {
    auto o = unravel(i, s);
    // Index list {2, 0} overwrites whole rows 2 and 0 of axis 1 in each batch, and rows 1 and 3
    // keep the data.
    EXPECT_EQ(outs[4].f32()[i], o[1] == 2 || o[1] == 0 ? -1.0f : x.f32()[i]);
    int hits = 0;
    // Counts how many updates land on this element, since in add mode repeated targets accumulate.
    // For last-axis position 0 the hits are rows 0 and 2.
    for (int64_t k = 0; k < 2; ++k) hits += along.i32()[ravel({o[0], k, o[2]}, {3, 2, 2})] == o[1];
    EXPECT_EQ(outs[5].f32()[i], x.f32()[i] + 10.0f * hits);
    // Only x[2, 1, :] and x[0, 3, :] are addressed, and mul scales what is there instead of
    // replacing it.
    const bool nd5 = (o[0] == 2 && o[1] == 1) || (o[0] == 0 && o[1] == 3);
    EXPECT_EQ(outs[6].f32()[i], nd5 ? 5 * x.f32()[i] : x.f32()[i]);
  }
}

TEST(ShapeKernelTests, TilePadFillAndRange) {
  Tensor x = iota({2, 3});
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, {2, 3});
    return std::vector<BuilderValue>{
        f.op("tile", {{"x", in}, {"reps", f.ints({2, 2})}}),
        f.op("pad", {{"x", in}, {"pad", f.ints({1, 0, 2, 1})}, {"mode", f.text("constant")}, {"constant_val", f.scalar(-1.0f)}}),
        f.op("pad", {{"x", in}, {"pad", f.ints({2, 2})}, {"mode", f.text("reflect")}}),
        f.op("pad", {{"x", in}, {"pad", f.ints({1, 1, 1, 1})}, {"mode", f.text("replicate")}}),
        f.op("fill", {{"shape", f.ints({2, 2})}, {"value", f.scalar(7.5f)}}),
        f.op("range_1d", {{"end", f.scalar(10)}, {"start", f.scalar(1)}, {"step", f.scalar(3)}}),
        f.op("fill_like", {{"ref_tensor", in}, {"value", f.scalar(2)}}),
    };
  }, {{"x", x}});
  // The row is repeated along the last axis before the block of rows is repeated, so 0 1 2 0 1 2
  // comes ahead of 3 4 5 3 4 5.
  EXPECT_EQ(values(outs[0]), (std::vector<double>{0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5, 0, 1, 2, 0, 1, 2, 3, 4, 5, 3, 4, 5}));
  ASSERT_EQ(outs[1].shape(), (Shape{3, 6}));
  // The pairs are (1, 0) for rows and (2, 1) for columns: one fill row on top, none below, two
  // fill columns on the left and one on the right, making [3, 6].
  EXPECT_EQ(values(outs[1]), (std::vector<double>{-1, -1, -1, -1, -1, -1, -1, -1, 0, 1, 2, -1, -1, -1, 3, 4, 5, -1}));
  // One pair pads only the last axis. Padding by 2 on a row of 3 is the most a mirror can supply
  // without repeating the edge: 0 1 2 becomes 2 1 0 1 2 1 0.
  EXPECT_EQ(values(outs[2]), (std::vector<double>{2, 1, 0, 1, 2, 1, 0, 5, 4, 3, 4, 5, 4, 3}));
  // Both axes are extended, so each corner of the [4, 5] result takes the nearest corner of the
  // input.
  EXPECT_EQ(values(outs[3]), (std::vector<double>{0, 0, 1, 2, 2, 0, 0, 1, 2, 2, 3, 3, 4, 5, 5, 3, 3, 4, 5, 5}));
  EXPECT_EQ(values(outs[4]), (std::vector<double>{7.5, 7.5, 7.5, 7.5}));
  // The end is exclusive: 1, 4, 7 and then 10, which is left out.
  EXPECT_EQ(values(outs[5]), (std::vector<double>{1, 4, 7}));
  // Integer bounds and step have to yield an integer range rather than a float one.
  EXPECT_EQ(outs[5].dataType(), DataType::int32);
  EXPECT_EQ(outs[6].shape(), (Shape{2, 3}));
}

// A tile that only repeats what a broadcasting arithmetic operation repeats anyway is dropped,
// the operation reading its input; one that operation could not stand in for stays. The values
// are the tiled computation's either way.
TEST(ShapeKernelTests, TilesThatBroadcastingRepeatsAreDropped) {
  // tileFirst puts the tiled value in the x operand instead of y, and dropped says whether the
  // compiled graph must be free of tile operations.
  struct Case {
    const char* label;
    const char* op;
    Shape n;
    std::vector<int32_t> reps;
    Shape other;
    bool tileFirst, dropped;
  };
  // In the third case the other operand has size 1 on the tiled axis, so without the tile the
  // result would shrink from 5 to 1 there. In the fourth, sizes 3 and 6 don't broadcast at all.
  const Case cases[] = {
      {"a norm tiled along rows", "real_div", {2, 5, 1}, {1, 1, 6}, {2, 5, 6}, false, true},
      {"the tile first, two axes", "mul", {1, 5, 1}, {2, 1, 6}, {2, 5, 6}, true, true},
      {"the other operand short on the tiled axis", "add", {2, 1, 1}, {1, 5, 1}, {2, 1, 6}, false, false},
      {"an axis longer than one repeated", "sub", {2, 5, 3}, {1, 1, 2}, {2, 5, 6}, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Values from 0.5 to 2 keep the divisor away from zero in the real_div case, where the tiled
    // tensor is the second operand.
    Tensor n = randomTensor(c.n, 150, 0.5f, 2.0f), other = randomTensor(c.other, 151);
    // One builder serves both halves of the check: it is compiled to inspect the operations, then
    // run to compare the values.
    auto body = [&](ModelFunctionBuilder& f) {
      auto tiled = f.op("tile", {{"x", f.input("n", DataType::fp32, c.n)}, {"reps", f.ints(c.reps)}});
      auto o = f.input("other", DataType::fp32, c.other);
      // The operand order matters for real_div and sub, so the expected value below has to follow
      // the same flag.
      return std::vector<BuilderValue>{c.tileFirst ? f.op(c.op, {{"x", tiled}, {"y", o}}) : f.op(c.op, {{"x", o}, {"y", tiled}})};
    };
    ThreadPool pool(1);
    const FunctionGraph graph = compiled(body, pool);
    // The compiled graph is searched by operation type, so a tile left anywhere in it counts as
    // kept.
    const bool tiles = std::any_of(graph.operations.begin(), graph.operations.end(), [](const GraphOperation& op) { return op.type == "tile"; });
    EXPECT_EQ(!tiles, c.dropped);
    Shape tiledShape = c.n, outShape(c.n.size());
    for (size_t d = 0; d < c.n.size(); ++d) {
      tiledShape[d] *= c.reps[d];
      // For sizes that are equal or where one is 1, the broadcast size is the larger of the two.
      // The third case joins [2, 5, 1] and [2, 1, 6] into [2, 5, 6].
      outShape[d] = std::max(tiledShape[d], c.other[d]);
    }
    const Tensor expected = filled(DataType::fp32, outShape, [&](int64_t i) {
      const std::vector<int64_t> o = unravel(i, outShape);
      std::vector<int64_t> within(o.size());
      // Broadcasting is undone first, by pinning size-1 axes of the tiled shape to 0, and then the
      // tiling, by the remainder. In the fourth case output column 4 reads column 4 % 3 = 1.
      for (size_t d = 0; d < o.size(); ++d) within[d] = (tiledShape[d] == 1 ? 0 : o[d]) % c.n[d];
      const double t = n.f32()[ravel(within, c.n)], v = testing::broadcastAt(other, o);
      const double a = c.tileFirst ? t : v, b = c.tileFirst ? v : t;
      const std::string op = c.op;
      return op == "real_div" ? a / b : op == "mul" ? a * b : op == "add" ? a + b : a - b;
    });
    // The comparison is made whether or not the tile was dropped, so a rewrite that changes the
    // result fails here even if the graph looks as expected.
    EXPECT_TRUE(closeTensors(runGraph(body, {{"n", n}, {"other", other}})[0], expected, 1e-6));
  }
}

TEST(ShapeKernelTests, CastSelectBandPartCumsumTopkAndMore) {
  // Row 1 repeats the value 4 so the sorting operations meet a tie, and the fractions and
  // negatives in row 0 show how the cast rounds.
  Tensor x = filled(DataType::fp32, {2, 4}, [](int64_t i) { return std::vector<double>{1.7, -2.5, 3, 0.2, -1, 4, 4, 2}[i]; });
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, {2, 4});
    auto positive = f.op("greater", {{"x", in}, {"y", f.scalar(0.0f)}});
    auto topk = f.operation("topk", {{"x", in}, {"k", f.scalar(2)}, {"axis", f.scalar(-1)}});
    return std::vector<BuilderValue>{
        f.op("cast", {{"x", in}, {"dtype", f.text("int32")}}),
        f.op("select", {{"cond", positive}, {"a", in}, {"b", f.scalar(0.0f)}}),
        f.op("band_part", {{"x", f.constant(iota({3, 3}))}, {"lower", f.scalar(0)}, {"upper", f.scalar(1)}}),
        f.op("cumsum", {{"x", in}, {"axis", f.scalar(1)}, {"exclusive", f.boolean(true)}, {"reverse", f.boolean(true)}}),
        topk[0], topk[1],
        f.op("argsort", {{"x", in}, {"axis", f.scalar(-1)}, {"ascending", f.boolean(true)}}),
        f.op("one_hot", {{"indices", f.ints({2, 0})}, {"one_hot_vector_size", f.scalar(3)}, {"axis", f.scalar(-1)},
                         {"on_value", f.scalar(1.0f)}, {"off_value", f.scalar(0.0f)}}),
        f.op("cast", {{"x", in}, {"dtype", f.text("fp16")}}),
        f.op("sliding_windows", {{"x", in}, {"axis", f.scalar(1)}, {"size", f.scalar(3)}, {"stride", f.scalar(1)}}),
    };
  }, {{"x", x}});
  // The cast cuts towards zero: -2.5 becomes -2 and 1.7 becomes 1.
  EXPECT_EQ(values(outs[0]), (std::vector<double>{1, -2, 3, 0, -1, 4, 4, 2}));
  // Choosing x where it is positive and 0 elsewhere is max(0, x). It also makes the scalar b
  // spread over the whole shape.
  EXPECT_TRUE(closeTensors(outs[1], filled(DataType::fp32, {2, 4}, [&](int64_t i) { return std::max(0.0f, x.f32()[i]); }), 0));
  // A lower width of 0 and an upper width of 1 keep the diagonal and the one above it.
  EXPECT_EQ(values(outs[2]), (std::vector<double>{0, 1, 0, 0, 4, 5, 0, 0, 8}));
  // Exclusive and reversed together, each entry is the sum of the ones after it. Row 0 gives -2.5
  // + 3 + 0.2 = 0.7, then 3.2, 0.2 and 0 for the last.
  EXPECT_TRUE(closeTensors(outs[3], filled(DataType::fp32, {2, 4}, [](int64_t i) {
    return std::vector<double>{0.7, 3.2, 0.2, 0, 10, 6, 2, 0}[i];
  }), 1e-6));
  EXPECT_EQ(values(outs[4]), (std::vector<double>{3, 1.7f, 4, 4}));
  // The two 4s in row 1 are equal, and the lower position has to come first.
  EXPECT_EQ(values(outs[5]), (std::vector<double>{2, 0, 1, 2}));
  // Ties keep their input order here too: in row 1 position 1 comes before position 2.
  EXPECT_EQ(values(outs[6]), (std::vector<double>{1, 3, 0, 2, 0, 3, 1, 2}));
  EXPECT_EQ(values(outs[7]), (std::vector<double>{0, 0, 1, 1, 0, 0}));
  EXPECT_EQ(outs[8].dataType(), DataType::fp16);
  // 0.2 has no exact half-precision form, so the expected value takes the same trip through fp16.
  // Comparing with 0.2f itself would fail.
  EXPECT_EQ(outs[8].f32()[3], halfToFloat(floatToHalf(0.2f)));
  // A row of 4 holds 4 - 3 + 1 = 2 windows of size 3. The window count takes the place of the
  // axis, and the window itself becomes a new axis after it.
  ASSERT_EQ(outs[9].shape(), (Shape{2, 2, 3}));
  EXPECT_EQ(values(outs[9]), (std::vector<double>{1.7f, -2.5, 3, -2.5, 3, 0.2f, -1, 4, 4, 4, 4, 2}));
}

TEST(ShapeKernelTests, SpaceAndDepthRearrangements) {
  Tensor x = iota({1, 8, 2, 3});
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, {1, 8, 2, 3});
    // A block of 2 trades 8 channels for 8 / 4 = 2 and turns the 2 by 3 plane into 4 by 6.
    auto d2s = f.op("depth_to_space", {{"x", in}, {"block_size", f.scalar(2)}});
    return std::vector<BuilderValue>{d2s, f.op("pixel_shuffle", {{"x", in}, {"upscale_factor", f.scalar(2)}}),
                                     f.op("space_to_depth", {{"x", d2s}, {"block_size", f.scalar(2)}})};
  }, {{"x", x}});
  ASSERT_EQ(outs[0].shape(), (Shape{1, 2, 4, 6}));
  for (int64_t i = 0; i < 48; ++i) {
    auto o = unravel(i, {1, 2, 4, 6});
    const int64_t dy = o[2] % 2, dx = o[3] % 2;
    // In depth_to_space the place in the block is the outer part of the channel number. For output
    // channel 1 at dy = 1, dx = 0, the source is channel 2 · 2 + 1 = 5.
    EXPECT_EQ(outs[0].f32()[i], x.f32()[ravel({0, (dy * 2 + dx) * 2 + o[1], o[2] / 2, o[3] / 2}, {1, 8, 2, 3})]);
    // In pixel_shuffle the output channel is the outer part instead, so the same position reads
    // channel 1 · 4 + 2 = 6. The two operations give the same shape and differ only in this order.
    EXPECT_EQ(outs[1].f32()[i], x.f32()[ravel({0, o[1] * 4 + dy * 2 + dx, o[2] / 2, o[3] / 2}, {1, 8, 2, 3})]);
  }
  // space_to_depth with the same block size undoes depth_to_space, so the round trip must return
  // the input.
  EXPECT_EQ(values(outs[2]), values(x));
}

TEST(ShapeKernelTests, ResizingAndQuantisation) {
  // The values are the integers 0 to 23. Quantised with step 0.5 and zero point 3, the largest
  // becomes 2 · 23 + 3 = 49, inside uint8, so the round trip at the end loses nothing.
  Tensor x = iota({1, 2, 3, 4});
  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, {1, 2, 3, 4});
    return std::vector<BuilderValue>{
        f.op("upsample_nearest_neighbor", {{"x", in}, {"scale_factor_height", f.scalar(2)}, {"scale_factor_width", f.scalar(3)}}),
        f.op("resize_nearest_neighbor", {{"x", in}, {"target_size_height", f.scalar(2)}, {"target_size_width", f.scalar(2)}}),
        f.op("upsample_bilinear", {{"x", in}, {"scale_factor_height", f.scalar(2.0f)}, {"scale_factor_width", f.scalar(2.0f)},
                                   {"align_corners", f.boolean(true)}}),
        f.op("upsample_bilinear", {{"x", in}, {"scale_factor_height", f.scalar(2.0f)}, {"scale_factor_width", f.scalar(2.0f)},
                                   {"align_corners", f.boolean(false)}, {"half_pixel_centers", f.boolean(true)}}),
        f.op("dequantize", {{"input", f.op("quantize", {{"input", in}, {"scale", f.scalar(0.5f)}, {"zero_point", f.constant(Tensor::scalarInt(3, DataType::uint8))},
                                                        {"output_dtype", f.text("uint8")}})},
                            {"scale", f.scalar(0.5f)}, {"zero_point", f.constant(Tensor::scalarInt(3, DataType::uint8))}}),
    };
  }, {{"x", x}});
  const Shape s = {1, 2, 3, 4};
  ASSERT_EQ(outs[0].shape(), (Shape{1, 2, 6, 12}));
  for (int64_t i = 0; i < outs[0].count(); ++i) {
    auto o = unravel(i, {1, 2, 6, 12});
    // Whole-number factors repeat each row 2 times and each column 3 times, which integer division
    // undoes.
    EXPECT_EQ(outs[0].f32()[i], x.f32()[ravel({0, o[1], o[2] / 2, o[3] / 3}, s)]);
  }
  // Shrinking 3 rows and 4 columns to 2 by 2 takes rows 0 and 1 and columns 0 and 2, the
  // rounded-down i · 3 / 2 and i · 4 / 2. Channel 1 repeats this 12 higher.
  EXPECT_EQ(values(outs[1]), (std::vector<double>{0, 2, 4, 6, 12, 14, 16, 18}));
  // Bilinear against the grid formulas: align_corners maps the corners onto each other; half-pixel
  // centres map (i + 0.5) / 2 − 0.5.
  auto bilinear = [&](double fy, double fx, int64_t ch) {
    // Sample points beyond the last row or column are pulled back to the edge, so the border
    // repeats and nothing is extrapolated.
    fy = std::clamp(fy, 0.0, 2.0);
    fx = std::clamp(fx, 0.0, 3.0);
    // The coordinates are non-negative after the clamp, so cutting to an integer is the same as
    // rounding down.
    const int64_t y0 = static_cast<int64_t>(fy), x0 = static_cast<int64_t>(fx);
    // On the last row or column the second neighbour would lie outside the tensor. It falls back
    // to the same element, where its weight is 0 anyway.
    const int64_t y1 = std::min<int64_t>(y0 + 1, 2), x1 = std::min<int64_t>(x0 + 1, 3);
    auto at = [&](int64_t yy, int64_t xx) { return x.f32()[ravel({0, ch, yy, xx}, s)]; };
    const double dy = fy - y0, dx = fx - x0;
    return (at(y0, x0) * (1 - dx) + at(y0, x1) * dx) * (1 - dy) + (at(y1, x0) * (1 - dx) + at(y1, x1) * dx) * dy;
  };
  for (int64_t i = 0; i < outs[2].count(); ++i) {
    auto o = unravel(i, {1, 2, 6, 8});
    // Corner alignment stretches 3 rows over 6 with a step of 2 / 5, and 4 columns over 8 with 3 /
    // 7. Output row 5 therefore lands exactly on input row 2.
    EXPECT_NEAR(outs[2].f32()[i], bilinear(o[2] * 2.0 / 5, o[3] * 3.0 / 7, o[1]), 1e-5) << i;
    // Output row 0 maps to -0.25 and is lifted to 0. Row 5 maps to 2.25, which the clamp inside
    // bilinear brings back to 2.
    EXPECT_NEAR(outs[3].f32()[i], bilinear(std::max(0.0, (o[2] + 0.5) / 2 - 0.5), std::max(0.0, (o[3] + 0.5) / 2 - 0.5), o[1]), 1e-5) << i;
  }
  // Quantised with step 0.5 around 3: values up to (255 − 3) · 0.5 survive the round trip.
  EXPECT_EQ(values(outs[4]), values(x));
}

// softmax(q·kᵀ/√E + bias)·v in double for q [B, H, L, E] and k, v [B, H or 1, S, …]; bias(b·H + h,
// l, s) adds to a score (-inf blocks it), and a row blocked everywhere attends to nothing.
Tensor naiveAttention(const Tensor& q, const Tensor& k, const Tensor& v,
                      const std::function<double(int64_t, int64_t, int64_t)>& bias) {
  const int64_t B = q.shape()[0], Hd = q.shape()[1], L = q.shape()[2], E = q.shape()[3];
  // v is taken to have the same head count and length as k, since it is indexed with k's sizes
  // below. Only its width is its own.
  const int64_t Hk = k.shape()[1], S = k.shape()[2], EV = v.shape()[3];
  Tensor expected = Tensor::zeros(DataType::fp32, {B, Hd, L, EV});
  for (int64_t b = 0; b < B * Hd; ++b) {
    // Batch and head are counted together in b. When the heads share one set of keys, dividing by
    // the head count gives the batch: with 2 heads, b = 3 uses key block 1.
    const int64_t kb = Hk == 1 ? b / Hd : b;
    for (int64_t l = 0; l < L; ++l) {
      std::vector<double> score(S);
      double m = -INFINITY;
      for (int64_t s = 0; s < S; ++s) {
        double d = 0;
        for (int64_t e = 0; e < E; ++e) d += q.f32()[(b * L + l) * E + e] * k.f32()[(kb * S + s) * E + e];
        score[s] = d / std::sqrt(static_cast<double>(E)) + bias(b, l, s);
        m = std::max(m, score[s]);
      }
      // A fully blocked row stays at the zeros it was created with. Going on would compute -inf
      // minus -inf and fill the row with NaN.
      if (m == -INFINITY) continue;
      double sum = 0;
      // Subtracting the maximum makes the largest exponent 0, so exp can't overflow and the sum is
      // at least 1. The scores are replaced by unnormalised weights and divided by the sum when
      // used.
      for (double& sc : score) sum += (sc = std::exp(sc - m));
      for (int64_t e = 0; e < EV; ++e) {
        double acc = 0;
        for (int64_t s = 0; s < S; ++s) acc += score[s] / sum * v.f32()[(kb * S + s) * EV + e];
        expected.f32()[(b * L + l) * EV + e] = static_cast<float>(acc);
      }
    }
  }
  return expected;
}

// Axes 1 and 2 of a rank-4 tensor swapped, as a dense copy.
Tensor swapAxes12(const Tensor& t) {
  const Shape& s = t.shape();
  const Shape swapped = {s[0], s[2], s[1], s[3]};
  // The swap is its own inverse, so the same function turns [batch, L, heads, E] into [batch,
  // heads, L, E] and back.
  return filled(DataType::fp32, swapped, [&](int64_t i) {
    auto o = unravel(i, swapped);
    return t.f32()[ravel({o[0], o[2], o[1], o[3]}, s)];
  });
}

TEST(ShapeKernelTests, ScaledDotProductAttentionWithMasks) {
  // Query lengths below, at and across the kernel's row tiles (261 splits into tiles of two
  // sizes); keys and values shared by the heads; masks that block whole rows.
  struct Case { int64_t B, H, L, S, E, EV; bool sharedKeys; };
  const Case cases[] = {{2, 3, 4, 5, 8, 6, false}, {1, 2, 261, 70, 16, 24, true}, {1, 1, 256, 9, 64, 3, false}};
  for (const Case& cs : cases) {
    const int64_t B = cs.B, Hd = cs.H, L = cs.L, S = cs.S, E = cs.E, EV = cs.EV, Hk = cs.sharedKeys ? 1 : Hd;
    Tensor q = randomTensor({B, Hd, L, E}, 60), k = randomTensor({B, Hk, S, E}, 61), v = randomTensor({B, Hk, S, EV}, 62);
    // The bool mask blocks every position of rows 2 and 5 (they attend to nothing).
    Tensor boolMask = filled(DataType::boolean, {L, S}, [&](int64_t i) { return (i / S) % 3 != 2 && (i % S) <= (i / S) + 1; });
    // One mask per batch with a head axis of 1, so it has to spread over the heads. The boolean
    // mask is plain [L, S] and spreads over batches as well.
    Tensor floatMask = randomTensor({B, 1, L, S}, 63, -2, 0);
    // 0 runs without a mask, 1 with the boolean mask as a constant, and 2 with the float mask as a
    // runtime input. Mask m is fed in each round, but only round 2 declares an input for it.
    for (int which = 0; which < 3; ++which) {
      SCOPED_TRACE(std::to_string(L) + " rows, mask " + std::to_string(which));
      Tensor out = one([&](ModelFunctionBuilder& f) {
        std::vector<Arg> args = {{"query", f.input("q", DataType::fp32, q.shape())}, {"key", f.input("k", DataType::fp32, k.shape())},
                                 {"value", f.input("v", DataType::fp32, v.shape())}};
        if (which == 1) args.emplace_back("attn_mask", f.constant(boolMask));
        if (which == 2) args.emplace_back("attn_mask", f.input("m", DataType::fp32, floatMask.shape()));
        return f.op("scaled_dot_product_attention", args);
      }, {{"q", q}, {"k", k}, {"v", v}, {"m", floatMask}});
      Tensor expected = naiveAttention(q, k, v, [&](int64_t b, int64_t l, int64_t s) {
        // True lets a position take part and false blocks it, which as an added bias is 0 or -inf.
        if (which == 1) return boolMask.u8()[l * S + s] ? 0.0 : -INFINITY;
        // The mask has one slice per batch, so the combined batch and head number is divided by
        // the head count to find it.
        return which == 2 ? static_cast<double>(floatMask.f32()[((b / Hd) * L + l) * S + s]) : 0.0;
      });
      EXPECT_TRUE(closeTensors(out, expected, 1e-5));
    }
  }
}

// Heads split from and joined back into [batch, L, heads, E] by transposes: attention reads and
// writes them in place, also when only some operands are transposed for it alone (a transposed
// value that is returned too stays a copy), when the keys and values are shared by the heads and
// when the pool's pieces hold several heads.
TEST(ShapeKernelTests, AttentionTakesOverTheHeadTransposes) {
  // sharedKeys gives the keys and values a single head, keepQuery also returns the transposed
  // query from the graph, and masked adds a float mask input.
  struct Case { int64_t B, H, L, S, E, EV; bool sharedKeys, keepQuery, masked; };
  const Case cases[] = {{2, 4, 261, 70, 16, 24, false, false, false}, {1, 3, 9, 140, 8, 8, true, false, true},
                        {2, 8, 40, 40, 32, 16, false, true, false}};
  for (const Case& cs : cases) {
    SCOPED_TRACE(std::to_string(cs.L) + " rows" + (cs.keepQuery ? ", query returned too" : ""));
    const int64_t Hk = cs.sharedKeys ? 1 : cs.H;
    // The operands start with the length before the heads, [batch, L, heads, E], so the graph has
    // to transpose them before attention can use them.
    Tensor q = randomTensor({cs.B, cs.L, cs.H, cs.E}, 70), k = randomTensor({cs.B, cs.S, Hk, cs.E}, 71);
    Tensor v = randomTensor({cs.B, cs.S, Hk, cs.EV}, 72), mask = randomTensor({cs.B, 1, cs.L, cs.S}, 73, -2, 0);
    auto outs = runGraph([&](ModelFunctionBuilder& f) {
      // Perm {0, 2, 1, 3} swaps the middle axes and undoes itself, so one helper both splits the
      // heads of the operands and joins those of the result.
      auto heads = [&](BuilderValue x) { return f.op("transpose", {{"x", x}, {"perm", f.ints({0, 2, 1, 3})}}); };
      auto qh = heads(f.input("q", DataType::fp32, q.shape()));
      std::vector<Arg> args = {{"query", qh}, {"key", heads(f.input("k", DataType::fp32, k.shape()))},
                               {"value", heads(f.input("v", DataType::fp32, v.shape()))}};
      if (cs.masked) args.emplace_back("attn_mask", f.input("m", DataType::fp32, mask.shape()));
      std::vector<BuilderValue> results = {heads(f.op("scaled_dot_product_attention", args))};
      // Returning the transposed query gives it a second reader, so it has to exist as a real
      // tensor even though attention could read the input directly.
      if (cs.keepQuery) results.push_back(qh);
      return results;
    }, {{"q", q}, {"k", k}, {"v", v}, {"m", mask}});
    // The reference works with heads ahead of the length, so the inputs are swapped before the
    // call and its result is swapped back for the comparison.
    Tensor expected = naiveAttention(swapAxes12(q), swapAxes12(k), swapAxes12(v), [&](int64_t b, int64_t l, int64_t s) {
      return cs.masked ? static_cast<double>(mask.f32()[((b / cs.H) * cs.L + l) * cs.S + s]) : 0.0;
    });
    EXPECT_TRUE(closeTensors(outs[0], swapAxes12(expected), 1e-5));
    if (cs.keepQuery) {
      // A transpose only moves values, so the tolerance is zero.
      EXPECT_TRUE(closeTensors(outs[1], swapAxes12(q), 0));
    }
  }
}

TEST(ShapeKernelTests, ConstexprDecompression) {
  // The builder is used directly rather than through runGraph, so that the outputs can be looked
  // up by name.
  ModelBuilder builder;
  auto& f = builder.function();
  auto x = f.input("x", DataType::fp32, {1});
  // Palette of 4 fp16 entries per output row block ([2, 1] blocks over a [2, 6] weight).
  Tensor indices = filled(DataType::int32, {2, 6}, [](int64_t i) { return i % 4; });
  // i / 4 tells the row block: the first palette is 1, 2, 3, 4 and the second 10, 20, 30, 40, so
  // using the wrong palette shows at once.
  Tensor lut = filled(DataType::fp16, {2, 1, 4, 1}, [](int64_t i) { return (i / 4 ? 10 : 1) * (i % 4 + 1); });
  // The indices are held as int32 here and stored in the model as uint2, whose range of 0 to 3 is
  // just what i % 4 produces.
  auto dense = f.op("constexpr_lut_to_dense", {{"indices", f.constant(indices, "", DataType::uint2)}, {"lut", f.constant(lut)}});
  // Blockwise: int4 data, one scale and offset per [1, 3] block.
  Tensor data = filled(DataType::int32, {2, 6}, [](int64_t i) { return static_cast<int>(i) - 6; });
  Tensor scale = filled(DataType::fp32, {2, 2}, [](int64_t i) { return 0.5 * (i + 1); });
  Tensor offset = filled(DataType::int32, {2, 2}, [](int64_t i) { return static_cast<int>(i) - 1; });
  // A value is scale · (data - offset) with its block's pair. Element 8 has data 2 and lies in
  // block 2, with scale 1.5 and offset 1, so it becomes 1.5.
  auto shifted = f.op("constexpr_blockwise_shift_scale", {{"data", f.constant(data, "", DataType::int4)},
                                                          {"scale", f.constant(scale)},
                                                          {"offset", f.constant(offset, "", DataType::int8)}});
  // Sparse: a uint1 mask of the output shape.
  Tensor mask = filled(DataType::int32, {2, 6}, [](int64_t i) { return i % 3 == 1; });
  // The mask is set at positions 1, 4, 7 and 10, so exactly four values are needed. They are
  // handed out in row-major order.
  Tensor nonzero = filled(DataType::fp32, {4}, [](int64_t i) { return i + 1; });
  auto sparse = f.op("constexpr_sparse_to_dense", {{"nonzero_data", f.constant(nonzero)}, {"mask", f.constant(mask, "", DataType::uint1)}});
  auto cast = f.op("constexpr_cast", {{"source_val", f.constant(lut.reshaped({8}), "", DataType::fp16)}, {"output_dtype", f.text("fp32")}});
  for (auto [name, v] : {std::pair{"dense", dense}, {"shifted", shifted}, {"sparse", sparse}, {"cast", cast}}) {
    // The input x is 1, so the product leaves the constants' values as they are while each output
    // depends on a runtime input. Both operands need one type, hence the cast of x for the fp16
    // results.
    f.output(f.op("mul", {{"x", v}, {"y", v.type.dataType == DataType::fp16 ? f.op("cast", {{"x", x}, {"dtype", f.text("fp16")}}) : x}}), name);
  }
  auto out = testing::runModel(builder, {{"x", Tensor::scalarFloat(1).reshaped({1})}});
  for (int64_t i = 0; i < 12; ++i) {
    const int64_t row = i / 6;
    EXPECT_EQ(out.at("dense").f32()[i], (row ? 10 : 1) * (i % 4 + 1)) << i;
    // There are two blocks of three columns per row, so element 8 (row 1, column 2) belongs to
    // block 1 · 2 + 0 = 2.
    const int64_t block = row * 2 + (i % 6) / 3;
    EXPECT_EQ(out.at("shifted").f32()[i], scale.f32()[block] * ((i - 6) - offset.i32()[block])) << i;
    // The set positions are 3n + 1, so i / 3 counts those before it: position 7 receives the third
    // value, 3.
    EXPECT_EQ(out.at("sparse").f32()[i], i % 3 == 1 ? (i / 3) + 1 : 0) << i;
  }
  // The last palette entry is 10 · 4 = 40, which half precision holds exactly.
  EXPECT_EQ(out.at("cast").f32()[7], 40.0f);
}

// The sparse iOS18 forms decompress only the nonzero values and hand back the mask beside them;
// constexpr_sparse_to_dense puts them in place, here as the weight of a linear layer.
TEST(ShapeKernelTests, SparseConstexprOpsFeedALinearLayer) {
  const Shape weightShape{4, 6};
  // The condition holds where i % 5 is 0 or 3, giving 10 set positions out of 24, spread unevenly
  // over rows and blocks.
  Tensor mask = filled(DataType::int32, weightShape, [](int64_t i) { return (i * 7) % 5 < 2; });
  std::vector<int64_t> positions;
  for (int64_t i = 0; i < mask.count(); ++i) {
    // Positions are collected in row-major order, the order in which the nonzero values are
    // stored. Entry k of the data belongs at positions[k].
    if (mask.i32()[i]) positions.push_back(i);
  }
  const int64_t nonzero = static_cast<int64_t>(positions.size());
  Tensor x = filled(DataType::fp32, {1, 6}, [](int64_t i) { return 0.5 * (i + 1); });
  // Reference for the linear layer without a bias: the weight is [outputs, inputs], so each output
  // is one weight row times the input.
  auto linearOf = [](const Tensor& weight, const Tensor& in) {
    Tensor y = Tensor::zeros(DataType::fp32, {1, weight.shape()[0]});
    for (int64_t o = 0; o < weight.shape()[0]; ++o) {
      for (int64_t k = 0; k < weight.shape()[1]; ++k) y.f32()[o] += weight.f32()[o * weight.shape()[1] + k] * in.f32()[k];
    }
    return y;
  };

  // Blockwise shift and scale over [2, 3] blocks of the dense [4, 6] weight.
  Tensor data = filled(DataType::int32, {nonzero}, [](int64_t k) { return static_cast<int>(k % 9) - 4; });
  Tensor scale = filled(DataType::fp32, {2, 2}, [](int64_t i) { return 0.25 * (i + 1); });
  Tensor offset = filled(DataType::int32, {2, 2}, [](int64_t i) { return static_cast<int>(i) - 2; });
  Tensor shiftedDense = Tensor::zeros(DataType::fp32, weightShape);
  std::vector<float> shiftedValues;
  for (int64_t k = 0; k < nonzero; ++k) {
    const int64_t row = positions[k] / 6, column = positions[k] % 6;
    // Two blocks lie side by side, so the block row counts double. Position 13 is row 2, column 1,
    // which is block 2: its data value 1 becomes 0.75 · (1 - 0) = 0.75.
    const int64_t block = (row / 2) * 2 + column / 3;
    shiftedValues.push_back(scale.f32()[block] * static_cast<float>(data.i32()[k] - offset.i32()[block]));
    shiftedDense.f32()[positions[k]] = shiftedValues.back();
  }

  // A palette of two-value vectors along axis 0: the dense weight is [8, 6].
  Tensor indices = filled(DataType::int32, {nonzero}, [](int64_t k) { return k % 4; });
  // A single palette serves the whole weight and has 4 entries of 2 values: (-3, -1.5), (0, 1.5),
  // (3, 4.5) and (6, 7.5).
  Tensor lut = filled(DataType::fp32, {1, 1, 4, 2}, [](int64_t i) { return 1.5 * static_cast<double>(i) - 3; });
  Tensor paletteDense = Tensor::zeros(DataType::fp32, {8, 6});
  for (int64_t k = 0; k < nonzero; ++k) {
    const int64_t row = positions[k] / 6, column = positions[k] % 6;
    // Each index expands to two values stacked along axis 0, so mask row r fills dense rows 2r and
    // 2r + 1 in the same column.
    for (int64_t v = 0; v < 2; ++v) paletteDense.f32()[(row * 2 + v) * 6 + column] = lut.f32()[indices.i32()[k] * 2 + v];
  }

  auto outs = runGraph([&](ModelFunctionBuilder& f) {
    auto in = f.input("x", DataType::fp32, x.shape());
    // The operation has two results, the mask first and the nonzero values second. The dense
    // helper below relies on that order.
    auto shifted = f.operation("constexpr_sparse_blockwise_shift_scale",
                               {{"data_mask", f.constant(mask, "", DataType::uint1)},
                                {"nonzero_data", f.constant(data, "", DataType::int8)},
                                {"scale", f.constant(scale)},
                                {"offset", f.constant(offset, "", DataType::int8)}});
    // The mask given here marks indices, not values, and is [4, 6]. The mask that comes back must
    // cover the expanded [8, 6] weight.
    auto palette = f.operation("constexpr_lut_to_sparse",
                               {{"indices_mask", f.constant(mask, "", DataType::uint1)},
                                {"indices_nonzero_data", f.constant(indices, "", DataType::uint2)},
                                {"lut", f.constant(lut)},
                                {"vector_axis", f.scalar(0)}});
    auto dense = [&](const std::vector<BuilderValue>& parts) {
      return f.op("constexpr_sparse_to_dense", {{"nonzero_data", parts[1]}, {"mask", parts[0]}});
    };
    // The raw sparse results are returned next to the linear layers, so a wrong value or mask can
    // be told apart from a fault in placing them.
    return std::vector<BuilderValue>{shifted[1], f.op("linear", {{"x", in}, {"weight", dense(shifted)}}), palette[0],
                                     f.op("linear", {{"x", in}, {"weight", dense(palette)}})};
  }, {{"x", x}});
  // The values are indexed up to nonzero below, so a wrong count must stop the test here.
  ASSERT_EQ(outs[0].count(), nonzero);
  for (int64_t k = 0; k < nonzero; ++k) EXPECT_EQ(outs[0].f32()[k], shiftedValues[k]) << k;
  EXPECT_TRUE(closeTensors(outs[1], linearOf(shiftedDense, x), 1e-6));
  ASSERT_EQ(outs[2].shape(), (Shape{8, 6}));
  // Row i / 6 of the expanded mask repeats mask row i / 12, because each vector of two fills two
  // neighbouring rows.
  for (int64_t i = 0; i < 48; ++i) EXPECT_EQ(outs[2].i32()[i], mask.i32()[(i / 12) * 6 + i % 6]) << i;
  EXPECT_TRUE(closeTensors(outs[3], linearOf(paletteDense, x), 1e-6));
}

}  // namespace
}  // namespace platform::mil
