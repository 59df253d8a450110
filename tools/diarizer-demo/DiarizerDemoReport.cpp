/*
 * Turns the diarizer's segments and the demo's true turns into an error rate and a printable text.
 * Both lists are brought to the same row of name, start and end in seconds before they are
 * compared, so the diarizer's milliseconds are divided by 1000 first. The text's last line takes
 * its rate from demoErrorRate, so it agrees with what a direct caller gets.
 */
#include "DiarizerDemoReport.h"

#include <cstdio>
#include <set>

#include "Diarizer/DiarizationDER.h"

namespace sablewick::demo {

namespace {

std::string line(const std::string& name, double start, double end) {
  char text[96];
  std::snprintf(text, sizeof text, "  %-5s %6.2f s to %6.2f s\n", name.c_str(), start, end);
  return text;
}

}  // namespace

double demoErrorRate(const DiarizerOutput& output, const std::vector<DemoTurn>& turns) {
  std::vector<sonarelle::DERSpeakerSegment> reference, hypothesis;
  for (const DemoTurn& turn : turns) reference.push_back({turn.speaker, turn.start, turn.end});
  for (const DiarizerSegment& row : output.segments) {
    hypothesis.push_back({row.clusterId, row.startMs / 1000.0, row.endMs / 1000.0});
  }
  return sonarelle::DiarizationDER::compute(reference, hypothesis, 0.01, kDemoCollar).der;
}

std::string demoReport(const DiarizerOutput& output, const std::vector<DemoTurn>& turns) {
  // A set, so a cluster with several segments counts as one speaker.
  std::set<std::string> clusters;
  for (const DiarizerSegment& row : output.segments) clusters.insert(row.clusterId);
  std::string text = "The diarizer found " + std::to_string(clusters.size()) + " speakers in " +
                     std::to_string(output.segments.size()) + " segments:\n";
  for (const DiarizerSegment& row : output.segments) {
    text += line(row.clusterId, row.startMs / 1000.0, row.endMs / 1000.0);
  }
  text += "The true turns:\n";
  for (const DemoTurn& turn : turns) text += line(turn.speaker, turn.start, turn.end);
  char rate[96];
  // The rate is a fraction: 0.125 prints as 12.5 %.
  std::snprintf(rate, sizeof rate, "Diarization error rate: %.1f %% (%.2f s collar around each boundary)\n",
                100 * demoErrorRate(output, turns), kDemoCollar);
  return text + rate;
}

}  // namespace sablewick::demo
