// Private helpers shared by the POSIX files of the OS layer: descriptor
// ownership, deadlines, the one errno translation point and the poll that
// every blocking call of the layer goes through (so that a stop or signal of
// the calling CThread wakes it).
//
// Thread-safety: ScopedFd and Deadline are plain values used by one thread;
// PollWithWake may be called from any thread at once.
//
// Not a public header: nothing outside os/posix/ includes it.
#ifndef PLEXA_OS_POSIX_POSIX_INTERNAL_H_
#define PLEXA_OS_POSIX_POSIX_INTERNAL_H_

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

namespace PLEXA2 {
namespace posix {

// Owns one file descriptor and closes it on destruction. Move-only.
class ScopedFd {
 public:
  ScopedFd() = default;
  explicit ScopedFd(int fd) : fd_(fd) {}
  ~ScopedFd() { Reset(); }
  ScopedFd(ScopedFd&& other) noexcept : fd_(other.Release()) {}
  ScopedFd& operator=(ScopedFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  ScopedFd(const ScopedFd&) = delete;
  ScopedFd& operator=(const ScopedFd&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int Release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the owned descriptor (if any) and takes |fd|.
  void Reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);  // close errors carry nothing a caller could act on
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The single translation of a failed call into the layer's error codes: the
// codes are errno values, read right after the failing call. Never 0, so a
// failure is never reported as "no error".
inline int32_t PosixError(int err) { return err != 0 ? static_cast<int32_t>(err) : EIO; }
inline int32_t LastPosixError() { return PosixError(errno); }

// Milliseconds on the monotonic clock (not the wrapping 32-bit tick).
uint64_t MonotonicMs();

// A point in time after which a wait gives up. kInfinite never passes.
class Deadline {
 public:
  explicit Deadline(uint32_t timeout_ms);
  bool Infinite() const { return infinite_; }
  // Milliseconds left, as poll() takes them: -1 when infinite, 0 once passed.
  int PollTimeoutMs() const;
  bool Passed() const { return !infinite_ && MonotonicMs() >= end_ms_; }

 private:
  bool infinite_;
  uint64_t end_ms_;
};

enum class WaitResult { kReady, kTimeout, kStopped, kFailed };

// True when the calling thread is a CThread whose stop has been requested.
bool CurrentThreadStopRequested();

// Polls |fds| together with the wake descriptor of the calling CThread (if
// the caller is one) until one of |fds| is ready (kReady, revents filled in),
// the deadline passes (kTimeout), the calling CThread is stopped or signalled
// (kStopped; a signal is consumed by this), or poll fails (kFailed, errno
// set). A stop already requested gives kStopped without waiting. EINTR is
// retried with the time left.
WaitResult PollWithWake(std::vector<pollfd>& fds, const Deadline& deadline);

}  // namespace posix
}  // namespace PLEXA2

#endif  // PLEXA_OS_POSIX_POSIX_INTERNAL_H_
