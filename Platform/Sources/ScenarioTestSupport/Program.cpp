/*
 * Starts a child process with its output and error on separate pipes and collects both until it
 * ends. The constructor spawns the child, readSome() moves whatever is ready into the two buffers,
 * and readOutputLines() and finish() call it in a loop. finish() also reaps the child and turns
 * its wait status into a result. A child that was not finished is killed and reaped by the
 * destructor.
 */
#include "ScenarioTestSupport/Program.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "Foundation/ScenarioFile.h"

extern char** environ;

namespace platform::testing {

namespace {

// The limit applies to each wait for output, not to the whole run, so a child that keeps writing
// may run longer.
constexpr int kSilenceLimitMilliseconds = 30000;

std::vector<std::string> childEnvironment(const Program::Environment& settings) {
  auto isOverridden = [&](const std::string& entry) {
    // The inherited scenario variable is dropped even when the settings do not name it, so the
    // child sees one only if the caller passes it. Comparing with the "=" included keeps a setting
    // named PATH from removing PATHS.
    if (entry.starts_with(std::string(kScenarioEnvironmentVariable) + "=")) return true;
    return std::any_of(settings.begin(), settings.end(), [&](const auto& setting) {
      return entry.starts_with(setting.first + "=");
    });
  };
  std::vector<std::string> entries;
  for (char** entry = environ; *entry; ++entry) {
    if (!isOverridden(*entry)) entries.emplace_back(*entry);
  }
  for (const auto& [name, value] : settings) entries.push_back(name + "=" + value);
  return entries;
}

// The pointers refer into the given strings, so the vector must outlive them and stay unchanged
// until the spawn. The closing null marks the end of the list for posix_spawn.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace

Program::Program(const std::string& executable, const std::vector<std::string>& arguments,
                 const Environment& environment) {
  int outputPipe[2];
  int errorPipe[2];
  // Close-on-exec keeps the pipe ends out of other programs the test starts; a stray copy of a
  // write end would hold back end of file. The dup2 actions below give the child its own copies
  // without that flag.
  if (::pipe2(outputPipe, O_CLOEXEC) != 0 || ::pipe2(errorPipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  output_ = outputPipe[0];
  error_ = errorPipe[0];
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errorPipe[1], STDERR_FILENO);
  // The child starts with every signal at its default and none blocked, whatever the test did.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<std::string> argumentTexts = {executable};
  argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
  std::vector<std::string> environmentTexts = childEnvironment(environment);
  std::vector<char*> argv = pointersTo(argumentTexts);
  std::vector<char*> envp = pointersTo(environmentTexts);
  const int result = ::posix_spawn(&pid_, executable.c_str(), &actions, &attributes, argv.data(),
                                   envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(outputPipe[1]);
  ::close(errorPipe[1]);
  // posix_spawn returns its error number directly instead of setting errno.
  if (result != 0) {
    throw std::runtime_error("cannot start " + executable + ": " + std::strerror(result));
  }
}

Program::~Program() {
  if (pid_ > 0 && !exited_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (output_ >= 0) ::close(output_);
  if (error_ >= 0) ::close(error_);
}

bool Program::readSome() {
  std::vector<pollfd> descriptors;
  for (int descriptor : {output_, error_}) {
    if (descriptor >= 0) descriptors.push_back({descriptor, POLLIN, 0});
  }
  if (descriptors.empty()) return false;
  const int ready = ::poll(descriptors.data(), descriptors.size(), kSilenceLimitMilliseconds);
  // An interrupted poll counts as progress, so the callers' loops simply try again.
  if (ready < 0) return errno == EINTR;
  // Nothing arrived within the limit, so the child is killed. False ends the callers' loops, and
  // finish() then reaps it.
  if (ready == 0) {
    ::kill(pid_, SIGKILL);
    return false;
  }
  for (const pollfd& polled : descriptors) {
    // Any event leads to a read, including a hang-up without data, where read returns 0 and the
    // descriptor is closed below.
    if (!polled.revents) continue;
    const bool isOutput = polled.fd == output_;
    char buffer[4096];
    const ssize_t count = ::read(polled.fd, buffer, sizeof buffer);
    if (count > 0) {
      (isOutput ? standardOutput_ : standardError_).append(buffer, static_cast<std::size_t>(count));
      continue;
    }
    if (count < 0 && errno == EINTR) continue;
    ::close(polled.fd);
    (isOutput ? output_ : error_) = -1;
  }
  return true;
}

std::string Program::readOutputLines(std::size_t count) {
  auto lines = [&] {
    return static_cast<std::size_t>(std::count(standardOutput_.begin(), standardOutput_.end(), '\n'));
  };
  // The count covers all output since the start, including lines returned earlier. The wait also
  // ends at end of file or on silence, so fewer lines may come back.
  while (lines() < count && output_ >= 0 && readSome()) {
  }
  // Everything not yet returned is handed over, including a partial last line or lines beyond the
  // count.
  std::string read = standardOutput_.substr(consumed_);
  consumed_ = standardOutput_.size();
  return read;
}

void Program::signal(int number) {
  // Once reaped, the process id may belong to another process, so no signal is sent.
  if (!exited_) ::kill(pid_, number);
}

ProgramResult Program::finish() {
  // Both pipes are drained before waiting, since a child blocked on a full pipe would never exit.
  while ((output_ >= 0 || error_ >= 0) && readSome()) {
  }
  int raw = 0;
  while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
  }
  exited_ = true;
  ProgramResult result;
  result.standardOutput = standardOutput_;
  result.standardError = standardError_;
  // This follows the shell convention: exit code 3 gives 3, and a death by SIGKILL (9) gives 137.
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
  result.endedBySignal = WIFSIGNALED(raw);
  return result;
}

ProgramResult runProgram(const std::string& executable, const std::vector<std::string>& arguments,
                         const Program::Environment& environment) {
  return Program(executable, arguments, environment).finish();
}

}  // namespace platform::testing
