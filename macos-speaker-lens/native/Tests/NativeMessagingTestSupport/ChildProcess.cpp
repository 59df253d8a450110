/*
 * Spawns a program with its standard streams wired to two pipes and a file, then polls for its
 * end. The constructor keeps the test's pipe ends and also the child's input read end, which
 * unreadInput drains. waitForExit stores the exit status once in status_, and terminate, which the
 * destructor calls, goes by it to decide whether the child still has to be signalled.
 */
#include "ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace sablewick::testing {

namespace {

// Drops inherited entries that a setting names, then appends the settings, so no stale value
// remains beside a new one. The "=" is part of the match: a setting for HOME replaces HOME=/root
// but leaves HOMEDIR=/x.
std::vector<std::string> environmentWith(
    const std::vector<std::pair<std::string, std::string>>& settings) {
  std::vector<std::string> result;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string text = *entry;
    bool replaced = false;
    for (const auto& [name, value] : settings) replaced |= text.starts_with(name + "=");
    if (!replaced) result.push_back(text);
  }
  for (const auto& [name, value] : settings) result.push_back(name + "=" + value);
  return result;
}

// The result points into the strings' own buffers, so `texts` must outlive it unchanged. The
// closing null is how posix_spawn finds the end.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (std::string& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

ChildProcess::ChildProcess(const Options& options) : ownProcessGroup_(options.ownProcessGroup) {
  int inputPipe[2];
  int outputPipe[2];
  // Close-on-exec keeps these descriptors out of the child; the dup2 copies do not inherit the
  // flag. Otherwise the child would hold a write end of its own input and never see end of file.
  if (::pipe2(inputPipe, O_CLOEXEC) != 0 || ::pipe2(outputPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  inputReadEnd_.reset(inputPipe[0]);
  input_.reset(inputPipe[1]);
  output_.reset(outputPipe[0]);
  // Closed when the constructor returns. If the test kept it open, reading the output would never
  // reach end of file.
  FileDescriptor outputWriteEnd(outputPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputReadEnd_.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputWriteEnd.get(), STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, options.standardErrorPath.c_str(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // The test ignores SIGPIPE; the child must start with the default, as under a browser.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (options.ownProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child leader of a new group whose id is its pid, so signal can address the
    // group as -pid_.
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<std::string> argumentTexts = {options.executable};
  argumentTexts.insert(argumentTexts.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> environmentTexts = environmentWith(options.environment);
  std::vector<char*> argv = pointers(argumentTexts);
  std::vector<char*> envp = pointers(environmentTexts);
  // posix_spawn returns the error number instead of setting errno.
  const int result = ::posix_spawn(&pid_, options.executable.c_str(), &actions, &attributes,
                                   argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (result != 0) {
    throw std::runtime_error("cannot start " + options.executable + ": " + std::strerror(result));
  }
}

ChildProcess::~ChildProcess() { terminate(); }

std::optional<int> ChildProcess::waitForExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A known status skips the loop: the child has been reaped, and waitpid would no longer find it.
  while (!status_) {
    int raw = 0;
    const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
    if (done == pid_) {
      // A child ended by SIGKILL, signal 9, gives 137.
      status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (done < 0 && errno != EINTR) break;
    // Checked after waitpid, so even a zero timeout looks once.
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return status_;
}

std::string ChildProcess::unreadInput() {
  // With a write end still open, reading an empty pipe would block. The flag is shared with the
  // child's standard input, so the old flags are put back afterwards. The bytes are consumed: a
  // second call does not return them again.
  const int flags = ::fcntl(inputReadEnd_.get(), F_GETFL);
  ::fcntl(inputReadEnd_.get(), F_SETFL, flags | O_NONBLOCK);
  std::string unread;
  char buffer[4096];
  ssize_t count;
  while ((count = ::read(inputReadEnd_.get(), buffer, sizeof(buffer))) > 0) {
    unread.append(buffer, static_cast<std::size_t>(count));
  }
  ::fcntl(inputReadEnd_.get(), F_SETFL, flags);
  return unread;
}

void ChildProcess::signal(int number) const {
  if (ownProcessGroup_) {
    ::kill(-pid_, number);
  } else {
    ::kill(pid_, number);
  }
}

void ChildProcess::terminate() {
  // With pid_ at -1, kill would address far more than one child.
  if (pid_ < 0) return;
  if (!status_) {
    signal(SIGTERM);
    if (!waitForExit(std::chrono::seconds(5))) {
      signal(SIGKILL);
      // Waiting again reaps the killed child, so no zombie is left.
      waitForExit(std::chrono::seconds(5));
    }
  }
  // The group may outlive its leader.
  if (ownProcessGroup_) ::kill(-pid_, SIGKILL);
}

}  // namespace sablewick::testing
