// The idle part: CPU time of a started proxy with 20 workers against 20
// threads in timed pops of the same queue type.
#include <filesystem>

#include "bench/load/load.h"
#include "tests/support/child_process.h"

#ifdef __linux__
#include <dirent.h>
#endif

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

// CPU time of every thread of process |pid| so far (ns; the scheduler's
// counts), -1 where it cannot be read (Windows).
int64_t OtherProcessCpuNs(int64_t pid) {
#ifdef __linux__
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return -1;
  int64_t total = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    if (std::FILE* f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r")) {
      long long ns = 0;
      if (std::fscanf(f, "%lld", &ns) == 1) total += ns;
      std::fclose(f);
    }
  }
  closedir(dir);
  return total;
#else
  (void)pid;
  return -1;
#endif
}

// A child process with its output into files, or null when it did not start.
std::unique_ptr<test_support::ChildProcess> StartIdleChild(std::vector<std::string> argv, const std::string& name) {
  const std::string base = std::filesystem::temp_directory_path().string() + "/mproxy_load-" + name + "-" +
                           std::to_string(PLEXA2::ProcessId());
  auto child = std::make_unique<test_support::ChildProcess>(argv, base + ".out", base + ".err");
  if (!child->started()) {
    std::fprintf(stderr, "mproxy_load: %s did not start\n", argv[0].c_str());
    return nullptr;
  }
  return child;
}

// The path of this program (Linux), for its floor child.
std::string SelfPath(const char* argv0) {
#ifdef __linux__
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) return self.string();
#endif
  return argv0;
}

// A fresh host program (20 workers) and a fresh floor process (20 threads in
// 200 ms timed pops), side by side for |seconds|: both processes' CPU over
// the same time, so that the machine's drift and load fall on both at once
// and no order of the measurements favours one.
void IdleHostPart(const Options& o) {
  const std::string tag = std::to_string(PLEXA2::ProcessId());
  auto host = StartIdleChild({o.idle_host, "--workers", std::to_string(kIdleWorkers), "--app", "idlehost" + tag + "#1",
                              "--server", "idle#1", "--log",
                              std::filesystem::temp_directory_path().string() + "/mproxy_load-host-" + tag + ".log"},
                             "host");
  auto floor = StartIdleChild({SelfPath(o.argv0.c_str()), "--idle-floor-process"}, "floor");
  if (!host || !floor) return;
  // Both settle (start-up, the first timed waits) before they are counted.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const int64_t host_before = OtherProcessCpuNs(host->pid()), floor_before = OtherProcessCpuNs(floor->pid());
  std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<int64_t>(o.idle_seconds * 1000)));
  const int64_t host_after = OtherProcessCpuNs(host->pid()), floor_after = OtherProcessCpuNs(floor->pid());
  for (auto* child : {host.get(), floor.get()}) {
    child->Kill();
    child->Wait(std::chrono::milliseconds(5000));
  }
  if (host_before < 0 || floor_before < 0 || host_after < 0 || floor_after < 0) return;
  for (bool is_floor : {true, false}) {
    Row row;
    row.part = "idle";
    row.subject = is_floor ? "floor-process" : "host";
    row.threads = kIdleWorkers;
    row.value = static_cast<double>(is_floor ? floor_after - floor_before : host_after - host_before) / 1e6;
    Add(row);
  }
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
  if (!o.idle_host.empty()) IdleHostPart(o);
}

// The floor process of IdleHostPart: 20 threads in timed pops until killed.
int IdleFloorProcess() {
  plexa::reference::MessageFactory factory;
  std::vector<std::thread> threads;
  for (int n = 0; n < kIdleWorkers; ++n) {
    IEsbQueue* queue = factory.CreateQueue();
    threads.emplace_back([queue] {
      for (;;) {
        if (IEsbMessage* m = queue->Pop(kIdlePopTimeoutMs, 0, 0)) m->Release();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return 0;
}

}  // namespace load
