/*
 * Runs the diarizer as a child process and checks its exit status, the exact text on both streams
 * and the files it leaves. Most tests use the build whose pipeline is scripted by the input file:
 * a test writes the script, starts the program through the fixture and compares the outcome. The
 * SIGTERM test runs the real diarizer on a generated recording instead. The demo models are
 * written once and shared by the suite, so a test that alters them must work on its own copy.
 */
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "DiarizerDemoModels.h"
#include "Foundation/Data.h"
#include "Foundation/FileWriting.h"
#include "ScenarioTestSupport/Program.h"
#include "TemporaryDirectory.h"

namespace {

namespace fs = std::filesystem;
using platform::testing::ProgramResult;
using platform::testing::runProgram;

// The build with the scripted pipeline; the SIGTERM test names the real program itself.
const std::string kDiarizer = SABLEWICK_DIARIZER_FAKE_PIPELINE;
const std::string kUsage = "{\"error\":\"usage_invalid\"}\n";

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so a comparison with
// 0600 also rules those out. Links are followed.
unsigned permissionsOf(const fs::path& path) {
  struct stat status {};
  ::stat(path.c_str(), &status);
  return status.st_mode & 07777;
}

// The view points into a temporary Data object, so the bytes are copied into a string before that
// object is destroyed.
std::string contentsOf(const fs::path& path) {
  return std::string(platform::Data::contentsOf(path).view());
}

class SablewickDiarizerTests : public ::testing::Test {
 protected:
  // One demo models directory serves every test; each test copies it when it changes it.
  static void SetUpTestSuite() {
    shared_ = std::make_unique<platform::testing::TemporaryDirectory>();
    sablewick::demo::writeDiarizerDemoModels(*shared_ / "models");
  }
  // Ends the directory's life with the suite instead of leaving it to static destruction.
  static void TearDownTestSuite() { shared_.reset(); }

  // Valid only between suite setup and teardown, and to be treated as read-only, since every later
  // test sees the same files.
  static fs::path models() { return *shared_ / "models"; }

  // The copy fails if its files are already there, so a test that calls this again must remove
  // "models" first.
  fs::path copyOfModels() {
    fs::copy(models(), directory_ / "models", fs::copy_options::recursive);
    return directory_ / "models";
  }

  // An input that scripts the stand-in pipeline.
  fs::path script(const std::string& json) {
    // The name is fixed, so a second call in one test replaces the script behind a path returned
    // earlier.
    platform::writeAtomically(directory_ / "input.json", json);
    return directory_ / "input.json";
  }

  // The extra arguments follow the three required pairs. The parameter hides the fixture's
  // models() inside this method.
  ProgramResult diarize(const fs::path& input, const fs::path& output, const fs::path& models,
                        std::vector<std::string> extra = {}) {
    std::vector<std::string> arguments = {"diarize", "--input", input.string(), "--output",
                                          output.string(), "--models", models.string()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return runProgram(kDiarizer, arguments);
  }

  // Both streams are compared whole, so any stray library output fails the test as surely as a
  // wrong code does.
  void expectFailure(const ProgramResult& result, int status, const std::string& code) {
    EXPECT_EQ(result.status, status);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, "{\"error\":\"" + code + "\"}\n");
  }

  static std::unique_ptr<platform::testing::TemporaryDirectory> shared_;
  // GoogleTest builds a new fixture object for each test, so this directory is private to one
  // test, unlike the shared one.
  platform::testing::TemporaryDirectory directory_;
};

std::unique_ptr<platform::testing::TemporaryDirectory> SablewickDiarizerTests::shared_;

TEST_F(SablewickDiarizerTests, EveryBrokenArgumentRuleExitsWith64AndTheUsageLine) {
  const std::vector<std::string> paths = {"--input", "a.wav", "--output", "o.json", "--models", "m"};
  // Puts the three valid pairs between head and tail, so that a row breaks only the rule it is
  // about. For example, with({"diarize"}, {"extra"}) gives eight arguments, of which only the last
  // is wrong.
  auto with = [&](std::vector<std::string> head, std::vector<std::string> tail = {}) {
    head.insert(head.end(), paths.begin(), paths.end());
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
  };
  // The speaker limit is refused at 0 and 51, while the tests below pass "+7" and "050". The last
  // value does not fit in 64 bits and must be refused, not wrapped into range.
  const std::vector<std::vector<std::string>> rows = {
      {},
      {"diarize"},
      with({"Diarize"}),
      with({"DIARIZE"}),
      with({"transcribe"}),
      with({"diarize"}, {"--input", "a.wav"}),  // repeated with the same value
      with({"diarize"}, {"--max-speakers"}),    // a flag at the end
      with({"diarize"}, {"--max-speakers", ""}),
      with({"diarize"}, {"extra"}),
      with({"diarize"}, {"--speakers", "2"}),
      {"diarize", "--input=a.wav", "--output", "o.json", "--models", "m"},
      {"diarize", "--input", "a.wav", "--output", "o.json"},
      {"diarize", "--input", "", "--output", "o.json", "--models", "m"},
      with({"diarize"}, {"--max-speakers", "0"}),
      with({"diarize"}, {"--max-speakers", "51"}),
      with({"diarize"}, {"--max-speakers", "-3"}),
      with({"diarize"}, {"--max-speakers", "two"}),
      with({"diarize"}, {"--max-speakers", "2.5"}),
      with({"diarize"}, {"--max-speakers", " 2"}),
      with({"diarize"}, {"--max-speakers", "+"}),
      with({"diarize"}, {"--max-speakers", "99999999999999999999"}),
  };
  for (const std::vector<std::string>& arguments : rows) {
    std::string trace;
    // The brackets make empty arguments and leading spaces visible in a failure message.
    for (const std::string& argument : arguments) trace += "[" + argument + "]";
    SCOPED_TRACE(trace);
    const ProgramResult result = runProgram(kDiarizer, arguments);
    EXPECT_EQ(result.status, 64);
    EXPECT_EQ(result.standardOutput, "");
    EXPECT_EQ(result.standardError, kUsage);
  }
}

TEST_F(SablewickDiarizerTests, SuccessPrintsOneLineWhileThePipelineChattersAndWritesAPrivateFile) {
  const fs::path output = directory_ / "segments.json";
  // The older file is readable by others, so the check for 0600 at the end shows that its mode is
  // not carried over.
  platform::writeAtomically(output, "an older result", 0644);
  // The row starting at -1.0 is dropped. The rest are ordered by time and the ids follow that
  // order, so S1 becomes c1 although S2 is listed first; 1.5 s is written as 1500 ms.
  const fs::path input = script(R"({"segments":[["S2",2.0,3.5],["S1",0.0,1.5],["S2",-1.0,0.5]]})");

  const ProgramResult result = diarize(input, output, models(), {"--max-speakers", "+7"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardOutput, "{\"status\":\"ok\",\"segments\":2}\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(contentsOf(output),
            R"({"segments":[{"clusterId":"c1","startMs":0,"endMs":1500},)"
            R"({"clusterId":"c2","startMs":2000,"endMs":3500}],)"
            R"("modelId":"sonarelle-ee78635d\/speaker-diarization"})");
  EXPECT_EQ(permissionsOf(output), 0600u);
}

TEST_F(SablewickDiarizerTests, NoRowsStillSucceedsWithAnEmptyList) {
  const fs::path output = directory_ / "segments.json";
  // 1.0 s and 1.0004 s both come to 1000 ms, so the row has no length and is dropped. An empty
  // result still counts as success and still writes the file.
  const ProgramResult result = diarize(script(R"({"segments":[["S1",1.0,1.0004]]})"), output,
                                       models(), {"--max-speakers", "050"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.standardOutput, "{\"status\":\"ok\",\"segments\":0}\n");
  EXPECT_EQ(result.standardError, "");
  EXPECT_EQ(contentsOf(output),
            R"({"segments":[],"modelId":"sonarelle-ee78635d\/speaker-diarization"})");
}

TEST_F(SablewickDiarizerTests, TheModelsDirectoryDecidesBeforeTheInputIsLookedAt) {
  const fs::path output = directory_ / "segments.json";
  const fs::path input = script(R"({"segments":[]})");
  fs::create_directory(directory_ / "empty");
  expectFailure(diarize(input, output, directory_ / "empty"), 65, "models_missing");
  // Both paths are absent here and the models win with 65; the same missing input with good models
  // gives 66 below.
  expectFailure(diarize(directory_ / "absent.wav", output, directory_ / "absent"), 65,
                "models_missing");
  expectFailure(diarize(directory_ / "absent.wav", output, models()), 66, "input_unreadable");
  // Only a regular file is a recording; a FIFO without a writer must not hang the check.
  expectFailure(diarize(directory_.path(), output, models()), 66, "input_unreadable");
  ASSERT_EQ(::mkfifo((directory_ / "input.fifo").c_str(), 0600), 0);
  expectFailure(diarize(directory_ / "input.fifo", output, models()), 66, "input_unreadable");
  // None of the refused runs above may have created the output.
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(SablewickDiarizerTests, ModelsDirectoryCasesExitWith65OrRun) {
  struct Row {
    const char* name;
    // Also a selector: "fifo", "huge", "fifo in a model", "deep metadata" and words starting with
    // "altered" choose a branch in the loop below. Any other non-empty text is written as the
    // file's contents.
    std::string parameters;       // the PLDA parameters file; empty: removed
    const char* plainFileModels;  // every model replaced by an empty plain file when set
    int status;
  };
  const std::vector<Row> rows = {
      {"psi of 4 bytes", R"({"tensors":{"psi":{"data_base64":"AACAPw=="}}})", nullptr, 0},
      {"psi split over lines", R"({"tensors":{"psi":{"data_base64":"AA\nCA\r\nPw=="}}})", nullptr, 0},
      {"psi of 6 bytes", R"({"tensors":{"psi":{"data_base64":"AACAPwAA"}}})", nullptr, 65},
      {"psi that is NaN", R"({"tensors":{"psi":{"data_base64":"AACAPwAAwH8="}}})", nullptr, 65},
      {"psi that is infinite", R"({"tensors":{"psi":{"data_base64":"AACAfw=="}}})", nullptr, 65},
      {"psi that is minus infinity", R"({"tensors":{"psi":{"data_base64":"AACA/w=="}}})", nullptr, 65},
      {"only the parameters file missing", "", nullptr, 65},
      {"plain files named like models", R"({"tensors":{"psi":{"data_base64":"AACAPw=="}}})", "yes", 65},
      {"parameters file that is a FIFO", "fifo", nullptr, 65},
      {"parameters file over 64 MiB", "huge", nullptr, 65},
      {"model file that is a FIFO", "fifo in a model", nullptr, 65},
      // Model files altered by hand: each must be an error, never a crash.
      {"program declaring 2^64 elements", "altered program", nullptr, 65},
      {"blob offset near 2^64", "altered blob offset", nullptr, 65},
      {"metadata nested 300 deep", "deep metadata", nullptr, 65},
  };
  const std::string psi = R"({"tensors":{"psi":{"data_base64":"AACAPw=="}}})";
  const fs::path input = script(R"({"segments":[["S1",0.0,1.0]]})");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row starts from an unaltered copy, and copying over the previous row's files would
    // fail.
    fs::remove_all(directory_ / "models");
    const fs::path directory = copyOfModels();
    const fs::path parameters = directory / "plda-parameters.json";
    // Removed for every row: mkfifo needs the name to be free, and the row with empty text relies
    // on the file being absent.
    fs::remove(parameters);
    if (row.parameters == "fifo") {
      ASSERT_EQ(::mkfifo(parameters.c_str(), 0600), 0);
    } else if (row.parameters == "huge") {
      platform::writeAtomically(parameters, psi);
      // 67,108,865 bytes, one more than 64 MiB; the bytes added after the JSON text read as zeros.
      fs::resize_file(parameters, 64 * 1024 * 1024 + 1);  // sparse: no disk is used
    } else if (row.parameters == "fifo in a model") {
      // A good parameters file leaves the FIFO inside the model as the only defect.
      platform::writeAtomically(parameters, psi);
      fs::remove(directory / "FBank.mlmodelc" / "model.mil");
      ASSERT_EQ(::mkfifo((directory / "FBank.mlmodelc" / "model.mil").c_str(), 0600), 0);
    } else if (row.parameters.rfind("altered", 0) == 0 || row.parameters == "deep metadata") {
      platform::writeAtomically(parameters, psi);
      const fs::path model = directory / "Embedding.mlmodelc";
      if (row.parameters == "deep metadata") {
        // The brackets balance, so this is valid JSON and only its depth is unusual.
        platform::writeAtomically(model / "metadata.json", std::string(300, '[') + std::string(300, ']'));
      } else {
        std::string text = contentsOf(model / "model.mil");
        const bool offset = row.parameters == "altered blob offset";
        // The text just before the number to alter; the insertion goes right after its first
        // occurrence.
        const std::string from = offset ? "offset = uint64(" : "tensor<fp32, [";
        const size_t at = text.find(from);
        // Without a match, adding the length to npos would wrap round and the insertion would land
        // near the start of the file.
        ASSERT_NE(at, std::string::npos);
        // The two added dimensions are 2^32 each, so their product is 2^64, which wraps to 0 in 64
        // bits. The offset is 2^64 - 64.
        text.insert(at + from.size(), offset ? "18446744073709551552" : "4294967296, 4294967296, ");
        // Removes the old digits left behind the 20 inserted ones, up to the closing bracket:
        // uint64(64) first becomes uint64(1844674407370955155264), then
        // uint64(18446744073709551552).
        if (offset) text.erase(at + from.size() + 20, text.find(')', at) - at - from.size() - 20);
        platform::writeAtomically(model / "model.mil", text);
      }
    } else if (!row.parameters.empty()) {
      platform::writeAtomically(parameters, row.parameters);
    }
    // The names all stay present, so a check for existence alone would let this row through.
    if (row.plainFileModels) {
      for (const char* name : {"Segmentation.mlmodelc", "FBank.mlmodelc", "Embedding.mlmodelc",
                               "PldaRho.mlmodelc"}) {
        fs::remove_all(directory / name);
        platform::writeAtomically(directory / name, "");
      }
    }
    const ProgramResult result = diarize(input, directory_ / "segments.json", directory);
    if (row.status == 0) {
      EXPECT_EQ(result.status, 0);
      EXPECT_EQ(result.standardOutput, "{\"status\":\"ok\",\"segments\":1}\n");
      EXPECT_EQ(result.standardError, "");
    } else {
      expectFailure(result, 65, "models_missing");
    }
  }
}

TEST_F(SablewickDiarizerTests, AFailedRunLeavesTheOutputAlone) {
  const fs::path output = directory_ / "segments.json";
  platform::writeAtomically(output, "an older result", 0644);
  // The scripted exception surfaces as 70, and the old contents and mode show that the output is
  // not touched before the pipeline has succeeded.
  expectFailure(diarize(script(R"({"fail":true})"), output, models()), 70, "diarization_failed");
  EXPECT_EQ(contentsOf(output), "an older result");
  EXPECT_EQ(permissionsOf(output), 0644u);

  // A missing parent directory is an output failure; the program must not create it.
  expectFailure(diarize(script(R"({"segments":[["S1",0.0,1.0]]})"), directory_ / "absent" / "o.json",
                        models()),
                73, "output_failed");
  EXPECT_FALSE(fs::exists(directory_ / "absent"));
}

TEST_F(SablewickDiarizerTests, AnOutputThatWouldReplaceAFileTheRunReadsExitsWith73BeforeAnyWork) {
  const std::string recording = R"({"segments":[["S1",0.0,1.0]]})";
  const fs::path input = script(recording);
  const fs::path directory = copyOfModels();
  fs::create_symlink(input, directory_ / "link.json");
  // A hard link shares the file but nothing in its path says so, so comparing paths, even resolved
  // ones, would not find it.
  fs::create_hard_link(input, directory_ / "hard.json");
  // Taken before the runs, to compare with what is on disk after all of them.
  const std::string parameters = contentsOf(directory / "plda-parameters.json");
  const std::string program = contentsOf(directory / "FBank.mlmodelc" / "model.mil");
  for (const fs::path& output :
       {input, directory_ / "link.json", directory_ / "hard.json", directory / "plda-parameters.json",
        directory / "FBank.mlmodelc" / "model.mil", directory_ / "." / "input.json"}) {
    SCOPED_TRACE(output);
    expectFailure(diarize(input, output, directory), 73, "output_failed");
  }
  EXPECT_EQ(contentsOf(input), recording);
  EXPECT_EQ(contentsOf(directory / "plda-parameters.json"), parameters);
  EXPECT_EQ(contentsOf(directory / "FBank.mlmodelc" / "model.mil"), program);
  // The link itself must survive too, not be replaced by a regular file.
  EXPECT_TRUE(fs::is_symlink(directory_ / "link.json"));
}

TEST_F(SablewickDiarizerTests, AnExistingOutputThatIsNotARegularFileIsLeftAsItWas) {
  const fs::path input = script(R"({"segments":[["S1",0.0,1.0]]})");
  // Opening a FIFO for writing normally waits for a reader, so the program has to refuse it
  // without such an open.
  ASSERT_EQ(::mkfifo((directory_ / "out.fifo").c_str(), 0600), 0);
  fs::create_directory(directory_ / "out.d");
  expectFailure(diarize(input, directory_ / "out.fifo", models()), 73, "output_failed");
  expectFailure(diarize(input, directory_ / "out.d", models()), 73, "output_failed");
  EXPECT_TRUE(fs::is_fifo(directory_ / "out.fifo"));
  EXPECT_TRUE(fs::is_directory(directory_ / "out.d"));
  // An empty directory also shows that no partial result was left inside it.
  EXPECT_TRUE(fs::is_empty(directory_ / "out.d"));

  // A link to a regular file is replaced by the result; the file it named stays.
  platform::writeAtomically(directory_ / "older.json", "an older result");
  fs::create_symlink(directory_ / "older.json", directory_ / "latest.json");
  // Unlike the link to the input in the test above, this one leads to a file the run does not
  // read, so it may be replaced.
  EXPECT_EQ(diarize(input, directory_ / "latest.json", models()).status, 0);
  EXPECT_FALSE(fs::is_symlink(directory_ / "latest.json"));
  EXPECT_EQ(contentsOf(directory_ / "older.json"), "an older result");
}

// The descriptors of process `pid` that lead into `folder`, with what stat says of each file.
// ThreadSanitizer's runtime keeps an unnamed file of its own there from before main
// (tsan.rodata.<pid>), which is not the program's.
std::vector<struct stat> openFilesIn(pid_t pid, const fs::path& folder) {
  std::vector<struct stat> files;
  std::error_code error;
  // The error_code overloads turn a process that has already ended into an empty list instead of
  // an exception.
  for (fs::directory_iterator entry("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && entry != end; entry.increment(error)) {
    std::error_code linkError;
    const fs::path target = fs::read_symlink(entry->path(), linkError);
    // A descriptor may close between listing and reading, which is skipped. The added slash keeps
    // /a/tmp from matching /a/tmp2. A file without a name still matches, because Linux keeps its
    // old path in the link text.
    if (linkError || !target.string().starts_with(folder.string() + "/")) continue;
    if (target.filename().string().starts_with("tsan.rodata.")) continue;
    struct stat info {};
    // Goes through the descriptor's entry, not the target path, so it reaches the open file even
    // when no name leads to it.
    if (::stat(entry->path().c_str(), &info) == 0) files.push_back(info);
  }
  return files;
}

// What the desktop application's child.kill() does during a long decode: the program ends with
// 128 + SIGTERM, leaves nothing in the temporary directory and the previous result untouched.
TEST_F(SablewickDiarizerTests, SigtermDuringTheDecodeEndsCleanlyAndLeavesNothingBehind) {
  const fs::path recording = directory_ / "meeting.flac";
  // Ten minutes of stereo at 48 kHz, 28,800,000 frames, so that the decode lasts long enough to be
  // interrupted.
  const ProgramResult encoded = runProgram(
      "/usr/bin/ffmpeg", {"-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                          "sine=frequency=300:sample_rate=48000:duration=600", "-ac", "2", "-c:a",
                          "flac", recording.string()});
  ASSERT_EQ(encoded.status, 0) << encoded.standardError;
  // A folder of its own, passed as TMPDIR, so that whatever appears in it comes from this run.
  const fs::path temporary = directory_ / "tmp";
  fs::create_directory(temporary);
  const fs::path output = directory_ / "segments.json";
  platform::writeAtomically(output, "an older result", 0644);

  // Started without waiting for it to end, because the signal has to arrive while it is working.
  platform::testing::Program program(
      SABLEWICK_DIARIZER, {"diarize", "--input", recording.string(), "--output", output.string(),
                           "--models", models().string()},
      {{"TMPDIR", temporary.string()}});
  // Wait for the decoded copy: open, owner-only and without a name.
  std::vector<struct stat> decoded;
  // Polls every 10 ms, for about 30 seconds at most, and stops at the first sight of the file.
  for (int attempt = 0; attempt < 3000 && decoded.empty(); ++attempt) {
    decoded = openFilesIn(program.pid(), temporary);
    if (decoded.empty()) ::usleep(10000);
  }
  ASSERT_EQ(decoded.size(), 1u);
  EXPECT_EQ(decoded[0].st_mode & 0777, 0600u);
  // With no links left, the kernel frees the file once its last descriptor closes, however the
  // process ends. The folder therefore looks empty even during the decode.
  EXPECT_EQ(decoded[0].st_nlink, 0u);
  EXPECT_TRUE(fs::is_empty(temporary));
  program.signal(SIGTERM);
  const ProgramResult result = program.finish();

  // 128 + 15, returned by the program's own exit; the next check rules out that the signal itself
  // killed it.
  EXPECT_EQ(result.status, 143);
  EXPECT_FALSE(result.endedBySignal);
  EXPECT_EQ(result.standardOutput, "");
  EXPECT_EQ(result.standardError, "");
  EXPECT_TRUE(fs::is_empty(temporary));
  EXPECT_EQ(contentsOf(output), "an older result");
  EXPECT_EQ(permissionsOf(output), 0644u);
}

}  // namespace
