/*
 * Resolves the user's standard directories from environment variables, with fixed fallbacks. The
 * XDG lookups fall back to a path below the home directory, which itself falls back to the
 * password database and finally to "/". Paths are only computed; nothing here creates them or
 * checks that they exist.
 */
#include "Foundation/Directories.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "Foundation/Environment.h"

namespace platform {

namespace {

std::filesystem::path passwordDatabaseHome() {
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when the system states no limit, hence the default size.
  std::vector<char> buffer(suggested > 0 ? static_cast<size_t>(suggested) : 16384);
  struct passwd entry {};
  struct passwd* result = nullptr;
  // ERANGE means the entry did not fit, so the buffer doubles (16384, then 32768) until it does;
  // other results end the loop.
  while (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &result) == ERANGE) {
    buffer.resize(buffer.size() * 2);
  }
  // A user without an entry leaves `result` null even though the call reports success.
  if (result == nullptr || result->pw_dir == nullptr || result->pw_dir[0] == '\0') return "/";
  return result->pw_dir;
}

std::filesystem::path xdgDirectory(const char* variable, const char* fallbackBelowHome) {
  std::optional<std::string> value = environmentValue(variable);
  if (value && !value->empty() && (*value)[0] == '/') return *value;
  return homeDirectory() / fallbackBelowHome;
}

}  // namespace

std::filesystem::path homeDirectory() {
  std::optional<std::string> home = environmentValue("HOME");
  if (home && !home->empty()) return *home;
  return passwordDatabaseHome();
}

std::filesystem::path temporaryDirectory() {
  std::optional<std::string> tmp = environmentValue("TMPDIR");
  if (tmp && !tmp->empty()) return *tmp;
  return "/tmp";
}

std::filesystem::path applicationSupportDirectory() {
  return xdgDirectory("XDG_DATA_HOME", ".local/share");
}

std::filesystem::path cachesDirectory() { return xdgDirectory("XDG_CACHE_HOME", ".cache"); }

}  // namespace platform
