// nats_bench: the remote round trip through a NATS broker against the
// broker's own request-reply floor, measured in the same run.
//
//   floor  a plain NATS echo: a second process subscribes a subject and
//          publishes every request's bytes back to its reply subject, with
//          the same client library and options (send-asap) as the host.
//   proxy  a second process with the reference bus over NATS and the proxy
//          (8 workers) whose core runs a management function that
//          busy-waits 0 or 10 us; the requests are serialised bus messages
//          with a request packet, as mproxyctl --nats sends them.
//
// Both are asked by 1 and by 16 concurrent askers (one connection each),
// each asking and waiting for its answer, back to back or at a pace (a
// request every 0.3, 1 or 10 ms per asker, the askers spread over the
// period); the bench prints the p50 and p99
// of the round trip, the requests per second and the processor time that
// the serving process spent per request (all its threads, from the
// scheduler's nanosecond counts), and the ratios to the floor. Points
// alternate with their floor in slices so that the machine's drift falls on
// both alike. The broker is started by the bench on a free loopback port and
// stopped at the end. `nats_bench --help` lists the options; run it under
// `taskset -c LIST` to pin it (and its children) to chosen cores.
#include <CLI/CLI.hpp>
#include <dirent.h>
#include <nats/nats.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/affinity.h"
#include "framework/plugin.h"
#include "framework/reference/hosted_plugin.h"
#include "framework/reference/reference.h"
#include "nats/bus_transport.h"
#include "tests/nats/nats_rig.h"

// The plug-in's info entry point, linked from the proxy's library.
extern "C" int32_t GetMProxyInfo(int32_t flag, PluginInfo* info);

namespace {

using Clock = std::chrono::steady_clock;
constexpr char kFloorSubject[] = "bench.echo";
constexpr char kServer[] = "bench#1";
constexpr char kTarget[] = "spin";

void SpinFor(int us) {
  if (us <= 0) return;
  const auto until = Clock::now() + std::chrono::microseconds(us);
  while (Clock::now() < until) {
  }
}

// The management function of the proxy side: busy-waits field "us".
class SpinPlugin final : public plexa::reference::ManagerBase {
 public:
  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override {
    SpinFor(request->GetInt("us"));
    answer->AddField("done", 'S', 255, 4);
    answer->AddStr("1");
    return 0;
  }
};

natsConnection* Connect(const std::string& url) {
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetSendAsap(opts, true);
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  return s == NATS_OK ? nc : nullptr;
}

// --- the two servers, each run as a child process of the bench ---

void OnEcho(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
  natsConnection_Publish(nc, natsMsg_GetReply(msg), natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  natsMsg_Destroy(msg);
}

int ServeFloor(const std::string& url) {
  natsConnection* nc = Connect(url);
  natsSubscription* sub = nullptr;
  if (nc == nullptr || natsConnection_Subscribe(&sub, nc, kFloorSubject, &OnEcho, nullptr) != NATS_OK) return 1;
  natsSubscription_SetPendingLimits(sub, -1, -1);
  natsConnection_Flush(nc);
  pause();  // until the bench kills it
  return 0;
}

int ServeProxy(const std::string& url, int workers, int64_t lock_spin) {
  // The NATS client spins on its locks (default -1: its own count) before it
  // sleeps; the workers that publish answers on one connection meet on its lock.
  nats_Open(lock_spin);
  using namespace plexa::reference;
  using namespace plexa::nats;
  static auto* factory = new MessageFactory();
  static auto* pack = new PackService();
  static auto* core = new Core();
  static auto* bus = new Bus(*factory);
  core->Register(kTarget, new SpinPlugin());
  NatsSettings settings;
  std::string error;
  if (!ParseNatsUrls(url, &settings, &error)) return 1;
  NatsHostInfo info;
  info.app_identity = "bench#1";
  info.server_identity = kServer;
  info.service_name = "mproxy";
  info.workers = workers;
  auto transport = NatsTransport::Start(*bus, *factory, settings, info, nullptr, &error).release();
  if (transport == nullptr) return 1;
  auto* plugin = new ConfigNode("plugin");
  plugin->Child("args").SetAttribute("thread_num", std::to_string(workers));
  auto* pub = new ConfigNode("pub");
  pub->Child("AppInfo").SetAttribute("AppName", "bench").SetAttribute("AppID", "1").SetAttribute("SvrName", "bench").SetAttribute("SvrID", "1");
  PluginServices services;
  services.core = core;
  services.pack = pack;
  services.factory = factory;
  services.plugin = plugin;
  services.pub = pub;
  services.attach = [](IMessageService* service) { return bus->Attach(service); };
  services.name = "mproxy";
  static auto* proxy = new HostedPlugin();  // never destroyed, as in the product
  if (!proxy->Link(&GetMProxyInfo) || !proxy->Wire(services) || !proxy->Init() || !proxy->Start()) {
    std::fprintf(stderr, "nats_bench: %s\n", proxy->error().c_str());
    return 1;
  }
  pause();
  return 0;
}

// --- the askers ---

struct Point {
  std::vector<int64_t> latencies_ns;
  int64_t requests = 0;
  double seconds = 0;
  int64_t failures = 0;
  double server_cpu_seconds = 0;
};

// Processor time of every thread of process |pid| so far, in seconds (the
// scheduler's run time in nanoseconds: the clock ticks of /proc/PID/stat are
// too coarse for a request every 10 ms).
double CpuSeconds(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* dir = opendir(tasks.c_str());
  if (dir == nullptr) return 0;
  unsigned long long total_ns = 0;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    FILE* f = std::fopen((tasks + "/" + e->d_name + "/schedstat").c_str(), "r");
    if (f == nullptr) continue;
    unsigned long long ns = 0;
    if (std::fscanf(f, "%llu", &ns) == 1) total_ns += ns;
    std::fclose(f);
  }
  closedir(dir);
  return static_cast<double>(total_ns) / 1e9;
}

// |askers| threads, each on its own connection, ask |subject| with |bytes|
// for |slice|, each a request every |pace| at most (0: back to back), and
// keep every round trip.
Point Measure(const std::string& url, const std::string& subject, const std::string& bytes, int askers,
              std::chrono::milliseconds slice, std::chrono::microseconds pace, pid_t server) {
  const double cpu_before = CpuSeconds(server);
  std::vector<Point> per(static_cast<size_t>(askers));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  for (int a = 0; a < askers; ++a) {
    threads.emplace_back([&, a] {
      natsConnection* nc = Connect(url);
      Point& p = per[static_cast<size_t>(a)];
      ++ready;
      while (!go.load()) std::this_thread::yield();
      if (nc == nullptr) {
        p.failures++;
        return;
      }
      const auto until = Clock::now() + slice;
      // Askers at a pace start spread over one period, as independent
      // askers would be: in step, they would come as bursts of |askers|.
      auto next = Clock::now() + pace * a / askers;
      while (Clock::now() < until) {
        if (pace.count() > 0) {
          std::this_thread::sleep_until(next);
          next = std::max(next + pace, Clock::now());
        }
        natsMsg* reply = nullptr;
        const auto t0 = Clock::now();
        natsStatus s = natsConnection_Request(&reply, nc, subject.c_str(), bytes.data(), static_cast<int>(bytes.size()), 5000);
        const auto t1 = Clock::now();
        if (s != NATS_OK) {
          p.failures++;
          continue;
        }
        natsMsg_Destroy(reply);
        p.latencies_ns.push_back(std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count());
      }
      natsConnection_Destroy(nc);
    });
  }
  while (ready.load() < askers) std::this_thread::yield();
  const auto start = Clock::now();
  go = true;
  for (auto& t : threads) t.join();
  Point all;
  all.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  all.server_cpu_seconds = CpuSeconds(server) - cpu_before;
  for (Point& p : per) {
    all.latencies_ns.insert(all.latencies_ns.end(), p.latencies_ns.begin(), p.latencies_ns.end());
    all.failures += p.failures;
  }
  all.requests = static_cast<int64_t>(all.latencies_ns.size());
  return all;
}

void Merge(Point& into, const Point& p) {
  into.latencies_ns.insert(into.latencies_ns.end(), p.latencies_ns.begin(), p.latencies_ns.end());
  into.requests += p.requests;
  into.seconds += p.seconds;
  into.failures += p.failures;
  into.server_cpu_seconds += p.server_cpu_seconds;
}

double CpuUsPerRequest(const Point& p) {
  return p.requests > 0 ? p.server_cpu_seconds * 1e6 / static_cast<double>(p.requests) : 0;
}

double Percentile(std::vector<int64_t>& v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return static_cast<double>(v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]) / 1000.0;
}

std::string ProxyRequest(int spin_us) {
  return plexa::nats::RemoteRequestBytes(kTarget, 0, {{"us", std::to_string(spin_us)}});
}

std::string SelfPath() {
  char buffer[4096];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
}


struct Options {
  double seconds = 2;
  int workers = 8;
  std::vector<int> askers{1, 16};
  std::vector<int> paces_us{0, 300, 1000, 10000};
  std::vector<int> functions_us{0};
  int64_t lock_spin = -1;
};

int Run(const Options& o) {
  nats_rig::TempDir dir;
  nats_rig::Broker broker(dir.path());
  if (!broker.Start()) {
    std::fprintf(stderr, "nats_bench: the broker did not start (is nats-server installed?)\n");
    return 1;
  }
  nats_rig::Child floor({SelfPath(), "--serve-floor", broker.url()}, dir.path() + "/floor.out", dir.path() + "/floor.err");
  nats_rig::Child proxy({SelfPath(), "--serve-proxy", broker.url(), std::to_string(o.workers), std::to_string(o.lock_spin)},
                        dir.path() + "/proxy.out", dir.path() + "/proxy.err");
  const std::string subject = plexa::nats::ServiceSubject("bench#1", kServer, "mproxy", plexa::nats::Level::kAdmin);
  // Both sides answer before anything is measured.
  natsConnection* probe = Connect(broker.url());
  std::string last_answer;
  const bool up = probe != nullptr && nats_rig::WaitUntil([&] {
    natsMsg* r = nullptr;
    const std::string a = ProxyRequest(0);
    if (natsConnection_Request(&r, probe, subject.c_str(), a.data(), static_cast<int>(a.size()), 500) != NATS_OK) return false;
    // The function's own answer, not an error answer of the transport.
    last_answer.assign(natsMsg_GetData(r), static_cast<size_t>(natsMsg_GetDataLength(r)));
    natsMsg_Destroy(r);
    if (last_answer.find("done") == std::string::npos) return false;
    if (natsConnection_RequestString(&r, probe, kFloorSubject, "x", 500) != NATS_OK) return false;
    natsMsg_Destroy(r);
    return true;
  }, std::chrono::seconds(30));
  if (probe != nullptr) natsConnection_Destroy(probe);
  if (!up) {
    for (char& c : last_answer) {
      if (c == '\0') c = ' ';
    }
    std::fprintf(stderr, "nats_bench: the floor or the proxy did not answer (the proxy's last answer: \"%s\")\n",
                 last_answer.c_str());
    return 1;
  }
  std::printf("nats_bench: %s; broker %s, proxy with %d workers (NATS lock spin %lld); %.1f s per point and side, "
              "in 4 alternating slices\n",
              bench::CoresLine().c_str(), broker.url().c_str(), o.workers, static_cast<long long>(o.lock_spin), o.seconds);
  std::printf("the proxy's queues may spin %lld per mille of one processor (%lld us saved up at most); spin clock %llu ticks/us\n",
              static_cast<long long>(plexa::reference::SpinBudget::kProcessPerMille),
              static_cast<long long>(plexa::reference::SpinBudget::kProcessBurstUs),
              static_cast<unsigned long long>(plexa::reference::SpinClock::TicksPerUs()));
  std::printf("%-24s %7s %7s %9s %9s %10s %10s %7s %7s %7s %7s\n", "point", "askers", "pace us", "p50 us", "p99 us",
              "requests/s", "cpu us/req", "p50 x", "p99 x", "rps x", "cpu x");
  const auto slice = std::chrono::milliseconds(static_cast<int64_t>(o.seconds * 1000 / 4));
  for (int spin : o.functions_us) {
    for (int pace_us : o.paces_us) {
      for (int askers : o.askers) {
        const std::string proxy_bytes = ProxyRequest(spin);
        // The floor echoes a message of the same size.
        const std::string floor_bytes(proxy_bytes.size(), 'x');
        const std::chrono::microseconds pace(pace_us);
        Point f, p;
        for (int s = 0; s < 4; ++s) {
          Merge(f, Measure(broker.url(), kFloorSubject, floor_bytes, askers, slice, pace, floor.pid()));
          Merge(p, Measure(broker.url(), subject, proxy_bytes, askers, slice, pace, proxy.pid()));
        }
        const double f50 = Percentile(f.latencies_ns, 0.50), f99 = Percentile(f.latencies_ns, 0.99);
        const double p50 = Percentile(p.latencies_ns, 0.50), p99 = Percentile(p.latencies_ns, 0.99);
        const double frps = static_cast<double>(f.requests) / f.seconds, prps = static_cast<double>(p.requests) / p.seconds;
        const double fcpu = CpuUsPerRequest(f), pcpu = CpuUsPerRequest(p);
        std::printf("%-24s %7d %7d %9.1f %9.1f %10.0f %10.1f\n", "floor (plain echo)", askers, pace_us, f50, f99, frps,
                    fcpu);
        char name[64];
        std::snprintf(name, sizeof name, "proxy (%d us function)", spin);
        std::printf("%-24s %7d %7d %9.1f %9.1f %10.0f %10.1f %7.2f %7.2f %7.2f %7.2f%s\n", name, askers, pace_us, p50,
                    p99, prps, pcpu, p50 / f50, p99 / f99, prps / frps, fcpu > 0 ? pcpu / fcpu : 0,
                    p.failures + f.failures ? "  (failures!)" : "");
        std::fflush(stdout);
      }
    }
  }
  floor.Kill();
  proxy.Kill();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve-floor") == 0) return ServeFloor(argv[2]);
  if (argc >= 5 && std::strcmp(argv[1], "--serve-proxy") == 0) {
    return ServeProxy(argv[2], std::atoi(argv[3]), std::atoll(argv[4]));
  }
  Options o;
  CLI::App app{
      "The remote round trip through a NATS broker (started on loopback) against a plain NATS echo, measured in "
      "the same run: latency, throughput and the serving process's CPU per request, as ratios to the echo's. "
      "Pin it with taskset -c LIST: it prints the cores it may use."};
  app.add_option("--seconds", o.seconds, "seconds per point and side, in 4 alternating slices")
      ->capture_default_str()
      ->check(CLI::PositiveNumber);
  app.add_option("--workers", o.workers, "the proxy's worker threads")->capture_default_str()->check(CLI::Range(1, 64));
  app.add_option("--askers", o.askers, "concurrent askers per point, one connection each")
      ->capture_default_str()
      ->check(CLI::Range(1, 256));
  app.add_option("--pace-us", o.paces_us, "a request every this many us per asker (0: back to back)")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--function-us", o.functions_us, "the management function's busy time, us")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--nats-lock-spin", o.lock_spin,
                 "the serving proxy's NATS client lock spin count (nats_Open; -1: the library's default)")
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);
  return Run(o);
}
