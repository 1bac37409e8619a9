// CThread and CEvent on POSIX, and the stop-aware poll that every blocking
// call of the layer uses.
//
// Design: each CThread owns an eventfd, its "wake descriptor". Stop sets the
// stop flag and then makes the descriptor readable; Signal only makes it
// readable. Every blocking wait of the layer polls on its own descriptors
// plus the wake descriptor of the CThread it runs on (found through a
// thread_local pointer), so a stop or signal ends the wait at once. A wait
// that sees the descriptor readable and nothing else ready consumes it (that
// is the "once" of a signal); with one of its own descriptors ready too, the
// wait returns that and the signal stays for the next wait. A stop stays
// visible through the flag, which every wait checks before it polls and
// which wins over anything ready.
//
// CEvent is an eventfd too: readable means "set". An auto-reset Wait takes
// the event by reading the counter, which only one waiter can do.
//
// Thread-safety: CThread's calls may come from any thread (the run state is
// under a CLock, the flags are atomics); CEvent is thread-safe by nature.
#include <pthread.h>
#include <sys/eventfd.h>
#include <time.h>

#include <atomic>
#include <new>

#include "os/common/thread_body.h"
#include "os/p_os.h"
#include "os/posix/posix_internal.h"

namespace PLEXA2 {

namespace posix {

uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

Deadline::Deadline(uint32_t timeout_ms)
    : infinite_(timeout_ms == kInfinite), end_ms_(MonotonicMs() + timeout_ms) {}

int Deadline::PollTimeoutMs() const {
  if (infinite_) return -1;
  uint64_t now = MonotonicMs();
  if (now >= end_ms_) return 0;
  uint64_t left = end_ms_ - now;
  return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

}  // namespace posix

using posix::ScopedFd;

// Per-CThread state. Owned by the CThread; the OS thread only uses it while
// a run is in progress or until it is joined, and the CThread's destructor
// joins it before freeing this.
struct ThreadState {
  CThread* owner = nullptr;  // set before the state is shared
  ScopedFd wake_fd;  // eventfd, non-blocking; readable = stop or signal pending; set before sharing

  CLock mu;
  CCondition ended;  // notified when a run ends
  bool running GUARDED_BY(mu) = false;  // true from Start until Run returned
  pthread_t thread GUARDED_BY(mu){};    // the detached OS thread of the last run

  std::atomic<bool> running_flag{false};  // mirrors |running| for lock-free queries
  std::atomic<bool> stop_requested{false};
  std::atomic<int32_t> exit_code{0};

  void Wake() {
    uint64_t one = 1;
    // Only fails when the counter would overflow, i.e. it is readable already.
    ssize_t n = ::write(wake_fd.Get(), &one, sizeof one);
    (void)n;
  }
  void DrainWake() {
    uint64_t value;
    ssize_t n = ::read(wake_fd.Get(), &value, sizeof value);  // EAGAIN when empty
    (void)n;
  }
};

// The private door into CThread (friend of it).
struct ThreadAccess {
  static ThreadState* State(CThread* thread) { return thread->state_; }
};

namespace {

thread_local CThread* t_current = nullptr;

ThreadState* CurrentState() {
  return t_current != nullptr ? ThreadAccess::State(t_current) : nullptr;
}

void* ThreadMain(void* arg) {
  ThreadState* state = static_cast<ThreadState*>(arg);
  t_current = state->owner;
  const int32_t code = RunThreadBody(state->owner);
  t_current = nullptr;
  CLockGuard lock(state->mu);
  state->exit_code.store(code);
  state->running = false;
  state->running_flag.store(false);
  state->ended.NotifyAll();
  return nullptr;
}


// Waits until no run is in progress or |time_limit_ms| passed; true when
// none is in progress.
bool WaitNotRunning(ThreadState* state, uint32_t time_limit_ms) REQUIRES(state->mu) {
  const posix::Deadline deadline(time_limit_ms);
  while (state->running) {
    const int left_ms = deadline.PollTimeoutMs();  // -1: no limit
    if (left_ms == 0) return false;
    state->ended.Wait(state->mu, left_ms < 0 ? kInfinite : static_cast<uint32_t>(left_ms));
  }
  return true;
}

}  // namespace

namespace posix {

bool CurrentThreadStopRequested() {
  ThreadState* state = CurrentState();
  return state != nullptr && state->stop_requested.load();
}

WaitResult PollWithWake(std::vector<pollfd>& fds, const Deadline& deadline) {
  ThreadState* state = CurrentState();
  if (state != nullptr && state->stop_requested.load()) return WaitResult::kStopped;
  const size_t own = fds.size();
  if (state != nullptr) fds.push_back(pollfd{state->wake_fd.Get(), POLLIN, 0});
  WaitResult result;
  for (;;) {
    for (pollfd& p : fds) p.revents = 0;
    int n = ::poll(fds.data(), fds.size(), deadline.PollTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = WaitResult::kFailed;
      break;
    }
    if (state != nullptr && fds[own].revents != 0) {
      // A stop wins over anything ready; a signal only ends a wait that
      // nothing else ends, and is otherwise kept for the next one.
      const bool own_ready = n > 1;  // n counts the wake descriptor too
      if (state->stop_requested.load() || !own_ready) {
        if (!state->stop_requested.load()) state->DrainWake();
        result = WaitResult::kStopped;
        break;
      }
    }
    if (n > 0) {
      result = WaitResult::kReady;
      break;
    }
    if (deadline.Passed() || deadline.PollTimeoutMs() == 0) {
      result = WaitResult::kTimeout;
      break;
    }
  }
  int saved = errno;
  fds.resize(own);
  errno = saved;
  return result;
}

}  // namespace posix

// ---- CThread ----

CThread::CThread() : state_(nullptr) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return;  // no descriptor: Start fails, as with no memory
  ThreadState* state = new (std::nothrow) ThreadState;
  if (state == nullptr) {
    ::close(fd);
    return;
  }
  state->owner = this;
  state->wake_fd.Reset(fd);
  state_ = state;
}

CThread::~CThread() {
  if (state_ == nullptr) return;
  {
    CLockGuard lock(state_->mu);
    if (state_->running) {
      // A run in progress still uses the state: ask it to stop and wait for
      // its end before freeing it (the rule in p_os.h). A body that destroys
      // its own object cannot wait for itself: its state is left to the
      // ending run (a leak, never a use after free).
      state_->stop_requested.store(true);
      state_->Wake();
      if (t_current == this) return;
      WaitNotRunning(state_, kInfinite);
    }
  }
  delete state_;
}

int32_t CThread::Start() {
  if (state_ == nullptr) return -1;
  CLockGuard lock(state_->mu);
  if (state_->running) return -1;
  // A new run: the stop request and any signal of the previous run go.
  state_->stop_requested.store(false);
  state_->DrainWake();
  state_->exit_code.store(0);
  state_->running = true;
  state_->running_flag.store(true);
  // Detached: the proxy's threads are never destroyed and a stop waits only
  // a few milliseconds, so a finished run must not wait for a join that may
  // never come. The end of a run is told by |running| under |mu|, which is
  // ThreadMain's last touch of the state.
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  const int created = pthread_create(&state_->thread, &attr, ThreadMain, state_);
  pthread_attr_destroy(&attr);
  if (created != 0) {
    state_->running = false;
    state_->running_flag.store(false);
    return -1;
  }
  return 0;
}

int32_t CThread::Stop(uint32_t time_limit_ms) {
  if (state_ == nullptr) return 0;
  CLockGuard lock(state_->mu);
  // Recorded whether or not a run is in progress (the rule in p_os.h): the
  // next Start clears it.
  state_->stop_requested.store(true);
  if (!state_->running) return 0;
  state_->Wake();
  // A thread stopping itself cannot wait for its own end.
  if (t_current == this) return -1;
  return WaitNotRunning(state_, time_limit_ms) ? 0 : -1;
}

void CThread::Signal() {
  if (state_ == nullptr) return;
  CLockGuard lock(state_->mu);
  if (state_->running) state_->Wake();
}

bool CThread::IsTerminated() const {
  return state_ != nullptr && state_->stop_requested.load();
}

bool CThread::IsRunning() const { return state_ != nullptr && state_->running_flag.load(); }

bool CThread::WaitEnded(uint32_t time_limit_ms) {
  if (state_ == nullptr) return true;
  if (t_current == this) return !state_->running_flag.load();
  CLockGuard lock(state_->mu);
  return WaitNotRunning(state_, time_limit_ms);
}

int32_t CThread::ExitCode() const { return state_ != nullptr ? state_->exit_code.load() : 0; }

CThread* CThread::Current() { return t_current; }

// ---- CEvent ----

struct CEvent::Impl {
  ScopedFd fd;  // eventfd, non-blocking; readable = set
  bool manual_reset;
};

CEvent::CEvent(bool manual_reset) : impl_(nullptr) {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return;  // Wait then reports kWaitFailed
  impl_ = new (std::nothrow) Impl;
  if (impl_ == nullptr) {
    ::close(fd);
    return;
  }
  impl_->fd.Reset(fd);
  impl_->manual_reset = manual_reset;
}

CEvent::~CEvent() { delete impl_; }

void CEvent::Set() {
  if (impl_ == nullptr) return;
  uint64_t one = 1;
  ssize_t n = ::write(impl_->fd.Get(), &one, sizeof one);  // fails only when set many times over
  (void)n;
}

void CEvent::Reset() {
  if (impl_ == nullptr) return;
  uint64_t value;
  ssize_t n = ::read(impl_->fd.Get(), &value, sizeof value);  // EAGAIN: was not set
  (void)n;
}

int32_t CEvent::Wait(uint32_t timeout_ms) {
  if (impl_ == nullptr) return kWaitFailed;
  posix::Deadline deadline(timeout_ms);
  std::vector<pollfd> fds;
  for (;;) {
    fds.assign(1, pollfd{impl_->fd.Get(), POLLIN, 0});
    switch (posix::PollWithWake(fds, deadline)) {
      case posix::WaitResult::kTimeout:
        return kWaitTimeout;
      case posix::WaitResult::kStopped:
        return kWaitStopped;
      case posix::WaitResult::kFailed:
        return kWaitFailed;
      case posix::WaitResult::kReady:
        break;
    }
    if (impl_->manual_reset) return kWaitSignalled;
    uint64_t value;
    if (::read(impl_->fd.Get(), &value, sizeof value) == sizeof value) return kWaitSignalled;
    // Another waiter took it first: wait on for the time left.
    if (errno != EAGAIN && errno != EINTR) return kWaitFailed;
  }
}

}  // namespace PLEXA2
