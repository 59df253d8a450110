// The host run as a process, as a browser runs it, against a stand-in for the desktop
// application listening at the socket path of a temporary home.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

#include "ChildProcess.h"
#include "SocketListener.h"
#include "StreamIO.h"
#include "TemporaryHome.h"
#include "TestBytes.h"
#include "TestExtension.h"

namespace sablewick::testing {
namespace {

constexpr uid_t kNobody = 65534;
// What the tests offer on standard input where the host must not read.
const std::string kUnreadFrame = frameText(R"({"hello":1})");

std::string fileText(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

class MeetNativeMessagingHostTests : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Writes to a host that has gone must fail, not end the test.
    std::signal(SIGPIPE, SIG_IGN);
  }

  std::unique_ptr<ChildProcess> startHost(std::vector<std::string> arguments,
                                          const std::string& executable = TESTING_HOST_PATH) {
    ChildProcess::Options options;
    options.executable = executable;
    options.arguments = std::move(arguments);
    options.environment = {{"HOME", home_.path()}};
    options.standardErrorPath = home_.path() + "/host-stderr";
    return std::make_unique<ChildProcess>(options);
  }

  std::string hostStandardError() const { return fileText(home_.path() + "/host-stderr"); }

  // Runs the host with `arguments` and standard input holding one frame; expects `status`
  // without a byte read from standard input or written to standard output or error.
  void expectRefusal(std::vector<std::string> arguments, int status,
                     const std::string& executable = TESTING_HOST_PATH) {
    std::unique_ptr<ChildProcess> host = startHost(std::move(arguments), executable);
    ASSERT_TRUE(writeAll(host->input(), kUnreadFrame));
    host->closeInput();  // a host that wrongly relays then ends at once
    EXPECT_EQ(host->waitForExit(), status);
    EXPECT_EQ(host->unreadInput(), kUnreadFrame);
    EXPECT_EQ(readToEnd(host->output()), "");
    EXPECT_EQ(hostStandardError(), "");
  }

  TemporaryHome home_;
};

TEST_F(MeetNativeMessagingHostTests, RefusesOriginsThatAreNotAllowed) {
  const std::string allowed = kTestAllowedOrigin;
  std::string upperCased = allowed;
  std::transform(upperCased.begin(), upperCased.end(), upperCased.begin(), ::toupper);
  struct Case {
    const char* name;
    std::vector<std::string> arguments;
    std::string executable;
  };
  const Case cases[] = {
      {"no origin", {}, TESTING_HOST_PATH},
      {"a further argument", {allowed, "--parent-window=0"}, TESTING_HOST_PATH},
      {"letter case differs", {upperCased}, TESTING_HOST_PATH},
      {"another extension", {"chrome-extension://bbcdefghijklmnopabcdefghijklmnop/"},
       TESTING_HOST_PATH},
      // The product build configures no origin of the test build.
      {"product host, test origin", {allowed}, PRODUCT_HOST_PATH},
      {"product host, test extension", {kTestExtensionOrigin}, PRODUCT_HOST_PATH},
  };
  SocketListener application(home_.socketPath());
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    expectRefusal(row.arguments, 2, row.executable);
    EXPECT_FALSE(application.hasPendingConnection());
  }
}

TEST_F(MeetNativeMessagingHostTests, RefusesASocketItCannotTrust) {
  const std::string path = home_.socketPath();
  struct Case {
    const char* name;
    // Puts something at the path; returns a listener that must see no connection, if any.
    std::function<std::shared_ptr<SocketListener>()> prepare;
  };
  const Case cases[] = {
      {"nothing at the path", [] { return nullptr; }},
      {"a socket nobody listens on",
       [&] {
         bindUnixSocket(path);  // the file stays when the socket is closed
         return nullptr;
       }},
      {"a regular file",
       [&] {
         std::ofstream(path) << "x";
         return nullptr;
       }},
      {"a symbolic link to a listening socket of ours",
       [&] {
         auto listener = std::make_shared<SocketListener>(home_.path() + "/real.sock");
         EXPECT_EQ(::symlink(listener->path().c_str(), path.c_str()), 0);
         return listener;
       }},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ::unlink(path.c_str());
    std::shared_ptr<SocketListener> untouched = row.prepare();
    expectRefusal({kTestAllowedOrigin}, 3);
    if (untouched) {
      EXPECT_FALSE(untouched->hasPendingConnection());
    }
  }
  ::unlink(path.c_str());
}

// A listener at `path` in a child process running as nobody. It gives up root before binding
// (the socket file is then nobody's) or after binding and before listening (the file is ours,
// the peer is nobody). It stops when the object goes.
class ListenerOfAnotherUser {
 public:
  ListenerOfAnotherUser(const std::string& path, bool bindAsRoot) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size());
    int ready[2];
    int control[2];
    if (::pipe(ready) != 0 || ::pipe(control) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(control[1]);
      auto becomeNobody = [] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
          ::_exit(1);
        }
      };
      if (!bindAsRoot) becomeNobody();
      const int socket = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        ::_exit(1);
      }
      if (bindAsRoot) becomeNobody();
      if (::listen(socket, 8) != 0 || ::write(ready[1], "r", 1) != 1) ::_exit(1);
      char ignored;
      (void)::read(control[0], &ignored, 1);  // until the parent closes its end
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(control[0]);
    control_.reset(control[1]);
    FileDescriptor readyEnd(ready[0]);
    started_ = readExactly(readyEnd.get(), 1).has_value();
  }

  ~ListenerOfAnotherUser() {
    control_.reset();
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    ::unlink(path_.c_str());
  }

  bool started() const { return started_; }

 private:
  std::string path_;
  pid_t pid_ = -1;
  FileDescriptor control_;
  bool started_ = false;
};

TEST_F(MeetNativeMessagingHostTests, RefusesASocketOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a listener as another user";
  const std::string path = home_.socketPath();
  struct Case {
    const char* name;
    bool bindAsRoot;
    uid_t fileOwner;
  };
  const Case cases[] = {
      {"the socket file is another user's", false, kNobody},
      {"our socket file, another user listening", true, 0},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    ListenerOfAnotherUser listener(path, row.bindAsRoot);
    ASSERT_TRUE(listener.started());
    struct stat status {};
    ASSERT_EQ(::lstat(path.c_str(), &status), 0);
    ASSERT_EQ(status.st_uid, row.fileOwner);
    expectRefusal({kTestAllowedOrigin}, 3);
  }
}

TEST_F(MeetNativeMessagingHostTests, RelaysFramesAsLinesAndLinesAsFrames) {
  SocketListener application(home_.socketPath());
  std::unique_ptr<ChildProcess> host = startHost({kTestExtensionOrigin});
  FileDescriptor connection = application.accept();
  ASSERT_TRUE(connection.valid());
  LineReader lines(connection.get());

  // Two frames in one write become two lines, in order.
  ASSERT_TRUE(writeAll(host->input(),
                       frameText(R"({"speaker":"Ada","active":true})") + frameText("[1,2,3]")));
  EXPECT_EQ(lines.readLine(), R"({"speaker":"Ada","active":true})");
  EXPECT_EQ(lines.readLine(), "[1,2,3]");
  const std::string largest = jsonArrayOfSize(65536);
  ASSERT_TRUE(writeAll(host->input(), frameText(largest)));
  EXPECT_EQ(lines.readLine(), largest);

  // A line split across two reads becomes one frame, its carriage return kept.
  ASSERT_TRUE(writeAll(connection.get(), R"({"speaker":)"));
  ASSERT_TRUE(waitUntilPeerHasRead(connection.get()));
  ASSERT_TRUE(writeAll(connection.get(), "\"Ada\"}\r\n"));
  EXPECT_EQ(readFrame(host->output()), "{\"speaker\":\"Ada\"}\r");
  ASSERT_TRUE(writeAll(connection.get(), largest + "\n"));
  EXPECT_EQ(readFrame(host->output()), largest);

  host->closeInput();
  EXPECT_EQ(host->waitForExit(), 0);
  EXPECT_EQ(lines.readLine(), std::nullopt);
  EXPECT_EQ(lines.pending(), "");
  EXPECT_EQ(readToEnd(host->output()), "");
  EXPECT_EQ(hostStandardError(), "");
}

TEST_F(MeetNativeMessagingHostTests, EndsWhenASideStopsOrSendsARefusedMessage) {
  enum Stop { keepsGoing, closes, stopsReading };
  struct Case {
    const char* name;
    // Each side stops reading before it sends, or closes after it has sent.
    Stop browser;
    std::string browserSends;
    Stop application;
    std::string applicationSends;
  };
  const std::string halfFrame = frameText(R"({"a":1})").substr(0, 6);
  const Case cases[] = {
      {"browser closes the host's input", closes, "", keepsGoing, ""},
      {"browser closes in the middle of a frame", closes, halfFrame, keepsGoing, ""},
      {"browser declares 65,537 bytes", keepsGoing, std::string("\x01\x00\x01\x00", 4),
       keepsGoing, ""},
      {"browser sends a zero-length frame", keepsGoing, std::string(4, '\0'), keepsGoing, ""},
      {"browser sends a scalar", keepsGoing, frameText("42"), keepsGoing, ""},
      {"application closes the socket", keepsGoing, "", closes, ""},
      {"application sends an empty line", keepsGoing, "", keepsGoing, "\n"},
      {"application sends a scalar line", keepsGoing, "", keepsGoing, "\"text\"\n"},
      // Its line feed never comes: the host stops once the limit is passed.
      {"application sends a 70,000-byte line", keepsGoing, "", keepsGoing,
       jsonArrayOfSize(70000)},
      // Failed writes end a direction like any other error, not by SIGPIPE.
      {"browser stops reading, application sends", stopsReading, "", keepsGoing, "{}\n"},
      {"application stops reading, browser sends", keepsGoing, frameText("{}"), stopsReading, ""},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    SocketListener application(home_.socketPath());
    std::unique_ptr<ChildProcess> host = startHost({kTestAllowedOrigin});
    FileDescriptor connection = application.accept();
    ASSERT_TRUE(connection.valid());
    if (row.application == stopsReading) ::shutdown(connection.get(), SHUT_RD);
    if (row.browser == stopsReading) host->closeOutput();

    EXPECT_TRUE(writeAll(host->input(), row.browserSends));
    if (row.browser == closes) host->closeInput();
    writeAll(connection.get(), row.applicationSends);  // may fail once the host has gone
    if (row.application == closes) ::shutdown(connection.get(), SHUT_WR);

    EXPECT_EQ(host->waitForExit(), 0);
    if (row.browser != stopsReading) {
      EXPECT_EQ(readToEnd(host->output()), "") << "something reached the browser";
    }
    EXPECT_EQ(readToEnd(connection.get()), "") << "something reached the application";
    EXPECT_EQ(hostStandardError(), "");
  }
}

}  // namespace
}  // namespace sablewick::testing
