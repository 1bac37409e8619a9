// Linux-only checks: a socket file left by a crashed process, and processes
// of another user, which can neither reach the proxy's pipe nor squat a
// tool's answer pipe: not while the runtime directory is private, and not
// even when it has been opened up (the peer checks of both sides hold).
//
// The children of fork() here use only async-signal-safe calls: everything
// they need is prepared before the fork.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "mproxy/local/local_thread.h"
#include "tests/mproxy_reliability/rel_rig.h"
#include "tests/support/other_user.h"

namespace rel {
namespace {

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// Waits for a child; its exit code, or -1 when it did not exit normally.
int WaitChild(pid_t pid) {
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string AnswerPipePath(int32_t client_no) {
  char name[mproxy::kAnswerPipeNameSize];
  FormatAnswerPipeName(name, client_no);
  return PLEXA2::PipePath(name);
}

TEST(LinuxOnly, StaleSocketFileOfACrashedServerDoesNotStopThePipeThread) {
  System* s = System::Make(1);
  const std::string path = PLEXA2::PipePath(s->ServerPipeName().c_str());
  const std::string lock_path = path + ".lock";
  sockaddr_un addr;
  ASSERT_TRUE(MakeAddress(path, addr));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // A server of that name, as the OS layer makes one, then killed.
    int lock_fd = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd < 0 || flock(lock_fd, LOCK_EX) != 0) _exit(1);
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(fd, 4) != 0) {
      _exit(2);
    }
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(3);
    for (;;) pause();
  }
  close(ready[1]);
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  close(ready[0]);
  kill(pid, SIGKILL);
  EXPECT_EQ(WaitChild(pid), -1);
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  ASSERT_TRUE(S_ISSOCK(st.st_mode)) << "the crashed server's socket file is left behind";

  ASSERT_TRUE(s->Build());
  ASSERT_TRUE(s->Attach());
  ASSERT_EQ(s->Start(), 0);
  ASSERT_TRUE(s->WaitPipeServing());
  Tool tool(s, UniqueClientNo());
  ASSERT_TRUE(tool.Open());
  const std::string id = tool.Send();
  EXPECT_TRUE(tool.WaitAnswers(1));
  EXPECT_EQ(tool.CountFor(id), 1);
  EXPECT_TRUE(s->StopAndWait());
}

class OtherUser : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!os_test::OtherUserAvailable(&why)) {
      GTEST_SKIP() << "SKIPPED: no other user to try these with: " << why;
    }
  }
  // Restores the private directory whatever a test did to it.
  void TearDown() override {
    chmod(PipeDir().c_str(), 0700);
    chmod(PipeDirParent().c_str(), 0700);
  }
  // Lets another user walk down to the runtime directory (itself unchanged).
  static bool OpenParent() { return chmod(PipeDirParent().c_str(), 0711) == 0; }
};

// With the runtime directory private (0700, owned by the proxy's user), a
// process of another user cannot reach any socket in it.
TEST_F(OtherUser, PrivateDirectoryKeepsHimFromThePipeAndFromAnswerPipeNames) {
  System* s = System::Running(1);
  struct stat st;
  ASSERT_EQ(stat(PipeDir().c_str(), &st), 0);
  ASSERT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(st.st_uid, geteuid());
  ASSERT_TRUE(OpenParent());  // only the runtime directory's own mode stands in his way
  sockaddr_un server, squat;
  ASSERT_TRUE(MakeAddress(PLEXA2::PipePath(s->ServerPipeName().c_str()), server));
  ASSERT_TRUE(MakeAddress(AnswerPipePath(UniqueClientNo()), squat));
  const pid_t pid = os_test::ForkAsOtherUser();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int code = 0;
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) == 0) code |= 1;
    int fd2 = socket(AF_UNIX, SOCK_STREAM, 0);
    if (bind(fd2, reinterpret_cast<sockaddr*>(&squat), sizeof squat) == 0) code |= 2;
    _exit(code);
  }
  const int code = WaitChild(pid);
  ASSERT_NE(code, 100) << "could not become another user";
  EXPECT_EQ(code & 1, 0) << "another user connected to the proxy's pipe";
  EXPECT_EQ(code & 2, 0) << "another user made a socket in the runtime directory";
  EXPECT_TRUE(s->StopAndWait());
}

// With the directory and the socket opened up, another user's connection
// still reaches nothing: the pipe thread drops it unread.
TEST_F(OtherUser, OpenedDirectoryStillDropsHisRequestUnread) {
  System* s = System::Running(1);
  Tool legit(s, UniqueClientNo());
  ASSERT_TRUE(legit.Open());
  // His request is a well-formed one, addressed to the legitimate tool.
  const std::string message = s->LocalRequestBytes(
      legit.client_no(), kEcho,
      RequestPacket(s->pack, kEcho, 1, {{"req_id", RequestId(legit.owner(), 999)}}));
  std::string frame(4, '\0');
  const uint32_t length = static_cast<uint32_t>(message.size());
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  frame += message;
  const std::string path = PLEXA2::PipePath(s->ServerPipeName().c_str());
  sockaddr_un server;
  ASSERT_TRUE(MakeAddress(path, server));
  ASSERT_TRUE(OpenParent());
  ASSERT_EQ(chmod(PipeDir().c_str(), 0711), 0);
  ASSERT_EQ(chmod(path.c_str(), 0777), 0);

  const pid_t pid = os_test::ForkAsOtherUser();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) _exit(1);
    send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    _exit(0);
  }
  const int code = WaitChild(pid);
  ASSERT_EQ(chmod(PipeDir().c_str(), 0700), 0);
  ASSERT_NE(code, 100) << "could not become another user";
  ASSERT_EQ(code, 0) << "the opened-up socket did not take the connection";

  // His connection came first; the legitimate request after it is the only
  // one read and answered.
  const std::string id = legit.Send();
  ASSERT_TRUE(legit.WaitAnswers(1));
  EXPECT_EQ(legit.CountFor(id), 1);
  EXPECT_EQ(s->proxy->local_wake_times.load(), 1);
  EXPECT_TRUE(s->StopAndWait());
  EXPECT_EQ(legit.Answers(), 1);
}

// Another user serving a tool's answer pipe name in an opened-up directory
// gets nothing: the local thread refuses a server of another user.
TEST_F(OtherUser, SquattedAnswerPipeGetsNoAnswer) {
  System* s = System::Running(1);
  const int32_t client_no = UniqueClientNo();
  sockaddr_un squat;
  ASSERT_TRUE(MakeAddress(AnswerPipePath(client_no), squat));
  int ready[2], done[2], result[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(done), 0);
  ASSERT_EQ(pipe(result), 0);
  ASSERT_TRUE(OpenParent());
  ASSERT_EQ(chmod(PipeDir().c_str(), 0777), 0);
  const pid_t pid = os_test::ForkAsOtherUser();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (bind(fd, reinterpret_cast<sockaddr*>(&squat), sizeof squat) != 0 || listen(fd, 8) != 0) {
      _exit(1);
    }
    fchmod(fd, 0777);
    chmod(squat.sun_path, 0777);
    char one = 1;
    if (write(ready[1], &one, 1) != 1) _exit(2);
    long received = 0;
    int conns[16];
    int nconns = 0;
    for (;;) {
      pollfd fds[18];
      fds[0] = {done[0], POLLIN, 0};
      fds[1] = {fd, POLLIN, 0};
      for (int i = 0; i < nconns; ++i) fds[2 + i] = {conns[i], POLLIN, 0};
      if (poll(fds, static_cast<nfds_t>(2 + nconns), 20000) <= 0) break;
      if (fds[0].revents != 0) break;
      if (fds[1].revents != 0) {
        int c = accept(fd, nullptr, nullptr);
        if (c >= 0 && nconns < 16) conns[nconns++] = c;
      }
      for (int i = 0; i < nconns; ++i) {
        if (fds[2 + i].revents == 0) continue;
        char buffer[4096];
        ssize_t n = recv(conns[i], buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0) received += n;
      }
    }
    if (write(result[1], &received, sizeof received) != sizeof received) _exit(3);
    _exit(0);
  }
  char got = 0;
  ASSERT_EQ(read(ready[0], &got, 1), 1);
  ASSERT_EQ(chmod(PipeDir().c_str(), 0700), 0);

  // A request naming that client number: the proxy finds the squatter's
  // socket, sees another user on it, and answers nobody.
  Tool requester(s, client_no);  // never serves its answer pipe: the squatter has the name
  const int32_t handled = s->proxy->worker_wake_times.load();
  ASSERT_FALSE(requester.Send().empty());
  ASSERT_TRUE(WaitUntil([&] { return s->proxy->worker_wake_times.load() == handled + 1; }));
  char stop = 1;
  ASSERT_EQ(write(done[1], &stop, 1), 1);
  long received = -1;
  ASSERT_EQ(read(result[0], &received, sizeof received), static_cast<ssize_t>(sizeof received));
  EXPECT_EQ(WaitChild(pid), 0);
  EXPECT_EQ(received, 0) << "the squatter got answer bytes";
  EXPECT_EQ(s->proxy->local_res_count.load(), 0);
  EXPECT_TRUE(s->StopAndWait());
  for (int fd : {ready[0], ready[1], done[0], done[1], result[0], result[1]}) close(fd);
}

}  // namespace
}  // namespace rel

