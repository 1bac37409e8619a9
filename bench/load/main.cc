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
// CPU time, the spins charged and the heap allocations of the whole process
// (malloc, calloc, realloc and operator new, bench/alloc_count.cc) and,
// on Linux where the kernel's tracepoints can be read, its system calls and
// futex calls, so that the report gives them per request, counted.
// One file per part (remote.cc, local.cc, idle.cc, memory.cc) and what
// they share (load.h); this file holds the command line and the summary.
// Plain C++17 on the reference framework and the OS layer, its command line
// on CLI11; builds for Linux and Windows.
#include <string>
#include <vector>

#include "CLI/CLI.hpp"
#include "bench/affinity.h"
#include "bench/load/load.h"
#include "tests/support/os_test_platform.h"

namespace load {
namespace {

// "1,2,4": whole numbers from |low| to |high|.
CLI::Validator ListOf(int low, int high) {
  return CLI::Validator(
      [low, high](const std::string& text) -> std::string {
        size_t pos = 0;
        while (pos <= text.size()) {
          size_t comma = text.find(',', pos);
          if (comma == std::string::npos) comma = text.size();
          const std::string part = text.substr(pos, comma - pos);
          char* end = nullptr;
          const long v = std::strtol(part.c_str(), &end, 10);
          if (part.empty() || *end != '\0' || v < low || v > high) {
            return "needs numbers from " + std::to_string(low) + " to " + std::to_string(high) + ", not " + text;
          }
          pos = comma + 1;
        }
        return "";
      },
      "LIST");
}

std::vector<int> SplitList(const std::string& text) {
  std::vector<int> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    if (comma == std::string::npos) comma = text.size();
    out.push_back(std::atoi(text.substr(pos, comma - pos).c_str()));
    pos = comma + 1;
  }
  return out;
}

// Parses the command line into |o|; false with |exit_code| set when the
// program ends here (0 after --help, 2 on a usage error).
bool ParseOptions(int argc, char** argv, Options& o, int* exit_code) {
  CLI::App app{"Measures the management proxy against its floors in one run and prints a table.", "mproxy_load"};
  std::string only, workers, costs, tools;
  app.add_option("--only", only, "parts to run, of remote,local,idle,memory (default all)")
      ->check(CLI::Validator(
          [](const std::string& v) -> std::string {
            const std::string s = "," + v + ",";
            for (const char* p : {",remote,", ",local,", ",idle,", ",memory,"}) {
              if (s.find(p) != std::string::npos) return "";
            }
            return "names none of remote, local, idle, memory: " + v;
          },
          "LIST"));
  app.add_option("--seconds", o.seconds, "time per measured point (default 1.0)")->check(CLI::Range(1e-6, 600.0));
  app.add_option("--rounds", o.rounds, "slices per point, alternated with its floor's (default 5)")->check(CLI::Range(1, 100));
  app.add_option("--count", o.count, "requests per measured point, at most (default 2000000)")
      ->check(CLI::Range(int64_t{1}, int64_t{100000000}));
  app.add_option("--workers", workers, "remote worker counts, 1..20 (default 1,2,4,8,15)")->check(ListOf(1, mproxy::kMaxWorkers));
  app.add_option("--cost", costs, "management function busy time in us (default 0,10)")->check(ListOf(0, 100000));
  app.add_option("--tools", tools, "local tool counts, 1..16 (default 1,4,16)")->check(ListOf(1, kMaxTools));
  app.add_option("--idle-host", o.idle_host,
                 "also measure a fresh host program (PATH of plexa-host, started with 20 workers) beside a fresh floor "
                 "process of 20 timed pops, both over --idle-seconds at once: each whole process's CPU (Linux)");
  app.add_option("--idle-seconds", o.idle_seconds, "idle measurement time, each side (default 10)")->check(CLI::Range(1e-6, 600.0));
  app.add_option("--memory-requests", o.memory_requests, "remote requests of the memory check (default 1000000)")
      ->check(CLI::Range(int64_t{2000}, int64_t{100000000}));
  app.add_option("--csv", o.csv, "also write every row as CSV to PATH")->type_name("PATH");
  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    *exit_code = app.exit(e);
    return false;
  } catch (const CLI::ParseError& e) {
    std::fprintf(stderr, "mproxy_load: %s\nsee mproxy_load --help\n", e.what());
    *exit_code = 2;
    return false;
  }
  if (!only.empty()) {
    const std::string s = "," + only + ",";
    o.remote = s.find(",remote,") != std::string::npos;
    o.local = s.find(",local,") != std::string::npos;
    o.idle = s.find(",idle,") != std::string::npos;
    o.memory = s.find(",memory,") != std::string::npos;
  }
  if (!workers.empty()) o.workers = SplitList(workers);
  if (!costs.empty()) o.costs_us = SplitList(costs);
  if (!tools.empty()) o.tools = SplitList(tools);
  return true;
}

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
      if (f->cpu_us_per_req > 0) {
        std::snprintf(what, sizeof what, "local %2d tool(s): CPU per request / raw floor's", tools);
        Ratio(what, p->cpu_us_per_req / f->cpu_us_per_req, "<=", 1.3);
      }
      if (p->syscalls_per_req >= 0) {
        std::snprintf(what, sizeof what, "local %2d tool(s): system calls per request, proxy - floor", tools);
        Ratio(what, p->syscalls_per_req - f->syscalls_per_req, "<=", 1.0);
      }
    }
  }
  const Row* ip = FindRow("idle", "proxy", kIdleWorkers, 0, -1);
  const Row* ifl = FindRow("idle", "floor-pop", kIdleWorkers, 0, -1);
  if (ip && ifl && ifl->value > 0) Ratio("idle CPU, 20 workers / 20 timed pops", ip->value / ifl->value, "<=", 1.2);
  const Row* ih = FindRow("idle", "host", kIdleWorkers, 0, -1);
  const Row* ifp = FindRow("idle", "floor-process", kIdleWorkers, 0, -1);
  if (ih && ifp && ifp->value > 0) {
    Ratio("idle CPU, a fresh host / a process of 20 timed pops", ih->value / ifp->value, "<=", 1.2);
  }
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
}  // namespace load

int main(int argc, char** argv) {
  using namespace load;
  Options o;
  int exit_code = 0;
  if (argc == 2 && std::string(argv[1]) == "--idle-floor-process") return IdleFloorProcess();
  o.argv0 = argv[0];
  if (!ParseOptions(argc, argv, o, &exit_code)) return exit_code;
  // Pipes of this run live in a private directory (Linux), apart from other
  // runs; removed with what is in it at exit.
  os_test::EnsurePipeTestDir();
  // Before the first thread: the counters are inherited by threads made
  // after them.
  g_syscalls.Open();
  // Scaling is judged by the cores this run may use (taskset), not the machine's.
  const unsigned cores = static_cast<unsigned>(bench::AllowedCpus().size());
  std::printf("mproxy_load: %s, %.2f s per point, at most %" PRId64 " requests per point\n",
              bench::CoresLine().c_str(), o.seconds, o.count);
  std::printf("per request, whole process: CPU us, of it charged to the queues' spins, heap allocations (%s)%s\n",
              alloc_count::CountsMalloc() ? "malloc, calloc, realloc and operator new" : "operator new",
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
