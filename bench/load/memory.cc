// The memory part: resident memory after 1000 remote requests and after
// many more.
#include "bench/load/load.h"

namespace load {

void MemoryPart(const Options& o) {
  Services s;
  const int workers = 4;
  CMProxy* proxy = StartProxy(s, workers, false, "load#1", "memory#1");
  if (proxy == nullptr) std::exit(1);
  Options run_options = o;
  run_options.seconds = 600;
  auto requests = [&](int64_t n) {
    // Runs are split so that one run's stamps stay small.
    constexpr int64_t kChunk = 250000;
    while (n > 0) {
      run_options.count = std::min(n, kChunk);
      Run run(run_options.count, kWindowPerWorker * workers);
      int64_t issued = 0;
      double seconds = 0;
      Drive(s, run_options, run, [proxy](IEsbMessage* m) { return proxy->OnMessage(m, nullptr); },
            &issued, &seconds);
      n -= run_options.count;
    }
  };
  std::printf("\n");
  requests(1000);
  Row row;
  row.part = "memory";
  row.subject = "proxy";
  row.threads = workers;
  row.count = 1000;
  row.value = static_cast<double>(PLEXA2::ResidentBytes()) / (1024.0 * 1024.0);
  Add(row);
  requests(o.memory_requests - 1000);
  row.count = o.memory_requests;
  row.value = static_cast<double>(PLEXA2::ResidentBytes()) / (1024.0 * 1024.0);
  Add(row);
  StopProxy(proxy);
}

}  // namespace load
