// Helpers of the OS layer's tests: the few things the shared test sources
// (tests/os/) cannot say without naming the platform, plus a lambda CThread
// and a latch. Everything else in those tests is the same source on Linux
// and Windows.
//
// Thread-safety: PipeName and EnsurePipeTestDir may be called from any
// thread; the standard-output helpers change process-wide state and belong
// to one test at a time.
#ifndef TESTS_SUPPORT_OS_TEST_PLATFORM_H_
#define TESTS_SUPPORT_OS_TEST_PLATFORM_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "os/p_os.h"
#include "tests/support/test_process.h"

namespace os_test {

// Linux: points PLEXA_PIPE_DIR at a fresh 0700 directory made for this test
// program (removed at exit), so tests never meet a running program's pipes.
// Windows: nothing to do. Idempotent. Returns the directory ("" on Windows).
const std::string& EnsurePipeTestDir();

using test_support::TempBase;

// Linux: test_support::MakeTempDir(stem), the directory for pipes and files
// a test makes. Windows: "" (pipes have no directory there).
std::string MakeTempTestDir(const char* stem);

// A pipe name unique to this process and call: "<stem>-<pid>-<n>".
std::string PipeName(const char* stem);

// A name longer than any the platform accepts.
std::string OverlongPipeName();

// What every PipePath starts with, and the characters that separate path
// components there (a mapped name must contain none of them).
std::string PipePathPrefix();
const char* PathSeparators();

// The process's standard output, saved so a test can restore it; and back.
// Save returns an owned duplicate (Linux) or the current handle (Windows).
PLEXA2::OsHandle SaveStdOutput();
void RestoreStdOutput(PLEXA2::OsHandle saved);
// Writes |text| through the process's current standard output, as a plug-in
// printing would. True when all of it was written.
bool WriteStdOutput(const std::string& text);
// Gives up a handle OpenPipeForWrite gave (PLEXA2::ReleaseHandle: Linux
// closes it; Windows keeps the process's one relay source open).
void CloseOsHandle(PLEXA2::OsHandle handle);
// Writes |size| bytes through |handle| in one system write, as a plug-in
// printing into the redirected output does; true when all of them went.
bool WriteOsHandle(PLEXA2::OsHandle handle, const void* bytes, size_t size);
// The number of descriptors (Linux) or handles (Windows) this process has
// open, to show that nothing leaks.
size_t OpenHandleCount();

// Whether writes into the output handle fail once the layer has given its
// reader up (a reader that stalled or refused the stream): Linux: they
// fail; Windows: they go through and are discarded, since the one handle of
// the process must stay usable for the next redirection.
#ifdef _WIN32
inline constexpr bool kOutputWritesFailOnceDropped = false;
#else
inline constexpr bool kOutputWritesFailOnceDropped = true;
#endif

// ---- not platform-specific: a CThread running a lambda, and a latch ----


// A CThread whose body is a function. The owner stops it before destroying.
class FunctionThread : public PLEXA2::CThread {
 public:
  explicit FunctionThread(std::function<int32_t()> body) : body_(std::move(body)) {}
  ~FunctionThread() override { Stop(PLEXA2::kInfinite); }
  int32_t Run() override { return body_(); }

 private:
  std::function<int32_t()> body_;
};

// Counts down to zero once; waiters block until it gets there. Built on the
// standard library so it is not itself woken by the layer's stops.
class Latch {
 public:
  explicit Latch(int count) : count_(count) {}
  void CountDown() {
    std::lock_guard<std::mutex> lock(mu_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  // True when the count reached zero within |ms|.
  bool WaitFor(int ms) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return count_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_;
};

// A generous bound for "it ended, it did not hang" (never a timing claim).
inline constexpr uint32_t kEndsWithinMs = 10000;

// This process's id, to make names that no other test program uses.
using test_support::ProcessId;

// test_support::WaitUntil, with the bound in milliseconds.
using test_support::WaitUntil;
inline bool WaitUntil(const std::function<bool()>& done, uint32_t timeout_ms) {
  return test_support::WaitUntil(done, std::chrono::milliseconds(timeout_ms));
}


}  // namespace os_test

#endif  // TESTS_SUPPORT_OS_TEST_PLATFORM_H_
