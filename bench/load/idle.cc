// The idle part: CPU time of a started proxy with 20 workers against 20
// threads in timed pops of the same queue type.
#include "bench/load/load.h"

namespace load {
namespace {

// Lets threads reach their steady wait before CPU time is counted.
constexpr uint32_t kIdleSettleMs = 300;

// CPU time of |idle_ms| with the floor's 20 pop threads running.
int64_t IdleFloorSlice(Services& s, std::vector<IEsbQueue*>& queues, uint32_t idle_ms) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int n = 0; n < kIdleWorkers; ++n) {
    threads.emplace_back([&, n] {
      while (!stop.load()) {
        if (IEsbMessage* m = queues[n]->Pop(kIdlePopTimeoutMs, 0, 0)) m->Release();
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSettleMs));
  const int64_t before = PLEXA2::ProcessCpuNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
  const int64_t used = PLEXA2::ProcessCpuNs() - before;
  stop.store(true);
  for (IEsbQueue* q : queues) q->Push(nullptr, nullptr, 0);
  for (std::thread& t : threads) t.join();
  // The wake-ups pushed for the stop may still be pending.
  for (IEsbQueue* q : queues) {
    while (q->Pop(0, 0, 0) != nullptr) {
    }
  }
  return used;
}

// The same with the proxy started (20 workers, the pipe and local threads).
int64_t IdleProxySlice(CMProxy* proxy, uint32_t idle_ms) {
  if (proxy->registration_event_ != nullptr) proxy->registration_event_->Set();
  proxy->StartThreads();
  std::this_thread::sleep_for(std::chrono::milliseconds(kIdleSettleMs));
  const int64_t before = PLEXA2::ProcessCpuNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
  const int64_t used = PLEXA2::ProcessCpuNs() - before;
  StopProxy(proxy);
  return used;
}

}  // namespace

void IdlePart(const Options& o) {
  std::printf("\n");
  const uint32_t slice_ms = static_cast<uint32_t>(o.idle_seconds * 1000 / o.rounds);
  Services s;
  std::vector<IEsbQueue*> queues;
  for (int n = 0; n < kIdleWorkers; ++n) queues.push_back(s.factory.CreateQueue());
  char app[32];
  std::snprintf(app, sizeof app, "idle%d#1", static_cast<int>(PLEXA2::ProcessId()));
  CMProxy* proxy = StartProxy(s, kIdleWorkers, true, app, "idle#1");
  if (proxy == nullptr) std::exit(1);
  StopProxy(proxy);
  int64_t floor_ns = 0, proxy_ns = 0;
  for (int r = 0; r < o.rounds; ++r) {
    floor_ns += IdleFloorSlice(s, queues, slice_ms);
    proxy_ns += IdleProxySlice(proxy, slice_ms);
  }
  for (bool is_floor : {true, false}) {
    Row row;
    row.part = "idle";
    row.subject = is_floor ? "floor-pop" : "proxy";
    row.threads = kIdleWorkers;
    row.value = static_cast<double>(is_floor ? floor_ns : proxy_ns) / 1e6;
    Add(row);
  }
}

}  // namespace load
