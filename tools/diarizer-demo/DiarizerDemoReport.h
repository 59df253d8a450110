// DiarizerDemoReport compares the diarizer's output file with the demo's true turns: how many
// speakers it found, the rows next to the turns, and the diarization error rate.
#pragma once

#include <string>
#include <vector>

#include "DiarizerDemoConversation.h"
#include "SablewickDiarizerCore/DiarizerOutput.h"

namespace sablewick::demo {

// Seconds of the zone around every true boundary that the error rate leaves out, in total.
inline constexpr double kDemoCollar = 0.5;

// The error rate of `output` against `turns` (0.1 is 10 %), on 10 ms frames with kDemoCollar.
double demoErrorRate(const DiarizerOutput& output, const std::vector<DemoTurn>& turns);

// The report as lines of text.
std::string demoReport(const DiarizerOutput& output, const std::vector<DemoTurn>& turns);

}  // namespace sablewick::demo
