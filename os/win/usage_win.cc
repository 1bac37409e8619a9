// What this process costs, on Windows; see p_usage.h. System calls are not
// counted here.
#include "os/win/win32.h"

#include <psapi.h>

#include "os/p_usage.h"

namespace PLEXA2 {

int64_t ProcessCpuNs() {
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
}

int64_t ResidentBytes() {
  PROCESS_MEMORY_COUNTERS counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<int64_t>(counters.WorkingSetSize);
}

const char* PlatformName() { return "windows"; }

SyscallCounter::~SyscallCounter() = default;
void SyscallCounter::Open() {}
int64_t SyscallCounter::All() const { return 0; }
int64_t SyscallCounter::Futex() const { return 0; }

}  // namespace PLEXA2
