// The load program's shared parts: what a run costs the process, the
// options, the rows of results and their table, and the remote channel's
// driver (the target plug-in, the run of stamped requests, the sender that
// takes the answers, and a proxy wired and started for a part).
//
// Plain C++17 on the reference framework and the OS layer; builds for Linux
// and Windows.
#ifndef BENCH_LOAD_LOAD_H_
#define BENCH_LOAD_LOAD_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/alloc_count.h"
#include "framework/reference/echo_plugin.h"
#include "framework/reference/hosted_plugin.h"
#include "framework/reference/reference.h"
#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/plugin/mproxy_ioc.h"
#include "mproxy/remote/remote_thread.h"
#include "os/p_os.h"
#include "os/p_proc.h"
#include "os/p_usage.h"

// The plug-in's init entry point, linked from the proxy's library.
extern "C" int32_t MProxyInit(IKnown* instance, void* reserved);

namespace load {

// ---- counting

// Counted from main's start, before the first thread.
inline PLEXA2::SyscallCounter g_syscalls;

// What one stretch of work cost the process: allocations and, where they
// can be counted, system calls.
struct Cost {
  int64_t allocations = 0, syscalls = 0, futex = 0;
  int64_t cpu_ns = 0;      // the process's user and system time
  int64_t spin_ticks = 0;  // what the queues' spins were charged
  static Cost Now() {
    Cost c;
    c.cpu_ns = PLEXA2::ProcessCpuNs();
    c.spin_ticks = plexa::reference::SpinBudget::Process().SpentTicks();
    c.allocations = alloc_count::Total();
    c.syscalls = g_syscalls.All();
    c.futex = g_syscalls.Futex();
    return c;
  }
  Cost operator-(const Cost& o) const {
    Cost c;
    c.allocations = allocations - o.allocations;
    c.syscalls = syscalls - o.syscalls;
    c.futex = futex - o.futex;
    c.cpu_ns = cpu_ns - o.cpu_ns;
    c.spin_ticks = spin_ticks - o.spin_ticks;
    return c;
  }
  Cost& operator+=(const Cost& o) {
    allocations += o.allocations;
    syscalls += o.syscalls;
    futex += o.futex;
    cpu_ns += o.cpu_ns;
    spin_ticks += o.spin_ticks;
    return *this;
  }
};

using plexa::reference::Message;

// A bus tag the proxy never reads or writes: the driver's sequence number,
// carried from OnMessage to the sender so that the answer finds its start.
inline constexpr int32_t kSequenceTag = 30;
// The remote channel's target plug-in.
inline constexpr const char* kTargetId = "work";
// Requests in flight per worker in a throughput run: enough that no worker
// waits for the driver, well below the 512 a worker queue holds.
inline constexpr int kWindowPerWorker = 8;
inline constexpr uint32_t kAnswerWaitMs = 10000;
inline constexpr uint32_t kLocalReadTimeoutMs = 5000;
inline constexpr uint32_t kToolBufferBytes = 64 * 1024;
inline constexpr int kIdleWorkers = 20;
inline constexpr int kMaxTools = 16;
inline constexpr int32_t kIdlePopTimeoutMs = 200;

inline int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Busy-waits rather than sleeps: the function models CPU work, which holds
// a core, so worker scaling meets the core count as real work would. A sleep
// would let any number of workers overlap and hide the proxy's own cost
// behind the timer's slack (tens of microseconds, more under Wine).
inline void BusyWaitUs(int us) {
  if (us <= 0) return;
  const int64_t end = NowNs() + static_cast<int64_t>(us) * 1000;
  while (NowNs() < end) {
  }
}

// ---- options

struct Options {
  double seconds = 1.0;         // per measured point
  int rounds = 5;               // slices per point, alternated with the floor's
  int64_t count = 2000000;      // requests per measured point, at most
  std::vector<int> workers = {1, 2, 4, 8, 15};
  std::vector<int> costs_us = {0, 10};
  std::vector<int> tools = {1, 4, 16};
  double idle_seconds = 10.0;
  std::string idle_host;  // a host program to measure idle too ("": none)
  std::string argv0;
  int64_t memory_requests = 1000000;
  bool remote = true, local = true, idle = true, memory = true;
  std::string csv;
};

// ---- results

struct Row {
  std::string part;     // remote, local, idle, memory
  std::string subject;  // proxy, floor-handoff, floor-direct, floor-raw, ...
  int threads = 0;      // workers or tools
  int cost_us = 0;
  int window = 0;       // requests in flight (remote), tools (local)
  int64_t count = 0;
  double per_second = 0;
  double p50_us = 0, p90_us = 0, p99_us = 0;
  double value = 0;     // idle: CPU ms; memory: RSS MiB
  // Per request, over the whole process (-1: not counted).
  double allocs_per_req = -1, syscalls_per_req = -1, futex_per_req = -1;
  // The process's CPU time per request, and the part of it the queues'
  // spins were charged (us; -1: not measured).
  double cpu_us_per_req = -1, spin_us_per_req = -1;
};

inline std::vector<Row> g_rows;

inline void Percentiles(std::vector<int32_t>& ns, Row& row) {
  if (ns.empty()) return;
  std::sort(ns.begin(), ns.end());
  auto at = [&](double q) {
    size_t i = static_cast<size_t>(q * static_cast<double>(ns.size() - 1) + 0.5);
    return static_cast<double>(ns[i]) / 1000.0;
  };
  row.p50_us = at(0.50);
  row.p90_us = at(0.90);
  row.p99_us = at(0.99);
}

// A measured point gathered over several slices, each alternated with a
// slice of its floor, so that the machine's drift (other programs, clock
// changes) falls on both alike.
struct Sample {
  int64_t count = 0;
  double seconds = 0;
  std::vector<int32_t> latency_ns;
  Cost cost;

  void Take(int64_t n, double s, const std::vector<int32_t>& lat, const Cost& c) {
    count += n;
    seconds += s;
    latency_ns.insert(latency_ns.end(), lat.begin(), lat.end());
    cost += c;
  }
  void Fill(Row& row) {
    row.count = count;
    row.per_second = seconds > 0 ? static_cast<double>(count) / seconds : 0;
    Percentiles(latency_ns, row);
    if (count > 0) {
      const double n = static_cast<double>(count);
      row.allocs_per_req = static_cast<double>(cost.allocations) / n;
      row.cpu_us_per_req = static_cast<double>(cost.cpu_ns) / 1000.0 / n;
      row.spin_us_per_req = static_cast<double>(cost.spin_ticks) /
                            static_cast<double>(plexa::reference::SpinClock::TicksPerUs()) / n;
      if (g_syscalls.Available()) {
        row.syscalls_per_req = static_cast<double>(cost.syscalls) / n;
        row.futex_per_req = static_cast<double>(cost.futex) / n;
      }
    }
  }
};

inline void PrintRow(const Row& r) {
  if (r.part == "idle") {
    std::printf("%-7s %-14s %4d %19s %12.1f ms CPU\n", r.part.c_str(), r.subject.c_str(), r.threads, "",
                r.value);
  } else if (r.part == "memory") {
    std::printf("%-7s %-14s %4d %10" PRId64 " req %11.2f MiB RSS\n", r.part.c_str(), r.subject.c_str(),
                r.threads, r.count, r.value);
  } else {
    std::printf("%-7s %-14s %4d %5d %6d %10" PRId64 " %12.0f %9.1f %9.1f %9.1f", r.part.c_str(),
                r.subject.c_str(), r.threads, r.cost_us, r.window, r.count, r.per_second, r.p50_us,
                r.p90_us, r.p99_us);
    std::printf(" %8.2f %7.2f", r.cpu_us_per_req, r.spin_us_per_req);
    if (r.allocs_per_req >= 0) std::printf(" %7.2f", r.allocs_per_req);
    if (r.syscalls_per_req >= 0) std::printf(" %7.2f %6.2f", r.syscalls_per_req, r.futex_per_req);
    std::printf("\n");
  }
  std::fflush(stdout);
}

inline void Add(const Row& r) {
  g_rows.push_back(r);
  PrintRow(r);
}

inline void WriteCsv(const std::string& path, unsigned cores) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "mproxy_load: cannot write %s\n", path.c_str());
    return;
  }
  const char* platform = PLEXA2::PlatformName();
  std::fprintf(f,
               "part,subject,threads,cost_us,window,count,per_second,p50_us,p90_us,p99_us,value,cores,platform,"
               "allocs_per_req,syscalls_per_req,futex_per_req,cpu_us_per_req,spin_us_per_req\n");
  for (const Row& r : g_rows) {
    std::fprintf(f, "%s,%s,%d,%d,%d,%" PRId64 ",%.1f,%.2f,%.2f,%.2f,%.3f,%u,%s,%.3f,%.3f,%.3f,%.3f,%.3f\n",
                 r.part.c_str(), r.subject.c_str(), r.threads, r.cost_us, r.window, r.count, r.per_second,
                 r.p50_us, r.p90_us, r.p99_us, r.value, cores, platform, r.allocs_per_req, r.syscalls_per_req,
                 r.futex_per_req, r.cpu_us_per_req, r.spin_us_per_req);
  }
  std::fclose(f);
}

inline const Row* FindRow(const std::string& part, const std::string& subject, int threads, int cost_us,
                   int window) {
  for (const Row& r : g_rows) {
    if (r.part == part && r.subject == subject && r.threads == threads && r.cost_us == cost_us &&
        (window < 0 || r.window == window)) {
      return &r;
    }
  }
  return nullptr;
}

// ---- the remote channel's driver

// The target plug-in's management function: busy for the run's cost, then
// one answer column.
class WorkManager final : public plexa::reference::ManagerBase {
 public:
  int32_t ProcessRequest(IUnPacker*, IPacker* answer) override {
    BusyWaitUs(cost_us.load(std::memory_order_relaxed));
    answer->AddField("result", 'S', 255, 4);
    answer->AddStr("ok");
    return 0;
  }

  std::atomic<int> cost_us{0};
};

// One measured run: start stamps by sequence number, latencies, the window.
class Run {
 public:
  Run(int64_t capacity, int window)
      : start_ns_(static_cast<size_t>(capacity)), latency_ns_(static_cast<size_t>(capacity)),
        window_(window) {}

  void Started(int32_t seq) {
    start_ns_[static_cast<size_t>(seq)] = NowNs();
    in_flight_.fetch_add(1);
  }

  void Finished(int32_t seq, int64_t now, bool busy) {
    if (seq >= 0 && static_cast<size_t>(seq) < start_ns_.size()) {
      latency_ns_[static_cast<size_t>(seq)] =
          static_cast<int32_t>(std::min<int64_t>(now - start_ns_[static_cast<size_t>(seq)], INT32_MAX));
    }
    if (busy) busy_.fetch_add(1);
    // One shared write per answer: the answering threads meet on this line
    // only (the end time and the count follow from the stamps).
    const int64_t left = in_flight_.fetch_sub(1) - 1;
    if (waiting_.load() && left <= resume_at_.load()) {
      PLEXA2::CLockGuard guard(lock_);
      wake_.NotifyAll();
    }
  }

  // Blocks while |limit| requests are in flight. A full window is refilled
  // from half, so that the answering threads wake the driver once per half
  // window rather than once per answer: the wake-up is the driver's cost,
  // not the proxy's.
  void WaitBelow(int64_t limit) {
    if (in_flight_.load() < limit) return;
    const int64_t resume = limit > 1 ? limit / 2 : 0;
    PLEXA2::CLockGuard guard(lock_);
    resume_at_.store(resume);
    waiting_.store(true);
    while (in_flight_.load() > resume) wake_.Wait(lock_, 100);
    waiting_.store(false);
  }

  bool WaitAll(uint32_t limit_ms) {
    const int64_t end = NowNs() + static_cast<int64_t>(limit_ms) * 1000000;
    while (in_flight_.load() > 0) {
      if (NowNs() > end) return false;
      WaitBelow(1);
    }
    return true;
  }

  int window() const { return window_; }
  // Answers of the first |issued| requests (all once WaitAll succeeded).
  int64_t done(int64_t issued) const { return issued - in_flight_.load(); }
  int64_t busy() const { return busy_.load(); }
  // The time of the latest answer among the first |issued| requests.
  int64_t LastNs(int64_t issued) const {
    int64_t last = 0;
    for (int64_t i = 0; i < issued; ++i) {
      last = std::max(last, start_ns_[static_cast<size_t>(i)] + latency_ns_[static_cast<size_t>(i)]);
    }
    return last;
  }
  std::vector<int32_t> Latencies(int64_t n) const {
    return std::vector<int32_t>(latency_ns_.begin(), latency_ns_.begin() + n);
  }

 private:
  std::vector<int64_t> start_ns_;
  std::vector<int32_t> latency_ns_;
  const int window_;
  // Apart, so that the driver's looks at the flags do not meet the
  // answering threads' writes.
  alignas(64) std::atomic<int64_t> in_flight_{0};
  alignas(64) std::atomic<int64_t> busy_{0};
  alignas(64) std::atomic<int64_t> resume_at_{0};
  std::atomic<bool> waiting_{false};
  PLEXA2::CLock lock_;
  PLEXA2::CCondition wake_;
};

// The bus side that takes answers: stamps the time of each and releases it.
// Registrations are released unanswered (the event is set beforehand).
class DirectSender final : public IMessageSender {
 public:
  int32_t Send(IEsbMessage* message, IKnown*) override {
    const int64_t now = NowNs();
    Message* m = Message::From(message);
    if (m->HasValueAt(esb_tag::kRegistration, 1) || m->HasValueAt(esb_tag::kRegistration, 2)) {
      message->Release();
      return 0;
    }
    Run* run = run_.load(std::memory_order_acquire);
    const int32_t seq = m->IntAt(kSequenceTag);
    const bool busy = m->HasValueAt(esb_tag::kErrorNo);
    message->Release();
    if (run != nullptr) run->Finished(seq, now, busy);
    return 0;
  }
  void Use(Run* run) { run_.store(run, std::memory_order_release); }

 private:
  std::atomic<Run*> run_{nullptr};
};

struct Services {
  plexa::reference::MessageFactory factory;
  plexa::reference::PackService pack;
  plexa::reference::Core core;
  WorkManager target;
  DirectSender sender;
  std::string request_packet;

  Services() {
    core.Register(kTargetId, &target);
    request_packet =
        plexa::reference::BuildRequest(pack, 2, {{"plugin_id", kTargetId}, {"function_id", "1"}});
  }

  IEsbMessage* NewRequest(int32_t seq) {
    IEsbMessage* m = factory.CreateMessage();
    if (m == nullptr) return nullptr;
    m->GetItem(esb_tag::kPacket)
        ->SetRawData(request_packet.data(), static_cast<int32_t>(request_packet.size()));
    m->GetItem(kSequenceTag)->SetInt(seq, 0);
    return m;
  }
};

// A proxy wired to |s| with |workers| workers, started (workers only, or
// every thread with |all_threads|). Never destroyed, as in the product.
inline CMProxy* StartProxy(Services& s, int workers, bool all_threads, const char* app, const char* server) {
  auto* plugin = new plexa::reference::ConfigNode("plugin");
  plugin->Child("args").SetAttribute("thread_num", std::to_string(workers));
  auto* pub = new plexa::reference::ConfigNode("pub");
  auto& info = pub->Child("AppInfo");
  std::string a = app, sv = server;
  info.SetAttribute("AppName", a.substr(0, a.find('#')));
  info.SetAttribute("AppID", a.find('#') == std::string::npos ? "" : a.substr(a.find('#') + 1));
  info.SetAttribute("SvrName", sv.substr(0, sv.find('#')));
  info.SetAttribute("SvrID", sv.find('#') == std::string::npos ? "" : sv.substr(sv.find('#') + 1));
  plexa::reference::PluginServices services;
  services.core = &s.core;
  services.pack = &s.pack;
  services.factory = &s.factory;
  services.plugin = plugin;
  services.pub = pub;
  services.sender = &s.sender;
  CMProxy* proxy = CreateMProxyInstance();
  // The wiring holds nothing the proxy needs afterwards: the start below is
  // the part's own.
  plexa::reference::HostedPlugin hosted;
  if (!hosted.Adopt(proxy, &MProxyInit) || !hosted.Wire(services) || !hosted.Init()) {
    std::fprintf(stderr, "mproxy_load: %s\n", hosted.error().c_str());
    return nullptr;
  }
  if (proxy->worker_count_ != workers) return nullptr;
  // Acknowledged before it asks: a set before the wait is kept, so worker 0
  // registers once and serves at once.
  if (proxy->registration_event_ != nullptr) proxy->registration_event_->Set();
  if (all_threads) {
    proxy->StartThreads();
  } else {
    for (int n = 0; n < workers; ++n) proxy->workers_[n]->Start();
  }
  return proxy;
}

inline void StopProxy(CMProxy* proxy) {
  proxy->StopThreads(nullptr);
  for (int n = 0; n < proxy->worker_count_; ++n) {
    if (proxy->workers_[n] != nullptr) proxy->workers_[n]->WaitEnded(5000);
  }
  if (proxy->local_thread_ != nullptr) proxy->local_thread_->WaitEnded(5000);
  if (proxy->pipe_thread_ != nullptr) proxy->pipe_thread_->WaitEnded(5000);
}

// Drives one run: |deliver| hands a request over as the bus thread would.
template <typename Deliver>
bool Drive(Services& s, const Options& o, Run& run, Deliver deliver, int64_t* issued_out,
           double* seconds_out) {
  s.sender.Use(&run);
  const int64_t deadline = NowNs() + static_cast<int64_t>(o.seconds * 1e9);
  int64_t first = 0;
  int32_t seq = 0;
  while (seq < o.count && (seq & 63 || NowNs() < deadline)) {
    run.WaitBelow(run.window());
    IEsbMessage* m = s.NewRequest(seq);
    if (m == nullptr) return false;
    run.Started(seq);
    if (seq == 0) first = NowNs();
    if (deliver(m) != 0) {
      // The floor's queue refused it: not counted.
      m->Release();
      run.Finished(-1, NowNs(), true);
    }
    ++seq;
  }
  const bool all = run.WaitAll(kAnswerWaitMs);
  s.sender.Use(nullptr);
  *issued_out = seq;
  *seconds_out = static_cast<double>(run.LastNs(seq) - first) / 1e9;
  return all;
}

// ---- the parts, one file each

void RemotePart(const Options& o);  // remote.cc
void MemoryPart(const Options& o);  // memory.cc
void IdlePart(const Options& o);    // idle.cc
int IdleFloorProcess();             // idle.cc: the floor child of --idle-host
void LocalPart(const Options& o);   // local.cc

}  // namespace load

#endif  // BENCH_LOAD_LOAD_H_
