// sablewick-diarizer diarize --input <audio file> --output <JSON file> --models <models directory>
//                    [--max-speakers <1 to 50>]
#include "SablewickDiarizer/DiarizerEntry.h"

int main(int argc, char** argv) {
  return sablewick::DiarizerEntry::main(argc, argv, [](const std::vector<std::string>& arguments) {
    return sablewick::DiarizerCommand::run(arguments);
  });
}
