/*
 * Reads the argument list as a verb followed by flag and value pairs, collects the pairs in a map,
 * and checks for required flags and the speaker count only after the last pair. Every refusal goes
 * through usageInvalid, so callers see one failure kind.
 */
#include "SablewickDiarizerCore/DiarizeArguments.h"

#include <array>
#include <cstdint>
#include <map>
#include <string_view>

#include "Foundation/NumberParsing.h"
#include "SablewickDiarizerCore/DiarizerFailure.h"

namespace sablewick {

namespace {

constexpr std::array<std::string_view, 4> kFlags = {"--input", "--output", "--models",
                                                    "--max-speakers"};

[[noreturn]] void usageInvalid() { throw DiarizerFailure(DiarizerFailure::Kind::usageInvalid); }

}  // namespace

DiarizeArguments DiarizeArguments::parse(const std::vector<std::string>& arguments) {
  if (arguments.empty() || arguments.front() != "diarize") usageInvalid();

  std::map<std::string, std::string> values;
  // Steps over pairs, so position is on a flag each time and a value that looks like a flag is
  // still taken as a value.
  for (std::size_t position = 1; position < arguments.size(); position += 2) {
    const std::string& flag = arguments[position];
    bool known = false;
    for (std::string_view candidate : kFlags) known = known || flag == candidate;
    if (!known || values.contains(flag)) usageInvalid();
    if (position + 1 >= arguments.size() || arguments[position + 1].empty()) usageInvalid();
    values[flag] = arguments[position + 1];
  }
  if (!values.contains("--input") || !values.contains("--output") ||
      !values.contains("--models")) {
    usageInvalid();
  }

  DiarizeArguments parsed{values["--input"], values["--output"], values["--models"],
                          std::nullopt};
  if (auto found = values.find("--max-speakers"); found != values.end()) {
    std::optional<std::int64_t> count = platform::NumberParsing::parseInteger(found->second);
    // The range is checked in 64 bits, so the cast below receives only 1 to 50 and loses nothing.
    if (!count || *count < 1 || *count > maxSpeakersLimit) usageInvalid();
    parsed.maxSpeakers = static_cast<int>(*count);
  }
  return parsed;
}

}  // namespace sablewick
