// The processors this benchmark may run on: its affinity mask (as taskset
// sets it), not the machine's count, so that a run pinned to some cores of a
// shared machine says so and judges scaling by them.
#ifndef PLEXA_BENCH_AFFINITY_H_
#define PLEXA_BENCH_AFFINITY_H_

#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <sched.h>
#endif

namespace bench {

// The processor numbers in the calling process's affinity mask, ascending;
// all of the machine's when the mask cannot be read.
inline std::vector<int> AllowedCpus() {
  std::vector<int> cpus;
#ifdef _WIN32
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system)) {
    for (int i = 0; i < static_cast<int>(8 * sizeof process); ++i) {
      if (process & (static_cast<DWORD_PTR>(1) << i)) cpus.push_back(i);
    }
  }
#else
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int i = 0; i < CPU_SETSIZE; ++i) {
      if (CPU_ISSET(i, &set)) cpus.push_back(i);
    }
  }
#endif
  if (cpus.empty()) {
    const int n = static_cast<int>(std::thread::hardware_concurrency());
    for (int i = 0; i < (n > 0 ? n : 1); ++i) cpus.push_back(i);
  }
  return cpus;
}

// "10-14" or "0,2,4-7": the list as taskset -c takes it.
inline std::string CpuList(const std::vector<int>& cpus) {
  std::string out;
  for (size_t i = 0; i < cpus.size();) {
    size_t j = i;
    while (j + 1 < cpus.size() && cpus[j + 1] == cpus[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(cpus[i]);
    if (j > i) out += '-' + std::to_string(cpus[j]);
    i = j + 1;
  }
  return out;
}

// "5 cores (10-14) of 15": what a benchmark prints first.
inline std::string CoresLine() {
  const std::vector<int> cpus = AllowedCpus();
  return std::to_string(cpus.size()) + " cores (" + CpuList(cpus) + ") of " +
         std::to_string(std::thread::hardware_concurrency());
}

}  // namespace bench

#endif  // PLEXA_BENCH_AFFINITY_H_
