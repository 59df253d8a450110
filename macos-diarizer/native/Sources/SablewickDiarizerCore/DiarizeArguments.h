// DiarizeArguments is the parsed command line of the diarizer:
//   diarize --input <audio file> --output <JSON file> --models <models directory>
//           [--max-speakers <1 to 50>]
// The verb comes first; each flag is followed by its value and the flags come in any order. The
// paths are kept exactly as given; nothing is checked on disk.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace sablewick {

struct DiarizeArguments {
  static constexpr int maxSpeakersLimit = 50;

  std::string input;
  std::string output;
  std::string models;
  std::optional<int> maxSpeakers;  // 1 … maxSpeakersLimit when given

  // parse reads the arguments without the program name. Throws DiarizerFailure (usageInvalid),
  // never saying which rule was broken: a verb other than "diarize", an unknown or repeated
  // flag, a flag without a value or with an empty one, a missing required flag, or a
  // --max-speakers value that is not a signed decimal integer in 1 … 50.
  static DiarizeArguments parse(const std::vector<std::string>& arguments);

  friend bool operator==(const DiarizeArguments&, const DiarizeArguments&) = default;
};

}  // namespace sablewick
