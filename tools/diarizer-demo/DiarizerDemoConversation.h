// DiarizerDemoConversation speaks a short meeting between two synthetic voices with the espeak-ng
// command, a low one (about 90 Hz) and a high one (about 260 Hz), taking turns with pauses in
// between, and writes the recording together with its true turns.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sablewick::demo {

struct DemoTurn {
  std::string speaker;  // "low" or "high"
  double start = 0;     // seconds
  double end = 0;       // seconds
};

// Writes `directory`/conversation.wav (16-bit mono at 16 kHz, about 45 s) and
// `directory`/conversation.turns.json ({"turns":[{"speaker","start","end"}, …]}), creating the
// directory. A turn runs from its first to its last audible sample. Returns the turns. Throws
// std::runtime_error when espeak-ng cannot be run, platform::Error when a file fails.
std::vector<DemoTurn> writeDiarizerDemoConversation(const std::filesystem::path& directory);

// The turns of a conversation.turns.json file. Throws platform::Error.
std::vector<DemoTurn> readDemoTurns(const std::filesystem::path& file);

}  // namespace sablewick::demo
