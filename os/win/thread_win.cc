// CThread and CEvent on Windows: native threads (_beginthreadex) and Win32
// events. Each CThread owns a manual-reset "stop" event and an auto-reset
// "signal" event; every blocking wait of this layer made on a CThread's own
// thread waits on them too, which is how Stop and Signal wake it.
//
// Thread-safety: CThread's public calls may come from any thread (the state
// they share is atomic or guarded by |lock|); CEvent is a kernel event.
// |lock| is a bare SRWLOCK, taken shared by readers: the lock annotations,
// which clang checks on the Linux build only, do not reach it, so what it
// guards is said in words.
//
// Nothing here has a static destructor: joining a thread from one would
// deadlock in FreeLibrary under the loader lock.
#include <process.h>

#include <atomic>
#include <new>

#include "os/common/thread_body.h"
#include "os/p_os.h"
#include "os/win/win_util.h"

namespace PLEXA2 {

struct ThreadState {
  CThread* owner = nullptr;
  win::ScopedHandle stop_event;    // manual-reset: set from Stop until the next Start
  win::ScopedHandle signal_event;  // auto-reset: set by Signal, taken by one wait
  SRWLOCK lock = SRWLOCK_INIT;     // guards |thread| (Start replaces it)
  win::ScopedHandle thread;        // the last run's thread; null before the first
  std::atomic<bool> running{false};
  std::atomic<bool> stop_requested{false};
  std::atomic<int32_t> exit_code{0};
};

// Lets this file reach CThread's private state.
struct ThreadAccess {
  static ThreadState* State(CThread* t) { return t->state_; }
};

namespace {

// The CThread whose body runs on this thread. A plain pointer: no
// destructor runs at thread exit.
thread_local CThread* t_current = nullptr;

unsigned __stdcall ThreadMain(void* arg) {
  ThreadState* state = static_cast<ThreadState*>(arg);
  t_current = state->owner;
  const int32_t code = RunThreadBody(state->owner);
  t_current = nullptr;
  state->exit_code.store(code, std::memory_order_relaxed);
  // Last touch of |state|: once |running| is false the owner may go.
  state->running.store(false, std::memory_order_release);
  return static_cast<unsigned>(code);
}

// A second handle to the last run's thread, or none; the caller owns it.
// Duplicated under the lock so a concurrent Start cannot close it under us.
win::ScopedHandle DuplicateThreadHandle(ThreadState* state) {
  HANDLE copy = nullptr;
  AcquireSRWLockShared(&state->lock);
  if (state->thread.Valid()) {
    DuplicateHandle(GetCurrentProcess(), state->thread.Get(), GetCurrentProcess(), &copy,
                    SYNCHRONIZE, FALSE, 0);
  }
  ReleaseSRWLockShared(&state->lock);
  return win::ScopedHandle(copy);
}

// Waits at most |time_limit_ms| for the run to end; true when none is in
// progress at return. The thread handle is signalled a little after Run
// returned; |running| turns false exactly then, so it decides.
bool WaitRunEnded(ThreadState* state, uint32_t time_limit_ms) {
  if (!state->running.load(std::memory_order_acquire)) return true;
  if (t_current == state->owner) return false;  // a thread cannot wait for itself
  win::ScopedHandle thread = DuplicateThreadHandle(state);
  if (thread.Valid()) {
    WaitForSingleObject(thread.Get(), time_limit_ms == kInfinite ? INFINITE : time_limit_ms);
  }
  return !state->running.load(std::memory_order_acquire);
}

}  // namespace

namespace win {

uint64_t MonotonicMs() {
  static const LONGLONG frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return f.QuadPart;
  }();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<uint64_t>(now.QuadPart / frequency) * 1000u +
         static_cast<uint64_t>((now.QuadPart % frequency) * 1000 / frequency);
}

ThreadWakeEvents CurrentWakeEvents() {
  ThreadWakeEvents events;
  if (t_current != nullptr) {
    ThreadState* state = ThreadAccess::State(t_current);
    events.stop = state->stop_event.Get();
    events.signal = state->signal_event.Get();
  }
  return events;
}

WaitResult WaitForHandles(const HANDLE* handles, DWORD count, DWORD timeout_ms, DWORD* which) {
  HANDLE all[MAXIMUM_WAIT_OBJECTS];
  const ThreadWakeEvents wake = CurrentWakeEvents();
  if (count > MAXIMUM_WAIT_OBJECTS - 2) return WaitResult::kFailed;
  DWORD n = 0;
  if (wake.stop != nullptr) all[n++] = wake.stop;  // first: a stop wins
  const DWORD first = n;
  for (DWORD i = 0; i < count; ++i) all[n++] = handles[i];
  if (wake.signal != nullptr) all[n++] = wake.signal;  // last: only when nothing else
  if (n == 0) {
    Sleep(timeout_ms);
    return WaitResult::kTimeout;
  }
  const DWORD r = WaitForMultipleObjects(n, all, FALSE, timeout_ms);
  if (r == WAIT_TIMEOUT) return WaitResult::kTimeout;
  if (r >= WAIT_OBJECT_0 + n) return WaitResult::kFailed;
  const DWORD index = r - WAIT_OBJECT_0;
  if (index < first || index >= first + count) return WaitResult::kWoken;
  if (which != nullptr) *which = index - first;
  return WaitResult::kHandle;
}

bool WakeRequestedNow() {
  DWORD unused;
  return WaitForHandles(nullptr, 0, 0, &unused) == WaitResult::kWoken;
}

bool StopRequestedNow() {
  const ThreadWakeEvents wake = CurrentWakeEvents();
  return wake.stop != nullptr && WaitForSingleObject(wake.stop, 0) == WAIT_OBJECT_0;
}

}  // namespace win

// ---- CThread ----

CThread::CThread() : state_(new (std::nothrow) ThreadState) {
  if (state_ == nullptr) return;
  state_->owner = this;
  state_->stop_event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  state_->signal_event.Reset(CreateEventW(nullptr, FALSE, FALSE, nullptr));
  if (!state_->stop_event.Valid() || !state_->signal_event.Valid()) {
    delete state_;
    state_ = nullptr;
  }
}

CThread::~CThread() {
  if (state_ == nullptr) return;
  if (state_->running.load(std::memory_order_acquire)) {
    // A run in progress still uses the state: ask it to stop and wait for
    // its end before freeing it, as the POSIX layer does. A body that
    // destroys its own object cannot wait for itself: its state is left to
    // the ending run (a leak, never a use after free).
    state_->stop_requested.store(true, std::memory_order_release);
    SetEvent(state_->stop_event.Get());
    if (t_current == this) return;
    WaitRunEnded(state_, kInfinite);
  }
  delete state_;
}

int32_t CThread::Start() {
  if (state_ == nullptr) return -1;
  AcquireSRWLockExclusive(&state_->lock);
  if (state_->running.load(std::memory_order_acquire)) {
    ReleaseSRWLockExclusive(&state_->lock);
    return -1;
  }
  // The previous run has ended: forget its handle and its stop request.
  state_->thread.Reset();
  state_->stop_requested.store(false, std::memory_order_relaxed);
  ResetEvent(state_->stop_event.Get());
  ResetEvent(state_->signal_event.Get());
  state_->running.store(true, std::memory_order_release);
  const uintptr_t h = _beginthreadex(nullptr, 0, &ThreadMain, state_, 0, nullptr);
  if (h == 0) {
    state_->running.store(false, std::memory_order_release);
    ReleaseSRWLockExclusive(&state_->lock);
    return -1;
  }
  state_->thread.Reset(reinterpret_cast<HANDLE>(h));
  ReleaseSRWLockExclusive(&state_->lock);
  return 0;
}

int32_t CThread::Stop(uint32_t time_limit_ms) {
  if (state_ == nullptr) return 0;
  state_->stop_requested.store(true, std::memory_order_release);
  SetEvent(state_->stop_event.Get());
  return WaitRunEnded(state_, time_limit_ms) ? 0 : -1;
}

void CThread::Signal() {
  if (state_ != nullptr) SetEvent(state_->signal_event.Get());
}

bool CThread::IsTerminated() const {
  return state_ != nullptr && state_->stop_requested.load(std::memory_order_acquire);
}

bool CThread::IsRunning() const {
  return state_ != nullptr && state_->running.load(std::memory_order_acquire);
}

bool CThread::WaitEnded(uint32_t time_limit_ms) {
  return state_ == nullptr || WaitRunEnded(state_, time_limit_ms);
}

int32_t CThread::ExitCode() const {
  return state_ == nullptr ? 0 : state_->exit_code.load(std::memory_order_relaxed);
}

CThread* CThread::Current() { return t_current; }

// ---- CEvent ----

struct CEvent::Impl {
  win::ScopedHandle event;
};

CEvent::CEvent(bool manual_reset) : impl_(new (std::nothrow) Impl) {
  if (impl_ == nullptr) return;
  impl_->event.Reset(CreateEventW(nullptr, manual_reset ? TRUE : FALSE, FALSE, nullptr));
  if (!impl_->event.Valid()) {
    delete impl_;
    impl_ = nullptr;
  }
}

CEvent::~CEvent() { delete impl_; }

void CEvent::Set() {
  if (impl_ != nullptr) SetEvent(impl_->event.Get());
}

void CEvent::Reset() {
  if (impl_ != nullptr) ResetEvent(impl_->event.Get());
}

int32_t CEvent::Wait(uint32_t timeout_ms) {
  if (impl_ == nullptr) return kWaitFailed;
  const HANDLE event = impl_->event.Get();
  switch (win::WaitForHandles(&event, 1, timeout_ms == kInfinite ? INFINITE : timeout_ms,
                              nullptr)) {
    case win::WaitResult::kHandle:
      return kWaitSignalled;
    case win::WaitResult::kTimeout:
      return kWaitTimeout;
    case win::WaitResult::kWoken:
      return kWaitStopped;
    case win::WaitResult::kFailed:
      break;
  }
  return kWaitFailed;
}

}  // namespace PLEXA2
