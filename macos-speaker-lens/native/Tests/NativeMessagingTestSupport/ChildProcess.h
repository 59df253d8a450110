// A program run by a test with pipes on its standard input and output and its standard error in
// a file. A child still running when the object goes is killed, with its process group when it
// has one of its own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "FileDescriptor.h"
#include "StreamIO.h"

namespace sablewick::testing {

class ChildProcess {
 public:
  struct Options {
    std::string executable;
    std::vector<std::string> arguments;  // after the program path
    // Set in, or added to, the test's own environment.
    std::vector<std::pair<std::string, std::string>> environment;
    std::string standardErrorPath = "/dev/null";
    bool ownProcessGroup = false;  // so that its descendants can be ended with it
  };

  // Starts the program. Throws std::runtime_error when it cannot be started.
  explicit ChildProcess(const Options& options);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The write end of its standard input and the read end of its standard output.
  int input() const { return input_.get(); }
  int output() const { return output_.get(); }
  void closeInput() { input_.reset(); }
  void closeOutput() { output_.reset(); }

  // Its exit status (128 + the signal number when a signal ended it) once it has exited, or
  // nothing when it is still running at the timeout.
  std::optional<int> waitForExit(std::chrono::milliseconds timeout = kIOTimeout);
  // The bytes written to its standard input that it has not read.
  std::string unreadInput();
  // Ends it (and its group): SIGTERM, then SIGKILL when it is slow to go.
  void terminate();

 private:
  void signal(int number) const;

  pid_t pid_ = -1;
  std::optional<int> status_;
  bool ownProcessGroup_ = false;
  FileDescriptor input_;
  FileDescriptor output_;
  FileDescriptor inputReadEnd_;  // kept to see what the child left unread
};

}  // namespace sablewick::testing
