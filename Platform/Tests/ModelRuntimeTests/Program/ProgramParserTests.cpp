/*
 * Checks that MIL program text is parsed, loaded and run as written, and that bad programs and
 * damaged weight files are rejected with useful errors. Most tests write a model.mil into a
 * scratch model directory, load it with LoadedProgram and compare the predicted tensors with
 * values worked out by hand. Weight files must be in place before the load, because the text
 * refers to them by byte offset. The error tests catch the typed exceptions and look at the line,
 * the file and part of the message. The last test stops at the syntax tree and neither compiles
 * nor runs anything.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "ModelRuntime/Program/BlobFile.h"
#include "ModelRuntime/Program/ProgramError.h"
#include "ModelRuntime/Program/ProgramParser.h"
#include "ProgramTestSupport.h"

namespace platform::mil {
namespace {

using testing::ScratchDirectory;

// Parent directories are made first because an ofstream does not create them. The stream is a
// temporary, so it is flushed and closed at the end of its statement and the text can be read back
// as soon as this returns.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path) << text;
}

// Writes the text as the model.mil of m.mlmodelc inside the scratch directory and loads that
// directory. A test whose program reads weights has to put them under the same m.mlmodelc before
// calling this. Load errors pass through to the caller as exceptions.
std::shared_ptr<LoadedProgram> loadText(const ScratchDirectory& dir, const std::string& mil) {
  writeFile(dir.file("m.mlmodelc/model.mil"), mil);
  return LoadedProgram::load(dir.file("m.mlmodelc"), {});
}

// Returns outputs keyed by name, stored without the clone that the shared test helper makes. The
// callback hands out pointers into feeds and gives null for a name that was not fed. The second
// argument is null because these programs keep no state.
std::map<std::string, Tensor> predict(const LoadedProgram& p, const std::map<std::string, Tensor>& feeds) {
  std::map<std::string, Tensor> out;
  for (auto& o : p.predict([&](const std::string& n) -> const Tensor* {
         auto it = feeds.find(n);
         return it == feeds.end() ? nullptr : &it->second;
       }, nullptr)) {
    out[o.name] = o.value;
  }
  return out;
}

// In this form even scalars and strings are written as rank-zero tensors, and 0x1p+1 is a
// hexadecimal float equal to 2. The value names on the left (prod, var_3) differ from the name
// attributes, and results are looked up by the former. For element 4, x is 2 and y is -1, so prod
// is -2 and var_3 is -4.
const char* kOldForm = R"(program(1.0)
[buildInfo = dict<tensor<string, []>, tensor<string, []>>({{"builder", "1.0"}, {"writer", "2.1"}})]
{
    func main<ios16>(tensor<fp16, [1, 10]> x, tensor<fp16, [1, 10]> y) {
            tensor<fp16, []> two = const()[name = tensor<string, []>("two"), val = tensor<fp16, []>(0x1p+1)];
            tensor<fp16, [1, 10]> prod = mul(x = x, y = y)[name = tensor<string, []>("op_3_cast_fp16")];
            tensor<fp16, [1, 10]> var_3 = mul(x = prod, y = two)[name = tensor<string, []>("scaled")];
        } -> (var_3);
}
)";

TEST(ProgramParserTests, ReadsTheOldLiteralFormAndRuns) {
  ScratchDirectory dir;
  auto program = loadText(dir, kOldForm);
  // Halves from 0 to 4.5 and integers from 3 down to -6 are exact in fp16, as are their doubled
  // products, so rounding does not blur the comparison.
  Tensor x = testing::filled(DataType::fp16, {1, 10}, [](int64_t i) { return i * 0.5; });
  Tensor y = testing::filled(DataType::fp16, {1, 10}, [](int64_t i) { return 3 - i; });
  auto out = predict(*program, {{"x", x}, {"y", y}});
  Tensor expected = testing::filled(DataType::fp16, {1, 10}, [](int64_t i) { return 2 * (i * 0.5) * (3 - i); });
  EXPECT_TRUE(testing::closeTensors(out.at("var_3"), expected, 1e-3));
  EXPECT_EQ(out.at("var_3").dataType(), DataType::fp16);
  // Without metadata the description comes from the signature.
  ASSERT_EQ(program->function().inputs.size(), 2u);
  EXPECT_EQ(program->function().inputs[0].dataType, DataType::fp16);
  EXPECT_EQ(program->function().outputs.at(0).name, "var_3");
}

// Stores twelve values in each of twelve element types, casts them back to fp32 in one program and
// stacks the results, so a decoding error shows up in the row of its type. The same program covers
// scalar literals, a tuple argument and an operation with two results.
TEST(ProgramParserTests, ReadsNewLiteralsTuplesSeveralOutputsAndBlobsOfEveryType) {
  ScratchDirectory dir;
  BlobFileWriter blobs;
  // Values run from -4 to 7, which fits the narrowest signed type used here: int4 ends at 7. The
  // unsigned types need data of their own because of the negative values.
  Tensor w = testing::filled(DataType::fp32, {2, 6}, [](int64_t i) { return i - 4.0; });
  const uint64_t wFp32 = blobs.add(w, DataType::fp32);
  const uint64_t wFp16 = blobs.add(w, DataType::fp16);
  const uint64_t wInt8 = blobs.add(w, DataType::int8);
  // Values reach 220, past the int8 limit, so reading the bytes as signed would turn 220 into -36
  // and fail.
  const uint64_t wUint8 = blobs.add(testing::filled(DataType::int32, {2, 6}, [](int64_t i) { return i * 20; }), DataType::uint8);
  const uint64_t wInt16 = blobs.add(w, DataType::int16);
  // Values above 32767 tell uint16 from int16: read as signed, 60000 would come back as -5536.
  const uint64_t wUint16 = blobs.add(testing::filled(DataType::int32, {2, 6}, [](int64_t i) { return 60000 + i; }), DataType::uint16);
  const uint64_t wInt32 = blobs.add(w, DataType::int32);
  // Values go from 3 to 14, so those from 8 up would turn negative if the four bits were taken as
  // signed.
  const uint64_t wUint4 = blobs.add(testing::filled(DataType::int32, {2, 6}, [](int64_t i) { return i + 3; }), DataType::uint4);
  const uint64_t wInt4 = blobs.add(w, DataType::int4);
  const uint64_t wUint1 = blobs.add(testing::filled(DataType::int32, {2, 6}, [](int64_t i) { return i % 3 == 0; }), DataType::uint1);
  // i % 8 covers the full three-bit range, 0 to 7, within the twelve elements.
  const uint64_t wUint3 = blobs.add(testing::filled(DataType::int32, {2, 6}, [](int64_t i) { return i % 8; }), DataType::uint3);
  const uint64_t wUint6 = blobs.add(testing::filled(DataType::int32, {2, 6}, [](int64_t i) { return i * 5; }), DataType::uint6);
  std::filesystem::create_directories(dir.file("m.mlmodelc/weights"));
  blobs.write(dir.file("m.mlmodelc/weights/weight.bin"));
  // Builds the text of a constant stored in the weight file. The offset must be the one that add
  // returned for that tensor, and @model_path has to resolve to the m.mlmodelc directory, where
  // the file was just written.
  auto blob = [](const char* type, uint64_t offset) {
    return std::string("tensor<") + type + ", [2, 6]>(BLOBFILE(path = string(\"@model_path/weights/weight.bin\"), offset = uint64(" +
           std::to_string(offset) + ")))";
  };
  std::string mil =
      "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2, 6]> x) {\n"
      "            string to = const()[name = string(\"to\"), val = string(\"fp32\")];\n"
      "            int32 ax = const()[name = string(\"ax\"), val = int32(0)];\n"
      "            tensor<int32, [2]> sizes = const()[name = string(\"sizes\"), val = tensor<int32, [2]>([2, 4])];\n";
  // The order here becomes the order of the stacked rows, so the numbered checks below depend on
  // it: entry 3 is uint8 and is checked as at(3, i).
  const std::pair<const char*, uint64_t> kinds[] = {
      {"fp32", wFp32}, {"fp16", wFp16}, {"int8", wInt8}, {"uint8", wUint8}, {"int16", wInt16}, {"uint16", wUint16},
      {"int32", wInt32}, {"uint4", wUint4}, {"int4", wInt4}, {"uint1", wUint1}, {"uint3", wUint3}, {"uint6", wUint6}};
  std::string values;
  for (const auto& [type, offset] : kinds) {
    const std::string t = type;
    // Each type gets a constant w_<type> and a cast f_<type>. The cast brings them to one common
    // type, which the single fp32 result of the stack needs.
    mil += "            tensor<" + t + ", [2, 6]> w_" + t + " = const()[name = string(\"w_" + t + "\"), val = " +
           blob(type, offset) + "];\n";
    mil += "            tensor<fp32, [2, 6]> f_" + t + " = cast(dtype = to, x = w_" + t + ")[name = string(\"c_" + t +
           "\")];\n";
    values += (values.empty() ? "" : ", ") + std::string("f_") + t;
  }
  // The leading 12 is the number of entries in kinds and has to change along with it.
  mil += "            tensor<fp32, [12, 2, 6]> all = stack(axis = ax, values = (" + values + "))[name = string(\"all\")];\n";
  mil += "            int32 last = const()[name = string(\"last\"), val = int32(-1)];\n";
  // One statement declares two results. Axis -1 is the last one, of size 6, and the sizes 2 and 4
  // add up to it.
  mil += "            tensor<fp32, [2, 2]> a, tensor<fp32, [2, 4]> b = split(axis = last, split_sizes = sizes, x = x)[name = string(\"s\")];\n";
  mil += "        } -> (all, a, b);\n}\n";
  auto program = loadText(dir, mil);
  Tensor x = testing::filled(DataType::fp32, {2, 6}, [](int64_t i) { return i; });
  auto out = predict(*program, {{"x", x}});
  const Tensor& all = out.at("all");
  // Each stacked block holds 2 * 6 = 12 elements, so block k starts at k * 12.
  auto at = [&](int k, int i) { return all.f32()[k * 12 + i]; };
  for (int i = 0; i < 12; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(at(0, i), i - 4.0f);
    EXPECT_EQ(at(1, i), i - 4.0f);
    EXPECT_EQ(at(2, i), i - 4.0f);
    EXPECT_EQ(at(3, i), static_cast<float>(i * 20));
    EXPECT_EQ(at(4, i), i - 4.0f);
    EXPECT_EQ(at(5, i), static_cast<float>(60000 + i));
    EXPECT_EQ(at(6, i), i - 4.0f);
    EXPECT_EQ(at(7, i), static_cast<float>(i + 3));
    EXPECT_EQ(at(8, i), i - 4.0f);
    EXPECT_EQ(at(9, i), i % 3 == 0 ? 1.0f : 0.0f);
    EXPECT_EQ(at(10, i), static_cast<float>(i % 8));
    EXPECT_EQ(at(11, i), static_cast<float>(i * 5));
  }
  EXPECT_EQ(out.at("a").shape(), (Shape{2, 2}));
  // The rows of x are 0 to 5 and 6 to 11, and b takes columns 2 to 5 of both. Its first element is
  // therefore 2 and its last, index 7, is 11.
  EXPECT_EQ(out.at("b").f32()[0], 2.0f);
  EXPECT_EQ(out.at("b").f32()[7], 11.0f);
}

// The constexpr operation has empty parentheses and carries its data, scale and zero point in the
// attribute list. There is one scale per row along axis 0, while the scalar zero point serves both
// rows. The first weight of row 1 is (-1 - 1) * 2 = -4.
TEST(ProgramParserTests, AcceptsOlderConstexprWithParametersAsAttributes) {
  ScratchDirectory dir;
  auto program = loadText(dir, R"(program(1.0)
{
    func main<ios16>(tensor<fp32, [1, 3]> x) {
            tensor<fp32, [2, 3]> w = constexpr_affine_dequantize()[axis = tensor<int32, []>(0), name = tensor<string, []>("w"), quantized_data = tensor<int8, [2, 3]>([[1, 2, 3], [-1, -2, -3]]), scale = tensor<fp32, [2]>([0x1p-1, 0x1p+1]), zero_point = tensor<int8, []>(1)];
            tensor<fp32, [1, 2]> y = linear(weight = w, x = x)[name = tensor<string, []>("y")];
        } -> (y);
}
)");
  Tensor x = testing::filled(DataType::fp32, {1, 3}, [](int64_t i) { return i + 1; });
  auto out = predict(*program, {{"x", x}});
  // w = [[0, 0.5, 1], [-4, -6, -8]]; y = w · [1, 2, 3]
  EXPECT_FLOAT_EQ(out.at("y").f32()[0], 4.0f);
  // Row 1 gives -4 * 1 - 6 * 2 - 8 * 3 = -40, and row 0 gives 0 + 1 + 3 = 4.
  EXPECT_FLOAT_EQ(out.at("y").f32()[1], -40.0f);
}

// One faulty program with the error it has to raise. The words only need to occur somewhere in the
// message.
struct BadProgram {
  const char* label;
  std::string text;
  // True expects UnsupportedModelError, false expects ModelFormatError.
  bool unsupported;
  int line;
  const char* words;
};

TEST(ProgramParserTests, ReportsBadProgramsWithTheirLine) {
  const std::string head = "program(1.3)\n{\n    func main<ios18>(tensor<fp16, [2]> x) {\n";
  // The tail returns y, so a case that gets past its other checks must define a value of that
  // name. The missing output case defines z instead.
  const std::string tail = "        } -> (y);\n}\n";
  const BadProgram cases[] = {
      {"unknown op", head + "            tensor<fp16, [2]> y = frobnicate(x = x)[name = string(\"y\")];\n" + tail, true, 4,
       "unknown operation 'frobnicate'"},
      {"type mismatch", head + "            tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")];\n" + tail, false, 4,
       "type mismatch"},
      {"shape mismatch", head + "            tensor<fp16, [3]> y = relu(x = x)[name = string(\"y\")];\n" + tail, false, 4,
       "type mismatch"},
      {"mixed operands", head + "            fp32 one = const()[name = string(\"one\"), val = fp32(1.0)];\n"
                                "            tensor<fp16, [2]> y = add(x = x, y = one)[name = string(\"y\")];\n" + tail,
       false, 5, "is fp16 but 'y' is fp32"},
      {"undefined name", head + "            tensor<fp16, [2]> y = relu(x = z)[name = string(\"y\")];\n" + tail, false, 4,
       "'z'"},
      {"unknown data type", "program(1.3)\n{\n    func main<ios18>(tensor<fp9, [2]> x) {\n" + tail, true, 3,
       "unsupported data type 'fp9'"},
      {"syntax", head + "            tensor<fp16, [2]> y = relu(x = x)[name = string(\"y\")]\n" + tail, false, 5,
       "expected ';'"},
      {"missing output", head + "            tensor<fp16, [2]> z = relu(x = x)[name = string(\"y\")];\n" + tail, false, 3,
       "returns 'y'"},
  };
  for (const BadProgram& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDirectory dir;
    try {
      loadText(dir, c.text);
      // Without this, a program that loads by mistake would skip both handlers and the case would
      // pass unchecked.
      ADD_FAILURE() << "loaded";
    } catch (const UnsupportedModelError& e) {
      // Each handler checks the flag, so the right message under the wrong exception type still
      // fails.
      EXPECT_TRUE(c.unsupported) << e.errorDescription();
      EXPECT_EQ(e.line(), c.line) << e.errorDescription();
      EXPECT_NE(e.errorDescription().find(c.words), std::string::npos) << e.errorDescription();
      EXPECT_NE(e.errorDescription().find("not supported"), std::string::npos);
    } catch (const ModelFormatError& e) {
      EXPECT_FALSE(c.unsupported) << e.errorDescription();
      EXPECT_EQ(e.line(), c.line) << e.errorDescription();
      EXPECT_EQ(e.file(), "model.mil");
      EXPECT_NE(e.errorDescription().find(c.words), std::string::npos) << e.errorDescription();
    }
  }
}

// Damages the weight file of a valid model in two ways, first by cutting it short and then by
// changing one byte, and expects a different message for each.
TEST(ProgramParserTests, RejectsATruncatedBlobFileAndAWrongSentinel) {
  ScratchDirectory dir;
  ModelBuilder builder;
  auto& f = builder.function();
  auto x = f.input("x", DataType::fp32, {1, 16});
  f.output(f.op("add", {{"x", x}, {"y", f.constant(testing::randomTensor({1, 16}, 3))}}), "y");
  const std::string path = builder.write(dir.file("m.mlmodelc"));
  const std::string weights = path + "/weights/weight.bin";
  // An intact copy is kept so that the second half does not start from the truncated file.
  std::filesystem::copy_file(weights, dir.file("good.bin"));

  // Leaves 138 bytes, too few for the stored weight, so the load has to notice that the data runs
  // past the end of the file.
  std::filesystem::resize_file(weights, 64 + 64 + 10);
  try {
    LoadedProgram::load(path, {});
    ADD_FAILURE() << "loaded a truncated blob file";
  } catch (const ModelFormatError& e) {
    EXPECT_NE(e.file().find("weight.bin"), std::string::npos);
    EXPECT_NE(e.errorDescription().find("truncated"), std::string::npos) << e.errorDescription();
  }

  // overwrite_existing is required because the shortened file is still there and copy_file would
  // otherwise fail. The copy also restores the full length, so the next load can get as far as the
  // sentinel.
  std::filesystem::copy_file(dir.file("good.bin"), weights, std::filesystem::copy_options::overwrite_existing);
  {
    // Opening for both reading and writing keeps the contents, whereas out alone would empty the
    // file. The inner scope closes the stream, so the changed byte is on disk before the load.
    std::fstream file(weights, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(64);
    file.put('\x12');
  }
  try {
    LoadedProgram::load(path, {});
    ADD_FAILURE() << "loaded a blob with a wrong sentinel";
  } catch (const ModelFormatError& e) {
    EXPECT_NE(e.errorDescription().find("wrong sentinel"), std::string::npos) << e.errorDescription();
  }
}

// Calls the parser directly on text, so no model directory is needed. The program mixes a state
// parameter, an unknown dimension, nested tuple and dictionary attributes, an operation without
// results and a second function with an empty body.
TEST(ProgramParserTests, ParsesFunctionAttributesStatesAndUnknownDimensions) {
  ProgramSyntax p = ProgramParser::parse(R"(program(1.3)
{
    func main<ios18>(state<tensor<fp16, [1, 4]>> kv, tensor<int32, [1, ?]> ids) [FlexibleShapeInformation = tuple<tuple<string, dict<string, tensor<int32, [?]>>>>(((("DefaultShapes", {{"ids", [1, 1]}}))))] {
            tensor<fp16, [1, 4]> r = read_state(input = kv)[name = string("r")];
            write_state(data = r, input = kv)[name = string("w")];
        } -> (r);
    func other<ios18>(tensor<fp32, []> s) {
        } -> (s);
}
)");
  ASSERT_EQ(p.functions.size(), 2u);
  const FunctionSyntax& main = p.functions[0];
  // A state type wraps its tensor type, so the shape is read from elements[0] and not from the
  // type itself.
  EXPECT_TRUE(main.parameters[0].type.isState());
  EXPECT_EQ(main.parameters[0].type.elements[0].shape, (Shape{1, 4}));
  // An unknown dimension, written ?, is kept as -1.
  EXPECT_EQ(main.parameters[1].type.shape, (Shape{1, -1}));
  ASSERT_EQ(main.attributes.size(), 1u);
  EXPECT_EQ(main.attributes[0].first, "FlexibleShapeInformation");
  ASSERT_EQ(main.operations.size(), 2u);
  // write_state is written without a result on its left, which the parser turns into an empty
  // output list.
  EXPECT_TRUE(main.operations[1].outputs.empty());
  EXPECT_EQ(main.operations[1].type, "write_state");
  EXPECT_EQ(p.functions[1].name, "other");
}

}  // namespace
}  // namespace platform::mil
