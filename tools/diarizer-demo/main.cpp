// sablewick-diarizer-demo makes the demo of the diarizer and reports on its result:
//   sablewick-diarizer-demo make <directory>     models/ and the spoken conversation
//   sablewick-diarizer-demo report <segments.json> <conversation.turns.json>
#include <cstdio>
#include <exception>
#include <string>

#include "DiarizerDemoConversation.h"
#include "DiarizerDemoModels.h"
#include "DiarizerDemoReport.h"
#include "Foundation/Data.h"
#include "Foundation/Error.h"
#include "Foundation/JSONCoding.h"

// Each mode needs its exact number of arguments; anything else falls through to the usage text.
int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "make" && argc == 3) {
      const std::filesystem::path directory = argv[2];
      sablewick::demo::writeDiarizerDemoModels(directory / "models");
      sablewick::demo::writeDiarizerDemoConversation(directory);
      return 0;
    }
    if (mode == "report" && argc == 4) {
      const platform::Data segments = platform::Data::contentsOf(argv[2]);
      const auto output =
          sablewick::DiarizerOutput::decode(platform::JSONObjectDecoder::parse(segments.view()));
      // The turns are read and the whole report is built before anything is written, so an
      // exception from either leaves stdout empty.
      std::fputs(sablewick::demo::demoReport(output, sablewick::demo::readDemoTurns(argv[3])).c_str(),
                 stdout);
      return 0;
    }
  } catch (const platform::Error& error) {
    // This handler stands before the one for std::exception, so an error that is both prints its
    // errorDescription().
    std::fprintf(stderr, "sablewick-diarizer-demo: %s\n", error.errorDescription().c_str());
    return 1;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "sablewick-diarizer-demo: %s\n", error.what());
    return 1;
  }
  // Also reached by a known mode with too few or too many arguments. Status 64 tells a wrong
  // command line from a failed run, which returns 1.
  std::fputs("usage: sablewick-diarizer-demo make <directory>\n"
             "       sablewick-diarizer-demo report <segments.json> <conversation.turns.json>\n",
             stderr);
  return 64;
}
