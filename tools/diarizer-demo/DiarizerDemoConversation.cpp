/*
 * Builds a two-voice recording whose turn times are known exactly. Each script line is spoken into
 * a scratch file, read back as samples, trimmed to its audible part and appended after a stretch
 * of silence. Start and end are taken from the recording's length just before and after the
 * append, so they agree with the samples. The audio and the turns are written at the end, and
 * readDemoTurns loads the turns again.
 */
#include "DiarizerDemoConversation.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <stdexcept>

#include "Foundation/Data.h"
#include "Foundation/FileManager.h"
#include "Foundation/JSONCoding.h"
#include "Foundation/JSONWriter.h"
#include "Foundation/URL.h"
#include "Shared/AudioConverter.h"
#include "Shared/AudioWAV.h"

// POSIX leaves it to the program to declare this; posix_spawnp needs it to hand the environment on
// to the child.
extern char** environ;

namespace sablewick::demo {

namespace {

struct Line {
  const char* speaker;
  const char* text;
};

// Long enough turns (3 to 5 s) that every voice holds a good part of each 10 s window it is in.
const std::vector<Line>& script() {
  static const std::vector<Line> lines = {
      {"low", "Good morning everyone, let us start with the shipping numbers from last week."},
      {"high", "The new warehouse sent out many more orders than we had planned for this month."},
      {"low", "That is good news, but were the delivery times still inside two days?"},
      {"high", "Most of them were on time and only the northern routes were late because of snow."},
      {"low", "Then we should ask the carrier for a second truck on those routes."},
      {"high", "I can call them this afternoon and send everyone a short summary tomorrow."},
      {"low", "Please do that, and what about the packaging costs we talked about in March?"},
      {"high", "They went down a little after we changed the supplier for the boxes."},
      {"low", "Let us keep that supplier for the rest of the year then."},
      {"high", "I will put it in the plan so that we can review it together next month."},
  };
  return lines;
}

// Any speaker other than "low" gets the high voice, and pitchOf makes the same test, so a third
// speaker would need a change in both.
const char* voiceOf(const std::string& speaker) { return speaker == "low" ? "en-us+m3" : "en-us+f4"; }
const char* pitchOf(const std::string& speaker) { return speaker == "low" ? "15" : "85"; }

constexpr double kLeadIn = 0.5;  // seconds of silence before the first turn
constexpr double kPause = 0.7;   // seconds between turns
constexpr float kAudible = 1e-3f;
constexpr double kSampleRate = 16000;

void speak(const Line& line, const std::filesystem::path& wav) {
  std::vector<std::string> arguments = {"espeak-ng", "-v", voiceOf(line.speaker), "-p",
                                        pitchOf(line.speaker), "-w", wav.string(), line.text};
  // The pointers lead into the strings of `arguments`, which must therefore stay alive and
  // unchanged until the spawn. No shell is involved, so the spoken text needs no quoting.
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // The error comes back as the return value, not through errno. A system may instead report a
  // program it cannot start as a child exiting with 127, which the status check below catches.
  if (::posix_spawnp(&pid, "espeak-ng", nullptr, nullptr, argv.data(), environ) != 0) {
    throw std::runtime_error("cannot run espeak-ng; install it with scripts/setup");
  }
  int status = 0;
  pid_t waited = -1;
  // A signal can interrupt the wait; without the retry a line still being spoken would count as
  // failed.
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  // The order matters: `status` is only filled in when the wait succeeded, and the exit code only
  // means something after a normal exit.
  if (waited < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error("espeak-ng failed for: " + std::string(line.text));
  }
}

// The file's samples, mono at the diarizer's own rate.
std::vector<float> samplesOf(const std::filesystem::path& wav) {
  return sonarelle::AudioConverter(kSampleRate).resampleAudioFile(platform::URL::fileURL(wav));
}

}  // namespace

std::vector<DemoTurn> writeDiarizerDemoConversation(const std::filesystem::path& directory) {
  platform::FileManager::createDirectory(directory, true);
  const std::filesystem::path scratch = directory / "conversation.turn.wav";
  std::vector<float> recording;
  std::vector<DemoTurn> turns;
  const double sampleRate = kSampleRate;
  for (const Line& line : script()) {
    speak(line, scratch);
    std::vector<float> speech = samplesOf(scratch);
    const auto audible = [](float sample) { return std::fabs(sample) > kAudible; };
    auto first = std::find_if(speech.begin(), speech.end(), audible);
    // base() of the reverse iterator points one past the last audible sample. For 0, 0.2, 0.3, 0
    // the range runs from index 1 up to but not including 3, which keeps both audible samples.
    auto last = std::find_if(speech.rbegin(), speech.rend(), audible).base();
    // With no audible sample, `first` is the end and `last` the beginning, so the line adds
    // neither a pause nor a turn.
    if (first >= last) continue;
    const double pause = turns.empty() ? kLeadIn : kPause;
    recording.resize(recording.size() + static_cast<size_t>(std::lround(pause * sampleRate)), 0.0f);
    // The first turn starts after 8000 silent samples, at 0.5 s. If it holds 48000 samples it ends
    // at 3.5 s, and the 11200 samples of pause put the next start at 4.2 s.
    const double start = static_cast<double>(recording.size()) / sampleRate;
    recording.insert(recording.end(), first, last);
    turns.push_back({line.speaker, start, static_cast<double>(recording.size()) / sampleRate});
  }
  platform::FileManager::removeItem(scratch);
  recording.resize(recording.size() + static_cast<size_t>(std::lround(kLeadIn * sampleRate)), 0.0f);
  sonarelle::AudioWAV::data(recording, sampleRate, false).write(directory / "conversation.wav", true);

  platform::JSONWriter json;
  // readDemoTurns looks up these same keys, so a renamed key has to change in both places.
  json.beginObject().key("turns").beginArray();
  for (const DemoTurn& turn : turns) {
    json.beginObject()
        .key("speaker").string(turn.speaker)
        .key("start").number(platform::jsonNumber(turn.start))
        .key("end").number(platform::jsonNumber(turn.end))
        .endObject();
  }
  json.endArray().endObject();
  platform::Data(json.text()).write(directory / "conversation.turns.json", true);
  return turns;
}

std::vector<DemoTurn> readDemoTurns(const std::filesystem::path& file) {
  const platform::Data contents = platform::Data::contentsOf(file);
  std::vector<DemoTurn> turns;
  // Turns keep the order of the file; they are neither sorted nor checked for overlap.
  for (const auto& turn : platform::JSONObjectDecoder::parse(contents.view()).decodeObjectArray("turns")) {
    turns.push_back({turn.decodeString("speaker"), turn.decodeDouble("start"), turn.decodeDouble("end")});
  }
  return turns;
}

}  // namespace sablewick::demo
