// Internal helpers of the Windows OS layer: the handle owner, the one point
// where Win32 error codes are classified, deadlines on the millisecond tick
// and the calling CThread's wake-up events. Not part of the public interface.
//
// Thread-safety: ScopedHandle is not thread-safe (one owner); the free
// functions are.
#ifndef PLEXA_OS_WIN_WIN_UTIL_H_
#define PLEXA_OS_WIN_WIN_UTIL_H_

#include <algorithm>
#include <cstdint>
#include <string>

#include "os/p_os.h"
#include "os/win/win32.h"

namespace PLEXA2 {
namespace win {

// Owns one kernel handle and closes it when it goes. Null and
// INVALID_HANDLE_VALUE both mean "none" (Win32 uses either, by call).
class ScopedHandle {
 public:
  ScopedHandle() = default;
  explicit ScopedHandle(HANDLE handle) : handle_(handle) {}
  ~ScopedHandle() { Reset(); }
  ScopedHandle(const ScopedHandle&) = delete;
  ScopedHandle& operator=(const ScopedHandle&) = delete;
  ScopedHandle(ScopedHandle&& other) noexcept : handle_(other.Release()) {}
  ScopedHandle& operator=(ScopedHandle&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }

  bool Valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  HANDLE Get() const { return handle_; }
  // Closes the owned handle (if any) and takes |handle|.
  void Reset(HANDLE handle = nullptr) {
    if (Valid()) CloseHandle(handle_);
    handle_ = handle;
  }
  // Gives up ownership without closing.
  HANDLE Release() {
    HANDLE h = handle_;
    handle_ = nullptr;
    return h;
  }

 private:
  HANDLE handle_ = nullptr;
};

// What a Win32 error code means to this layer. The one place that knows
// which codes belong together.
enum class ErrorKind {
  kNone,       // ERROR_SUCCESS
  kPeerGone,   // the other end of a pipe closed or disconnected
  kBusy,       // every pipe instance is in use
  kNotFound,   // nobody serves the name
  kTimeout,    // a wait or an operation ran out of time
  kCancelled,  // an operation was cancelled (stop, time-out)
  kMoreData,   // a message is larger than the buffer given
  kNoMemory,
  kAccess,     // refused by a DACL, or a name is taken by another server
  kOther,
};

ErrorKind WindowsError(DWORD code);
// The system's text for |code|, for diagnostics ("error 5: Access is denied.").
std::string WindowsErrorText(DWORD code);

// Milliseconds on the performance counter, 64 bits: never wraps (unlike the
// 32-bit tick), so deadlines of any length stay right.
uint64_t MonotonicMs();

// A point in time, or none. Any time-out below kInfinite is a real one,
// 2^31 ms and longer included.
class Deadline {
 public:
  // |timeout_ms| == kInfinite: no deadline.
  explicit Deadline(uint32_t timeout_ms)
      : infinite_(timeout_ms == kInfinite), end_ms_(MonotonicMs() + timeout_ms) {}
  bool Infinite() const { return infinite_; }
  // Milliseconds left, as the Win32 waits take them: INFINITE when there is
  // no deadline, 0 once passed, never INFINITE for a real deadline.
  DWORD RemainingMs() const { return infinite_ ? INFINITE : RemainingUntil(end_ms_); }
  // The same, bounded by |other_end_ms| (a MonotonicMs value) as well.
  DWORD RemainingMsBefore(uint64_t other_end_ms) const {
    const uint64_t end = infinite_ ? other_end_ms : std::min(end_ms_, other_end_ms);
    return RemainingUntil(end);
  }

 private:
  static DWORD RemainingUntil(uint64_t end_ms) {
    const uint64_t now = MonotonicMs();
    if (now >= end_ms) return 0;
    const uint64_t left = end_ms - now;
    // A longer wait is made of several; INFINITE itself is never passed.
    return left >= INFINITE ? INFINITE - 1 : static_cast<DWORD>(left);
  }

  bool infinite_;
  uint64_t end_ms_;
};

// The wake-up events of the CThread running on the calling thread: |stop| is
// manual-reset and stays set once a stop was requested; |signal| is
// auto-reset and set by CThread::Signal. Both null when the caller is not a
// CThread. The handles stay valid while the thread's body runs; the caller
// must not close them.
struct ThreadWakeEvents {
  HANDLE stop = nullptr;
  HANDLE signal = nullptr;
};
ThreadWakeEvents CurrentWakeEvents();

// Waits for one of |handles| (at most MAXIMUM_WAIT_OBJECTS - 2) or for the
// calling CThread's stop or signal, at most |timeout_ms| (INFINITE: no
// limit). A requested stop wins over a ready handle, so a stopped thread
// always sees its stop; a signal only ends a wait that no handle ends.
enum class WaitResult { kHandle, kTimeout, kWoken, kFailed };
WaitResult WaitForHandles(const HANDLE* handles, DWORD count, DWORD timeout_ms,
                          DWORD* which);

// True (and the signal consumed) when the calling CThread has been asked to
// stop or has been signalled since its last wait, without waiting.
bool WakeRequestedNow();
// True when a stop of the calling CThread has been requested (no waiting,
// a signal is left alone).
bool StopRequestedNow();

}  // namespace win
}  // namespace PLEXA2

#endif  // PLEXA_OS_WIN_WIN_UTIL_H_
