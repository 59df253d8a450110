// Model packages: the builder's package form compiled back into a model directory that predicts
// like the directly built one, and packages that must not compile.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "ModelRuntime/MLModel.h"
#include "ModelRuntime/MLModelError.h"
#include "ModelRuntime/ModelNotSupportedError.h"
#include "ModelRuntime/Program/ModelPackage.h"
#include "ModelRuntime/Program/ModelSpecification.h"
#include "ModelRuntime/Program/ProgramError.h"
#include "ModelRuntime/Program/ProgramParser.h"
#include "ModelRuntime/Program/ProtobufWriter.h"
#include "ProgramTestSupport.h"

namespace platform::mil {
namespace {

namespace fs = std::filesystem;
using testing::filled;
using testing::randomTensor;
using testing::predict;
using testing::ScratchDirectory;

// Reads in binary mode so that files can be compared byte for byte. A file that cannot be opened
// reads as empty.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces the whole content; the parent directory must exist. The temporary stream is closed at
// the end of the statement, so the bytes can be read straight after.
void writeFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Points the temporary directory at a scratch directory for one test, so what the compiler
// leaves there can be listed.
class TemporaryDirectoryOverride {
 public:
  // The scratch directory is a member and so exists before this body runs. The old value is copied
  // into a string, because setenv may invalidate the pointer that getenv returned.
  TemporaryDirectoryOverride() {
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // Runs before dir_ is destroyed, so the variable stops naming the directory first. If TMPDIR was
  // unset before, it is unset again and not set to an empty text.
  ~TemporaryDirectoryOverride() {
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  // Lists the top level only, in no particular order.
  std::vector<fs::path> entries() const {
    return {fs::directory_iterator(dir_.path()), fs::directory_iterator()};
  }

 private:
  ScratchDirectory dir_;
  // Empty when TMPDIR was not set, which is different from being set to an empty string.
  std::optional<std::string> old_;
};

// Values that fit every stored type: small non-negative integers for the unsigned sub-byte
// types, a signed ramp for the others.
Tensor constantValues(DataType type, int64_t count) {
  const int bits = bitWidth(type);
  // The values travel in fp32 and take their stored type when the constant is made. For up to 12
  // elements they fit: uint3 counts 0 to 7 and wraps, int4 starts at -8, floats start at -0.5,
  // unsigned types reach 3 * 11 = 33, and the other integers run from -20 to 35.
  return filled(DataType::fp32, {count}, [&](int64_t i) {
    if (isSubByte(type) && type != DataType::int4) return static_cast<double>(i % (1 << bits));
    if (type == DataType::int4) return static_cast<double>(i % 16 - 8);
    if (isFloat(type)) return (static_cast<double>(i) - 1.5) / 3.0;
    if (type == DataType::boolean) return static_cast<double>(i % 3 == 0);
    if (type == DataType::uint8 || type == DataType::uint16 || type == DataType::uint32) return static_cast<double>(3 * i);
    return static_cast<double>(5 * i - 20);
  });
}

const std::vector<DataType>& storedTypes() {
  // Built once on first use; the returned reference stays valid for the rest of the run.
  static const std::vector<DataType> types = {
      DataType::fp16,  DataType::fp32,  DataType::int8,  DataType::uint8, DataType::int16,
      DataType::uint16, DataType::int32, DataType::uint32, DataType::int4, DataType::uint1,
      DataType::uint2, DataType::uint3, DataType::uint4, DataType::uint6, DataType::boolean};
  return types;
}

// "step" adds x and a weight to the state and returns the sum; "peek" returns the same sum and
// leaves the state alone.
void addStatefulFunctions(ModelBuilder& b) {
  // Both functions declare the same state name, type and shape, which lets them share it. They
  // differ in opset and in whether they write.
  for (const char* name : {"step", "peek"}) {
    auto& f = b.function(name, name == std::string("step") ? "ios18" : "ios17");
    auto total = f.state("total", DataType::fp16, {1, 12});
    auto x = f.input("x", DataType::fp16, {1, 12});
    auto current = f.op("read_state", {{"input", total}});
    auto w = f.constant(constantValues(DataType::fp16, 12), "w", DataType::fp16);
    // Computes total + x + w. The read comes first, so in "step" the sum is based on the state as
    // it was before the write.
    auto next = f.op("add", {{"x", f.op("add", {{"x", current}, {"y", x}})}, {"y", w}});
    if (name == std::string("step")) f.operation("write_state", {{"input", total}, {"data", next}});
    f.output(next, "y");
  }
}

// A model with every construct the builder writes: three functions (two opsets), a state
// shared by two of them, ranged, enumerated and optional inputs, and blob (12 elements) and
// immediate (4 elements) constants of each stored type, each cast to fp32 and returned.
ModelBuilder everything() {
  ModelBuilder b;
  b.setDescription("Every construct", "Tests", "MIT", "2.0");
  b.setUserDefined("sample_rate", "16000");
  // The quotes, line break and tab need escaping in text formats; the test checks that they come
  // back unchanged.
  b.setUserDefined("quote", "say \"hi\"\n\tbye");
  {
    auto& f = b.function("main");
    BuilderInputOptions ranged;
    // One pair of lower and upper bound for each dimension, where -1 leaves the upper end open.
    // The test uses this by passing {1, 3, 6} although the declared shape is {1, 2, 6}.
    ranged.ranges = {{1, 1}, {1, -1}, {6, 6}};
    auto x = f.input("x", DataType::fp32, {1, 2, 6}, ranged);
    BuilderInputOptions enumerated;
    // The test predicts with {2, 6}, the choice that is not the declared shape.
    enumerated.enumeratedShapes = {{1, 6}, {2, 6}};
    auto bias = f.input("bias", DataType::fp16, {1, 6}, enumerated);
    BuilderInputOptions optional;
    optional.optional = true;
    // The test leaves scale out of its inputs, so both models have to fall back on this default.
    optional.defaultValue = 0.25;
    auto scale = f.input("scale", DataType::fp32, {1}, optional);
    auto w = f.constant(randomTensor({3, 6}, 5), "w", DataType::fp16);
    // x is cast to fp16 to match the weight, and the {3, 6} weight maps the 6 features to 3. The
    // result goes back to fp32 on the next line, because scale is fp32.
    auto projected = f.op("linear", {{"x", f.op("cast", {{"x", x}, {"dtype", f.text("fp16")}})}, {"weight", w}});
    f.output(f.op("mul", {{"x", f.op("cast", {{"x", projected}, {"dtype", f.text("fp32")}})}, {"y", scale}}), "projected");
    f.output(f.op("add", {{"x", bias}, {"y", f.floats(DataType::fp16, {6}, {1, -2, 0.5f, 4, -8, 16})}}), "biased");
    f.output(f.op("concat", {{"values", std::vector<BuilderValue>{x, x}}, {"axis", f.scalar(1)}, {"interleave", f.boolean(false)}}),
             "doubled");
    for (DataType type : storedTypes()) {
      for (int64_t count : {4, 12}) {
        auto c = f.constant(constantValues(type, count), "", type);
        // Type name and count together keep the output names unique, and a mismatch reported under
        // that name points to one stored type and one size.
        const std::string name = std::string(dataTypeName(type)) + "_" + std::to_string(count);
        f.output(f.op("cast", {{"x", c}, {"dtype", f.text("fp32")}}), name);
      }
    }
  }
  addStatefulFunctions(b);
  // Names the function that is used when a load asks for none, which the test relies on near its
  // end.
  b.setDefaultFunction("main");
  return b;
}

void expectSameFeatures(const std::vector<FeatureSchema>& a, const std::vector<FeatureSchema>& b) {
  // An ASSERT, since the loop indexes both vectors. It leaves just this helper, and the calling
  // test goes on.
  ASSERT_EQ(a.size(), b.size());
  for (size_t i = 0; i < a.size(); ++i) {
    SCOPED_TRACE(a[i].name);
    EXPECT_EQ(a[i].name, b[i].name);
    EXPECT_EQ(a[i].kind, b[i].kind);
    EXPECT_EQ(a[i].dataType, b[i].dataType);
    EXPECT_EQ(a[i].shape, b[i].shape);
    EXPECT_EQ(a[i].enumeratedShapes, b[i].enumeratedShapes);
    EXPECT_EQ(a[i].ranges, b[i].ranges);
    EXPECT_EQ(a[i].optional, b[i].optional);
    EXPECT_EQ(a[i].defaultValue, b[i].defaultValue);
  }
}

void expectSameOutputs(const std::map<std::string, Tensor>& a, const std::map<std::string, Tensor>& b) {
  // Equal sizes plus every name of a being present in b means that both maps have the same names.
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [name, tensor] : a) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(b.count(name));
    // The tolerance is 0: both models hold the same operations and weights, so their results have
    // to agree without any rounding allowance.
    EXPECT_TRUE(testing::closeTensors(b.at(name), tensor, 0));
  }
}

// Writes one builder model twice, directly and as a package, compiles the package and uses the
// direct form as the reference for file content, schema and predictions.
TEST(ModelPackageTests, PackagesCompileIntoModelsThatPredictLikeTheDirectlyBuiltOnes) {
  ScratchDirectory dir;
  // Must be in place before the compile below, as it decides where the compiled model goes.
  TemporaryDirectoryOverride temporary;
  const ModelBuilder builder = everything();
  const std::string direct = builder.write(dir.file("Every.mlmodelc"));
  const std::string package = builder.writePackage(dir.file("Every.mlpackage"));
  const fs::path compiled = MLModel::compileModel(package);
  EXPECT_EQ(compiled.filename(), "Every.mlmodelc");
  // The compiled model sits in a directory of its own inside the temporary directory, so two steps
  // up from it must be the directory that holds the first entry.
  EXPECT_EQ(compiled.parent_path().parent_path(), temporary.entries().at(0).parent_path());
  // The weight file is carried over unchanged, so every offset in the program still holds.
  EXPECT_EQ(readFile(compiled / "weights/weight.bin"), readFile(package + "/Data/com.apple.CoreML/weights/weight.bin"));
  // Also matches the direct form, so both ways of writing lay out the weights alike.
  EXPECT_EQ(readFile(compiled / "weights/weight.bin"), readFile(direct + "/weights/weight.bin"));

  const Tensor x = randomTensor({1, 3, 6}, 11);
  const Tensor bias = randomTensor({2, 6}, 12, -1, 1, DataType::fp16);
  const Tensor steps = randomTensor({1, 12}, 13, -1, 1, DataType::fp16);
  for (const char* function : {"main", "step", "peek"}) {
    SCOPED_TRACE(function);
    auto expected = LoadedProgram::load(direct, {function, 1});
    auto actual = LoadedProgram::load(compiled.string(), {function, 1});
    EXPECT_EQ(actual->functionNames(), expected->functionNames());
    expectSameFeatures(actual->function().inputs, expected->function().inputs);
    expectSameFeatures(actual->function().outputs, expected->function().outputs);
    expectSameFeatures(actual->function().states, expected->function().states);
    if (std::string(function) == "main") {
      expectSameOutputs(predict(*actual, {{"x", x}, {"bias", bias}}), predict(*expected, {{"x", x}, {"bias", bias}}));
      continue;
    }
    // Each model gets its own state, so a write by one cannot influence the other's results.
    auto expectedState = expected->makeState();
    auto actualState = actual->makeState();
    // The second call shows whether the state was kept: "step" reads what its first call stored,
    // while "peek" reads an untouched state.
    for (int call = 0; call < 2; ++call) {
      expectSameOutputs(predict(*actual, {{"x", steps}}, actualState.get()),
                        predict(*expected, {{"x", steps}}, expectedState.get()));
    }
  }
  // Empty options name no function, so the default one has to be chosen.
  auto loaded = LoadedProgram::load(compiled.string(), {});
  EXPECT_EQ(loaded->function().name, "main");
  const ModelSchema& schema = loaded->schema();
  EXPECT_EQ(schema.userDefined, (std::map<std::string, std::string>{{"quote", "say \"hi\"\n\tbye"}, {"sample_rate", "16000"}}));
  EXPECT_EQ(schema.shortDescription, "Every construct");
  EXPECT_EQ(schema.author, "Tests");
  EXPECT_EQ(schema.license, "MIT");
  EXPECT_EQ(schema.version, "2.0");
  // The asynchronous form compiles to a location of its own.
  const fs::path again = MLModel::compileModelAsync(package);
  // Compiling the same package again must not reuse or overwrite the first result.
  EXPECT_NE(again, compiled);
  EXPECT_TRUE(fs::exists(again / "model.mil"));
}

TEST(ModelPackageTests, NothingIsWrittenBesideThePackage) {
  ScratchDirectory dir;
  TemporaryDirectoryOverride temporary;
  ModelBuilder b;
  auto& f = b.function();
  f.output(f.op("relu", {{"x", f.input("x", DataType::fp32, {2})}}), "y");
  const fs::path package = b.writePackage(dir.file("models/Relu.mlpackage"));
  // Taken before compiling, so any file added to or removed from the package's surroundings shows
  // up as a difference.
  const std::vector<fs::path> before{fs::recursive_directory_iterator(dir.path()), fs::recursive_directory_iterator()};
  // A path with a trailing slash has an empty last component, yet the compiled name must still
  // come out as Relu.mlmodelc.
  const fs::path compiled = MLModel::compileModel(package.string() + "/");
  const std::vector<fs::path> after{fs::recursive_directory_iterator(dir.path()), fs::recursive_directory_iterator()};
  EXPECT_EQ(after, before);
  EXPECT_EQ(compiled.filename(), "Relu.mlmodelc");
  for (const char* file : {"model.mil", "metadata.json", "coremldata.bin"}) EXPECT_TRUE(fs::exists(compiled / file)) << file;
  auto model = LoadedProgram::load(compiled.string(), {});
  // The input is {-3, 3}; relu keeps the positive element, so index 1 of the result is 3.
  Tensor x = filled(DataType::fp32, {2}, [](int64_t i) { return i ? 3 : -3; });
  EXPECT_EQ(predict(*model, {{"x", x}}).at("y").f32()[1], 3.0f);
}

std::string neuralNetworkSpecification() {
  // The inner messages are filled before they are put into the outer ones. Field 500 holds the
  // network where a program model uses field 502, and that is how the decoder can tell the two
  // apart.
  ProtobufWriter layer, network, model;
  layer.bytes(1, "dense_1");
  network.message(1, layer);
  model.number(1, 4);
  model.message(500, network);
  return model.data();
}

// A program whose one operation holds a nested block, written field by field since the program
// text has no form for it.
std::string specificationWithNestedBlock() {
  ProtobufWriter op, block, specialization, function, entry, program, model;
  op.bytes(1, "cond");
  // An empty message is enough: the field's presence alone makes this an operation with a nested
  // block.
  op.message(4, ProtobufWriter());
  block.message(3, op);
  // The same text goes into the function's field 2 below, so that the function's opset finds this
  // block.
  specialization.bytes(1, "CoreML8");
  specialization.message(2, block);
  function.bytes(2, "CoreML8");
  function.message(3, specialization);
  // A map entry is encoded as a message with the key in field 1 and the value in field 2.
  entry.bytes(1, "main");
  entry.message(2, function);
  program.number(1, 1);
  program.message(2, entry);
  model.message(502, program);
  return model.data();
}

// The specification of a program given as text.
std::string specificationFrom(const std::string& text) {
  ModelSpecification s;
  // Parsing first means that the text must be a valid program; faults the parser would refuse have
  // to be put into the encoded bytes afterwards.
  s.program = ProgramParser::parse(text);
  return s.encode();
}

// Each case writes an intact package, damages it in one way and compiles it. The error must be the
// expected one and the temporary directory must stay empty.
TEST(ModelPackageTests, BrokenOrForeignPackagesFailWithoutLeavingFiles) {
  ScratchDirectory dir;
  auto adder = [](const std::string& userText) {
    ModelBuilder b;
    b.setUserDefined("key", userText);
    auto& f = b.function();
    // Twelve elements are enough for the constant to go to the weight file, which the missing
    // weight file case needs in order to have something to delete.
    f.output(f.op("add", {{"x", f.input("x", DataType::fp32, {12})}, {"y", f.constant(randomTensor({12}, 3))}}), "y");
    return b;
  };
  const ModelBuilder b = adder("value");
  // The bytes 0xff and 0xfe occur in no valid UTF-8 text. Writing the package accepts them, and
  // the failure comes when metadata.json is produced.
  const ModelBuilder notText = adder("\xff\xfe");
  // Opens a function with one input; a case adds a single operation that defines y, and the tail
  // returns it.
  const std::string head = "program(1.3)\n{\n    func main<ios18>(tensor<fp32, [2]> x) {\n";
  const std::string tail = "        } -> (y);\n}\n";

  // The damage function receives the path of a finished package. The words are a fragment that the
  // error text must contain, and unsupported marks a well-formed model of a kind that cannot be
  // run, as opposed to a broken one.
  struct Case {
    std::string name;
    std::function<void(const fs::path& package)> damage;
    std::string words;
    bool unsupported = false;
  };
  const fs::path specification = "Data/com.apple.CoreML/model.mlmodel";
  const std::vector<Case> cases = {
      {"neural network", [&](const fs::path& p) { writeFile(p / specification, neuralNetworkSpecification()); },
       "unsupported model type (neural network)", true},
      {"no manifest", [](const fs::path& p) { fs::remove(p / "Manifest.json"); }, "Manifest.json: cannot be read"},
      {"manifest not JSON", [](const fs::path& p) { writeFile(p / "Manifest.json", "{\"rootModelIdentifier\": "); },
       "is not a JSON object"},
      {"manifest nested 300 deep",
       [](const fs::path& p) { writeFile(p / "Manifest.json", "{\"a\": " + std::string(300, '[') + std::string(300, ']') + "}"); },
       "Manifest.json: nests deeper than 256 levels"},
      {"item outside the package",
       [](const fs::path& p) {
         // The item's path climbs two levels up, so it must be refused for where it points.
         writeFile(p / "Manifest.json",
                   R"({"itemInfoEntries": {"A": {"path": "../../secret"}}, "rootModelIdentifier": "A"})");
       },
       "outside the package"},
      {"no specification", [&](const fs::path& p) { fs::remove(p / specification); }, "model.mlmodel: is missing"},
      {"no weight file", [](const fs::path& p) { fs::remove(p / "Data/com.apple.CoreML/weights/weight.bin"); },
       "weight.bin: is missing"},
      {"garbage", [&](const fs::path& p) { writeFile(p / specification, "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"); },
       "malformed protocol buffer"},
      {"weight file outside the model",
       [&](const fs::path& p) {
         // The path starts at the model but leaves it through "..", so the check has to look at
         // where the path ends up and not at its prefix.
         writeFile(p / specification, specificationFrom(head + "            tensor<fp32, [2]> y = const()[name = string(\"y\"), val = "
                                                      "tensor<fp32, [2]>(BLOBFILE(path = string(\"@model_path/../../w.bin\"), "
                                                      "offset = uint64(64)))];\n" + tail));
       },
       "outside the model"},
      {"name that is not an identifier",
       [&](const fs::path& p) {
         std::string text = specificationFrom(head + "            tensor<fp32, [2]> y = relu(x = x)[name = string(\"y\")];\n" + tail);
         // Same length, so the message lengths still hold: "relu" becomes "re)u".
         text.replace(text.find("relu"), 4, "re)u");
         // The bytes were changed after encoding, so it is the compiler's own name check that
         // meets the bad name.
         writeFile(p / specification, text);
       },
       "'re)u' is not a valid name"},
      {"metadata not UTF-8", [](const fs::path&) {}, "metadata.json: cannot hold a name or text that is not UTF-8"},
      {"nested blocks", [&](const fs::path& p) { writeFile(p / specification, specificationWithNestedBlock()); },
       "holds nested blocks", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new directory for each case, so files left by one case cannot be blamed on the next.
    TemporaryDirectoryOverride temporary;
    const fs::path package = (c.name == "metadata not UTF-8" ? notText : b).writePackage(dir.file(c.name + ".mlpackage"));
    // Does nothing in the UTF-8 case, where the package is already faulty through its metadata.
    c.damage(package);
    try {
      MLModel::compileModel(package);
      ADD_FAILURE() << "compiled";
    } catch (const MLModelError& e) {
      EXPECT_EQ(e.kind(), MLModelError::Kind::io);
      // The unsupported error derives from MLModelError, so this handler catches both sorts and
      // the cast tells them apart. Their kind is io either way.
      EXPECT_EQ(dynamic_cast<const ModelNotSupportedError*>(&e) != nullptr, c.unsupported);
      EXPECT_NE(e.errorDescription().find(c.words), std::string::npos) << e.errorDescription();
    }
    // Checked after the failure, so whatever the compiler had begun to write must be gone by now.
    EXPECT_TRUE(temporary.entries().empty());
  }
}

TEST(ModelPackageTests, MalformedWireFormatIsAnErrorNamingTheFile) {
  // A tag is field number * 8 + wire type. The last case reads 0x30 + 0x1f * 128 = 4016, which is
  // field 502 with wire type 0, a varint where a message is needed. Explicit lengths keep zero
  // bytes from ending a string, and "ab" is a literal of its own because a and b would otherwise
  // be read as more hex digits.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\x08", 1), "truncated varint"},
      {std::string("\x08") + std::string(10, '\xff') + "\x01", "varint longer than ten bytes"},
      {std::string("\x12\x05" "ab"), "field 2 runs past the end"},
      {std::string("\x0d\x01\x02", 3), "truncated fixed-width field"},
      {std::string("\x0b", 1), "unsupported wire type 3"},
      {std::string("\x00\x01", 2), "field number 0"},
      {std::string("\xb0\x1f\x01", 3), "field 502 is not length-delimited"},
  };
  for (const auto& [bytes, words] : cases) {
    SCOPED_TRACE(words);
    try {
      ModelSpecification::decode(bytes, "model.mlmodel");
      ADD_FAILURE() << "decoded";
    } catch (const ModelFormatError& e) {
      // The file name passed to decode must come back in the error, since the bytes themselves
      // carry none.
      EXPECT_EQ(e.file(), "model.mlmodel");
      EXPECT_NE(e.message().find(words), std::string::npos) << e.message();
    }
  }
}

// Every cut of a valid specification is an error (the program comes last, so no cut is a whole
// model), and so is every single-byte change that breaks the wire format or the program.
TEST(ModelPackageTests, TruncatedOrCorruptedSpecificationsAreErrors) {
  ScratchDirectory dir;
  ModelBuilder b;
  b.setUserDefined("key", "value");
  addStatefulFunctions(b);
  auto& f = b.function("main");
  BuilderInputOptions ranged;
  ranged.ranges = {{1, -1}};
  auto x = f.input("x", DataType::fp32, {4}, ranged);
  // Four elements keep the 3-bit constant inside the specification, so its bytes are among those
  // cut and changed below.
  auto bits = f.op("cast", {{"x", f.constant(constantValues(DataType::uint3, 4), "", DataType::uint3)}, {"dtype", f.text("fp32")}});
  f.output(f.op("add", {{"x", x}, {"y", bits}}), "y");
  const fs::path package = b.writePackage(dir.file("Small.mlpackage"));
  const std::string bytes = readFile(package / "Data/com.apple.CoreML/model.mlmodel");
  // The unchanged bytes must decode, or the errors below would prove nothing about the cuts.
  ASSERT_NO_THROW(ModelSpecification::decode(bytes, "model.mlmodel"));
  // Starts at the empty input, which must also be an error, and stops one byte short of the whole.
  for (size_t length = 0; length < bytes.size(); ++length) {
    EXPECT_THROW(ModelSpecification::decode(std::string_view(bytes).substr(0, length), "model.mlmodel"), LocatedModelError)
        << "cut at " << length;
  }
  size_t refused = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    std::string changed = bytes;
    // Flips the top bit, which in a varint says whether another byte follows: 0x08 becomes 0x88
    // and takes in the next byte, shifting all that comes after it.
    changed[i] = static_cast<char>(changed[i] ^ 0x80);
    try {
      ModelSpecification::decode(changed, "model.mlmodel");
    } catch (const LocatedModelError&) {
      ++refused;
    }
  }
  // Guards against a loop that passes because no change was refused at all.
  EXPECT_GT(refused, 0u);
}

}  // namespace
}  // namespace platform::mil
