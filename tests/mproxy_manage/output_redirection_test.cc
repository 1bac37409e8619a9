// Redirection of the process's standard output and error into the output
// pipe a tool serves (function 100), and its cancellation (function 101).
//
// Both functions change process-wide handles, so each test runs them in a
// child process (see ChildProcess): this test program's own output, and
// with it every failure report, stays where it was. The parent plays the
// tool: it serves "<application identity>#<server identity>_outpipe" with
// the OS layer's pipe and looks at what arrives.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "framework/reference/reference.h"
#include "mproxy/manage/mproxy_mng.h"
#include "mproxy/plugin/mproxy.h"
#include "os/p_os.h"
#include "tests/mproxy_manage/manage_test_util.h"
#include "tests/support/mocks.h"
#include "tests/support/os_test_platform.h"

#ifndef _WIN32
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

namespace {

using manage_test::CallFunction;
using manage_test::ChildProcess;
using manage_test::Identities;
using ::testing::InSequence;
using ::testing::Return;
using ::testing::StrEq;
using ::testing::StrictMock;

constexpr uint32_t kBoundMs = os_test::kEndsWithinMs;

// Runs function 100 or 101 through the facet with a writer on which no call
// is allowed: a success answers without any column.
int32_t RunWithSilentAnswer(CMProxy* proxy, int32_t function_id) {
  StrictMock<mocks::MockUnPacker> request;
  StrictMock<mocks::MockPacker> answer;
  EXPECT_CALL(request, GetInt(StrEq("function_id"))).WillOnce(Return(function_id));
  return proxy->manager_->ProcessRequest(&request, &answer);
}

// The parent's half: serves the output pipe of |ids| and runs the child.
class ToolSide {
 public:
  explicit ToolSide(const Identities& ids) : pipe_(new PLEXA2::CNamedPipe(ids.OutputPipe().c_str())) {}
  bool Serve() {
    pipe_->AllowRawStreams();
    return pipe_->Create();
  }
  PLEXA2::CNamedPipe& pipe() { return *pipe_; }
  // The tool goes away: the serving side and every connection close.
  void GoAway() { pipe_.reset(); }

 private:
  std::unique_ptr<PLEXA2::CNamedPipe> pipe_;
};

void ExpectChildPassed(ChildProcess& child) {
  int code = -1, signal = -1;
  ASSERT_TRUE(child.Wait(kBoundMs, &code, &signal)) << "the child did not end";
  EXPECT_EQ(0, signal) << "the child was killed by a signal";
  EXPECT_EQ(0, code) << "a check in the child failed (its report is above)";
}

// The parent's half of a test whose child redirects its output: serves the
// output pipe of fresh identities, starts the child on them and reads until
// the markers the child writes under |tag| have arrived.
class RedirectedChild {
 public:
  RedirectedChild() : ids_(manage_test::UniqueIdentities()), tool_(ids_) {}

  template <class Body>
  void StartAndReadMarkers(const Body& body, const char* tag) {
    ASSERT_TRUE(tool_.Serve());
    ASSERT_TRUE(child_.Start(ids_.Encode(), body));
    EXPECT_TRUE(manage_test::ReadUntilAll(tool_.pipe(), manage_test::MarkersThatFollow(tag),
                                          kBoundMs, &received_))
        << "received: " << received_;
  }

  ToolSide& tool() { return tool_; }
  ChildProcess& child() { return child_; }
  std::string arg() const { return ids_.Encode(); }
  std::string& received() { return received_; }

 private:
  const Identities ids_;
  ToolSide tool_;
  ChildProcess child_;
  std::string received_;
};

TEST(OutputRedirection, StandardOutputAndErrorArriveInTheToolsPipe) {
  auto child_body = [](const std::string& arg) {
    CMProxy* proxy = manage_test::NewProxyWithIdentities(Identities::Decode(arg));
    plexa::reference::PackService pack;
    manage_test::Outcome out = CallFunction(*proxy->manager_, pack, 100);
    EXPECT_EQ(0, out.result);
    EXPECT_TRUE(out.table.ok);
    EXPECT_TRUE(out.table.columns.empty());
    EXPECT_TRUE(out.table.rows.empty());
    manage_test::WriteMarkers("redirected");
  };
  if (ChildProcess::RunIfChild(child_body)) return;

  RedirectedChild run;
  run.StartAndReadMarkers(child_body, "redirected");
  if (HasFatalFailure()) return;
  ExpectChildPassed(run.child());
}

TEST(OutputRedirection, WithoutToolConnectFailsAndLeavesTheHandles) {
  auto child_body = [](const std::string& arg) {
    CMProxy* proxy = manage_test::NewProxyWithIdentities(Identities::Decode(arg));
    const std::string before = manage_test::StdHandlesIdentity();
    StrictMock<mocks::MockUnPacker> request;
    StrictMock<mocks::MockPacker> answer;
    EXPECT_CALL(request, GetInt(StrEq("function_id"))).WillOnce(Return(100));
    {
      InSequence in_order;
      EXPECT_CALL(answer, AddField(StrEq("error_info"), 'S', 255, 4));
      EXPECT_CALL(answer, AddStr(StrEq("the pipe server is not exist!")));
    }
    EXPECT_EQ(-1, proxy->manager_->ProcessRequest(&request, &answer));
    EXPECT_EQ(before, manage_test::StdHandlesIdentity());
  };
  if (ChildProcess::RunIfChild(child_body)) return;

  // Nobody serves this output pipe.
  const Identities ids = manage_test::UniqueIdentities();
  ChildProcess child;
  ASSERT_TRUE(child.Start(ids.Encode(), child_body));
  ExpectChildPassed(child);
}

TEST(OutputRedirection, ConnectTwiceSucceedsTwice) {
  auto child_body = [](const std::string& arg) {
    CMProxy* proxy = manage_test::NewProxyWithIdentities(Identities::Decode(arg));
    EXPECT_EQ(0, RunWithSilentAnswer(proxy, 100));
    EXPECT_EQ(0, RunWithSilentAnswer(proxy, 100));
    manage_test::WriteMarkers("again");
  };
  if (ChildProcess::RunIfChild(child_body)) return;

  RedirectedChild run;
  run.StartAndReadMarkers(child_body, "again");
  if (HasFatalFailure()) return;
  ExpectChildPassed(run.child());
}

TEST(OutputRedirection, DisconnectWithoutConnectLeavesNoHandle) {
  auto child_body = [](const std::string& arg) {
    CMProxy* proxy = manage_test::NewProxyWithIdentities(Identities::Decode(arg));
    EXPECT_EQ(0, RunWithSilentAnswer(proxy, 101));
    EXPECT_TRUE(manage_test::StdHandlesAreNoHandle());
    // Output into no handle goes nowhere and harms nothing.
    manage_test::WriteMarkers("nowhere");
    EXPECT_TRUE(manage_test::StdHandlesAreNoHandle());
  };
  if (ChildProcess::RunIfChild(child_body)) return;

  const Identities ids = manage_test::UniqueIdentities();
  ChildProcess child;
  ASSERT_TRUE(child.Start(ids.Encode(), child_body));
  ExpectChildPassed(child);
}

// The file a child's standard output and error point at before it
// redirects them, as a service that logs to a file has them.
std::string LogFileOf(const Identities& ids) {
  return os_test::TempBase() + "/mproxy-redirect-" + ids.app_id + ".log";
}

std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Function 101 puts back the handles that were there before the first
// function 100 (a second 100 in between does not count): what follows goes
// where the process's output went before, and nothing more into the pipe.
TEST(OutputRedirection, DisconnectPutsBackWhatWasThereBeforeTheFirstConnect) {
  auto child_body = [](const std::string& arg) {
    const Identities ids = Identities::Decode(arg);
    ASSERT_TRUE(manage_test::PointStdStreamsAtFile(LogFileOf(ids)));
    const std::string before = manage_test::StdHandlesIdentity();
    CMProxy* proxy = manage_test::NewProxyWithIdentities(ids);
    plexa::reference::PackService pack;
    EXPECT_EQ(0, CallFunction(*proxy->manager_, pack, 100).result);
    EXPECT_EQ(0, CallFunction(*proxy->manager_, pack, 100).result);
    EXPECT_NE(before, manage_test::StdHandlesIdentity());
    manage_test::WriteMarkers("before");
    manage_test::Outcome out = CallFunction(*proxy->manager_, pack, 101);
    EXPECT_EQ(0, out.result);
    EXPECT_TRUE(out.table.columns.empty());
    EXPECT_TRUE(out.table.rows.empty());
    EXPECT_EQ(before, manage_test::StdHandlesIdentity());
    manage_test::WriteMarkers("after");
  };
  if (ChildProcess::RunIfChild(child_body)) return;

  RedirectedChild run;
  run.StartAndReadMarkers(child_body, "before");
  if (HasFatalFailure()) return;
  ExpectChildPassed(run.child());
  // Whatever the child wrote is in the pipe by the time it has ended.
  manage_test::Drain(run.tool().pipe(), 200, &run.received());
  EXPECT_EQ(std::string::npos, run.received().find("after")) << "received: " << run.received();
  const std::string log = ReadWholeFile(LogFileOf(Identities::Decode(run.arg())));
  for (const std::string& marker : manage_test::MarkersThatFollow("after")) {
    EXPECT_NE(std::string::npos, log.find(marker)) << marker << " not in the log: " << log;
  }
  EXPECT_EQ(std::string::npos, log.find("before")) << "log: " << log;
  std::remove(LogFileOf(Identities::Decode(run.arg())).c_str());
}

// Where the process had no standard output and error before the
// redirection, there is nothing to put back: 101 leaves no handle.
TEST(OutputRedirection, DisconnectAfterAConnectFromNoHandlesLeavesNoHandle) {
  auto child_body = [](const std::string& arg) {
    CMProxy* proxy = manage_test::NewProxyWithIdentities(Identities::Decode(arg));
    manage_test::LeaveWithoutStdStreams();
    EXPECT_EQ(0, RunWithSilentAnswer(proxy, 100));
    manage_test::WriteMarkers("none");
    EXPECT_EQ(0, RunWithSilentAnswer(proxy, 101));
    EXPECT_TRUE(manage_test::StdHandlesAreNoHandle());
  };
  if (ChildProcess::RunIfChild(child_body)) return;

  RedirectedChild run;
  run.StartAndReadMarkers(child_body, "none");
  if (HasFatalFailure()) return;
  ExpectChildPassed(run.child());
}

// Output sessions one after another (100, output, 101) leave no descriptor,
// handle or thread behind: the process may be looked at for ever.
TEST(OutputRedirection, SessionsLeaveNoHandleOrThreadBehind) {
  auto child_body = [](const std::string& arg) {
    const Identities ids = Identities::Decode(arg);
    ASSERT_TRUE(manage_test::PointStdStreamsAtFile(LogFileOf(ids)));
    CMProxy* proxy = manage_test::NewProxyWithIdentities(ids);
    plexa::reference::PackService pack;
    auto session = [&](const std::string& tag) {
      EXPECT_EQ(0, CallFunction(*proxy->manager_, pack, 100).result);
      manage_test::WriteMarkers(tag);
      EXPECT_EQ(0, CallFunction(*proxy->manager_, pack, 101).result);
    };
    session("first");  // what a first redirection sets up for good is not a leak
    const size_t handles = os_test::OpenHandleCount();
    const size_t threads = manage_test::ThreadCount();
    constexpr size_t kSessions = 20;
    for (size_t n = 0; n < kSessions; ++n) session("session" + std::to_string(n));
    // A leak grows by one or more per session; the system may start a
    // thread of its own now and then (Wine does), which is not one.
    EXPECT_LT(os_test::OpenHandleCount(), handles + kSessions / 4) << "after " << kSessions << " sessions";
    EXPECT_LT(manage_test::ThreadCount(), threads + kSessions / 4) << "after " << kSessions << " sessions";
    session("last");
  };
  if (ChildProcess::RunIfChild(child_body)) return;

  RedirectedChild run;
  run.StartAndReadMarkers(child_body, "last");
  if (HasFatalFailure()) return;
  ExpectChildPassed(run.child());
  std::remove(LogFileOf(Identities::Decode(run.arg())).c_str());
}

#ifndef _WIN32
// A vanished reader raises SIGPIPE on Linux; the redirected process must
// live on and see its writes fail instead.
TEST(OutputRedirection, ProcessLivesWhenTheToolGoesAway) {
  auto child_body = [](const std::string& arg) {
    // Start from the default disposition, as a host that never touched it.
    signal(SIGPIPE, SIG_DFL);
    CMProxy* proxy = manage_test::NewProxyWithIdentities(Identities::Decode(arg));
    plexa::reference::PackService pack;
    ASSERT_EQ(0, CallFunction(*proxy->manager_, pack, 100).result);
    manage_test::WriteMarkers("alive");
    // The tool reads the markers and closes: the connection then reads as
    // ended on this side.
    pollfd peer{1, POLLIN, 0};
    ASSERT_EQ(1, poll(&peer, 1, static_cast<int>(kBoundMs)));
    errno = 0;
    EXPECT_EQ(-1, write(1, "x", 1));
    EXPECT_EQ(EPIPE, errno);
    errno = 0;
    EXPECT_EQ(-1, write(2, "x", 1));
    EXPECT_EQ(EPIPE, errno);
    std::printf("late");
    EXPECT_NE(0, std::fflush(stdout));
  };

  RedirectedChild run;
  run.StartAndReadMarkers(child_body, "alive");
  if (HasFatalFailure()) return;
  run.tool().GoAway();
  ExpectChildPassed(run.child());
}
#endif

}  // namespace
