// mproxy_load: the management proxy under load, beside the floors it cannot
// beat, measured in the same run so that their ratios hold on a noisy,
// shared machine.
//
//   remote  requests per second and latency percentiles through OnMessage,
//           the worker queues, the workers, the packet service, the core and
//           the sender, for several worker counts and a management function
//           that busy-waits 0 or 10 us. Floors: the function called directly
//           in a loop; a bare hand-off of the same messages through the
//           same reference queues to as many threads that run the function
//           and answer, without packets or core; and the bare cores, as many
//           threads running the function in a loop with no hand-off at all.
//   local   round trips of 1, 4 and 16 tools through the proxy's pipe,
//           its pipe thread, the local queue and the local thread, answered
//           over cached answer pipes. Floor: a raw server on the same pipe
//           layer with the same reader -> queue -> handler hops and no
//           proxy logic.
//   idle    process CPU time of a started proxy with 20 workers against 20
//           threads in 200 ms timed pops of the same queue type.
//   memory  resident memory after 1000 remote requests and after a million.
//
// The program plays the bus: its driver thread calls OnMessage as the bus's
// delivery thread would, and a direct sender takes the answers, stamps
// their time and releases them. Every measured point is bounded by time and
// by count, and is measured in slices that alternate with its floor's, so
// that the machine's drift falls on both alike. Every slice also counts the
// heap allocations of the whole process (this program's operator new) and,
// on Linux where the kernel's tracepoints can be read, its system calls and
// futex calls, so that the report gives them per request, counted.
// Plain C++17 on the reference framework and the OS layer; builds for Linux and
// Windows.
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
#include "framework/reference/hosted_plugin.h"
#include "framework/reference/echo_plugin.h"
#include "framework/reference/reference.h"
#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/plugin/mproxy_ioc.h"
#include "mproxy/remote/remote_thread.h"
#include "os/p_os.h"
#include "tests/support/os_test_platform.h"

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <dirent.h>
#include <linux/perf_event.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

// The plug-in's init entry point, linked from the proxy's library.
extern "C" int32_t MProxyInit(IKnown* instance, void* reserved);

// ---------------------------------------------------------------- counting

namespace {

// System calls and futex calls of the whole process, counted by the
// kernel's syscall tracepoints (perf events inherited by every thread made
// after Open). Open must run before the first thread; without tracefs or
// the right to use perf events, Available() is false and nothing is
// counted.
class SyscallCounter {
 public:
  void Open() {
#ifndef _WIN32
    all_ = OpenTracepoint("raw_syscalls/sys_enter");
    futex_ = OpenTracepoint("syscalls/sys_enter_futex");
#endif
  }
  bool Available() const { return all_ >= 0 && futex_ >= 0; }
  int64_t All() const { return Read(all_); }
  int64_t Futex() const { return Read(futex_); }

 private:
#ifndef _WIN32
  static int OpenTracepoint(const char* event) {
    long id = -1;
    for (const char* root : {"/sys/kernel/tracing/events/", "/sys/kernel/debug/tracing/events/"}) {
      std::FILE* f = std::fopen((std::string(root) + event + "/id").c_str(), "r");
      if (f == nullptr) continue;
      if (std::fscanf(f, "%ld", &id) != 1) id = -1;
      std::fclose(f);
      if (id >= 0) break;
    }
    if (id < 0) return -1;
    perf_event_attr attr;
    std::memset(&attr, 0, sizeof attr);
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof attr;
    attr.config = static_cast<uint64_t>(id);
    attr.inherit = 1;
    attr.exclude_kernel = 0;
    const long fd = syscall(SYS_perf_event_open, &attr, 0, -1, -1, 0);
    return fd < 0 ? -1 : static_cast<int>(fd);
  }
  static int64_t Read(int fd) {
    if (fd < 0) return 0;
    uint64_t value = 0;
    return read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value) ? static_cast<int64_t>(value) : 0;
  }
#else
  static int64_t Read(int) { return 0; }
#endif
  int all_ = -1;
  int futex_ = -1;
};

SyscallCounter g_syscalls;

// What one stretch of work cost the process: allocations and, where they
// can be counted, system calls.
struct Cost {
  int64_t allocations = 0, syscalls = 0, futex = 0;
  static Cost Now() {
    Cost c;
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
    return c;
  }
  Cost& operator+=(const Cost& o) {
    allocations += o.allocations;
    syscalls += o.syscalls;
    futex += o.futex;
    return *this;
  }
};

using plexa::reference::Message;

// A bus tag the proxy never reads or writes: the driver's sequence number,
// carried from OnMessage to the sender so that the answer finds its start.
constexpr int32_t kSequenceTag = 30;
// The remote channel's target plug-in.
constexpr const char* kTargetId = "work";
// Requests in flight per worker in a throughput run: enough that no worker
// waits for the driver, well below the 512 a worker queue holds.
constexpr int kWindowPerWorker = 8;
constexpr uint32_t kAnswerWaitMs = 10000;
constexpr uint32_t kLocalReadTimeoutMs = 5000;
constexpr uint32_t kToolBufferBytes = 64 * 1024;
constexpr int kIdleWorkers = 20;
constexpr int kMaxTools = 16;
constexpr int32_t kIdlePopTimeoutMs = 200;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Busy-waits rather than sleeps: the function models CPU work, which holds
// a core, so worker scaling meets the core count as real work would. A sleep
// would let any number of workers overlap and hide the proxy's own cost
// behind the timer's slack (tens of microseconds, more under Wine).
void BusyWaitUs(int us) {
  if (us <= 0) return;
  const int64_t end = NowNs() + static_cast<int64_t>(us) * 1000;
  while (NowNs() < end) {
  }
}

int64_t ProcessCpuNs() {
#ifdef _WIN32
  FILETIME created, exited, kernel, user;
  if (!GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user)) return 0;
  auto ticks = [](const FILETIME& t) {
    return (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  };
  return (ticks(kernel) + ticks(user)) * 100;  // 100 ns units
#else
  rusage usage;
  if (getrusage(RUSAGE_SELF, &usage) != 0) return 0;
  auto ns = [](const timeval& t) {
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + static_cast<int64_t>(t.tv_usec) * 1000;
  };
  return ns(usage.ru_utime) + ns(usage.ru_stime);
#endif
}

int64_t ResidentBytes() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return 0;
  return static_cast<int64_t>(counters.WorkingSetSize);
#else
  long pages_total = 0, pages_resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  const int got = std::fscanf(f, "%ld %ld", &pages_total, &pages_resident);
  std::fclose(f);
  return got == 2 ? static_cast<int64_t>(pages_resident) * sysconf(_SC_PAGESIZE) : 0;
#endif
}

int ProcessId() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

// ---------------------------------------------------------------- options

struct Options {
  double seconds = 1.0;         // per measured point
  int rounds = 5;               // slices per point, alternated with the floor's
  int64_t count = 2000000;      // requests per measured point, at most
  std::vector<int> workers = {1, 2, 4, 8, 15};
  std::vector<int> costs_us = {0, 10};
  std::vector<int> tools = {1, 4, 16};
  double idle_seconds = 10.0;
  int64_t memory_requests = 1000000;
  bool remote = true, local = true, idle = true, memory = true;
  std::string csv;
};

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: mproxy_load [options]\n"
               "Measures the management proxy against its floors in one run and prints a table.\n"
               "  --only LIST          parts to run, of remote,local,idle,memory (default all)\n"
               "  --seconds S          time per measured point (default 1.0)\n"
               "  --rounds N           slices per point, alternated with its floor's (default 5)\n"
               "  --count N            requests per measured point, at most (default 2000000)\n"
               "  --workers LIST       remote worker counts, 1..20 (default 1,2,4,8,15)\n"
               "  --cost LIST          management function busy time in us (default 0,10)\n"
               "  --tools LIST         local tool counts, 1..16 (default 1,4,16)\n"
               "  --idle-seconds S     idle measurement time, each side (default 10)\n"
               "  --memory-requests N  remote requests of the memory check (default 1000000)\n"
               "  --csv PATH           also write every row as CSV to PATH\n"
               "  --help               this text\n");
}

bool ParseList(const char* text, std::vector<int>& out, int low, int high) {
  out.clear();
  std::string s(text);
  size_t pos = 0;
  while (pos <= s.size()) {
    size_t comma = s.find(',', pos);
    if (comma == std::string::npos) comma = s.size();
    const std::string part = s.substr(pos, comma - pos);
    char* end = nullptr;
    const long v = std::strtol(part.c_str(), &end, 10);
    if (part.empty() || *end != '\0' || v < low || v > high) return false;
    out.push_back(static_cast<int>(v));
    pos = comma + 1;
  }
  return !out.empty();
}

// 0 run, 1 exit 0 (help), 2 exit 2 (bad usage).
int ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--help" || a == "-h") {
      Usage(stdout);
      return 1;
    } else if (a == "--only" && (v = value())) {
      o.remote = o.local = o.idle = o.memory = false;
      std::string s = std::string(",") + v + ",";
      o.remote = s.find(",remote,") != std::string::npos;
      o.local = s.find(",local,") != std::string::npos;
      o.idle = s.find(",idle,") != std::string::npos;
      o.memory = s.find(",memory,") != std::string::npos;
      if (!o.remote && !o.local && !o.idle && !o.memory) return 2;
    } else if (a == "--seconds" && (v = value())) {
      o.seconds = std::atof(v);
      if (o.seconds <= 0 || o.seconds > 600) return 2;
    } else if (a == "--rounds" && (v = value())) {
      o.rounds = std::atoi(v);
      if (o.rounds < 1 || o.rounds > 100) return 2;
    } else if (a == "--count" && (v = value())) {
      o.count = std::atoll(v);
      if (o.count < 1 || o.count > 100000000) return 2;
    } else if (a == "--workers" && (v = value())) {
      if (!ParseList(v, o.workers, 1, mproxy::kMaxWorkers)) return 2;
    } else if (a == "--cost" && (v = value())) {
      if (!ParseList(v, o.costs_us, 0, 100000)) return 2;
    } else if (a == "--tools" && (v = value())) {
      if (!ParseList(v, o.tools, 1, kMaxTools)) return 2;
    } else if (a == "--idle-seconds" && (v = value())) {
      o.idle_seconds = std::atof(v);
      if (o.idle_seconds <= 0 || o.idle_seconds > 600) return 2;
    } else if (a == "--memory-requests" && (v = value())) {
      o.memory_requests = std::atoll(v);
      if (o.memory_requests < 2000 || o.memory_requests > 100000000) return 2;
    } else if (a == "--csv" && (v = value())) {
      o.csv = v;
    } else {
      std::fprintf(stderr, "mproxy_load: unknown or incomplete option %s\n", a.c_str());
      return 2;
    }
  }
  return 0;
}

// ---------------------------------------------------------------- results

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
};

std::vector<Row> g_rows;

void Percentiles(std::vector<int32_t>& ns, Row& row) {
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
      if (g_syscalls.Available()) {
        row.syscalls_per_req = static_cast<double>(cost.syscalls) / n;
        row.futex_per_req = static_cast<double>(cost.futex) / n;
      }
    }
  }
};

void PrintRow(const Row& r) {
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
    if (r.allocs_per_req >= 0) std::printf(" %7.2f", r.allocs_per_req);
    if (r.syscalls_per_req >= 0) std::printf(" %7.2f %6.2f", r.syscalls_per_req, r.futex_per_req);
    std::printf("\n");
  }
  std::fflush(stdout);
}

void Add(const Row& r) {
  g_rows.push_back(r);
  PrintRow(r);
}

void WriteCsv(const std::string& path, unsigned cores) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::fprintf(stderr, "mproxy_load: cannot write %s\n", path.c_str());
    return;
  }
#ifdef _WIN32
  const char* platform = "windows";
#else
  const char* platform = "linux";
#endif
  std::fprintf(f,
               "part,subject,threads,cost_us,window,count,per_second,p50_us,p90_us,p99_us,value,cores,platform,"
               "allocs_per_req,syscalls_per_req,futex_per_req\n");
  for (const Row& r : g_rows) {
    std::fprintf(f, "%s,%s,%d,%d,%d,%" PRId64 ",%.1f,%.2f,%.2f,%.2f,%.3f,%u,%s,%.3f,%.3f,%.3f\n", r.part.c_str(),
                 r.subject.c_str(), r.threads, r.cost_us, r.window, r.count, r.per_second, r.p50_us,
                 r.p90_us, r.p99_us, r.value, cores, platform, r.allocs_per_req, r.syscalls_per_req,
                 r.futex_per_req);
  }
  std::fclose(f);
}

const Row* FindRow(const std::string& part, const std::string& subject, int threads, int cost_us,
                   int window) {
  for (const Row& r : g_rows) {
    if (r.part == part && r.subject == subject && r.threads == threads && r.cost_us == cost_us &&
        (window < 0 || r.window == window)) {
      return &r;
    }
  }
  return nullptr;
}

// ---------------------------------------------------------------- remote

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
CMProxy* StartProxy(Services& s, int workers, bool all_threads, const char* app, const char* server) {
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
  auto* hosted = new plexa::reference::HostedPlugin();  // lives with the proxy
  if (!hosted->Adopt(proxy, &MProxyInit) || !hosted->Wire(services) || !hosted->Init()) {
    std::fprintf(stderr, "mproxy_load: %s\n", hosted->error().c_str());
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

void StopProxy(CMProxy* proxy) {
  proxy->StopThreads(nullptr);
  for (int n = 0; n < proxy->worker_count_; ++n) {
    if (proxy->workers_[n] != nullptr) proxy->workers_[n]->WaitEnded(5000);
  }
  if (proxy->local_thread_ != nullptr) proxy->local_thread_->WaitEnded(5000);
  if (proxy->pipe_thread_ != nullptr) proxy->pipe_thread_->WaitEnded(5000);
}

// The floor of the hand-off: as many threads as workers, each popping its
// own reference queue, running the function and answering through the same
// sender; no packets, no core.
class HandoffFloor {
 public:
  HandoffFloor(Services& s, int threads, int cost_us) : s_(s), cost_us_(cost_us) {
    for (int n = 0; n < threads; ++n) {
      IEsbQueue* q = s.factory.CreateQueue();
      q->SetMaxLength(mproxy::kQueueCapacity);
      queues_.push_back(q);
    }
    for (int n = 0; n < threads; ++n) threads_.emplace_back([this, n] { Serve(queues_[n]); });
  }
  ~HandoffFloor() {
    stop_.store(true);
    for (IEsbQueue* q : queues_) q->Push(nullptr, nullptr, 0);
    for (std::thread& t : threads_) t.join();
  }
  // The intake's rule: the first empty queue, else the shortest.
  int32_t Deliver(IEsbMessage* m) {
    IEsbQueue* chosen = queues_[0];
    int32_t best = INT32_MAX;
    for (IEsbQueue* q : queues_) {
      const int32_t length = q->GetLength();
      if (length == 0) {
        chosen = q;
        break;
      }
      if (length < best) {
        best = length;
        chosen = q;
      }
    }
    return chosen->Push(m, this, 0);
  }

 private:
  void Serve(IEsbQueue* q) {
    while (!stop_.load()) {
      IEsbMessage* m = q->Pop(kIdlePopTimeoutMs, 0, 0);
      if (m == nullptr) continue;
      BusyWaitUs(cost_us_);
      s_.sender.Send(m, nullptr);
    }
  }
  Services& s_;
  const int cost_us_;
  std::vector<IEsbQueue*> queues_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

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

// One slice of a remote point into |into|.
void Slice(Services& s, const Options& o, const char* subject, int window, CMProxy* proxy,
           HandoffFloor* floor, Sample& into) {
  Options slice = o;
  slice.seconds = o.seconds / o.rounds;
  slice.count = std::max<int64_t>(1, o.count / o.rounds);
  Run run(slice.count, window);
  int64_t issued = 0;
  double seconds = 0;
  bool ok;
  const Cost before = Cost::Now();
  if (proxy != nullptr) {
    ok = Drive(s, slice, run, [proxy](IEsbMessage* m) { return proxy->OnMessage(m, nullptr); },
               &issued, &seconds);
  } else {
    ok = Drive(s, slice, run, [floor](IEsbMessage* m) { return floor->Deliver(m); }, &issued,
               &seconds);
  }
  const Cost used = Cost::Now() - before;
  if (!ok) std::fprintf(stderr, "mproxy_load: %s: answers missing\n", subject);
  if (run.busy() > 0) {
    std::fprintf(stderr, "mproxy_load: %s: %" PRId64 " busy answers\n", subject, run.busy());
  }
  into.Take(run.done(issued), seconds, run.Latencies(issued), used);
}

Row RemoteRow(const char* subject, int threads, int cost_us, int window, Sample& sample) {
  Row row;
  row.part = "remote";
  row.subject = subject;
  row.threads = threads;
  row.cost_us = cost_us;
  row.window = window;
  sample.Fill(row);
  return row;
}

// The floor of the machine: |threads| threads each running the function in
// a loop for one slice, with no hand-off at all; what the cores give.
void CoresSlice(Services& s, const Options& o, int threads, int cost_us, Sample& into) {
  const int64_t slice_ns = static_cast<int64_t>(o.seconds / o.rounds * 1e9);
  const int64_t per_thread = std::max<int64_t>(1, o.count / o.rounds / threads);
  std::atomic<int64_t> done{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> crew;
  for (int n = 0; n < threads; ++n) {
    crew.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      const int64_t end = NowNs() + slice_ns;
      int64_t mine = 0;
      while (mine < per_thread && (mine & 15 || NowNs() < end)) {
        BusyWaitUs(cost_us);
        ++mine;
      }
      done.fetch_add(mine);
    });
  }
  const Cost before = Cost::Now();
  const int64_t start = NowNs();
  go.store(true);
  for (std::thread& t : crew) t.join();
  const int64_t elapsed = NowNs() - start;
  (void)s;
  into.Take(done.load(), static_cast<double>(elapsed) / 1e9, {}, Cost::Now() - before);
}

// The function called directly in a loop, on one thread.
Row DirectFloor(Services& s, const Options& o, int cost_us) {
  s.target.cost_us.store(cost_us);
  const std::string& bytes = s.request_packet;
  IUnPacker* reader = s.pack.GetUnPacker(bytes.data(), static_cast<int32_t>(bytes.size()));
  IPacker* writer = s.pack.GetPacker(2);
  std::vector<int32_t> lat;
  lat.reserve(static_cast<size_t>(std::min<int64_t>(o.count, 4000000)));
  const int64_t start = NowNs();
  const int64_t deadline = start + static_cast<int64_t>(o.seconds * 1e9);
  int64_t n = 0, now = start;
  while (n < o.count && now < deadline) {
    writer->BeginPack();
    s.target.ProcessRequest(reader, writer);
    const int64_t t = NowNs();
    if (lat.size() < lat.capacity()) lat.push_back(static_cast<int32_t>(t - now));
    now = t;
    ++n;
  }
  writer->Release();
  reader->Release();
  Row row;
  row.part = "remote";
  row.subject = "floor-direct";
  row.threads = 1;
  row.cost_us = cost_us;
  row.window = 1;
  row.count = n;
  row.per_second = static_cast<double>(n) / (static_cast<double>(now - start) / 1e9);
  Percentiles(lat, row);
  return row;
}

void RemotePart(const Options& o) {
  std::printf("\n%-7s %-14s %4s %5s %6s %10s %12s %9s %9s %9s\n", "part", "subject", "thr", "us",
              "window", "count", "per_second", "p50_us", "p90_us", "p99_us");
  Services s;
  for (int cost : o.costs_us) {
    Add(DirectFloor(s, o, cost));
    s.target.cost_us.store(cost);
    for (int workers : o.workers) {
      // Both live through the point; the side not measured waits in its
      // 200 ms pops and costs nothing.
      HandoffFloor floor(s, workers, cost);
      CMProxy* proxy = StartProxy(s, workers, false, "load#1", "remote#1");
      if (proxy == nullptr) {
        std::fprintf(stderr, "mproxy_load: the proxy did not start\n");
        std::exit(1);
      }
      const int full = std::min(kWindowPerWorker * workers, mproxy::kQueueCapacity);
      for (int window : {1, full}) {
        // With the busy function and a full window, the bare cores too.
        const bool cores = cost > 0 && window == full;
        Sample floor_sample, proxy_sample, cores_sample;
        for (int r = 0; r < o.rounds; ++r) {
          Slice(s, o, "floor-handoff", window, nullptr, &floor, floor_sample);
          Slice(s, o, "proxy", window, proxy, nullptr, proxy_sample);
          if (cores) CoresSlice(s, o, workers, cost, cores_sample);
        }
        Add(RemoteRow("floor-handoff", workers, cost, window, floor_sample));
        Add(RemoteRow("proxy", workers, cost, window, proxy_sample));
        if (cores) Add(RemoteRow("floor-cores", workers, cost, window, cores_sample));
      }
      StopProxy(proxy);
    }
  }
}

// ---------------------------------------------------------------- memory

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
  row.value = static_cast<double>(ResidentBytes()) / (1024.0 * 1024.0);
  Add(row);
  requests(o.memory_requests - 1000);
  row.count = o.memory_requests;
  row.value = static_cast<double>(ResidentBytes()) / (1024.0 * 1024.0);
  Add(row);
  StopProxy(proxy);
}

// ---------------------------------------------------------------- idle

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
  const int64_t before = ProcessCpuNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
  const int64_t used = ProcessCpuNs() - before;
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
  const int64_t before = ProcessCpuNs();
  std::this_thread::sleep_for(std::chrono::milliseconds(idle_ms));
  const int64_t used = ProcessCpuNs() - before;
  StopProxy(proxy);
  return used;
}

void IdlePart(const Options& o) {
  std::printf("\n");
  const uint32_t slice_ms = static_cast<uint32_t>(o.idle_seconds * 1000 / o.rounds);
  Services s;
  std::vector<IEsbQueue*> queues;
  for (int n = 0; n < kIdleWorkers; ++n) queues.push_back(s.factory.CreateQueue());
  char app[32];
  std::snprintf(app, sizeof app, "idle%d#1", ProcessId());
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


// The raw server's reader: parses each request read into a message and
// queues it, as the pipe thread does.
class RawReader final : public PLEXA2::CThread {
 public:
  RawReader(PLEXA2::CNamedPipe* pipe, IEsbMessageFactory* factory, IEsbQueue* queue)
      : pipe_(pipe), factory_(factory), queue_(queue) {}
  int32_t Run() override {
    std::vector<char> buffer(mproxy::kReceiveBufferSize);
    while (!IsTerminated()) {
      uint32_t count = 0;
      if (!pipe_->Read(buffer.data(), mproxy::kReceiveBufferSize, count, PLEXA2::kInfinite)) continue;
      IEsbMessage* m = factory_->ParseMessage(buffer.data(), static_cast<int32_t>(count));
      if (m != nullptr && queue_->Push(m, this, 0) != 0) m->Release();
    }
    return 0;
  }

 private:
  PLEXA2::CNamedPipe* pipe_;
  IEsbMessageFactory* factory_;
  IEsbQueue* queue_;
};

// The raw server's handler: writes each message's bytes back over the
// client's cached answer pipe, as the local thread does, without route
// test, packets or core.
class RawHandler final : public PLEXA2::CThread {
 public:
  explicit RawHandler(IEsbQueue* queue) : queue_(queue) {}
  ~RawHandler() override {
    for (auto& p : pipes_) delete p.second;
  }
  int32_t Run() override {
    while (!IsTerminated()) {
      IEsbMessage* m = queue_->Pop(kIdlePopTimeoutMs, 0, 0);
      if (m == nullptr) continue;
      const int32_t client_no = m->GetItem(esb_tag::kClientNo)->GetInt(0);
      auto it = pipes_.find(client_no);
      if (it == pipes_.end()) {
        char name[mproxy::kAnswerPipeNameSize];
        FormatAnswerPipeName(name, client_no);
        auto* pipe = new PLEXA2::CNamedPipe(name);
        if (!pipe->Connect()) {
          delete pipe;
          m->Release();
          continue;
        }
        it = pipes_.emplace(client_no, pipe).first;
      }
      int32_t length = 0;
      const char* bytes = m->GetBuffer(&length);
      it->second->Write(bytes, static_cast<uint32_t>(length));
      m->Release();
    }
    return 0;
  }

 private:
  IEsbQueue* queue_;
  std::map<int32_t, PLEXA2::CNamedPipe*> pipes_;  // handler thread only
};

// One tool: its own answer pipe, its client side of a server pipe and its
// request bytes. Kept across runs, so that its answer pipe stays cached.
struct Tool {
  PLEXA2::CNamedPipe* answers = nullptr;
  PLEXA2::CNamedPipe* requests = nullptr;
  std::string request;
  std::vector<char> buffer = std::vector<char>(kToolBufferBytes);

  bool RoundTrip() {
    if (!requests->Write(request.data(), static_cast<uint32_t>(request.size()))) {
      std::fprintf(stderr, "mproxy_load: request write to %s failed, error %d\n",
                   requests->Name().c_str(), requests->LastError());
      return false;
    }
    uint32_t count = 0;
    do {  // a heartbeat may come between
      if (!answers->Read(buffer.data(), kToolBufferBytes, count, kLocalReadTimeoutMs)) {
        std::fprintf(stderr, "mproxy_load: no answer on %s, error %d\n", answers->Name().c_str(),
                     answers->LastError());
        return false;
      }
    } while (count == mproxy::kHeartbeatLength);
    return true;
  }
};

// Threads that stay for the whole local part, one per tool: a tool's pipes
// are made and used on one thread only, for their whole life (on Windows a
// thread's pending pipe I/O ends with the thread).
class Crew {
 public:
  explicit Crew(int size) {
    for (int i = 0; i < size; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Crew() {
    {
      PLEXA2::CLockGuard guard(lock_);
      stop_ = true;
      start_.NotifyAll();
    }
    for (std::thread& t : threads_) t.join();
  }
  // Runs job(i) on thread i for every i below |count|; returns when all
  // have finished.
  void Run(int count, std::function<void(int)> job) {
    PLEXA2::CLockGuard guard(lock_);
    job_ = std::move(job);
    active_ = count;
    pending_ = count;
    ++generation_;
    start_.NotifyAll();
    while (pending_ > 0) done_.Wait(lock_, 100);
  }

 private:
  void Loop(int i) {
    uint64_t seen = 0;
    for (;;) {
      std::function<void(int)> job;
      {
        PLEXA2::CLockGuard guard(lock_);
        while (!stop_ && generation_ == seen) start_.Wait(lock_, 1000);
        if (stop_) return;
        seen = generation_;
        if (i >= active_) continue;
        job = job_;
      }
      job(i);
      PLEXA2::CLockGuard guard(lock_);
      if (--pending_ == 0) done_.NotifyAll();
    }
  }

  PLEXA2::CLock lock_;
  PLEXA2::CCondition start_, done_;
  std::function<void(int)> job_;  // guarded by lock_
  int active_ = 0, pending_ = 0;  // guarded by lock_
  uint64_t generation_ = 0;       // guarded by lock_
  bool stop_ = false;             // guarded by lock_
  std::vector<std::thread> threads_;
};

class LocalWorld {
 public:
  explicit LocalWorld(Services& s) : s_(s) {
    s.core.Register("echo", &echo_);
    std::snprintf(app_, sizeof app_, "load%d#1", ProcessId());
    std::snprintf(raw_name_, sizeof raw_name_, "load%d_raw_pipe", ProcessId());
    // Answer pipe names are machine-wide on Windows: keep ours apart from
    // other programs' by the process id.
    client_base_ = (ProcessId() % 20000) * 100;
    proxy_ = StartProxy(s, 1, false, app_, "local#1");
    if (proxy_ == nullptr) std::exit(1);
    proxy_->pipe_thread_->Start();
    proxy_->local_thread_->Start();
    while (proxy_->readTimes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    raw_server_ = new PLEXA2::CNamedPipe(raw_name_);
    if (!raw_server_->Create()) {
      std::fprintf(stderr, "mproxy_load: cannot serve %s\n", raw_name_);
      std::exit(1);
    }
    raw_queue_ = s.factory.CreateQueue();
    raw_queue_->SetMaxLength(mproxy::kQueueCapacity);
    raw_reader_ = new RawReader(raw_server_, &s.factory, raw_queue_);
    raw_handler_ = new RawHandler(raw_queue_);
    raw_reader_->Start();
    raw_handler_->Start();
  }

  void Shutdown() {
    StopProxy(proxy_);
    raw_queue_->Push(nullptr, nullptr, 0);
    raw_handler_->Stop(5000);
    raw_reader_->Stop(5000);
    crew_.Run(kMaxTools, [this](int i) {
      for (auto& side : tools_) {
        delete side[i].requests;
        delete side[i].answers;
      }
    });
  }

  Tool* ToolFor(bool raw, int index) {
    Tool& tool = tools_[raw][index];
    if (tool.answers != nullptr) return &tool;
    const int32_t client_no = client_base_ + (raw ? 50 : 0) + index;
    char name[mproxy::kAnswerPipeNameSize];
    FormatAnswerPipeName(name, client_no);
    tool.answers = new PLEXA2::CNamedPipe(name);
    if (!tool.answers->Create()) return nullptr;
    char server_pipe[mproxy::kServerPipeNameSize];
    FormatServerPipeName(server_pipe, app_, "local#1");
    tool.requests = new PLEXA2::CNamedPipe(raw ? raw_name_ : server_pipe);
    if (!tool.requests->Connect()) return nullptr;
    tool.request = Request(client_no);
    if (!tool.RoundTrip()) return nullptr;  // connects and caches the answer pipe
    return &tool;
  }

  // Makes the first |tools| tools of one side and their first round trip
  // (which connects and caches the answer pipe), outside any measurement.
  bool Warm(bool raw, int tools) {
    std::atomic<bool> ok{true};
    crew_.Run(tools, [&](int i) {
      if (ToolFor(raw, i) == nullptr) ok.store(false);
    });
    return ok.load();
  }

  // One slice of a local point into |into|.
  void Slice(const Options& o, bool raw, int tools, Sample& into) {
    const int64_t per_tool = std::max<int64_t>(1, o.count / o.rounds / tools);
    std::vector<std::vector<int32_t>> lat(static_cast<size_t>(tools));
    std::atomic<bool> failed{false};
    const Cost before = Cost::Now();
    const int64_t start = NowNs();
    const int64_t deadline = start + static_cast<int64_t>(o.seconds / o.rounds * 1e9);
    crew_.Run(tools, [&](int i) {
      Tool* tool = ToolFor(raw, i);
      if (tool == nullptr) {
        std::fprintf(stderr, "mproxy_load: local tool %d could not start\n", i);
        failed.store(true);
        return;
      }
      std::vector<int32_t>& mine = lat[static_cast<size_t>(i)];
      mine.reserve(static_cast<size_t>(std::min<int64_t>(per_tool, 2000000)));
      int64_t t = NowNs();
      while (static_cast<int64_t>(mine.size()) < per_tool && t < deadline) {
        if (!tool->RoundTrip()) {
          failed.store(true);
          return;
        }
        const int64_t now = NowNs();
        mine.push_back(static_cast<int32_t>(now - t));
        t = now;
      }
    });
    const int64_t elapsed = NowNs() - start;
    const Cost used = Cost::Now() - before;
    if (failed.load()) std::fprintf(stderr, "mproxy_load: a local round trip failed\n");
    std::vector<int32_t> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    into.Take(static_cast<int64_t>(all.size()), static_cast<double>(elapsed) / 1e9, all, used);
  }

 private:
  std::string Request(int32_t client_no) {
    IEsbMessage* m = s_.factory.CreateMessage();
    IEsbItem* route = m->GetItem(esb_tag::kLocalRoute);
    route->SetString(app_, 0);
    route->SetString("local#1", 2);
    route->SetString("echo", 3);
    m->GetItem(esb_tag::kClientNo)->SetInt(client_no, 0);
    const std::string packet = plexa::reference::BuildRequest(
        s_.pack, 2, {{"function_id", "7"}, {"plugin_id", "echo"}, {"marker", "load"}});
    m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
    int32_t length = 0;
    const char* bytes = m->GetBuffer(&length);
    std::string copy(bytes, static_cast<size_t>(length));
    m->Release();
    return copy;
  }

  Services& s_;
  plexa::reference::EchoPlugin echo_{7};  // the function the requests name
  char app_[32];
  char raw_name_[48];
  int32_t client_base_ = 0;
  CMProxy* proxy_ = nullptr;
  PLEXA2::CNamedPipe* raw_server_ = nullptr;
  IEsbQueue* raw_queue_ = nullptr;
  RawReader* raw_reader_ = nullptr;
  RawHandler* raw_handler_ = nullptr;
  Tool tools_[2][kMaxTools];  // [raw][index]; tool i used by crew thread i only
  Crew crew_{kMaxTools};
};

void LocalPart(const Options& o) {
  std::printf("\n");
  Services s;
  LocalWorld world(s);
  for (int tools : o.tools) {
    if (!world.Warm(true, tools) || !world.Warm(false, tools)) {
      std::fprintf(stderr, "mproxy_load: local tools could not start\n");
      std::exit(1);
    }
    Sample raw, proxy;
    for (int r = 0; r < o.rounds; ++r) {
      world.Slice(o, true, tools, raw);
      world.Slice(o, false, tools, proxy);
    }
    for (bool is_raw : {true, false}) {
      Row row;
      row.part = "local";
      row.subject = is_raw ? "floor-raw" : "proxy";
      row.threads = tools;
      row.window = tools;
      (is_raw ? raw : proxy).Fill(row);
      Add(row);
    }
  }
  world.Shutdown();
}

// ---------------------------------------------------------------- summary

void Ratio(const char* what, double value, const char* relation, double target) {
  const bool met = std::string(relation) == "<=" ? value <= target : value >= target;
  std::printf("  %-58s %7.2f  (target %s %.2f: %s)\n", what, value, relation, target,
              met ? "met" : "MISSED");
}

void Summary(const Options& o, unsigned cores) {
  std::printf("\nratios to the floors (cores: %u)\n", cores);
  char what[128];
  for (int cost : o.costs_us) {
    const Row* one = FindRow("remote", "proxy", 1, cost, kWindowPerWorker);
    for (int workers : o.workers) {
      const int window = std::min(kWindowPerWorker * workers, mproxy::kQueueCapacity);
      const Row* p = FindRow("remote", "proxy", workers, cost, window);
      const Row* f = FindRow("remote", "floor-handoff", workers, cost, window);
      const Row* p1 = FindRow("remote", "proxy", workers, cost, 1);
      const Row* f1 = FindRow("remote", "floor-handoff", workers, cost, 1);
      if (p && f && f->per_second > 0) {
        std::snprintf(what, sizeof what, "remote %2d workers %2d us: throughput / hand-off floor",
                      workers, cost);
        std::printf("  %-58s %7.2f\n", what, p->per_second / f->per_second);
      }
      if (p1 && f1 && f1->p50_us > 0) {
        std::snprintf(what, sizeof what, "remote %2d workers %2d us: p50 latency / hand-off floor",
                      workers, cost);
        std::printf("  %-58s %7.2f\n", what, p1->p50_us / f1->p50_us);
      }
      const Row* c = FindRow("remote", "floor-cores", workers, cost, window);
      const Row* c_one = FindRow("remote", "floor-cores", 1, cost, kWindowPerWorker);
      if (c && c_one && c_one->per_second > 0 && workers > 1) {
        // What the bare cores allow: no hand-off, no queue, no driver.
        std::snprintf(what, sizeof what, "remote %2d workers %2d us: bare cores / (N x 1 core)", workers, cost);
        std::printf("  %-58s %7.2f\n", what, c->per_second / (workers * c_one->per_second));
      }
      const Row* f_one = FindRow("remote", "floor-handoff", 1, cost, kWindowPerWorker);
      if (cost > 0 && f_one && f && workers > 1) {
        // What the machine allows: the floor's own scaling in the same run.
        std::snprintf(what, sizeof what, "remote %2d workers %2d us: floor / (N x 1 floor thread)",
                      workers, cost);
        std::printf("  %-58s %7.2f\n", what, f->per_second / (workers * f_one->per_second));
      }
      if (cost > 0 && one && p && workers > 1 && static_cast<unsigned>(workers) <= cores) {
        std::snprintf(what, sizeof what, "remote %2d workers %2d us: throughput / (N x 1 worker)",
                      workers, cost);
        Ratio(what, p->per_second / (workers * one->per_second), ">=", 0.8);
      }
    }
  }
  for (int tools : o.tools) {
    const Row* p = FindRow("local", "proxy", tools, 0, tools);
    const Row* f = FindRow("local", "floor-raw", tools, 0, tools);
    if (p && f && f->p50_us > 0) {
      std::snprintf(what, sizeof what, "local %2d tool(s): p50 round trip / raw three-hop floor", tools);
      Ratio(what, p->p50_us / f->p50_us, "<=", 1.15);
      std::snprintf(what, sizeof what, "local %2d tool(s): p99 round trip / raw floor", tools);
      Ratio(what, p->p99_us / f->p99_us, "<=", 1.25);
      std::snprintf(what, sizeof what, "local %2d tool(s): throughput / raw floor", tools);
      std::printf("  %-58s %7.2f\n", what, p->per_second / f->per_second);
      if (p->syscalls_per_req >= 0) {
        std::snprintf(what, sizeof what, "local %2d tool(s): system calls per request, proxy - floor", tools);
        Ratio(what, p->syscalls_per_req - f->syscalls_per_req, "<=", 1.0);
      }
    }
  }
  const Row* ip = FindRow("idle", "proxy", kIdleWorkers, 0, -1);
  const Row* ifl = FindRow("idle", "floor-pop", kIdleWorkers, 0, -1);
  if (ip && ifl && ifl->value > 0) Ratio("idle CPU, 20 workers / 20 timed pops", ip->value / ifl->value, "<=", 1.2);
  const Row* m0 = nullptr;
  const Row* m1 = nullptr;
  for (const Row& r : g_rows) {
    if (r.part != "memory") continue;
    if (r.count == 1000) m0 = &r;
    if (r.count == o.memory_requests) m1 = &r;
  }
  if (m0 && m1 && m0->value > 0) {
    std::snprintf(what, sizeof what, "memory: RSS after %" PRId64 " / after 1000 requests", m1->count);
    Ratio(what, m1->value / m0->value, "<=", 1.05);
  }
}


}  // namespace

int main(int argc, char** argv) {
  Options o;
  const int parsed = ParseOptions(argc, argv, o);
  if (parsed == 1) return 0;
  if (parsed == 2) {
    Usage(stderr);
    return 2;
  }
#ifndef _WIN32
  // Pipes of this run live in a private directory, apart from other runs.
  // Under $TMPDIR, removed with what is in it at exit.
  const std::string pipe_dir = os_test::MakeTempTestDir("mproxy-load");
  setenv("PLEXA_PIPE_DIR", pipe_dir.c_str(), 1);
#endif
  // Before the first thread: the counters are inherited by threads made
  // after them.
  g_syscalls.Open();
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  std::printf("mproxy_load: %u cores, %.2f s per point, at most %" PRId64 " requests per point\n", cores,
              o.seconds, o.count);
  std::printf("per request, whole process: heap allocations%s\n",
              g_syscalls.Available() ? ", system calls, futex calls (the last three columns)"
                                     : " (last column); system calls not counted here");
  // Idle first: no thread of another part may still run while it is measured.
  if (o.idle) IdlePart(o);
  if (o.remote) RemotePart(o);
  if (o.memory) MemoryPart(o);
  if (o.local) LocalPart(o);
  Summary(o, cores);
  if (!o.csv.empty()) WriteCsv(o.csv, cores);
  return 0;
}
