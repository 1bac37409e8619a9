// Linux-only behaviour of the OS layer: the runtime directory's checks,
// left-over socket files, the framing as other programs may speak it, the
// connection cap, other users, and output redirection in a child process.

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "os/p_os.h"
#include "os/p_proc.h"
#include "tests/support/os_test_platform.h"
#include "tests/support/other_user.h"
#include "tests/support/test_process.h"

namespace PLEXA2 {
namespace {

using os_test::kEndsWithinMs;
using os_test::PipeName;

// A raw (blocking) client socket connected to |path|, or -1; never waits
// for room in a full backlog.
// Fails at once when the backlog is full (the server has not taken its
// connections in yet).
int RawConnect(const std::string& path) { return test_support::TryRawConnect(path); }

// Binds a socket file at |path| and closes it, as a killed server leaves
// one: the file stays, nobody listens on it.
bool LeaveDeadSocketFile(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return bound;
}

bool SendFrame(int fd, uint32_t length, const std::string& body) {
  unsigned char header[4] = {static_cast<unsigned char>(length), static_cast<unsigned char>(length >> 8),
                             static_cast<unsigned char>(length >> 16),
                             static_cast<unsigned char>(length >> 24)};
  return send(fd, header, 4, MSG_NOSIGNAL) == 4 &&
         send(fd, body.data(), body.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(body.size());
}

bool ReadText(CNamedPipe& server, std::string& out, uint32_t size = 4096,
              uint32_t timeout_ms = kEndsWithinMs) {
  std::vector<char> buffer(size);
  uint32_t count = 0;
  if (!server.Read(buffer.data(), size, count, timeout_ms)) return false;
  out.assign(buffer.data(), count);
  return true;
}

// Points PLEXA_PIPE_DIR elsewhere for one test and back after it.
class ScopedPipeDir {
 public:
  explicit ScopedPipeDir(const std::string& dir) : old_(os_test::EnsurePipeTestDir()) {
    setenv("PLEXA_PIPE_DIR", dir.c_str(), 1);
  }
  ~ScopedPipeDir() { setenv("PLEXA_PIPE_DIR", old_.c_str(), 1); }

 private:
  std::string old_;
};

class PosixPipeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    name_ = PipeName("posix");
    dir_ = os_test::EnsurePipeTestDir();
  }
  std::string name_;
  std::string dir_;
};

// How to run a command as another user, for the hints: sudo where it is
// installed, runuser (util-linux) where only that is.
TEST(PosixRunAsUser, SudoWhereInstalledElseRunuser) {
  const std::string dir = os_test::MakeTempTestDir("runas");
  const char* saved = getenv("PATH");
  const std::string old_path = saved != nullptr ? saved : "";
  auto install = [&](const char* program) {
    const std::string path = dir + "/" + program;
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0700);
    ASSERT_GE(fd, 0) << path;
    close(fd);
  };
  struct Case {
    std::vector<const char*> installed;
    const char* prefix;
  };
  const Case cases[] = {
      {{"runuser"}, "runuser -u bob --"},
      {{"sudo", "runuser"}, "sudo -u bob"},
      {{}, "sudo -u bob"},  // neither: the usual word
  };
  for (const Case& c : cases) {
    for (const char* program : {"sudo", "runuser"}) unlink((dir + "/" + program).c_str());
    for (const char* program : c.installed) install(program);
    setenv("PATH", dir.c_str(), 1);
    const std::string prefix = RunAsUserPrefix("bob");
    setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(prefix, c.prefix) << c.installed.size() << " installed";
  }
}

TEST_F(PosixPipeTest, SocketFileLeftByACrashedServerDoesNotStopCreate) {
  std::string path = PipePath(name_.c_str());
  ASSERT_EQ(dir_ + "/" + name_, path);
  ASSERT_TRUE(LeaveDeadSocketFile(path));
  std::vector<std::string> listed;
  ASSERT_TRUE(ListNamedPipes(listed));
  EXPECT_EQ(listed.end(), std::find(listed.begin(), listed.end(), name_)) << "a dead file is listed";

  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  CNamedPipe client(name_.c_str());
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Write("hi", 2));
  std::string got;
  ASSERT_TRUE(ReadText(server, got));
  EXPECT_EQ("hi", got);
}

// Creating a server also clears what dead servers of other names left, but
// only lock files at least 10 s old either way: a younger one may be a
// starting server's, between creating its lock file and locking it, and a
// sweep that held it then would make that server give the name up as served.
// A lock file from 10 s or more in the future (a clock set back) counts as
// old. Only a socket is ever removed beside a lock: a regular file of the
// socket's name stays.
TEST_F(PosixPipeTest, SweepClearsOnlyOldLeftoversOfDeadServers) {
  const std::string dir = dir_ + "/sweep-" + name_;
  ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
  ScopedPipeDir scoped(dir);
  struct Leftover {
    const char* name;
    time_t age_s;      // of the lock file; negative: from the future
    bool socket;       // a socket file beside it, else a regular file
    bool lock_swept;
    bool beside_swept;
  };
  const Leftover leftovers[] = {
      {"just-made", 0, true, false, false},
      {"nine-seconds", 9, true, false, false},
      {"nine-seconds-ahead", -9, true, false, false},
      {"a-minute", 60, true, true, true},
      {"a-minute-ahead", -60, true, true, true},
      {"a-regular-file", 60, false, true, false},
  };
  // What a killed server leaves: its socket file and its unlocked lock file,
  // the lock file last modified |age_s| ago.
  for (const Leftover& l : leftovers) {
    const std::string path = dir + "/" + l.name;
    if (l.socket) {
      EXPECT_TRUE(LeaveDeadSocketFile(path)) << path;
    } else {
      const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      EXPECT_GE(fd, 0);
      close(fd);
    }
    const int fd = open((path + ".lock").c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    close(fd);
    const struct timespec when[2] = {{time(nullptr) - l.age_s, 0}, {time(nullptr) - l.age_s, 0}};
    EXPECT_EQ(0, utimensat(AT_FDCWD, (path + ".lock").c_str(), when, 0));
  }
  {
    CNamedPipe server(name_.c_str());
    ASSERT_TRUE(server.Create());
    struct stat st;
    for (const Leftover& l : leftovers) {
      const std::string path = dir + "/" + l.name;
      EXPECT_EQ(l.beside_swept, lstat(path.c_str(), &st) != 0) << l.name;
      EXPECT_EQ(l.lock_swept, lstat((path + ".lock").c_str(), &st) != 0) << l.name << ".lock";
    }
  }
  for (const Leftover& l : leftovers) {
    unlink((dir + "/" + l.name).c_str());
    unlink((dir + "/" + l.name + ".lock").c_str());
  }
  EXPECT_EQ(0, rmdir(dir.c_str())) << "the server left files in " << dir;
}

TEST_F(PosixPipeTest, ServerRemovesOnlyItsOwnSocketFile) {
  std::string path = PipePath(name_.c_str());
  {
    CNamedPipe server(name_.c_str());
    ASSERT_TRUE(server.Create());
    struct stat st;
    ASSERT_EQ(0, lstat(path.c_str(), &st));
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
  }
  struct stat st;
  EXPECT_NE(0, lstat(path.c_str(), &st));
  // A regular file in the socket's place is never removed.
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  CNamedPipe server(name_.c_str());
  EXPECT_FALSE(server.Create());
  EXPECT_EQ(0, lstat(path.c_str(), &st));
  unlink(path.c_str());
}

TEST_F(PosixPipeTest, HostileNamesCreateNothingOutsideTheDirectory) {
  std::string outer = dir_ + "/outer";
  std::string inner = outer + "/inner";
  ASSERT_EQ(0, mkdir(outer.c_str(), 0700));
  ASSERT_EQ(0, mkdir(inner.c_str(), 0700));
  {
    ScopedPipeDir use(inner);
    for (const char* name : {"../x", "../inner/../../y", "a/b", "..", ".", "/abs/z", ".hidden"}) {
      SCOPED_TRACE(name);
      std::string path = PipePath(name);
      ASSERT_EQ(0u, path.rfind(inner + "/", 0));
      EXPECT_EQ(std::string::npos, path.find('/', inner.size() + 1));
      EXPECT_NE('.', path[inner.size() + 1]);  // no hidden, no dot-dot entry
      CNamedPipe server(name);
      EXPECT_TRUE(server.Create());
    }
  }
  // Only "inner" ever appeared in "outer".
  std::vector<std::string> entries;
  if (DIR* d = opendir(outer.c_str())) {
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        entries.push_back(e->d_name);
    }
    closedir(d);
  }
  EXPECT_EQ(std::vector<std::string>{"inner"}, entries);
}

TEST_F(PosixPipeTest, MappedPathBeyondTheSocketAddressLimitIsRefused) {
  // Fits as a name, not once escaped: every '/' becomes three bytes.
  std::string name(40, '/');
  EXPECT_EQ("", PipePath(name.c_str()));
  CNamedPipe server(name.c_str());
  EXPECT_FALSE(server.Create());
  EXPECT_EQ(ENAMETOOLONG, server.LastError());
}

// The runtime directory must be ours alone; every other kind is refused.
TEST_F(PosixPipeTest, UnsafeRuntimeDirectoriesAreRefused) {
  struct Case {
    const char* what;
    std::string (*make)(const std::string& base);
  };
  const Case cases[] = {
      {"group and other may enter",
       [](const std::string& base) {
         std::string d = base + "/open";
         mkdir(d.c_str(), 0700);
         chmod(d.c_str(), 0755);
         return d;
       }},
      {"a symlink to a good directory",
       [](const std::string& base) {
         std::string target = base + "/target", link = base + "/link";
         mkdir(target.c_str(), 0700);
         symlink(target.c_str(), link.c_str());
         return link;
       }},
      {"a regular file",
       [](const std::string& base) {
         std::string f = base + "/file";
         close(open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
         return f;
       }},
      {"a relative path", [](const std::string&) { return std::string("relative-dir"); }},
  };
  std::string base = dir_ + "/dirs-" + name_;
  ASSERT_EQ(0, mkdir(base.c_str(), 0700));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScopedPipeDir use(c.make(base));
    CNamedPipe server(name_.c_str());
    EXPECT_FALSE(server.Create());
    CNamedPipe client(name_.c_str());
    EXPECT_FALSE(client.Connect());
    std::vector<std::string> listed;
    EXPECT_FALSE(ListNamedPipes(listed));
  }
  {  // and a fresh one is made 0700
    std::string fresh = base + "/fresh";
    ScopedPipeDir use(fresh);
    CNamedPipe server(name_.c_str());
    ASSERT_TRUE(server.Create());
    struct stat st;
    ASSERT_EQ(0, lstat(fresh.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777);
  }
  if (geteuid() == 0) {  // owned by someone else
    std::string foreign = base + "/foreign";
    ASSERT_EQ(0, mkdir(foreign.c_str(), 0700));
    ASSERT_EQ(0, chown(foreign.c_str(), 65534, 65534));
    ScopedPipeDir use(foreign);
    CNamedPipe server(name_.c_str());
    EXPECT_FALSE(server.Create());
  }
}

TEST_F(PosixPipeTest, BrokenFramesCloseOnlyTheirOwnConnection) {
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  std::string path = PipePath(name_.c_str());
  int half = RawConnect(path);  // half a message, then silence
  ASSERT_GE(half, 0);
  ASSERT_TRUE(SendFrame(half, 1000, std::string(10, 'h')));
  int liar = RawConnect(path);  // a length no message may have
  ASSERT_GE(liar, 0);
  ASSERT_TRUE(SendFrame(liar, kPipeMaxMessage + 1, "zz"));
  std::string got;
  EXPECT_FALSE(ReadText(server, got, 4096, 0));
  int good = RawConnect(path);
  ASSERT_GE(good, 0);
  ASSERT_TRUE(SendFrame(good, 5, "hello"));
  ASSERT_TRUE(ReadText(server, got));
  EXPECT_EQ("hello", got);
  // The liar was dropped: its end sees the close (bounded, should it not).
  timeval bound{5, 0};
  ASSERT_EQ(0, setsockopt(liar, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound));
  char byte;
  EXPECT_EQ(0, recv(liar, &byte, 1, 0));
  // The half message still completes.
  ASSERT_EQ(990, send(half, std::string(990, 'h').data(), 990, MSG_NOSIGNAL));
  ASSERT_TRUE(ReadText(server, got));
  EXPECT_EQ(std::string(1000, 'h'), got);
  close(half);
  close(liar);
  close(good);
}

TEST_F(PosixPipeTest, RawStreamArrivesWholeInChunksOfAtMostTheBuffer) {
  CNamedPipe server(name_.c_str());
  server.AllowRawStreams();
  ASSERT_TRUE(server.Create());
  OsHandle handle = OpenPipeForWrite(name_.c_str());
  ASSERT_NE(kInvalidOsHandle, handle);
  std::string sent(100000, '\0');
  for (size_t i = 0; i < sent.size(); ++i) sent[i] = static_cast<char>(i * 13);
  ASSERT_EQ(static_cast<ssize_t>(sent.size() / 2),
            write(static_cast<int>(handle), sent.data(), sent.size() / 2));
  std::string got, chunk;
  while (got.size() < sent.size() / 2) {
    ASSERT_TRUE(ReadText(server, chunk, 4096));
    ASSERT_LE(chunk.size(), 4096u);
    got += chunk;
  }
  ASSERT_EQ(static_cast<ssize_t>(sent.size() / 2),
            write(static_cast<int>(handle), sent.data() + sent.size() / 2, sent.size() / 2));
  close(static_cast<int>(handle));
  while (got.size() < sent.size()) {
    ASSERT_TRUE(ReadText(server, chunk, 4096));
    got += chunk;
  }
  EXPECT_EQ(sent, got);
}

TEST_F(PosixPipeTest, ManyIdleConnectionsDoNotLockOutAWriter) {
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  std::string path = PipePath(name_.c_str());
  std::vector<int> idle;
  std::string got;
  for (int i = 0; i < 100; ++i) {
    int fd = RawConnect(path);
    if (fd < 0) {  // backlog full: let the server take them in
      EXPECT_FALSE(ReadText(server, got, 4096, 0));
      fd = RawConnect(path);
    }
    ASSERT_GE(fd, 0) << i;
    idle.push_back(fd);
  }
  EXPECT_FALSE(ReadText(server, got, 4096, 0));
  CNamedPipe client(name_.c_str());
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Write("through", 7));
  ASSERT_TRUE(ReadText(server, got));
  EXPECT_EQ("through", got);
  for (int fd : idle) close(fd);
}

TEST_F(PosixPipeTest, ClientOfAnotherUserIsDropped) {
  std::string why;
  if (!os_test::OtherUserAvailable(&why)) GTEST_SKIP() << "SKIPPED: no other user to try: " << why;
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  std::string path = PipePath(name_.c_str());
  // Let the other user reach the socket at all; the check under test is the
  // server's own, not the directory's.
  ASSERT_EQ(0, chmod(dir_.c_str(), 0711));
  ASSERT_EQ(0, chmod(path.c_str(), 0777));
  int child = os_test::RunAsOtherUser([&] {
    int fd = RawConnect(path);
    if (fd < 0) return 11;
    // Sent whole and closed: unless the server checks who sent it, the
    // message would still be delivered.
    bool sent = SendFrame(fd, 8, "intruder");
    close(fd);
    return sent ? 0 : 12;
  });
  chmod(dir_.c_str(), 0700);
  EXPECT_EQ(0, child);
  std::string got;
  EXPECT_FALSE(ReadText(server, got, 4096, 0));
  CNamedPipe client(name_.c_str());
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Write("own", 3));
  ASSERT_TRUE(ReadText(server, got));
  EXPECT_EQ("own", got);
}

TEST_F(PosixPipeTest, PrintfIntoTheRedirectedOutputAndAVanishedReader) {
  auto server = std::make_unique<CNamedPipe>(name_.c_str());
  server->AllowRawStreams();
  ASSERT_TRUE(server->Create());
  int go[2];  // parent -> child: "the reader has gone"
  int ready[2];  // child -> parent: "the first line is out"
  ASSERT_EQ(0, pipe(go));
  ASSERT_EQ(0, pipe(ready));
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(go[1]);
    close(ready[0]);
    signal(SIGPIPE, SIG_DFL);
    if (!WaitPipeServer(name_.c_str(), kEndsWithinMs)) _exit(10);
    OsHandle h = OpenPipeForWrite(name_.c_str());
    if (h == kInvalidOsHandle) _exit(11);
    if (!SetStdOutput(h) || !SetStdError(kInvalidOsHandle)) _exit(12);
    // The handle stays open and usable: the layer never closes it.
    if (fcntl(static_cast<int>(h), F_GETFD) < 0) _exit(13);
    struct stat out, null_dev;
    if (fstat(2, &out) != 0 || stat("/dev/null", &null_dev) != 0 || out.st_rdev != null_dev.st_rdev)
      _exit(14);
    printf("hello from the child\n");
    fflush(stdout);
    char c = 'r';
    if (write(ready[1], &c, 1) != 1) _exit(15);
    if (read(go[0], &c, 1) != 1) _exit(16);
    // The reader has gone: these writes fail, and the process lives on.
    for (int i = 0; i < 100; ++i) printf("into nowhere %d\n", i);
    fflush(stdout);
    _exit(0);
  }
  close(go[0]);
  close(ready[1]);
  std::string got, chunk;
  while (got.size() < std::strlen("hello from the child\n")) {
    ASSERT_TRUE(ReadText(*server, chunk));
    got += chunk;
  }
  EXPECT_EQ("hello from the child\n", got);
  char c;
  ASSERT_EQ(1, read(ready[0], &c, 1));
  server.reset();
  ASSERT_EQ(1, write(go[1], "g", 1));
  int status = 0;
  ASSERT_EQ(pid, waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(0, WEXITSTATUS(status));
  close(go[1]);
  close(ready[0]);
}

}  // namespace
}  // namespace PLEXA2

