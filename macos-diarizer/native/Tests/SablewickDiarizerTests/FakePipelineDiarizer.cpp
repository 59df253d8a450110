// The diarizer program with a stand-in for the offline diarizer, for the process tests: the input
// file is JSON that scripts it, {"segments":[["S1", 0.0, 1.5], …], "fail": false}. While it runs
// it writes to both standard streams in every way a library might (buffered and unflushed, C++
// streams, raw descriptors, another thread, the toolkit's logger), none of which may reach the
// caller.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "Diarizer/Core/DiarizerTypes.h"
#include "Foundation/Data.h"
#include "Foundation/URL.h"
#include "SablewickDiarizer/DiarizerEntry.h"
#include "Shared/AppLogger.h"

namespace {

void chatter() {
  std::printf("printf to standard output, never flushed");
  std::fprintf(stderr, "fprintf to standard error\n");
  std::cout << "cout line" << std::endl;
  std::cerr << "cerr line" << std::endl;
  ::write(STDOUT_FILENO, "raw stdout\n", 11);
  ::write(STDERR_FILENO, "raw stderr\n", 11);
  std::thread([] {
    ::write(STDOUT_FILENO, "thread stdout\n", 14);
    ::write(STDERR_FILENO, "thread stderr\n", 14);
  }).join();
  sonarelle::AppLogger("FakePipeline").error("an error the console must not see");
}

sonarelle::DiarizationResult fakePipeline(const platform::URL& input,
                                          const sonarelle::OfflineDiarizerConfig&,
                                          const sonarelle::OfflineDiarizerModels&) {
  chatter();
  const nlohmann::json script = nlohmann::json::parse(platform::Data::contentsOf(input.path()).view());
  if (script.value("fail", false)) throw std::runtime_error("the pipeline failed");
  sonarelle::DiarizationResult result;
  for (const auto& row : script.value("segments", nlohmann::json::array())) {
    result.segments.emplace_back(row[0].get<std::string>(), std::vector<float>{},
                                 row[1].get<float>(), row[2].get<float>(), 1.0f);
  }
  std::printf("leftover in the buffer at the end");
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  return sablewick::DiarizerEntry::main(argc, argv, [](const std::vector<std::string>& arguments) {
    return sablewick::DiarizerCommand::run(arguments, fakePipeline);
  });
}
