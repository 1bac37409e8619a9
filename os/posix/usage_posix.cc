// What this process costs, on Linux; see p_usage.h.
#include <linux/perf_event.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "os/p_usage.h"

namespace PLEXA2 {

namespace {

// A counting perf event on the tracepoint |event|, inherited by threads
// made later; -1 when the kernel does not give one.
int OpenTracepoint(const char* event) {
  long id = -1;
  // tracefs may be mounted at either place; a root whose id file can't be opened or parsed just
  // leads to the next one.
  for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
    std::FILE* f = std::fopen((std::string(root) + event + "/id").c_str(), "r");
    if (f == nullptr) continue;
    if (std::fscanf(f, "%ld", &id) != 1) id = -1;
    std::fclose(f);
    if (id >= 0) break;
  }
  if (id < 0) return -1;
  perf_event_attr attr;
  // Zeroing leaves `disabled` at 0, so counting starts at the open, and `read_format` at 0, so a
  // read yields one bare 64-bit count.
  std::memset(&attr, 0, sizeof attr);
  attr.type = PERF_TYPE_TRACEPOINT;
  attr.size = sizeof attr;
  attr.config = static_cast<uint64_t>(id);
  attr.inherit = 1;
  attr.exclude_kernel = 0;
  // Pid 0 with cpu -1 follows the calling thread on whichever CPU it runs; threads already running
  // at this point are not counted.
  const long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

int64_t ReadCount(int fd) {
  // An event that could not be opened reads as 0, so callers can't tell it from a count of zero.
  if (fd < 0) return 0;
  uint64_t value = 0;
  return read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? static_cast<int64_t>(value) : 0;
}

}  // namespace

int64_t ProcessCpuNs() {
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto ns = [](const timeval& t) {
    // 2 s and 500 us give 2000000000 + 500000 = 2000500000 ns; the cast comes first so that the
    // product is 64-bit.
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_usec) * 1000;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
}

int64_t ResidentBytes() {
  long pages_total = 0, pages_resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  const int got = std::fscanf(f, "%ld %ld", &pages_total, &pages_resident);
  std::fclose(f);
  // statm counts in pages: 2560 resident pages of 4096 bytes give 10485760.
  return got == 2 ? static_cast<int64_t>(pages_resident) * sysconf(_SC_PAGESIZE) : 0;
}

const char* PlatformName() { return "linux"; }

SyscallCounter::~SyscallCounter() {
  if (all_ >= 0) close(all_);
  if (futex_ >= 0) close(futex_);
}

void SyscallCounter::Open() {
  // A repeated call keeps an open counter and its count, and retries one that failed.
  if (all_ < 0) all_ = OpenTracepoint("raw_syscalls/sys_enter");
  if (futex_ < 0) futex_ = OpenTracepoint("syscalls/sys_enter_futex");
}

int64_t SyscallCounter::All() const { return ReadCount(all_); }
int64_t SyscallCounter::Futex() const { return ReadCount(futex_); }

}  // namespace PLEXA2
