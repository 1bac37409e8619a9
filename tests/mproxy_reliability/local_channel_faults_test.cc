// Faults of the local channel that a process of the same user could cause
// from outside: connections that hold part of a message, one tool run after
// another (descriptors and files left behind), a runtime directory another
// user made first. Linux-only: the attacks speak the socket framing by hand.
#ifndef _WIN32

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "mproxy/local/receive_thread.h"
#include "tests/mproxy_reliability/rel_rig.h"
#include "tests/support/test_process.h"

namespace rel {
namespace {

using test_support::RawConnect;

size_t CountEntries(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return 0;
  size_t n = 0;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++n;
  }
  closedir(d);
  return n;
}

size_t OpenDescriptors() { return CountEntries("/proc/self/fd"); }

// 64 connections that each send part of a frame header, or the raw-stream
// mark (which the proxy's pipe never expects), fill every connection slot
// of the server pipe; a tool that comes after them is still answered.
TEST(LocalChannelFaults, PartialFramesDoNotLockOutATool) {
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"two header bytes", std::string("\x10\x00", 2)},
      {"the raw-stream mark", std::string("\xFF\xFF\xFF\xFF", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    System* s = System::Running(1);
    const std::string path = PLEXA2::PipePath(s->ServerPipeName().c_str());
    std::vector<int> squatters;
    for (int i = 0; i < 64; ++i) {
      const int fd = RawConnect(path);
      ASSERT_GE(fd, 0) << i;
      ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
                static_cast<ssize_t>(c.bytes.size()));
      squatters.push_back(fd);
    }
    Tool tool(s, UniqueClientNo());
    ASSERT_TRUE(tool.Open());
    const std::string id = tool.Send();
    ASSERT_FALSE(id.empty());
    EXPECT_TRUE(tool.WaitAnswers(1)) << "the tool behind the squatters got no answer";
    EXPECT_EQ(tool.CountFor(id), 1);
    EXPECT_TRUE(s->StopAndWait());
    for (int fd : squatters) close(fd);
  }
}

// The bound on partial messages never drops a message whose rest was
// written in time but waited in the system while the reader was away.
TEST(LocalChannelFaults, MessageCompletedWhileTheReaderWasAwayIsDelivered) {
  const std::string name = UniqueName("away");
  PLEXA2::CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create());
  const int fd = RawConnect(PLEXA2::PipePath(name.c_str()));
  ASSERT_GE(fd, 0);
  const std::string frame = std::string("\x05\x00\x00\x00", 4) + "whole";
  ASSERT_EQ(send(fd, frame.data(), 6, MSG_NOSIGNAL), 6);
  char buffer[64];
  uint32_t count = 0;
  EXPECT_FALSE(server.Read(buffer, sizeof buffer, count, 50));  // it has seen the part
  ASSERT_EQ(send(fd, frame.data() + 6, frame.size() - 6, MSG_NOSIGNAL),
            static_cast<ssize_t>(frame.size() - 6));
  // The reader stays away past the bound (2 s): the condition itself, not an order.
  std::this_thread::sleep_for(std::chrono::milliseconds(2200));
  ASSERT_TRUE(server.Read(buffer, sizeof buffer, count, kEndsWithinMs));
  EXPECT_EQ(std::string(buffer, count), "whole");
  close(fd);
}

// One tool run after another, each with a client number of its own, leaves
// neither descriptors in the process nor files in the pipe directory: the
// proxy drops the answer pipe of a tool that has gone, and each closed pipe
// takes its socket and lock file with it.
TEST(LocalChannelFaults, ThousandToolRunsLeaveNoDescriptorsNorFiles) {
  System* s = System::Running(1);
  const int runs = UnderSanitizer() ? 200 : 1000;
  // One run first, so that what the first request sets up for good is there.
  {
    Tool tool(s, UniqueClientNo());
    ASSERT_TRUE(tool.Open());
    tool.Send();
    ASSERT_TRUE(tool.WaitAnswers(1));
  }
  const size_t descriptors = OpenDescriptors();
  const size_t files = CountEntries(PipeDir());
  for (int i = 0; i < runs; ++i) {
    Tool tool(s, UniqueClientNo());
    ASSERT_TRUE(tool.Open()) << i;
    ASSERT_FALSE(tool.Send().empty()) << i;
    ASSERT_TRUE(tool.WaitAnswers(1)) << i;
  }
  // The last tool's answer pipe may still be cached; its server side is gone.
  EXPECT_LE(OpenDescriptors(), descriptors + 2) << "descriptors piled up over " << runs << " runs";
  EXPECT_LE(CountEntries(PipeDir()), files) << "files piled up in " << PipeDir();
  EXPECT_TRUE(s->StopAndWait());
}

// Environment changes for one test, undone after it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (had_) {
      setenv(name_.c_str(), old_.c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::string old_;
  bool had_ = false;
};

// Without PLEXA_PIPE_DIR the pipes live under XDG_RUNTIME_DIR when it is
// set; only without it in the shared form under TMPDIR.
TEST(LocalChannelFaults, PipesLiveUnderTheUsersRuntimeDirectory) {
  const std::string base = PipeDirParent();
  ScopedEnv no_override("PLEXA_PIPE_DIR", nullptr);
  {
    ScopedEnv xdg("XDG_RUNTIME_DIR", base.c_str());
    EXPECT_EQ(PLEXA2::PipePath("a#1#b#2_pipe"), base + "/plexa/a#1#b#2_pipe");
  }
  ScopedEnv no_xdg("XDG_RUNTIME_DIR", nullptr);
  ScopedEnv tmp("TMPDIR", base.c_str());
  EXPECT_EQ(PLEXA2::PipePath("a#1#b#2_pipe"),
            base + "/plexa-" + std::to_string(geteuid()) + "/a#1#b#2_pipe");
}

// Another user made the fallback directory first: the proxy says in its log
// which directory it refused and why, and the OS layer tells a tool the same.
TEST(LocalChannelFaults, SquattedFallbackDirectoryIsLoggedWithPathAndReason) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give the directory to another uid";
  const std::string base = PipeDirParent();
  const std::string squatted = base + "/plexa-" + std::to_string(geteuid());
  ASSERT_EQ(mkdir(squatted.c_str(), 0755), 0);
  ASSERT_EQ(chown(squatted.c_str(), 65534, 65534), 0);
  {
    ScopedEnv no_override("PLEXA_PIPE_DIR", nullptr);
    ScopedEnv no_xdg("XDG_RUNTIME_DIR", nullptr);
    ScopedEnv tmp("TMPDIR", base.c_str());
    const std::string problem = PLEXA2::PipeDirectoryProblem();
    EXPECT_NE(problem.find(squatted), std::string::npos) << problem;
    EXPECT_NE(problem.find("owned by uid 65534"), std::string::npos) << problem;

    System* s = System::Make(1);
    ASSERT_TRUE(s->Build());
    ASSERT_TRUE(s->Attach());
    ASSERT_EQ(s->Start(), 0);
    ASSERT_TRUE(s->proxy->pipe_thread_->WaitEnded(kEndsWithinMs));
    EXPECT_EQ(s->proxy->pipe_thread_->ExitCode(), -1);
    EXPECT_TRUE(s->log.Contains(28001, squatted)) << "no log line names " << squatted;
    EXPECT_TRUE(s->log.Contains(28001, "owned by uid 65534"));
    EXPECT_TRUE(s->StopAndWait());
  }
  rmdir(squatted.c_str());
}

}  // namespace
}  // namespace rel

#endif  // _WIN32
