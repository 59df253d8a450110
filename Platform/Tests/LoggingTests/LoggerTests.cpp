#include "Logging/Logger.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "Logging/LogCapture.h"

namespace {

using platform::LogCapture;
using platform::Logger;
using platform::LogRecord;
using platform::OSLogType;

TEST(LoggerTests, CaptureKeepsEveryRecordWithItsOrigin) {
  LogCapture capture;
  const Logger first("com.example.one", "Alpha");
  const Logger second("com.example.two", "");
  first.log(OSLogType::info, "progress 50%s %d");
  second.log(OSLogType::fault, "two\nlines");
  first.log(OSLogType::default_, "");

  const std::vector<LogRecord> expected = {
      {"com.example.one", "Alpha", OSLogType::info, "progress 50%s %d"},
      {"com.example.two", "", OSLogType::fault, "two\nlines"},
      {"com.example.one", "Alpha", OSLogType::default_, ""},
  };
  EXPECT_EQ(capture.records(), expected);
  capture.clear();
  EXPECT_TRUE(capture.records().empty());
}

TEST(LoggerTests, DisabledTypeIsReportedAndDropped) {
  LogCapture capture;
  const Logger logger("com.example", "Beta");
  capture.setEnabled(OSLogType::debug, false);
  EXPECT_FALSE(logger.isEnabled(OSLogType::debug));
  EXPECT_TRUE(logger.isEnabled(OSLogType::info));
  logger.log(OSLogType::debug, "dropped");
  logger.log(OSLogType::info, "kept");
  ASSERT_EQ(capture.records().size(), 1u);
  EXPECT_EQ(capture.records()[0].message, "kept");

  capture.setEnabled(OSLogType::debug, true);
  EXPECT_TRUE(logger.isEnabled(OSLogType::debug));
}

TEST(LoggerTests, ANewCaptureStartsEmptyWithEveryTypeEnabled) {
  const Logger logger("com.example", "Gamma");
  {
    LogCapture capture;
    capture.setEnabled(OSLogType::error, false);
    logger.log(OSLogType::info, "first run");
  }
  LogCapture capture;
  EXPECT_TRUE(capture.records().empty());
  EXPECT_TRUE(logger.isEnabled(OSLogType::error));
}

constexpr int kNoNamespace = 77;

// Runs in a forked child: puts a socket of its own where journald's would be, inside a private
// mount namespace, logs one record and sends the datagram it received up `pipe`. The child must
// be the first in its process to log without a capture, since the journal lookup is made once.
int logToPrivateJournal(int pipe) {
  if (unshare(CLONE_NEWNS) != 0) return kNoNamespace;
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return kNoNamespace;
  if (mount("tmpfs", "/run", "tmpfs", 0, nullptr) != 0) return kNoNamespace;
  if (mkdir("/run/systemd", 0755) != 0 || mkdir("/run/systemd/journal", 0755) != 0) return 1;
  const int journal = socket(AF_UNIX, SOCK_DGRAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "/run/systemd/journal/socket");
  if (bind(journal, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return 2;

  const Logger logger("com.example", "Disk");
  if (!logger.isEnabled(OSLogType::error)) return 3;
  logger.log(OSLogType::error, "disk\nfull 100%");

  // A guard against a hang if nothing arrives, not a measurement.
  timeval limit{5, 0};
  setsockopt(journal, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char datagram[4096];
  const ssize_t size = recv(journal, datagram, sizeof datagram, 0);
  if (size <= 0) return 4;
  return write(pipe, datagram, static_cast<size_t>(size)) == size ? 0 : 5;
}

TEST(LoggerTests, WritesToTheJournalWhenItsSocketExists) {
  int pipeEnds[2];
  ASSERT_EQ(pipe(pipeEnds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeEnds[0]);
    _exit(logToPrivateJournal(pipeEnds[1]));
  }
  close(pipeEnds[1]);
  std::string datagram;
  char buffer[4096];
  for (ssize_t n; (n = read(pipeEnds[0], buffer, sizeof buffer)) > 0;) datagram.append(buffer, n);
  close(pipeEnds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoNamespace) GTEST_SKIP() << "no private mount namespace here";
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // A value with a newline travels as the name, a newline, its 64-bit little-endian length and
  // the bytes; the other fields as NAME=value lines.
  const std::string message = "disk\nfull 100%";
  std::string binaryMessage = "MESSAGE\n";
  for (int i = 0; i < 8; ++i) binaryMessage += static_cast<char>((message.size() >> (8 * i)) & 0xff);
  binaryMessage += message + "\n";
  EXPECT_NE(datagram.find(binaryMessage), std::string::npos);
  EXPECT_NE(datagram.find("PRIORITY=3\n"), std::string::npos);
  EXPECT_NE(datagram.find("SYSLOG_IDENTIFIER=com.example\n"), std::string::npos);
  EXPECT_NE(datagram.find("LOG_SUBSYSTEM=com.example\n"), std::string::npos);
  EXPECT_NE(datagram.find("LOG_CATEGORY=Disk\n"), std::string::npos);
}

}  // namespace
