// Program runs an executable under test as a child process with its standard output and error
// captured, so a test can compare their exact bytes and the exit status. A long-running program
// (a monitor) is read line by line while it runs and then told to stop with a signal.
//
//   platform::testing::Program program(path, {"monitor"}, {{"SABLEWICK_SCENARIO", scenario}});
//   EXPECT_EQ(program.readOutputLines(1), "start com.example.notes\n");
//   program.signal(SIGTERM);
//   ProgramResult result = program.finish();
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

namespace platform::testing {

struct ProgramResult {
  std::string standardOutput;
  std::string standardError;
  // The exit status, or 128 plus the number of the signal that ended the program.
  int status = -1;
  // True when a signal ended the program (rather than the program exiting with `status`).
  bool endedBySignal = false;
};

class Program {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // Starts `executable` with `arguments` after the program path and the test's environment with
  // `environment` set on top (SABLEWICK_SCENARIO removed unless it is set there). Standard input
  // is empty. Throws std::runtime_error when it cannot start.
  Program(const std::string& executable, const std::vector<std::string>& arguments,
          const Environment& environment = {});
  // Kills a program that is still running.
  ~Program();
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;

  // Reads standard output until `count` lines in all have arrived or it closes, and returns the
  // text read by this call. A program that stays silent for 30 s is killed, so a broken test fails
  // instead of hanging.
  std::string readOutputLines(std::size_t count);
  void signal(int number);
  pid_t pid() const { return pid_; }
  // Reads both streams to their end and waits for the exit; includes output read before.
  ProgramResult finish();

 private:
  // Waits for data on the open streams and keeps it; false when none is open, or when the program
  // stayed silent too long and was killed.
  bool readSome();

  pid_t pid_ = -1;
  int output_ = -1;
  int error_ = -1;
  std::string standardOutput_;
  std::string standardError_;
  std::size_t consumed_ = 0;
  bool exited_ = false;
};

// Runs `executable` to its end.
ProgramResult runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                         const Program::Environment& environment = {});

}  // namespace platform::testing
