// DiarizerEntry is the diarizer program's start-up: it points descriptors 1 and 2 at /dev/null
// for the whole run, so nothing the run, the toolkit or the model runtime prints reaches the
// caller, runs the command on a task of its own, then restores the streams and writes the one
// result line (with one line feed) to standard output or standard error. SIGTERM, SIGINT and
// SIGHUP end the run at once with status 128 + the signal, writing nothing to the output path.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "SablewickDiarizerCore/DiarizerCommand.h"

namespace sablewick::DiarizerEntry {

using Command = std::function<DiarizerCommand::Result(const std::vector<std::string>& argv)>;

// Runs `command` with the arguments after the program name and returns the exit status the
// process ends with. When /dev/null cannot be opened the run goes on unsilenced; a stream whose
// descriptor could not be saved is not restored. No descriptor is closed.
int main(int argc, char** argv, const Command& command);

}  // namespace sablewick::DiarizerEntry
