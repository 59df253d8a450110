// Model directories altered by hand, as a corrupt download or a hostile folder would hold them:
// each load ends in its exact error, never in a crash, a hang or an allocation of the size the
// file claims.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <span>

#include "ModelRuntime/Program/BlobFile.h"
#include "ModelRuntime/Program/ProgramError.h"
#include "ProgramTestSupport.h"

namespace platform::mil {
namespace {

using testing::ScratchDirectory;

// Creates the parent directories first, because an output stream makes none and would otherwise
// write nothing. An existing file is replaced whole, and binary mode keeps the bytes as given, so
// the line numbers in the expected errors hold.
void writeFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Iterates over the stream buffer rather than using formatted reads, so whitespace and zero bytes
// survive. A file that cannot be opened reads as an empty string, which then shows up as a failed
// search in replaced().
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Changes the first occurrence only. If `from` is absent the text comes back unchanged but the
// test is marked failed, so a change in the builder's output format cannot quietly turn a case
// into a load of an unaltered model.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Repeats the opening and closing text `depth` times around `inner`: nested("[", "1", "]", 2)
// gives "[[1]]". A depth of 0 gives `inner` alone.
std::string nested(const std::string& open, const std::string& inner, const std::string& close, int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += inner;
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

// A program of one function over x [1, 4] whose body is `lines`, returning y.
std::string program(const std::string& lines, const std::string& parameters = "tensor<fp32, [1, 4]> x") {
  return "program(1.3)\n{\n    func main<ios18>(" + parameters + ") {\n" + lines + "        } -> (y);\n}\n";
}

// The builder's model: y = x + c, where c is 16 floats in the weight file (blob at offset 64).
std::string writeBlobModel(const std::string& directory) {
  ModelBuilder builder;
  auto& f = builder.function();
  auto x = f.input("x", DataType::fp32, {1, 16});
  // Cases below search the written program for "offset = uint64(64)" and overwrite the record at
  // byte 64 of the weight file, so `c` has to stay the first blob. Adding a constant before it
  // would break them.
  f.output(f.op("add", {{"x", x}, {"y", f.constant(testing::randomTensor({1, 16}, 3), "c")}}), "y");
  return builder.write(directory);
}

// Two functions, "encode" and "decode", and no "main".
std::string writeTwoFunctionModel(const std::string& directory, const std::string& defaultName) {
  ModelBuilder builder;
  for (const char* name : {"encode", "decode"}) {
    auto& f = builder.function(name);
    auto x = f.input("x", DataType::fp32, {1, 2});
    // The two bodies differ so that a prediction shows which function ran: for an input of 2, relu
    // gives 2 and sigmoid about 0.88.
    f.output(f.op(std::string(name) == "encode" ? "relu" : "sigmoid", {{"x", x}}), "y");
  }
  builder.setDefaultFunction(defaultName);
  return builder.write(directory);
}

// Overwrites eight bytes in place, in the byte order of the host. The stream is opened for input
// as well as output because output alone would truncate the file, and the rest of the blob file
// has to stay valid for the altered field to be what fails.
void corruptBlobRecord(const std::string& directory, size_t at, uint64_t value) {
  std::fstream file(directory + "/weights/weight.bin", std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(at));
  file.write(reinterpret_cast<const char*>(&value), sizeof value);
}

// One altered model and the whole text of its error. `write` is called with a directory that
// already exists and is empty; the error is compared in full, not by a part of it.
struct HostileCase {
  const char* label;
  // Writes the altered model into the directory it is given.
  std::function<void(const std::string&)> write;
  // The error's description; "<dir>" stands for the model directory.
  std::string error;
};

// Loads each case's directory and expects its error.
void expectLoadErrors(std::span<const HostileCase> cases) {
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case gets its own directory, so files left by one alteration cannot change the error of
    // the next.
    ScratchDirectory scratch;
    const std::string directory = scratch.file("m.mlmodelc");
    std::filesystem::create_directories(directory);
    c.write(directory);
    std::string expected = c.error;
    // Replaces every "<dir>", since some errors name the path twice. The 5 is the length of the
    // placeholder, and the loop ends because the path put in does not itself contain "<dir>".
    for (size_t at; (at = expected.find("<dir>")) != std::string::npos;) expected.replace(at, 5, directory);
    try {
      LoadedProgram::load(directory, {"", 1});
      // Reached only when the load returns. It records a failure without throwing, so the
      // remaining cases still run.
      ADD_FAILURE() << "loaded";
    } catch (const LocatedModelError& e) {
      // Only LocatedModelError is caught. Another exception type leaves the loop, and gtest then
      // reports the whole test as failed without running the cases after it.
      EXPECT_EQ(e.errorDescription(), expected);
    }
  }
}

TEST(HostileModelTests, EveryAlteredDirectoryGivesItsError) {
  // 300 levels, above the limit of 256 that the errors state. The lambda that uses this string
  // captures it by reference, so it has to live until expectLoadErrors returns.
  const std::string deepType = nested("tuple<", "fp32", ">", 300);
  const HostileCase cases[] = {
      {"blob offset near 2^64",
       [](const std::string& d) {
         writeBlobModel(d);
         // 18446744073709551552 is 2^64 - 64. Adding 64 or more to it in 64-bit arithmetic wraps
         // round to a small number, so a bounds check written as offset + size <= file size would
         // wrongly pass.
         writeFile(d + "/model.mil", replaced(readFile(d + "/model.mil"), "offset = uint64(64)", "offset = uint64(18446744073709551552)"));
       },
       "Invalid model: <dir>/weights/weight.bin: truncated: no blob at offset 18446744073709551552"},
      {"blob offset past the file",
       [](const std::string& d) {
         writeBlobModel(d);
         // A plain offset past the end, with no wrap-around involved; it ends in the same kind of
         // error as the offset near 2^64.
         writeFile(d + "/model.mil", replaced(readFile(d + "/model.mil"), "offset = uint64(64)", "offset = uint64(4096)"));
       },
       "Invalid model: <dir>/weights/weight.bin: truncated: no blob at offset 4096"},
      {"blob offset beyond 64 bits",
       [](const std::string& d) {
         writeBlobModel(d);
         // 18446744073709551616 is 2^64, one more than an unsigned 64-bit integer holds. The
         // number itself cannot be read, so the error names the line of the program and not the
         // weight file.
         writeFile(d + "/model.mil", replaced(readFile(d + "/model.mil"), "offset = uint64(64)", "offset = uint64(18446744073709551616)"));
       },
       "Invalid model: model.mil:4: malformed BLOBFILE offset 18446744073709551616"},
      {"blob data offset near 2^64", [](const std::string& d) { writeBlobModel(d), corruptBlobRecord(d, 64 + 16, ~uint64_t{0} - 7); },
       "Invalid model: <dir>/weights/weight.bin: truncated: blob data at offset 64 runs past the end of the file"},
      {"blob byte count near 2^64", [](const std::string& d) { writeBlobModel(d), corruptBlobRecord(d, 64 + 8, ~uint64_t{0}); },
       "Invalid model: <dir>/weights/weight.bin: truncated: blob data at offset 64 runs past the end of the file"},
      {"shape product overflows 64 bits",
       [](const std::string& d) { writeFile(d + "/model.mil", program("", "tensor<fp32, [4294967296, 4294967296, 16]> x")); },
       "Invalid model: model.mil:3: 'x' (tensor<fp32, [4294967296, 4294967296, 16]>): a tensor of shape "
       "[4294967296, 4294967296, 16] would take more than 2^40 bytes"},
      {"huge declared shape",
       [](const std::string& d) {
         // The last dimension is 2^40, so the declared type would need 4 * 2^40 elements of four
         // bytes, or 2^44 bytes. The operation itself would give [1, 4, 1]; the declared type
         // alone is enough to be refused.
         writeFile(d + "/model.mil", program("            tensor<fp32, [1, 4, 1099511627776]> y = expand_dims(x = x, axes = tensor<int32, [1]>([-1]))[name = string(\"y\")];\n"));
       },
       "Invalid model: model.mil:4: 'y' (tensor<fp32, [1, 4, 1099511627776]>): a tensor of shape [1, 4, 1099511627776] "
       "would take more than 2^40 bytes"},
      {"fill folded to a huge tensor",
       [](const std::string& d) {
         // The declared type is [?, ?], so the size is known only from the shape operand. Its 4 *
         // 10^18 elements still fit a signed 64-bit count, but their 1.6 * 10^19 bytes do not, so
         // the limit has to be checked without overflowing.
         writeFile(d + "/model.mil", program("            tensor<fp32, [?, ?]> y = fill(shape = tensor<int32, [2]>([2000000000, 2000000000]), value = fp32(1))[name = string(\"y\")];\n"));
       },
       "Invalid model: model.mil:4: fill 'y': a tensor of shape [2000000000, 2000000000] would take more than 2^40 bytes"},
      {"tile repetitions overflow",
       [](const std::string& d) {
         // x is [1, 4], so the second dimension is 4 * 2147483647 = 8589934588, which no longer
         // fits 32 bits. The product of both dimensions is just under 2^64 and overflows a signed
         // 64-bit count.
         writeFile(d + "/model.mil", program("            tensor<fp32, [?, ?]> y = tile(x = x, reps = tensor<int32, [2]>([2147483647, 2147483647]))[name = string(\"y\")];\n"));
       },
       "Invalid model: model.mil:4: tile 'y': a tensor of shape [2147483647, 8589934588] would take more than 2^40 bytes"},
      {"split into a billion parts",
       [](const std::string& d) {
         // The program declares a single output, so the count in num_splits is all that claims a
         // billion parts. It is refused against the limit of 65536, before the mismatch with the
         // declared output is reported.
         writeFile(d + "/model.mil", program("            tensor<fp32, [1, 4]> y = split(x = x, axis = int32(0), num_splits = int32(1000000000))[name = string(\"y\")];\n"));
       },
       "Invalid model: model.mil:4: split 'y': num_splits 1000000000 is more than 65536"},
      {"range of unbounded length",
       [](const std::string& d) {
         // (inf - 0) / 1 is an infinite length. The expected shape shows it held at
         // 9223372036854775807, the largest signed 64-bit value, which the size limit then
         // refuses.
         writeFile(d + "/model.mil", program("            tensor<fp32, [?]> y = range_1d(start = fp32(0), end = fp32(inf), step = fp32(1))[name = string(\"y\")];\n"));
       },
       "Invalid model: model.mil:4: range_1d 'y': a tensor of shape [9223372036854775807] would take more than 2^40 bytes"},
      {"block size 0 (a division by zero)",
       [](const std::string& d) {
         // The parameter is replaced by a four-dimensional one, so that the zero block size is
         // what fails and not the rank of x.
         writeFile(d + "/model.mil", program("            tensor<fp32, [?, ?, ?, ?]> y = depth_to_space(x = x, block_size = int32(0))[name = string(\"y\")];\n",
                                             "tensor<fp32, [1, 4, 1, 1]> x"));
       },
       "Invalid model: model.mil:4: depth_to_space 'y': the block size must be positive"},
      {"window stride 0 (a division by zero)",
       [](const std::string& d) {
         // The window size of 2 fits the axis of length 4, which leaves the stride as the only
         // fault. Counting the windows as (4 - 2) / stride + 1 would divide by zero.
         writeFile(d + "/model.mil", program("            tensor<fp32, [?, ?, ?]> y = sliding_windows(x = x, axis = int32(1), size = int32(2), stride = int32(0))[name = string(\"y\")];\n"));
       },
       "Invalid model: model.mil:4: sliding_windows 'y': window size and stride must be positive"},
      {"sequence lengths past the sequence",
       [](const std::string& d) {
         // Both lengths are invalid for a sequence of two, one far above and one below zero. The
         // error names the first, 2147483647.
         writeFile(d + "/model.mil", program("            tensor<fp32, [2, 2]> y = reverse_sequence(x = tensor<fp32, [2, 2]>([[1, 2], [3, 4]]), "
                                             "lengths = tensor<int32, [2]>([2147483647, -2147483648]), seq_axis = int32(1), batch_axis = int32(0))[name = string(\"y\")];\n"));
       },
       "Invalid model: model.mil:4: reverse_sequence 'y': sequence length 2147483647 is out of range"},
      {"deeply nested type",
       [&](const std::string& d) { writeFile(d + "/model.mil", program("", deepType + " x")); },
       "Invalid model: model.mil:3: values or types nest deeper than 256 levels"},
      {"deeply nested literal",
       [](const std::string& d) {
         writeFile(d + "/model.mil", program("            tensor<fp32, [1]> y = const()[name = string(\"y\"), val = tensor<fp32, [1]>(" + nested("[", "1", "]", 300) + ")];\n"));
       },
       "Invalid model: model.mil:4: values or types nest deeper than 256 levels"},
      {"deeply nested dictionary",
       [](const std::string& d) {
         writeFile(d + "/model.mil", "program(1.3)\n[buildInfo = dict<string, string>(" + nested("{{\"k\", ", "\"v\"", "}}", 300) + ")]\n{\n}\n");
       },
       "Invalid model: model.mil:2: values or types nest deeper than 256 levels"},
      {"deeply nested metadata.json",
       [](const std::string& d) {
         writeBlobModel(d);
         writeFile(d + "/metadata.json", nested("[", "{}", "]", 300));
       },
       "Invalid model: <dir>/metadata.json: nests deeper than 256 levels"},
      {"deeply nested shape text in metadata.json",
       [](const std::string& d) {
         // The JSON itself is only a few levels deep; the 300 brackets are inside a string. The
         // limit therefore has to apply again when the shape text is parsed.
         writeBlobModel(d);
         writeFile(d + "/metadata.json", "[{\"inputSchema\": [{\"name\": \"x\", \"shape\": \"" + nested("[", "1", "]", 300) + "\"}]}]");
       },
       "Invalid model: <dir>/metadata.json: nests deeper than 256 levels"},
      {"negative dimension",
       [](const std::string& d) { writeFile(d + "/model.mil", program("", "tensor<fp32, [-2, 4]> x")); },
       "Invalid model: model.mil:3: negative dimension -2"},
      {"int8 literal out of range",
       [](const std::string& d) {
         // int8 holds -128 to 127. The value is refused rather than wrapped, which would have
         // stored 300 - 256 = 44.
         writeFile(d + "/model.mil", program("            int8 y = const()[name = string(\"y\"), val = int8(300)];\n"));
       },
       "Invalid model: model.mil:4: the value 300 is out of the range of int8"},
      {"int32 literal out of range",
       [](const std::string& d) {
         // The first element fits and the second does not, so a check of the first element alone
         // would miss it.
         writeFile(d + "/model.mil", program("            tensor<int32, [2]> y = const()[name = string(\"y\"), val = tensor<int32, [2]>([1, 99999999999])];\n"));
       },
       "Invalid model: model.mil:4: the value 99999999999 is out of the range of int32"},
      {"empty metadata object",
       [](const std::string& d) {
         // Valid JSON with an object that describes nothing. The model's own parameter x is then
         // the first thing found undescribed.
         writeBlobModel(d);
         writeFile(d + "/metadata.json", "[{}]");
       },
       "Invalid model: metadata.json: parameter 'x' of function 'main' is not described"},
      {"metadata without the outputs",
       [](const std::string& d) {
         writeBlobModel(d);
         // Renaming the key keeps the JSON valid and the inputs described, so the check gets past
         // x and stops at the output.
         writeFile(d + "/metadata.json", replaced(readFile(d + "/metadata.json"), "\"outputSchema\"", "\"unusedSchema\""));
       },
       "Invalid model: metadata.json: output 'y' of function 'main' is not described"},
      {"several functions, no main and no default",
       [](const std::string& d) {
         writeTwoFunctionModel(d, "encode");
         // Both description files can name the default function, so both have to go before the
         // loader is left without one.
         std::filesystem::remove(d + "/metadata.json");
         std::filesystem::remove(d + "/coremldata.bin");
       },
       "Invalid model: <dir>/model.mil: has no function 'main' and its description names no default (its functions: encode, decode)"},
      {"a default that is not there",
       [](const std::string& d) {
         writeTwoFunctionModel(d, "encode");
         // Only metadata.json is altered. The error about 'main' shows that its name is taken as
         // given, with no fallback to a function that does exist.
         writeFile(d + "/metadata.json", replaced(readFile(d + "/metadata.json"), "\"defaultFunctionName\": \"encode\"", "\"defaultFunctionName\": \"main\""));
       },
       "Invalid model: <dir>/model.mil: has no function named 'main', the default its description names (its functions: encode, decode)"},
  };
  expectLoadErrors(cases);
}

// Files of a model that are no regular file, or larger than their kind needs: the load fails at
// once instead of waiting on a FIFO or filling memory from a device.
TEST(HostileModelTests, FilesThatAreNoRegularFileOrTooLargeAreRefused) {
  namespace fs = std::filesystem;
  // Clears the path first, because mkfifo fails on an existing one. Opening a FIFO for reading
  // normally waits for a writer, so a loader that opened it without checking its kind would hang
  // the test.
  const auto fifo = [](const std::string& path) {
    fs::remove_all(path);
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  };
  // The target is stored as written and resolved from the link's own directory. A link "model.mil"
  // pointing to "model.mil" therefore points to itself, which makes the link loop.
  const auto link = [](const std::string& target, const std::string& path) {
    fs::remove_all(path);
    fs::create_symlink(target, path);
  };
  // Begins with the quote that closes the path, because the cases below append it to text ending
  // in the file's name.
  const std::string notRegular = "\" is not a regular file.";
  const HostileCase cases[] = {
      {"program that is a FIFO", [&](const std::string& d) { writeBlobModel(d), fifo(d + "/model.mil"); },
       "Invalid model: <dir>/model.mil: cannot be read: The file \"<dir>/model.mil" + notRegular},
      {"program linked to an endless device",
       [&](const std::string& d) { writeBlobModel(d), link("/dev/zero", d + "/model.mil"); },
       "Invalid model: <dir>/model.mil: cannot be read: The file \"<dir>/model.mil" + notRegular},
      {"program that is a directory",
       [&](const std::string& d) { writeBlobModel(d), fs::remove(d + "/model.mil"), fs::create_directory(d + "/model.mil"); },
       "Invalid model: <dir>/model.mil: cannot be read: The file \"<dir>/model.mil" + notRegular},
      {"program in a link loop", [&](const std::string& d) { writeBlobModel(d), link("model.mil", d + "/model.mil"); },
       "Invalid model: <dir>/model.mil: is missing: the directory holds no program"},
      {"program over 1 GiB",
       [&](const std::string& d) {
         writeBlobModel(d);
         // 2^30 + 1 = 1073741825 bytes, one more than the limit the error states.
         fs::resize_file(d + "/model.mil", (std::uintmax_t{1} << 30) + 1);  // sparse: no disk is used
       },
       "Invalid model: <dir>/model.mil: cannot be read: The file \"<dir>/model.mil\" is larger than 1073741824 bytes."},
      {"description that is a FIFO",
       [&](const std::string& d) {
         writeBlobModel(d);
         // With metadata.json gone the loader has to turn to coremldata.bin, which is where the
         // FIFO is.
         fs::remove(d + "/metadata.json");
         fifo(d + "/coremldata.bin");
       },
       "Invalid model: <dir>/coremldata.bin: cannot be read: The file \"<dir>/coremldata.bin" + notRegular},
      {"weights that are a FIFO", [&](const std::string& d) { writeBlobModel(d), fifo(d + "/weights/weight.bin"); },
       "Invalid model: <dir>/weights/weight.bin: is not a regular file"},
      {"weights linked to an endless device",
       [&](const std::string& d) { writeBlobModel(d), link("/dev/zero", d + "/weights/weight.bin"); },
       "Invalid model: <dir>/weights/weight.bin: is not a regular file"},
  };
  expectLoadErrors(cases);
}

// Found by the blob fuzzer: a record of no elements must read as an empty tensor of every type.
TEST(HostileModelTests, EmptyBlobsReadAsEmptyTensors) {
  ScratchDirectory scratch;
  BlobFileWriter writer;
  std::vector<std::pair<DataType, uint64_t>> blobs;
  for (DataType type : {DataType::fp16, DataType::fp32, DataType::bf16, DataType::int8, DataType::uint16,
                        DataType::int32, DataType::uint4}) {
    // The writer returns each blob's offset as it is added, before the file exists; the offsets
    // are used for reading once write() has run. uint4 is included because its elements are
    // smaller than a byte.
    blobs.emplace_back(type, writer.add(type, {}));
  }
  writer.write(scratch.file("weight.bin"));
  auto file = BlobFile::open(scratch.file("weight.bin"));
  for (const auto& [type, offset] : blobs) {
    SCOPED_TRACE(std::string(dataTypeName(type)));
    // The shape [0, 3] has no elements, which agrees with the empty record. A read that refused a
    // zero byte count would throw here.
    EXPECT_EQ(file->tensor(offset, type, {0, 3}).count(), 0);
  }
}

TEST(HostileModelTests, TheDescriptionNamesTheDefaultOfSeveralFunctions) {
  ScratchDirectory scratch;
  // The default is the second function, so a loader that simply took the first would be caught.
  const std::string directory = writeTwoFunctionModel(scratch.file("m.mlmodelc"), "decode");
  const Tensor x = testing::filled(DataType::fp32, {1, 2}, [](int64_t i) { return i ? 2.0 : -1.0; });
  auto sigmoidOf = [](double v) { return static_cast<float>(1 / (1 + std::exp(-v))); };
  // Loads the directory afresh on each call, so every check sees the files as altered just before
  // it.
  auto loadedFunction = [&] { return LoadedProgram::load(directory, {"", 1})->function().name; };
  EXPECT_EQ(loadedFunction(), "decode");
  // Element 1 of x is 2, where sigmoid gives about 0.88 and relu would give 2. This proves that
  // the body of "decode" ran, not just that its name was reported.
  EXPECT_FLOAT_EQ(testing::predict(*LoadedProgram::load(directory, {"", 1}), {{"x", x}}).at("y").f32()[1], sigmoidOf(2.0));

  // metadata.json names none: field 21 of coremldata.bin's description does.
  writeFile(directory + "/metadata.json", replaced(readFile(directory + "/metadata.json"), "\"defaultFunctionName\"", "\"unnamedDefault\""));
  EXPECT_EQ(loadedFunction(), "decode");

  // One function needs no name.
  std::filesystem::remove(directory + "/metadata.json");
  std::filesystem::remove(directory + "/coremldata.bin");
  const std::string text = readFile(directory + "/model.mil");
  // Cuts the text where "decode" starts and closes the program again with a brace. This relies on
  // the builder writing "encode" first.
  writeFile(directory + "/model.mil", text.substr(0, text.find("    func decode")) + "}\n");
  EXPECT_EQ(loadedFunction(), "encode");
}

// The minimum divided by −1 and by 0, its absolute value and float-to-integer casts of NaN,
// infinities and out-of-range values have one defined answer, folded at load and at run time.
TEST(HostileModelTests, IntegerEdgesAreDefinedFoldedAndAtRunTime) {
  // k and d are constants, so fq, fm and fa can be folded at load. The results starting with r
  // read the inputs i or f and are computed at run time. i is later given the values of k, so each
  // folded result must equal its run-time partner.
  const std::string lines =
      "            tensor<int32, [4]> k = const()[name = string(\"k\"), val = tensor<int32, [4]>([-2147483648, -2147483648, 7, -7])];\n"
      "            tensor<int32, [4]> d = const()[name = string(\"d\"), val = tensor<int32, [4]>([-1, 0, 0, -1])];\n"
      "            tensor<int32, [4]> fq = floor_div(x = k, y = d)[name = string(\"fq\")];\n"
      "            tensor<int32, [4]> fm = mod(x = k, y = d)[name = string(\"fm\")];\n"
      "            tensor<int32, [4]> fa = abs(x = k)[name = string(\"fa\")];\n"
      "            tensor<int32, [4]> rq = floor_div(x = i, y = d)[name = string(\"rq\")];\n"
      "            tensor<int32, [4]> rm = mod(x = i, y = d)[name = string(\"rm\")];\n"
      "            tensor<int32, [4]> ra = abs(x = i)[name = string(\"ra\")];\n"
      "            tensor<int32, [4]> rs = mul(x = i, y = i)[name = string(\"rs\")];\n"
      "            tensor<int32, [4]> rc = cast(x = f, dtype = string(\"int32\"))[name = string(\"rc\")];\n"
      "            tensor<int8, [4]> rb = cast(x = f, dtype = string(\"int8\"))[name = string(\"rb\")];\n";
  ScratchDirectory scratch;
  writeFile(scratch.file("m.mlmodelc/model.mil"),
            "program(1.3)\n{\n    func main<ios18>(tensor<int32, [4]> i, tensor<fp32, [4]> f) {\n" + lines +
                "        } -> (fq, fm, fa, rq, rm, ra, rs, rc, rb);\n}\n");
  auto loaded = LoadedProgram::load(scratch.file("m.mlmodelc"), {"", 1});
  // Written as -2147483647 - 1 because 2147483648 does not fit an int, so negating that literal
  // would give a wider type.
  Tensor i = Tensor::vectorInt({-2147483647 - 1, -2147483647 - 1, 7, -7});
  Tensor f = testing::filled(DataType::fp32, {4}, [](int64_t n) {
    const double values[] = {std::nan(""), INFINITY, -1e20, 300.7};
    return values[n];
  });
  auto out = testing::predict(*loaded, {{"i", i}, {"f", f}});
  const int32_t kMin = -2147483647 - 1, kMax = 2147483647;
  // The minimum divided by -1 would be 2^31, which wraps back to the minimum. Division by 0 gives
  // 0, and -7 / -1 is 7.
  for (const char* name : {"fq", "rq"}) EXPECT_EQ(out.at(name).toInts(), (std::vector<int64_t>{kMin, 0, 0, 7})) << name;
  for (const char* name : {"fm", "rm"}) EXPECT_EQ(out.at(name).toInts(), (std::vector<int64_t>{0, 0, 0, 0})) << name;
  // The absolute value of the minimum has no int32 form and stays the minimum.
  for (const char* name : {"fa", "ra"}) EXPECT_EQ(out.at(name).toInts(), (std::vector<int64_t>{kMin, kMin, 7, 7})) << name;
  // (-2^31)^2 is 2^62, whose low 32 bits are all zero, so the product wraps to 0.
  EXPECT_EQ(out.at("rs").toInts(), (std::vector<int64_t>{0, 0, 49, 49}));
  // NaN becomes 0, values beyond the range stop at its ends, and 300.7 is cut to 300.
  EXPECT_EQ(out.at("rc").toInts(), (std::vector<int64_t>{0, kMax, kMin, 300}));
  // The int8 cast stops at the ends of its range as well: 300.7 gives 127, not 44, the low byte of
  // 300.
  EXPECT_EQ(out.at("rb").toInts(), (std::vector<int64_t>{0, 127, -128, 127}));
}

}  // namespace
}  // namespace platform::mil
