// What this process costs the machine, for the benchmarks: its CPU time,
// its resident memory, and (where the kernel lets a process count them) the
// system calls of all its threads.
//
// One interface, two implementations chosen by the build (os/posix/usage_
// posix.cc, os/win/usage_win.cc); callers never test the platform.
//
// Thread safety: the functions may be called from any thread; a
// SyscallCounter is opened once, before the threads it should count exist,
// and read from any thread afterwards.
#ifndef PLEXA_OS_P_USAGE_H_
#define PLEXA_OS_P_USAGE_H_

#include <cstdint>

namespace PLEXA2 {

// User and system CPU time of this process so far, in nanoseconds; 0 when
// it cannot be read.
int64_t ProcessCpuNs();
// Resident memory of this process (Windows: the working set), in bytes; 0
// when it cannot be read.
int64_t ResidentBytes();
// "linux" or "windows".
const char* PlatformName();

// System calls, and futex calls among them, of every thread of the process
// made after Open (Linux: the kernel's syscall tracepoints as inherited
// perf events). Without tracefs or the right to use perf events, or on
// Windows, Available() is false and the counts stay 0.
class SyscallCounter {
 public:
  SyscallCounter() = default;
  ~SyscallCounter();
  SyscallCounter(const SyscallCounter&) = delete;
  SyscallCounter& operator=(const SyscallCounter&) = delete;

  void Open();
  bool Available() const { return all_ >= 0 && futex_ >= 0; }
  int64_t All() const;
  int64_t Futex() const;

 private:
  int all_ = -1;
  int futex_ = -1;
};

}  // namespace PLEXA2

#endif  // PLEXA_OS_P_USAGE_H_
