// Downloads one large file from the loopback hub with the toolkit's file downloader and with
// `curl -o`, alternately, and prints the throughput of both, their ratio and the CPU time each
// client used. The hub runs in a child process, so the toolkit's CPU time is its own.
//
//   DownloadBenchmark [megabytes = 200] [rounds = 5]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "Foundation/URL.h"
#include "LoopbackHub.h"
#include "Networking/URLRequest.h"
#include "Networking/URLSessionConfiguration.h"
#include "Shared/AppLogger.h"
#include "Shared/Download/DownloadConfig.h"
#include "Shared/Download/FileDownloader.h"

namespace {

namespace fs = std::filesystem;
using Seconds = std::chrono::duration<double>;

// Writes a pseudo-random file into a temporary directory, forks the hub to serve it, and then
// makes one toolkit and one curl download per round, each giving a Run. Two pipes join the parent
// and the hub: one carries the base URL to the parent, the other never carries data and signals
// shutdown by being closed. After the last round the parent closes that pipe, waits for the hub,
// deletes the directory and prints the median run of each client.
struct Run {
  double wall = 0;  // seconds
  double cpu = 0;   // user + system seconds of the client
};

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Fills one block of 1 MiB with xorshift output and writes it over and over, so making the file
// costs little more than the disk writes. The last write is cut to what is left: a size of 1.5 MiB
// gives one full block and then half of one.
void writeLargeFile(const fs::path& path, std::uint64_t size) {
  std::ofstream output(path, std::ios::binary);
  std::vector<char> block(1 << 20);
  // The state must not start at zero: xorshift maps zero to zero, and the whole block would be
  // zero bytes.
  std::uint64_t state = 0x9E3779B97F4A7C15ull;
  for (char& c : block) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    c = static_cast<char>(state);
  }
  for (std::uint64_t written = 0; written < size; written += block.size()) {
    output.write(block.data(), static_cast<std::streamsize>(std::min<std::uint64_t>(
                                   block.size(), size - written)));
  }
}

// Serves `root` until the parent closes the pipe; reports the port through `portPipe`.
[[noreturn]] void serve(const fs::path& root, int portPipe, int lifePipe) {
  sonarelle::testing::LoopbackHub::Options options;
  options.lifetime = std::chrono::minutes(30);
  sonarelle::testing::LoopbackHub hub(root, options);
  std::string base = hub.baseURL();
  // The URL goes out without a terminator or a length; the parent takes the byte count of its
  // single read as the length.
  if (write(portPipe, base.data(), base.size()) < 0) _exit(1);
  close(portPipe);
  char ignored;
  // Blocks until every write end of the pipe is closed, when read returns 0. This process must
  // have closed its own copy of that end first, or the end would never come.
  while (read(lifePipe, &ignored, 1) > 0) {
  }
  hub.stop();
  // Leaves without running the exit handlers or flushing the stdio buffers inherited from the
  // parent.
  _exit(0);
}

// Takes the CPU time as the difference of two process-wide readings, which covers all threads of
// this process. RUSAGE_SELF leaves out child processes, so neither the hub nor an earlier curl
// adds to it.
Run runToolkit(const std::string& url, const fs::path& destination, std::int64_t size) {
  fs::remove(destination);
  std::atomic<std::int64_t> seen{0};
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto start = std::chrono::steady_clock::now();
  sonarelle::FileDownloader::download(
      platform::URLRequest(*platform::URL::fromString(url), 1800), "big.bin", size,
      platform::URL::fileURL(destination),
      [&](std::int64_t written, std::int64_t) { seen = written; }, 1, 1.0,
      sonarelle::DownloadConfig::default_(), platform::URLSessionConfiguration::default_());
  Run run;
  run.wall = Seconds(std::chrono::steady_clock::now() - start).count();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  run.cpu = cpuSeconds(after) - cpuSeconds(before);
  // The last reported progress and the size on disk must both match, so a short download cannot
  // pass for a fast one.
  if (seen != size || static_cast<std::int64_t>(fs::file_size(destination)) != size) {
    std::fprintf(stderr, "toolkit download incomplete\n");
    std::exit(1);
  }
  return run;
}

// The wall time includes the fork and the start of curl. wait4 returns the usage of this one
// child, so no difference of readings is needed here.
Run runCurl(const std::string& url, const fs::path& destination) {
  fs::remove(destination);
  auto start = std::chrono::steady_clock::now();
  pid_t child = fork();
  if (child == 0) {
    execlp("curl", "curl", "--silent", "--fail", "--noproxy", "*", "-o", destination.c_str(),
           url.c_str(), static_cast<char*>(nullptr));
    // Reached only when execlp fails; the parent sees the non-zero status and stops the benchmark.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(child, &status, 0, &usage);
  Run run;
  run.wall = Seconds(std::chrono::steady_clock::now() - start).count();
  run.cpu = cpuSeconds(usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "curl failed (is it installed?)\n");
    std::exit(1);
  }
  return run;
}

// The run of median wall time; the machine's other load moves single runs a lot.
Run median(std::vector<Run> runs) {
  // The CPU figure returned belongs to the run picked by wall time and is not a median of its own.
  // Five runs give index 2; four also give index 2, the slower of the middle two.
  std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.wall < b.wall; });
  return runs[runs.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  std::uint64_t megabytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 200;
  // At least one round, because median() indexes into the list of runs.
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  std::int64_t size = static_cast<std::int64_t>(megabytes << 20);

  std::string pattern = (fs::temp_directory_path() / "download-bench-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's own writable buffer.
  fs::path root = mkdtemp(pattern.data());
  fs::create_directories(root / "o/n");
  writeLargeFile(root / "o/n/big.bin", static_cast<std::uint64_t>(size));

  // The hub gets its own process before this one starts any thread.
  int portPipe[2];
  int lifePipe[2];
  if (pipe(portPipe) != 0 || pipe(lifePipe) != 0) return 1;
  pid_t server = fork();
  if (server == 0) {
    close(portPipe[0]);
    close(lifePipe[1]);
    // serve() does not return, so the child never runs the parent's code below.
    serve(root, portPipe[1], lifePipe[0]);
  }
  // With the parent's copy of this write end closed, the read below returns 0 if the hub dies
  // before reporting, instead of waiting forever.
  close(portPipe[1]);
  close(lifePipe[0]);
  char buffer[128] = {};
  ssize_t length = read(portPipe[0], buffer, sizeof buffer - 1);
  if (length <= 0) return 1;
  std::string url = std::string(buffer, static_cast<size_t>(length)) +
                    sonarelle::testing::LoopbackHub::resolvePath("o/n", "main", "big.bin");
  sonarelle::AppLogger::setMirrorsToConsole(false);

  std::vector<Run> toolkit;
  std::vector<Run> curl;
  for (int round = 0; round < rounds; ++round) {
    toolkit.push_back(runToolkit(url, root / "toolkit.bin", size));
    curl.push_back(runCurl(url, root / "curl.bin"));
  }
  // The close must come before waitpid: the hub leaves its read loop only at the end of this pipe.
  // Deleting the directory waits until the hub, which serves from it, is gone.
  close(lifePipe[1]);
  waitpid(server, nullptr, 0);
  fs::remove_all(root);

  Run ours = median(toolkit);
  Run theirs = median(curl);
  double mib = static_cast<double>(megabytes);
  std::printf("file: %llu MiB over loopback, median of %d rounds\n",
              static_cast<unsigned long long>(megabytes), rounds);
  std::printf("FileDownloader::download  %8.1f MiB/s  wall %6.3f s  cpu %6.3f s\n",
              mib / ours.wall, ours.wall, ours.cpu);
  std::printf("curl -o                   %8.1f MiB/s  wall %6.3f s  cpu %6.3f s\n",
              mib / theirs.wall, theirs.wall, theirs.cpu);
  // Both clients fetch the same bytes, so the throughput ratio is the inverse ratio of the wall
  // times: 2 s for curl against 1 s for the toolkit prints 2.00.
  std::printf("throughput ratio (toolkit / curl): %.2f\n", theirs.wall / ours.wall);
  return 0;
}
