// CNamedPipe, ListNamedPipes, PipePath and the standard-handle calls on
// Linux: a listening Unix-domain stream socket per pipe name.
//
// Where the sockets live: one per-user runtime directory. PLEXA_PIPE_DIR
// names it when set (e.g. for tests); otherwise "$XDG_RUNTIME_DIR/plexa",
// inside the per-user directory the login manager makes; only without
// XDG_RUNTIME_DIR the shared form ${TMPDIR:-/tmp}/plexa-<uid>, which another
// user may have made first. It is created 0700 and, on every use, must be a real
// directory (not a symlink) owned by the caller's uid with no group or other
// permissions; otherwise the layer refuses it, and PipeDirectoryProblem()
// says which directory and why.
// A bare name maps to exactly one file in it: every byte outside
// [A-Za-z0-9._#:,+-], a leading '.', and the '.' of a trailing ".lock" are
// escaped as %XX, so a name can never reach outside the directory nor take
// the place of a lock file.
//
// Framing: each message is a 4-byte little-endian length followed by the
// bytes (SOCK_SEQPACKET would cap messages at the kernel's wmem_max, far
// below kPipeMaxMessage). A length above kPipeMaxMessage is a protocol fault
// and closes that connection.
//
// Raw byte streams: a connection whose first frame header is kRawStreamMark
// (0xFFFFFFFF, never a valid length) carries plain bytes from then on. This
// is what OpenPipeForWrite sends, so the handle can become a process's
// standard output: printf's bytes have no framing. Only a serving side that
// called AllowRawStreams() takes such a connection (elsewhere the mark is a
// protocol fault); its Read delivers whatever bytes have arrived on it, at
// most |size| of them, as one message.
//
// Partial messages: a connection that has held an incomplete message (part
// of a header, or of a body) for kPartialMessageBoundMs is closed; a writer
// gives up on a message after the same time, so only a stalled or hostile
// one meets the bound. Room for a newcomer is made by evicting the longest
// idle connection (read side shut first, then looked at again, so that no
// byte whose write succeeded is dropped); while no connection can go, the
// newcomer waits in the listen backlog and is never accepted and dropped.
//
// One live server per name: the serving side holds flock(LOCK_EX|LOCK_NB) on
// "<socket path>.lock" for its whole life, and checks after locking that the
// path still names the inode it locked. So the lock file can be removed with
// the socket when the pipe is closed (or the process exits): a process that
// locked the removed inode sees the mismatch and tries again. Whoever gets
// the lock may remove a socket file left by a crashed server; whoever does
// not, refuses. A serving side also clears the pairs of crashed servers of
// other names in the directory (those whose lock nobody holds).
//
// Peers: the server checks every accepted connection with SO_PEERCRED and
// drops other uids; a client checks its server the same way.
//
// Thread-safety: a CNamedPipe object is used by one thread; the free
// functions are thread-safe, except SetStdOutput/SetStdError, which change
// process-wide state.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <time.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "os/p_os.h"
#include "os/p_proc.h"
#include "os/posix/posix_internal.h"

namespace PLEXA2 {

using posix::Deadline;
using posix::LastPosixError;
using posix::PosixError;
using posix::ScopedFd;
using posix::WaitResult;

namespace {

constexpr int kListenBacklog = 64;
// Connections one serving side keeps at most; see AdmitConnection.
constexpr size_t kMaxConnections = 64;
// How long a pending connection waits, when there is no room for it or the
// process is out of descriptors, before it is tried again.
constexpr uint32_t kAcceptRetryMs = 50;
constexpr uint32_t kRawStreamMark = 0xFFFFFFFFu;
constexpr size_t kHeaderBytes = 4;
constexpr size_t kReadChunkBytes = 64 * 1024;
// Room a connection's buffer offers a receive at least; it grows by
// doubling when less is left, and keeps its size for the next messages.
constexpr size_t kMinReceiveRoom = 16 * 1024;
// How long a client waits before trying a full backlog again.
constexpr int kConnectRetryMs = 5;
constexpr const char kLockSuffix[] = ".lock";
// How long a connection may hold an incomplete message before it is closed:
// the time a writer itself gives a message.
constexpr uint64_t kPartialMessageBoundMs = kPipeWriteTimeoutMs;
// How often a lock that another Create or a sweep holds for a moment is
// tried again before the name counts as served: for about 100 ms, since a
// sweeping process may lose its processor while it holds the lock.
constexpr int kLockTries = 50;
constexpr uint32_t kLockRetryMs = 2;
// A lock file younger than this (by its modification time, which nothing
// changes after its creation) is left alone by the sweeps of other names:
// its server may be between creating it and locking it, and a sweep that
// locked it then would make that server take the name for served. What a
// server that died so young left goes with a later sweep, or with the next
// server of its name.
constexpr time_t kSweepMinAgeSeconds = 10;

// ---- names and the runtime directory ----

std::string RuntimeDir() {
  const char* env = ::getenv("PLEXA_PIPE_DIR");
  if (env != nullptr && env[0] != '\0') return env;
  const char* xdg = ::getenv("XDG_RUNTIME_DIR");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/plexa";
  const char* tmp = ::getenv("TMPDIR");
  const std::string base = (tmp != nullptr && tmp[0] == '/') ? tmp : "/tmp";
  return base + "/plexa-" + std::to_string(static_cast<unsigned long>(::geteuid()));
}

// 0 when |dir| is safe to keep sockets in (creating it 0700 first when
// |create|), else the error: a relative path, a symlink or non-directory, a
// foreign owner or group/other permissions are all refused (EACCES/ENOTDIR).
// |why|, when given, receives the reason in words.
int32_t CheckRuntimeDir(const std::string& dir, bool create, std::string* why = nullptr) {
  std::string ignored;
  std::string& reason = why != nullptr ? *why : ignored;
  if (dir.empty() || dir[0] != '/') {
    reason = "not an absolute path";
    return EINVAL;
  }
  if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    const int32_t err = LastPosixError();
    reason = std::string("cannot be created: ") + std::strerror(err);
    return err;
  }
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    const int32_t err = LastPosixError();
    reason = std::strerror(err);
    return err;
  }
  if (!S_ISDIR(st.st_mode)) {
    reason = S_ISLNK(st.st_mode) ? "a symbolic link, not a directory" : "not a directory";
    return ENOTDIR;
  }
  if (st.st_uid != ::geteuid()) {
    reason = "owned by uid " + std::to_string(static_cast<unsigned long>(st.st_uid)) +
             ", not by this user (uid " + std::to_string(static_cast<unsigned long>(::geteuid())) +
             "): another user may have made it first";
    return EACCES;
  }
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    reason = std::string("open to other users (mode ") + mode + ", must be 0700)";
    return EACCES;
  }
  return 0;
}

// A directory stream closed on every path, exceptions included.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using ScopedDir = std::unique_ptr<DIR, DirCloser>;

bool IsPlainByte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         std::strchr("._#:,+-", c) != nullptr;
}

bool EndsWith(const std::string& s, const char* suffix) {
  size_t n = std::strlen(suffix);
  return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

// The file name of a bare pipe name, or "" when the name is empty.
std::string EscapeName(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool dot_at_start = (i == 0 && c == '.');
    // A name must not end like a lock file: escape the '.' of a ".lock" end.
    bool dot_of_lock = (c == '.' && i + 5 == name.size() && EndsWith(name, kLockSuffix));
    if (IsPlainByte(c) && !dot_at_start && !dot_of_lock) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The bare name of a file name made by EscapeName; false when it is not one.
bool UnescapeName(const std::string& file, std::string& name) {
  name.clear();
  for (size_t i = 0; i < file.size(); ++i) {
    if (file[i] != '%') {
      if (!IsPlainByte(static_cast<unsigned char>(file[i]))) return false;
      name.push_back(file[i]);
      continue;
    }
    if (i + 2 >= file.size()) return false;
    int hi = HexValue(file[i + 1]), lo = HexValue(file[i + 2]);
    if (hi < 0 || lo < 0) return false;
    name.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return !name.empty();
}

// The socket path of |name| in |dir|, or "" when the name is unusable or the
// path does not fit a sockaddr_un.
std::string SocketPathIn(const std::string& dir, const char* name) {
  if (name == nullptr || name[0] == '\0') return "";
  std::string path = dir + "/" + EscapeName(name);
  if (path.size() >= sizeof(sockaddr_un{}.sun_path)) return "";
  return path;
}

bool MakeAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return true;
}

// 0 when the peer of the connected socket |fd| runs as our uid.
int32_t CheckPeerUid(int fd) {
  ucred cred;
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return LastPosixError();
  return cred.uid == ::geteuid() ? 0 : EACCES;
}

// The outcome of one non-blocking connect attempt.
enum class ConnectTry { kConnected, kBusy, kFailed };

ConnectTry TryConnect(const std::string& path, ScopedFd& out, int32_t& error) {
  sockaddr_un addr;
  if (!MakeAddress(path, addr)) {
    error = ENAMETOOLONG;
    return ConnectTry::kFailed;
  }
  ScopedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.Valid()) {
    error = LastPosixError();
    return ConnectTry::kFailed;
  }
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // A Unix socket with a full backlog refuses a non-blocking connect with
    // EAGAIN; it is busy, not gone.
    error = LastPosixError();
    return (errno == EAGAIN || errno == EINTR) ? ConnectTry::kBusy : ConnectTry::kFailed;
  }
  out = std::move(fd);
  return ConnectTry::kConnected;
}

// Connects to the server of |name| within |timeout_ms| while it is busy,
// waking on a stop of the calling CThread. Checks the directory and the
// server's uid. 0 and |out| set on success, else the error.
int32_t ConnectToName(const char* name, uint32_t timeout_ms, ScopedFd& out) {
  std::string dir = RuntimeDir();
  std::string path = SocketPathIn(dir, name);
  if (path.empty()) return (name == nullptr || name[0] == '\0') ? EINVAL : ENAMETOOLONG;
  if (int32_t err = CheckRuntimeDir(dir, false)) return err;
  Deadline deadline(timeout_ms);
  std::vector<pollfd> none;
  for (;;) {
    int32_t error = 0;
    switch (TryConnect(path, out, error)) {
      case ConnectTry::kConnected: {
        int32_t err = CheckPeerUid(out.Get());
        if (err != 0) out.Reset();
        return err;
      }
      case ConnectTry::kFailed:
        return error;
      case ConnectTry::kBusy:
        break;
    }
    if (deadline.Passed()) return error;
    // Wait a little for room in the backlog, but wake at once on a stop.
    uint32_t pause_ms = kConnectRetryMs;
    if (!deadline.Infinite()) pause_ms = std::min<uint32_t>(pause_ms, deadline.PollTimeoutMs());
    Deadline pause(pause_ms);
    WaitResult r = posix::PollWithWake(none, pause);
    if (r == WaitResult::kStopped) return EINTR;
    if (r == WaitResult::kFailed) return LastPosixError();
  }
}

// Sends all |iov_count| buffers on the non-blocking socket |fd|, waiting for
// room at most until |deadline| and waking on a stop of the calling CThread.
// |sent| tells how many bytes went (so a caller knows whether the stream is
// still in step). 0 on success, else the error (EPIPE: the peer has gone;
// ETIMEDOUT; EINTR: stopped).
int32_t SendAll(int fd, iovec* iov, int iov_count, const Deadline& deadline, size_t& sent) {
  sent = 0;
  std::vector<pollfd> fds;
  while (iov_count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(iov_count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return errno == ECONNRESET ? EPIPE : LastPosixError();
      fds.assign(1, pollfd{fd, POLLOUT, 0});
      switch (posix::PollWithWake(fds, deadline)) {
        case WaitResult::kReady:
          continue;  // POLLERR/POLLHUP show up as a send error next
        case WaitResult::kTimeout:
          return ETIMEDOUT;
        case WaitResult::kStopped:
          return EINTR;
        case WaitResult::kFailed:
          return LastPosixError();
      }
    }
    sent += static_cast<size_t>(n);
    size_t left = static_cast<size_t>(n);
    while (iov_count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --iov_count;
    }
    if (iov_count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return 0;
}

void PutLittleEndian32(uint32_t v, unsigned char* out) {
  out[0] = static_cast<unsigned char>(v);
  out[1] = static_cast<unsigned char>(v >> 8);
  out[2] = static_cast<unsigned char>(v >> 16);
  out[3] = static_cast<unsigned char>(v >> 24);
}

uint32_t GetLittleEndian32(const unsigned char* in) {
  return static_cast<uint32_t>(in[0]) | static_cast<uint32_t>(in[1]) << 8 |
         static_cast<uint32_t>(in[2]) << 16 | static_cast<uint32_t>(in[3]) << 24;
}

// An allocator whose resize leaves new bytes uninitialised: a receive
// buffer is written by the kernel, zeroing it first would be wasted.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <typename U, typename... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// One accepted connection of a serving side, with its reassembly state.
struct Connection {
  ScopedFd fd;
  // Received, not yet delivered bytes, from |pos| on. The kernel writes
  // into it directly; its capacity is kept between messages.
  std::vector<unsigned char, UninitAllocator<unsigned char>> in;
  size_t pos = 0;
  bool first_frame = true;  // no header seen yet: the raw-stream mark may come
  bool raw = false;         // a raw byte stream (see the file comment)
  bool eof = false;         // the peer closed; deliver what is complete, then drop
  bool read_shut = false;   // being evicted: read side shut, drained to its end
  uint64_t skip = 0;        // bytes of a discarded oversized message still to drop
  uint64_t last_active_ms = 0;
  uint64_t partial_since_ms = 0;  // since when MidMessage() holds; 0 while it does not

  size_t Buffered() const { return in.size() - pos; }
  void Consume(size_t n) {
    pos += n;
    if (pos == in.size()) {
      in.clear();
      pos = 0;
    } else if (pos > kReadChunkBytes && pos > in.size() / 2) {
      in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(pos));
      pos = 0;
    }
  }
  // True while a partial message is buffered (so the connection is busy).
  bool MidMessage() const { return skip > 0 || (!raw && Buffered() > 0); }
};

// What the front of a connection's buffer holds.
enum class Frame { kNone, kMessage, kOversized, kBroken };

// Drops what is buffered of a discarded message; true when all of it went.
bool DropSkipped(Connection& c) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(c.skip, c.Buffered()));
  c.Consume(n);
  c.skip -= n;
  return c.skip == 0;
}

// Looks at the buffered bytes of |c| for the next message for a reader with
// |size| bytes of room. kMessage: |length| bytes from c.in[c.pos + |offset|].
// kOversized: the message was too large; its header is consumed and the
// rest will be dropped. kBroken: a protocol fault (a raw-stream mark where
// |raw_allowed| is false among them), drop the connection.
Frame NextFrame(Connection& c, uint32_t size, bool raw_allowed, size_t& offset, size_t& length) {
  if (c.skip > 0 && !DropSkipped(c)) return Frame::kNone;
  if (c.raw) {
    if (c.Buffered() == 0) return Frame::kNone;
    offset = 0;
    length = std::min<size_t>(c.Buffered(), size);
    return Frame::kMessage;
  }
  if (c.Buffered() < kHeaderBytes) return Frame::kNone;
  uint32_t len = GetLittleEndian32(&c.in[c.pos]);
  if (c.first_frame && len == kRawStreamMark) {
    if (!raw_allowed) return Frame::kBroken;
    c.first_frame = false;
    c.raw = true;
    c.Consume(kHeaderBytes);
    return NextFrame(c, size, raw_allowed, offset, length);
  }
  c.first_frame = false;
  if (len > kPipeMaxMessage) return Frame::kBroken;
  if (len > size) {
    c.Consume(kHeaderBytes);
    c.skip = len;
    DropSkipped(c);
    return Frame::kOversized;
  }
  if (c.Buffered() < kHeaderBytes + len) return Frame::kNone;
  offset = kHeaderBytes;
  length = len;
  return Frame::kMessage;
}

// Whether the pipe's own descriptors need SIGPIPE defused: writes through
// fd 1/2 by printf cannot pass MSG_NOSIGNAL.
void IgnoreSigpipeIfDefault() {
  // Process-wide: once standard output or error is a pipe or socket, a
  // vanished reader must not kill the process. Writes then fail with EPIPE.
  // A handler the program installed itself is left alone.
  struct sigaction old;
  if (::sigaction(SIGPIPE, nullptr, &old) != 0) return;
  if (!(old.sa_flags & SA_SIGINFO) && old.sa_handler == SIG_DFL) {
    struct sigaction ign{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    ::sigaction(SIGPIPE, &ign, nullptr);
  }
}

bool SetStdDescriptor(OsHandle handle, int target) {
  ::fflush(target == 1 ? stdout : stderr);  // earlier output goes where it was meant to
  if (handle == kInvalidOsHandle) {
    ScopedFd null_fd(::open("/dev/null", O_WRONLY | O_CLOEXEC));
    if (!null_fd.Valid()) return false;
    return ::dup2(null_fd.Get(), target) >= 0;
  }
  if (handle < 0 || handle > 0x7FFFFFFF) return false;
  int fd = static_cast<int>(handle);
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  if (S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode)) IgnoreSigpipeIfDefault();
  if (fd == target) return true;
  // dup2 leaves |handle| open: the caller owns it.
  return ::dup2(fd, target) >= 0;
}

// Removes the socket file at |path| (when not empty) if it is still the one
// bound as (|dev|, |ino|), then the lock file "<path>.lock" if it is still
// the inode |lock_fd| locks. Called while the lock is held, so no other
// server can be between its lock and its bind for this name.
void RemoveServedFiles(const std::string& path, const std::string& lock_path, dev_t dev,
                       ino_t ino, int lock_fd) {
  struct stat st;
  if (!path.empty() && ::lstat(path.c_str(), &st) == 0 && st.st_dev == dev && st.st_ino == ino)
    ::unlink(path.c_str());
  if (lock_fd < 0 || lock_path.empty()) return;
  struct stat held;
  if (::fstat(lock_fd, &held) == 0 && ::lstat(lock_path.c_str(), &st) == 0 &&
      st.st_dev == held.st_dev && st.st_ino == held.st_ino) {
    ::unlink(lock_path.c_str());
  }
}

// Opens and locks "<path>.lock", checking that the path still names the
// inode locked (a closing server or a sweep may have removed it meanwhile).
// 0 with |out| holding the lock; EADDRINUSE when a live server holds it.
int32_t LockName(const std::string& path, ScopedFd& out) {
  const std::string lock_path = path + kLockSuffix;
  for (int attempt = 0;; ++attempt) {
    ScopedFd fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.Valid()) return LastPosixError();
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK) return LastPosixError();
      // A sweep of another process holds it for a moment; a live server for good.
      if (attempt + 1 >= kLockTries) return EADDRINUSE;
      std::vector<pollfd> none;
      posix::PollWithWake(none, Deadline(kLockRetryMs));
      continue;
    }
    struct stat held, now;
    if (::fstat(fd.Get(), &held) != 0) return LastPosixError();
    if (::lstat(lock_path.c_str(), &now) == 0 && now.st_dev == held.st_dev &&
        now.st_ino == held.st_ino) {
      out = std::move(fd);
      return 0;
    }
    if (attempt + 1 >= kLockTries * 4) return EAGAIN;  // the file keeps changing: give up
  }
}

// Clears what crashed servers left in |dir|: every "<name>.lock" that nobody
// holds goes, with its socket file. Skips |own_lock| (the caller's).
void SweepDeadServers(const std::string& dir, const std::string& own_lock) {
  std::vector<std::string> locks;
  {
    ScopedDir d(::opendir(dir.c_str()));
    if (!d) return;
    while (dirent* e = ::readdir(d.get())) {
      std::string file = e->d_name;
      if (file.size() > sizeof kLockSuffix - 1 && file[0] != '.' && EndsWith(file, kLockSuffix))
        locks.push_back(dir + "/" + file);
    }
  }
  const time_t now = ::time(nullptr);
  // Young either way: a clock set back leaves files "from the future".
  auto young = [now](const struct stat& st) {
    const time_t age = now - st.st_mtime;
    return age < kSweepMinAgeSeconds && age > -kSweepMinAgeSeconds;
  };
  for (const std::string& lock_path : locks) {
    if (lock_path == own_lock) continue;
    struct stat first;
    if (::lstat(lock_path.c_str(), &first) != 0 || young(first)) continue;
    ScopedFd fd(::open(lock_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.Valid() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) continue;  // live, or gone
    struct stat held, st;
    // The file may have been replaced since: the one locked counts.
    if (::fstat(fd.Get(), &held) != 0 || !S_ISREG(held.st_mode) || young(held)) continue;
    if (::lstat(lock_path.c_str(), &st) != 0 || st.st_ino != held.st_ino ||
        st.st_dev != held.st_dev) {
      continue;
    }
    // Nobody serves this name: its server died. Socket first, lock last.
    const std::string sock_path = lock_path.substr(0, lock_path.size() - (sizeof kLockSuffix - 1));
    if (::lstat(sock_path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(sock_path.c_str());
    ::unlink(lock_path.c_str());
  }
}

// The serving sides alive in this process, so that their files go at a
// normal exit too (a proxy's server pipe lives until the process ends).
// Thread-safe: one lock; the list is never destroyed.
class ServedFiles {
 public:
  struct Entry {
    const void* owner;
    std::string path;
    dev_t dev;
    ino_t ino;
    int lock_fd;
  };
  static void Add(const void* owner, const std::string& path, dev_t dev, ino_t ino, int lock_fd) {
    State& s = Get();
    CLockGuard guard(s.lock);
    s.entries.push_back(Entry{owner, path, dev, ino, lock_fd});
    if (!s.hooked) s.hooked = ::atexit(&ServedFiles::AtExit) == 0;
    s.pid = ::getpid();
  }
  static void Forget(const void* owner) {
    State& s = Get();
    CLockGuard guard(s.lock);
    for (size_t i = 0; i < s.entries.size(); ++i) {
      if (s.entries[i].owner != owner) continue;
      s.entries.erase(s.entries.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
  }

 private:
  struct State {
    CLock lock;
    std::vector<Entry> entries GUARDED_BY(lock);
    bool hooked GUARDED_BY(lock) = false;
    pid_t pid GUARDED_BY(lock) = 0;  // a forked child that exits leaves its parent's files alone
  };
  static State& Get() {
    static State* state = new State;  // never destroyed: threads may outlive statics
    return *state;
  }
  static void AtExit() {
    State& s = Get();
    CLockGuard guard(s.lock);
    if (s.pid != ::getpid()) return;
    for (const Entry& e : s.entries)
      RemoveServedFiles(e.path, e.path + kLockSuffix, e.dev, e.ino, e.lock_fd);
    s.entries.clear();
  }
};

}  // namespace

// ---- CNamedPipe ----

struct CNamedPipe::Impl {
  enum class Role { kServer, kClient };
  Role role;

  // Client side.
  ScopedFd conn;

  // Serving side.
  ScopedFd lock_fd;  // holds the flock on |lock_path|
  std::string lock_path;
  ScopedFd listen_fd;
  std::string path;  // set once the socket file is ours
  dev_t sock_dev = 0;  // identity of the socket file we bound, so that
  ino_t sock_ino = 0;  // only our own is unlinked at the end
  std::vector<std::unique_ptr<Connection>> conns;
  size_t next_conn = 0;  // round-robin start, so one busy client cannot starve others
  // The descriptors of a Read's poll, sized once for every connection, the
  // listening socket and the thread's wake-up: a Read allocates nothing.
  std::vector<pollfd> fds;

  explicit Impl(Role r) : role(r) {}
  ~Impl() {
    if (role != Role::kServer) return;
    ServedFiles::Forget(this);
    RemoveServedFiles(path, lock_path, sock_dev, sock_ino, lock_fd.Get());
    // The lock is released when lock_fd closes, after its file is gone.
  }
};

CNamedPipe::~CNamedPipe() { delete impl_; }

bool CNamedPipe::DoCreate() {
  if (impl_ != nullptr) {
    last_error_ = EISCONN;
    return false;
  }
  std::string dir = RuntimeDir();
  std::string path = SocketPathIn(dir, name_.c_str());
  if (path.empty()) {
    last_error_ = name_.empty() ? EINVAL : ENAMETOOLONG;
    return false;
  }
  if ((last_error_ = CheckRuntimeDir(dir, true)) != 0) return false;

  std::unique_ptr<Impl> impl(new (std::nothrow) Impl(Impl::Role::kServer));
  if (!impl) {
    last_error_ = ENOMEM;
    return false;
  }
  if ((last_error_ = LockName(path, impl->lock_fd)) != 0) return false;
  impl->lock_path = path + kLockSuffix;  // from here on the destructor removes the lock file
  // We hold the lock: any socket file there was left by a server that died.
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {  // never remove something that is not ours to remove
      last_error_ = EEXIST;
      return false;
    }
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      last_error_ = LastPosixError();
      return false;
    }
  }
  sockaddr_un addr;
  MakeAddress(path, addr);
  impl->listen_fd.Reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listen_fd.Valid() ||
      ::bind(impl->listen_fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    last_error_ = LastPosixError();
    return false;
  }
  if (::lstat(path.c_str(), &st) != 0) {
    last_error_ = LastPosixError();
    ::unlink(path.c_str());
    return false;
  }
  impl->sock_dev = st.st_dev;
  impl->sock_ino = st.st_ino;
  impl->path = path;  // from here on the destructor removes the files
  if (::listen(impl->listen_fd.Get(), kListenBacklog) != 0) {
    last_error_ = LastPosixError();
    return false;
  }
  impl->fds.reserve(kMaxConnections + 2);
  impl->conns.reserve(kMaxConnections);
  ServedFiles::Add(impl.get(), path, st.st_dev, st.st_ino, impl->lock_fd.Get());
  SweepDeadServers(dir, path + kLockSuffix);
  impl_ = impl.release();
  last_error_ = 0;
  return true;
}

namespace {

// Makes room for one more connection within kMaxConnections by evicting the
// connection idle the longest. Never a raw stream (a process's redirected
// output would be cut for good), nor one mid-message or with bytes waiting
// (a message its client was told was written). The victim's read side is
// shut before its queue is looked at again: from then on its client's
// writes fail, so no byte can arrive unseen between the look and the close;
// bytes that came before are delivered, and the connection ends at its EOF.
// False when no connection can go now (the newcomer then stays pending).
bool MakeRoom(std::vector<std::unique_ptr<Connection>>& conns) {
  while (conns.size() >= kMaxConnections) {
    size_t victim = conns.size();
    for (size_t i = 0; i < conns.size(); ++i) {
      const Connection& c = *conns[i];
      int queued = 0;
      if (c.raw || c.read_shut || c.MidMessage() || c.Buffered() > 0) continue;
      if (::ioctl(c.fd.Get(), FIONREAD, &queued) != 0 || queued > 0) continue;
      if (victim == conns.size() || c.last_active_ms < conns[victim]->last_active_ms) victim = i;
    }
    if (victim == conns.size()) return false;
    Connection& c = *conns[victim];
    int queued = 0;
    c.read_shut = true;
    if (::shutdown(c.fd.Get(), SHUT_RD) == 0 && ::ioctl(c.fd.Get(), FIONREAD, &queued) == 0 &&
        queued == 0) {
      conns.erase(conns.begin() + static_cast<std::ptrdiff_t>(victim));
    }
  }
  return true;
}

// Takes pending connections while there is room. True when one must stay
// pending for now (no room, or the process is out of descriptors or
// memory): the listening socket then stays readable until it is taken, and
// the client's bytes wait in the kernel; none is accepted and then dropped.
bool AcceptPending(int listen_fd, std::vector<std::unique_ptr<Connection>>& conns) {
  for (;;) {
    if (!MakeRoom(conns)) return true;
    std::unique_ptr<Connection> c(new (std::nothrow) Connection);
    if (!c) return true;
    ScopedFd fd(::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd.Valid()) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM;
    }
    if (CheckPeerUid(fd.Get()) != 0) continue;  // another user: dropped
    c->fd = std::move(fd);
    c->last_active_ms = posix::MonotonicMs();
    conns.push_back(std::move(c));  // room reserved at Create: cannot throw
  }
}

// Receives what has arrived on |c| straight into its buffer, which grows
// only when less than kMinReceiveRoom is left; false when the connection
// failed (or no memory could be had for its buffer).
bool ReceiveSome(Connection& c) {
  const size_t held = c.in.size();
  if (c.in.capacity() - held < kMinReceiveRoom) {
    try {
      c.in.reserve(std::max(2 * c.in.capacity(), held + kMinReceiveRoom));
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
  for (;;) {
    c.in.resize(c.in.capacity());  // within capacity: no allocation, no zeroing
    ssize_t n = ::recv(c.fd.Get(), c.in.data() + held, c.in.size() - held, MSG_DONTWAIT);
    const int error = errno;
    c.in.resize(held + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n > 0) {
      c.last_active_ms = posix::MonotonicMs();
      return true;
    }
    if (n == 0) {
      c.eof = true;
      return true;
    }
    if (error == EINTR) continue;
    return error == EAGAIN;
  }
}

}  // namespace

bool CNamedPipe::DoRead(void* buffer, uint32_t size, uint32_t& count, uint32_t timeout_ms) {
  count = 0;
  if (impl_ == nullptr || impl_->role != Impl::Role::kServer) {
    last_error_ = EBADF;
    return false;
  }
  if (buffer == nullptr && size > 0) {
    last_error_ = EINVAL;
    return false;
  }
  Impl& s = *impl_;
  Deadline deadline(timeout_ms);
  std::vector<pollfd>& fds = s.fds;
  // Out of descriptors, a pending connection keeps the listening socket
  // readable: it is left out of the next poll for a short while, so that the
  // wait does not spin.
  bool accept_paused = false;
  for (;;) {
    if (posix::CurrentThreadStopRequested()) {
      last_error_ = EINTR;
      return false;
    }
    // Deliver a buffered message first, taking connections in turn. A
    // connection whose partial message has outlived the bound is closed.
    const uint64_t now_ms = posix::MonotonicMs();
    uint64_t next_expiry_ms = 0;  // the earliest end of a partial message's time; 0: none
    bool rescan = false;
    for (size_t k = 0; k < s.conns.size(); ++k) {
      size_t i = (s.next_conn + k) % s.conns.size();
      Connection& c = *s.conns[i];
      size_t offset = 0, length = 0;
      Frame f = NextFrame(c, size, raw_streams_, offset, length);
      if (f == Frame::kMessage) {
        if (length > 0) std::memcpy(buffer, &c.in[c.pos + offset], length);
        c.Consume(offset + length);
        c.partial_since_ms = 0;
        count = static_cast<uint32_t>(length);
        s.next_conn = i + 1;
        last_error_ = 0;
        return true;
      }
      if (f == Frame::kOversized) {
        s.next_conn = i + 1;
        last_error_ = EMSGSIZE;
        return false;
      }
      bool expired = false;
      if (f == Frame::kNone && c.MidMessage()) {
        if (c.partial_since_ms == 0) c.partial_since_ms = now_ms;
        const uint64_t expiry = c.partial_since_ms + kPartialMessageBoundMs;
        expired = now_ms >= expiry;
        if (!expired && (next_expiry_ms == 0 || expiry < next_expiry_ms)) next_expiry_ms = expiry;
        // The rest may wait in the kernel, written in time while this side
        // did not read: take it in before judging (the time is not renewed).
        int queued = 0;
        if (expired && ::ioctl(c.fd.Get(), FIONREAD, &queued) == 0 && queued > 0) {
          if (ReceiveSome(c)) {
            rescan = true;
            break;
          }
        }
      } else {
        c.partial_since_ms = 0;
      }
      if (f == Frame::kBroken || expired || (c.eof && f == Frame::kNone)) {
        // Closed by the peer with nothing whole left, out of step, or
        // stalled mid-message. The turn order shifts with the erase: scan
        // again from the top, so that no connection with a whole message
        // is passed over.
        s.conns.erase(s.conns.begin() + static_cast<std::ptrdiff_t>(i));
        if (s.next_conn > i) --s.next_conn;
        rescan = true;
        break;
      }
    }
    if (rescan) continue;
    if (s.conns.empty()) s.next_conn = 0;

    fds.clear();
    fds.push_back(pollfd{s.listen_fd.Get(), static_cast<short>(accept_paused ? 0 : POLLIN), 0});
    for (auto& c : s.conns) fds.push_back(pollfd{c->fd.Get(), POLLIN, 0});
    // Wake early to retry a pending connection or to end a stalled one.
    uint64_t wake_ms = UINT64_MAX;
    if (accept_paused) wake_ms = kAcceptRetryMs;
    if (next_expiry_ms != 0) wake_ms = std::min<uint64_t>(wake_ms, next_expiry_ms - now_ms);
    const bool short_wait =
        wake_ms != UINT64_MAX &&
        (deadline.Infinite() || static_cast<uint64_t>(deadline.PollTimeoutMs()) > wake_ms);
    const WaitResult waited = posix::PollWithWake(
        fds, short_wait ? Deadline(static_cast<uint32_t>(wake_ms)) : deadline);
    accept_paused = false;
    switch (waited) {
      case WaitResult::kTimeout:
        if (short_wait) continue;  // time to retry a pending connection or end a stalled one
        last_error_ = ETIMEDOUT;
        return false;
      case WaitResult::kStopped:
        last_error_ = EINTR;
        return false;
      case WaitResult::kFailed:
        last_error_ = LastPosixError();
        return false;
      case WaitResult::kReady:
        break;
    }
    // Connections first (indices match |fds| before any accept adds more).
    for (size_t i = s.conns.size(); i-- > 0;) {
      if (fds[i + 1].revents == 0) continue;
      if (!ReceiveSome(*s.conns[i]))
        s.conns.erase(s.conns.begin() + static_cast<std::ptrdiff_t>(i));
    }
    if (fds[0].revents != 0) accept_paused = AcceptPending(s.listen_fd.Get(), s.conns);
  }
}

bool CNamedPipe::DoConnect() {
  if (impl_ != nullptr && impl_->role == Impl::Role::kServer) {
    last_error_ = EISCONN;
    return false;
  }
  if (impl_ == nullptr) {
    impl_ = new (std::nothrow) Impl(Impl::Role::kClient);
    if (impl_ == nullptr) {
      last_error_ = ENOMEM;
      return false;
    }
  }
  impl_->conn.Reset();  // a new Connect replaces an earlier connection
  last_error_ = ConnectToName(name_.c_str(), kPipeConnectTimeoutMs, impl_->conn);
  return last_error_ == 0;
}

bool CNamedPipe::DoWrite(const void* bytes, uint32_t length) {
  if (impl_ == nullptr || impl_->role != Impl::Role::kClient || !impl_->conn.Valid()) {
    last_error_ = ENOTCONN;
    return false;
  }
  if (length > kPipeMaxMessage) {
    last_error_ = EMSGSIZE;
    return false;
  }
  if (bytes == nullptr && length > 0) {
    last_error_ = EINVAL;
    return false;
  }
  unsigned char header[kHeaderBytes];
  PutLittleEndian32(length, header);
  iovec iov[2] = {{header, kHeaderBytes}, {const_cast<void*>(bytes), length}};
  size_t sent = 0;
  last_error_ = SendAll(impl_->conn.Get(), iov, length > 0 ? 2 : 1,
                        Deadline(kPipeWriteTimeoutMs), sent);
  // Part of a message on the wire would put every later one out of step:
  // the connection is finished then (Connect may be called again).
  if (last_error_ != 0 && (sent > 0 || last_error_ == EPIPE)) impl_->conn.Reset();
  return last_error_ == 0;
}

bool CNamedPipe::DoPeerClosed() {
  if (impl_ == nullptr || impl_->role != Impl::Role::kClient || !impl_->conn.Valid()) return true;
  pollfd p{impl_->conn.Get(), POLLIN, 0};
  int n = 0;
  do {
    n = ::poll(&p, 1, 0);
  } while (n < 0 && errno == EINTR);
  // A serving side never writes to its clients: readable means the end.
  return n > 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
}

// ---- free functions ----

std::string PipePath(const char* name) { return SocketPathIn(RuntimeDir(), name); }

std::string PipeDirectoryProblem() {
  const std::string dir = RuntimeDir();
  std::string why;
  const int32_t err = CheckRuntimeDir(dir, false, &why);
  if (err == 0 || err == ENOENT) return std::string();  // usable, or made at the first Create
  const char* env = ::getenv("PLEXA_PIPE_DIR");
  const char* from = (env != nullptr && env[0] != '\0') ? "named by PLEXA_PIPE_DIR"
                     : (::getenv("XDG_RUNTIME_DIR") != nullptr &&
                        ::getenv("XDG_RUNTIME_DIR")[0] == '/')
                         ? "under XDG_RUNTIME_DIR"
                         : "the fallback, as XDG_RUNTIME_DIR is not set";
  return "the pipe directory " + dir + " (" + from + ") is refused: " + why;
}

namespace {

// The live pipes in |dir| (a directory already checked by the caller), as
// bare names, sorted; with |pids|, the serving process of each (-1 unknown).
bool ListPipesIn(const std::string& dir, std::vector<std::string>& names, std::vector<int64_t>* pids) {
  std::vector<std::string> files;
  {
    ScopedDir d(::opendir(dir.c_str()));
    if (!d) return false;
    while (dirent* e = ::readdir(d.get())) {
      std::string file = e->d_name;
      if (file.empty() || file[0] == '.' || EndsWith(file, kLockSuffix)) continue;
      files.push_back(file);
    }
  }
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    std::string path = dir + "/" + file;
    std::string name;
    struct stat st;
    if (!UnescapeName(file, name) || EscapeName(name) != file) continue;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    // Live means something listens: a left-over file refuses the connect.
    ScopedFd probe;
    int32_t error = 0;
    const ConnectTry tried = TryConnect(path, probe, error);
    if (tried == ConnectTry::kFailed) continue;
    names.push_back(name);
    if (pids == nullptr) continue;
    ucred cred;
    socklen_t len = sizeof cred;
    const bool asked = tried == ConnectTry::kConnected &&
                       ::getsockopt(probe.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
    pids->push_back(asked ? cred.pid : -1);
  }
  std::sort(names.begin(), names.end());  // escaped order may differ
  return true;
}

}  // namespace

bool ListNamedPipes(std::vector<std::string>& names) {
  names.clear();
  std::string dir = RuntimeDir();
  int32_t err = CheckRuntimeDir(dir, false);
  if (err == ENOENT) return true;  // nothing served yet
  if (err != 0) return false;
  return ListPipesIn(dir, names, nullptr);
}

std::vector<ForeignPipe> ForeignPipes() {
  std::vector<ForeignPipe> found;
  for (const ForeignPipeDir& d : ForeignPipeDirs()) {
    // Only what this process may read: root's view; another user's 0700
    // directory refuses the listing.
    if (::access(d.path.c_str(), R_OK | X_OK) != 0) continue;
    std::vector<std::string> names;
    std::vector<int64_t> pids;
    if (!ListPipesIn(d.path, names, &pids) || names.size() != pids.size()) continue;
    for (size_t i = 0; i < names.size(); ++i) found.push_back({names[i], d.user, d.path, pids[i]});
  }
  return found;
}

bool PipeServerProcess(const char* name, int64_t* pid) {
  *pid = -1;
  const std::string path = PipePath(name);
  if (path.empty()) return false;
  ScopedFd fd;
  int32_t error = 0;
  switch (TryConnect(path, fd, error)) {
    case ConnectTry::kBusy:
      return true;  // a full backlog: served, by whom cannot be asked
    case ConnectTry::kFailed:
      return error == EACCES || error == EPERM;  // a socket we may not use: someone's
    case ConnectTry::kConnected:
      break;
  }
  ucred cred;
  socklen_t len = sizeof cred;
  if (::getsockopt(fd.Get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) *pid = cred.pid;
  return true;
}

bool WaitPipeServer(const char* name, uint32_t timeout_ms) {
  ScopedFd fd;
  return ConnectToName(name, timeout_ms, fd) == 0;
}

OsHandle OpenPipeForWrite(const char* name) {
  ScopedFd fd;
  if (ConnectToName(name, kPipeConnectTimeoutMs, fd) != 0) return kInvalidOsHandle;
  // Mark the connection as a raw byte stream (see the file comment), then
  // make it blocking: stdio expects a blocking descriptor.
  unsigned char mark[kHeaderBytes];
  PutLittleEndian32(kRawStreamMark, mark);
  iovec iov{mark, kHeaderBytes};
  size_t sent = 0;
  if (SendAll(fd.Get(), &iov, 1, Deadline(kPipeWriteTimeoutMs), sent) != 0) return kInvalidOsHandle;
  int flags = ::fcntl(fd.Get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.Get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return kInvalidOsHandle;
  // A tool that stops reading must not freeze every writer of the process's
  // output: a write that cannot go on within the pipe's write bound fails
  // (EAGAIN) instead of blocking for ever.
  timeval bound{};
  bound.tv_sec = kPipeWriteTimeoutMs / 1000;
  bound.tv_usec = static_cast<suseconds_t>(kPipeWriteTimeoutMs % 1000) * 1000;
  if (::setsockopt(fd.Get(), SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) != 0) {
    return kInvalidOsHandle;
  }
  // Above 2, so that the caller's ReleaseHandle, once the descriptor is the
  // standard output, never closes a standard stream (a process started
  // with them closed would get 1 or 2 here).
  if (fd.Get() <= 2) {
    ScopedFd moved(::fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3));
    if (!moved.Valid()) return kInvalidOsHandle;
    fd = std::move(moved);
  }
  return static_cast<OsHandle>(fd.Release());
}

bool SetStdOutput(OsHandle handle) { return SetStdDescriptor(handle, 1); }
bool SetStdError(OsHandle handle) { return SetStdDescriptor(handle, 2); }

void ReleaseHandle(OsHandle handle) {
  if (handle >= 0 && handle <= 0x7FFFFFFF) ::close(static_cast<int>(handle));
}

OsHandle KeepStdStream(int stream) {
  if (stream != 1 && stream != 2) return kInvalidOsHandle;
  ::fflush(stream == 1 ? stdout : stderr);  // what is buffered belongs to the stream as it is now
  // Above 2, so that the copy never takes the place of a standard stream.
  const int copy = ::fcntl(stream, F_DUPFD_CLOEXEC, 3);
  return copy < 0 ? kInvalidOsHandle : static_cast<OsHandle>(copy);
}

}  // namespace PLEXA2
