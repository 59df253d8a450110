// Measures the centroid linkage against SciPy's linkage(method="centroid") on the same points in
// the same run: 256-dimensional unit vectors drawn around a few speaker directions, as the
// agglomerative step sees them. Each side runs in a child process so its peak memory is its own;
// the figure reported is the growth of the peak over the child's peak once the points are loaded.
// Merge heights of both sides are compared after sorting.
//   CentroidLinkageBench [count ...]   (default 1000 5000 20000)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "FastClusterWrapper/FastClusterWrapper.h"

namespace {

constexpr size_t kDimension = 256;
constexpr size_t kSpeakers = 16;

// The fixed seed gives the same points for the same count on each run. The centres are drawn
// first, so they are also the same for different counts.
std::vector<double> makePoints(size_t count) {
  std::mt19937_64 generator(20240601);
  std::normal_distribution<double> normal;
  std::vector<double> centres(kSpeakers * kDimension);
  for (double& value : centres) value = normal(generator);
  std::vector<double> points(count * kDimension);
  for (size_t i = 0; i < count; ++i) {
    // 16 divides the generator's 2^64 range evenly, so the remainder favours no centre.
    const double* centre = &centres[(generator() % kSpeakers) * kDimension];
    double* point = &points[i * kDimension];
    double norm = 0;
    for (size_t k = 0; k < kDimension; ++k) {
      point[k] = centre[k] + 0.8 * normal(generator);
      norm += point[k] * point[k];
    }
    // Scales the point to length 1; norm holds the squared length, hence the root.
    for (size_t k = 0; k < kDimension; ++k) point[k] /= std::sqrt(norm);
  }
  return points;
}

// This is a high-water mark that never falls, so a difference between two calls shows growth
// beyond the earlier peak, not memory in use. Linux reports it in kilobytes.
long peakKilobytes() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

std::vector<double> readDoubles(const std::string& path) {
  // Opened at the end so that tellg gives the file size, from which the number of doubles follows;
  // seekg then goes back to the start.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  std::vector<double> values(static_cast<size_t>(in.tellg()) / sizeof(double));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()), static_cast<std::streamsize>(values.size() * 8));
  return values;
}

// Raw doubles in host byte order with no header, so the point count and dimension have to reach
// the reader separately.
void writeDoubles(const std::string& path, const std::vector<double>& values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size() * sizeof(double)));
}

// Kept to plain numbers because runOurs sends it through a pipe as raw bytes. The zeros stay when
// a run delivers nothing.
struct Run {
  double seconds = 0;
  long growthKilobytes = 0;
};

// Ours, in a child that reads the points from the file like the SciPy side does.
Run runOurs(const std::string& pointsPath, size_t count, const std::string& mergesPath) {
  int channel[2];
  // Has to come before the fork so that both processes hold the two ends.
  if (pipe(channel) != 0) std::abort();
  const pid_t child = fork();
  if (child == 0) {
    close(channel[0]);
    const std::vector<double> points = readDoubles(pointsPath);
    // Joining N points takes N - 1 merges of four numbers: 1000 points need 3996 doubles. Filling
    // them with zeros touches the memory before the baseline is read, so the result buffer isn't
    // counted as growth.
    std::vector<double> merges(4 * (count - 1), 0.0);
    const long baseline = peakKilobytes();
    const auto start = std::chrono::steady_clock::now();
    const int status = fastcluster_compute_centroid_linkage(points.data(), count, kDimension,
                                                            merges.data(), merges.size());
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // Leaves without writing to the pipe, so the parent's read comes up short and reports the
    // failure.
    if (status != 0) _exit(status);
    // The peak is read before the merges are written out, which keeps file output from counting.
    const Run run{seconds, peakKilobytes() - baseline};
    writeDoubles(mergesPath, merges);
    if (write(channel[1], &run, sizeof run) != sizeof run) _exit(1);
    _exit(0);
  }
  // If the parent kept its write end open, the read below would never see end of file after a
  // failed child, and would hang.
  close(channel[1]);
  Run run;
  if (read(channel[0], &run, sizeof run) != sizeof run) std::fprintf(stderr, "ours failed\n");
  close(channel[0]);
  // Waits for the child to end, so no zombie is left behind.
  waitpid(child, nullptr, 0);
  return run;
}

Run runSciPy(const std::string& pointsPath, size_t count, const std::string& mergesPath) {
  const char* python = std::getenv("BENCH_PYTHON");
  const std::string command = std::string(python ? python : "/usr/bin/python3") + " " +
                              SCIPY_SCRIPT + " " + pointsPath + " " + std::to_string(count) +
                              " " + std::to_string(kDimension) + " " + mergesPath;
  FILE* output = popen(command.c_str(), "r");
  Run run;
  long baseline = 0;
  long peak = 0;
  // The null test has to come first, as fscanf needs an open stream. The script must begin its
  // output with exactly these three labelled numbers.
  if (output == nullptr ||
      std::fscanf(output, "seconds %lf baseline_kb %ld peak_kb %ld", &run.seconds, &baseline,
                  &peak) != 3) {
    std::fprintf(stderr, "SciPy run failed: %s\n", command.c_str());
  }
  // pclose waits for the script to exit, so its merges file is finished before the heights are
  // compared.
  if (output != nullptr) pclose(output);
  run.growthKilobytes = peak - baseline;
  return run;
}

// The largest relative difference between the two sides' merge heights, each sorted.
double heightDifference(const std::string& oursPath, const std::string& scipyPath) {
  auto heights = [](const std::vector<double>& merges) {
    std::vector<double> result;
    // Each row holds four numbers, with the merge height third.
    for (size_t row = 0; row + 3 < merges.size(); row += 4) result.push_back(merges[row + 2]);
    // Centroid linkage can produce a merge lower than the one before it, so row order is no basis
    // for comparison.
    std::sort(result.begin(), result.end());
    return result;
  };
  const std::vector<double> ours = heights(readDoubles(oursPath));
  const std::vector<double> theirs = heights(readDoubles(scipyPath));
  if (ours.size() != theirs.size()) return INFINITY;
  double worst = 0;
  for (size_t i = 0; i < ours.size(); ++i) {
    // Heights of 1.001 and 1.0 give 0.001. The tiny floor avoids dividing by zero when coincident
    // points merge at height 0.
    worst = std::max(worst, std::abs(ours[i] - theirs[i]) / std::max(theirs[i], 1e-300));
  }
  return worst;
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure shows as it is printed, piped too
  std::vector<size_t> counts;
  for (int i = 1; i < argc; ++i) counts.push_back(std::strtoul(argv[i], nullptr, 10));
  if (counts.empty()) counts = {1000, 5000, 20000};

  const std::string directory = std::string(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp");
  // The process id keeps runs going on at the same time from sharing files.
  const std::string prefix = directory + "/centroid-linkage-bench-" + std::to_string(getpid());
  std::printf("%8s %12s %12s %8s %14s %14s %12s\n", "N", "ours s", "SciPy s", "ratio",
              "ours peak MB", "SciPy peak MB", "height diff");
  for (size_t count : counts) {
    const std::string pointsPath = prefix + ".points";
    const std::string oursPath = prefix + ".ours";
    const std::string scipyPath = prefix + ".scipy";
    // The temporary vector is freed when this statement ends, before runOurs forks, so the child
    // doesn't start out carrying it.
    writeDoubles(pointsPath, makePoints(count));
    const Run ours = runOurs(pointsPath, count, oursPath);
    const Run scipy = runSciPy(pointsPath, count, scipyPath);
    // The ratio is SciPy's time over ours, so above 1 means ours is faster. The height difference
    // reads both merge files, which is why they are removed only afterwards.
    std::printf("%8zu %12.3f %12.3f %8.2f %14.1f %14.1f %12.2e\n", count, ours.seconds,
                scipy.seconds, scipy.seconds / ours.seconds, ours.growthKilobytes / 1024.0,
                scipy.growthKilobytes / 1024.0, heightDifference(oursPath, scipyPath));
    std::fflush(stdout);
    for (const std::string& path : {pointsPath, oursPath, scipyPath}) std::remove(path.c_str());
  }
  return 0;
}
