/*
 * Exercises the reader on real pipes: a call returns what one read gives, up to the limit, nothing
 * at end of file, and throws a platform error when the read fails. The last test interrupts a
 * reader thread with a signal and checks that the read is tried again instead of being reported.
 */
#include "NativeMessagingCore/StreamChunkReader.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <thread>

#include "Foundation/Error.h"
#include "TestBytes.h"

namespace sablewick {
namespace {

using testing::bytes;

class Pipe {
 public:
  Pipe() { EXPECT_EQ(::pipe(ends_), 0); }
  ~Pipe() {
    closeWriteEnd();
    ::close(ends_[0]);
  }
  int readEnd() const { return ends_[0]; }
  void write(std::string_view text) {
    ASSERT_EQ(::write(ends_[1], text.data(), text.size()), ssize_t(text.size()));
  }
  // The -1 left behind keeps the destructor from closing the same number twice, which could hit a
  // descriptor opened since.
  void closeWriteEnd() {
    if (ends_[1] >= 0) ::close(ends_[1]);
    ends_[1] = -1;
  }

 private:
  int ends_[2] = {-1, -1};
};

TEST(StreamChunkReaderTests, ReturnsWhatOneReadGivesAndNothingAtEndOfFile) {
  Pipe pipe;
  pipe.write("abc");
  EXPECT_EQ(StreamChunkReader::read(pipe.readEnd(), 8192), bytes("abc"));
  pipe.write("defg");
  // The limit of 3 cuts "defg" after "def"; the "g" stays in the pipe for the next call.
  EXPECT_EQ(StreamChunkReader::read(pipe.readEnd(), 3), bytes("def"));
  EXPECT_EQ(StreamChunkReader::read(pipe.readEnd(), 3), bytes("g"));
  // End of file shows only once the write end is closed and the pipe is empty.
  pipe.closeWriteEnd();
  EXPECT_EQ(StreamChunkReader::read(pipe.readEnd(), 8192), std::nullopt);
}

TEST(StreamChunkReaderTests, ReportsAFailedReadWithItsErrorNumber) {
  try {
    StreamChunkReader::read(-1, 8192);
    FAIL() << "reading a closed descriptor succeeded";
  } catch (const platform::Error& error) {
    EXPECT_EQ(error.domain(), platform::kPOSIXErrorDomain);
    EXPECT_EQ(error.code(), EBADF);
  }
}

// Atomic because the handler runs on the reader thread while the test thread polls the count.
std::atomic<int> interruptions{0};
void countInterruption(int) { interruptions.fetch_add(1); }

// True once thread `tid` of this process is blocked in the read system call.
bool isBlockedInRead(pid_t tid) {
  // The kernel starts this file with the number of the system call the thread is blocked in, or
  // the word "running", so the first word is compared as text.
  std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
  std::string number;
  syscall >> number;
  return number == std::to_string(SYS_read);
}

TEST(StreamChunkReaderTests, RetriesAnInterruptedRead) {
  struct sigaction action {}, previous {};
  action.sa_handler = countInterruption;  // without SA_RESTART, so the read fails with EINTR
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  Pipe pipe;
  // Stays 0 until the thread has started. The /proc lookup needs the kernel's thread id, not the
  // pthread handle.
  std::atomic<pid_t> readerId{0};
  std::optional<std::vector<std::uint8_t>> result;
  std::string failure;
  std::thread reader([&] {
    readerId = static_cast<pid_t>(::syscall(SYS_gettid));
    try {
      result = StreamChunkReader::read(pipe.readEnd(), 8192);
    } catch (const platform::Error& error) {
      failure = error.errorDescription();
    }
  });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  auto waitFor = [&](auto condition) {
    while (!condition() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return condition();
  };
  // A signal sent before the read blocks would run the handler without interrupting anything, and
  // the test would prove nothing.
  const bool blocked = waitFor([&] { return readerId != 0 && isBlockedInRead(readerId); });
  EXPECT_TRUE(blocked) << "the reader never blocked in read";
  const int before = interruptions.load();
  ::pthread_kill(reader.native_handle(), SIGUSR1);
  // Data is written only after the handler has run; otherwise the read could return "late" without
  // having been interrupted.
  EXPECT_TRUE(waitFor([&] { return interruptions.load() > before; }));
  pipe.write("late");
  // The join also makes result and failure, which the reader thread writes, readable here.
  reader.join();
  ::sigaction(SIGUSR1, &previous, nullptr);

  EXPECT_EQ(failure, "");
  EXPECT_EQ(result, bytes("late"));
}

}  // namespace
}  // namespace sablewick
