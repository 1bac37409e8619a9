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
// each asking and waiting for its answer; the bench prints the p50 and p99
// of the round trip, the requests per second and the processor time that
// the serving process spent per request (user and system), and the ratios
// to the floor. Points alternate with their floor in slices so that the machine's
// drift falls on both alike. The broker is started by the bench on a free
// loopback port and stopped at the end.
//
//   nats_bench [--seconds S]   (default 2 s per point and side)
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

int ServeProxy(const std::string& url, int workers) {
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
  NatsHostInfo info{"bench#1", kServer, "mproxy", workers};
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

// User and system time of process |pid| so far, in seconds.
double CpuSeconds(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (f == nullptr) return 0;
  char line[2048] = {0};
  const bool read = std::fgets(line, sizeof line, f) != nullptr;
  std::fclose(f);
  // The command name is in parentheses and may hold spaces: count from its end.
  const char* p = read ? std::strrchr(line, ')') : nullptr;
  if (p == nullptr) return 0;
  unsigned long long utime = 0, stime = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &utime, &stime) != 2) return 0;
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// |askers| threads, each on its own connection, ask |subject| with |bytes|
// for |slice| and keep every round trip.
Point Measure(const std::string& url, const std::string& subject, const std::string& bytes, int askers,
              std::chrono::milliseconds slice, pid_t server) {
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
      while (Clock::now() < until) {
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

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::strcmp(argv[1], "--serve-floor") == 0) return ServeFloor(argv[2]);
  if (argc >= 4 && std::strcmp(argv[1], "--serve-proxy") == 0) return ServeProxy(argv[2], std::atoi(argv[3]));
  double seconds = 2;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
  }
  nats_rig::TempDir dir;
  nats_rig::Broker broker(dir.path());
  if (!broker.Start()) {
    std::fprintf(stderr, "nats_bench: the broker did not start (is nats-server installed?)\n");
    return 1;
  }
  constexpr int kWorkers = 8;
  nats_rig::Child floor({SelfPath(), "--serve-floor", broker.url()}, dir.path() + "/floor.out", dir.path() + "/floor.err");
  nats_rig::Child proxy({SelfPath(), "--serve-proxy", broker.url(), std::to_string(kWorkers)},
                        dir.path() + "/proxy.out", dir.path() + "/proxy.err");
  const std::string subject = plexa::nats::ServiceSubject(kServer, "mproxy");
  // Both sides answer before anything is measured.
  natsConnection* probe = Connect(broker.url());
  const bool up = probe != nullptr && nats_rig::WaitUntil([&] {
    natsMsg* r = nullptr;
    const std::string a = ProxyRequest(0);
    if (natsConnection_Request(&r, probe, subject.c_str(), a.data(), static_cast<int>(a.size()), 500) != NATS_OK) return false;
    natsMsg_Destroy(r);
    if (natsConnection_RequestString(&r, probe, kFloorSubject, "x", 500) != NATS_OK) return false;
    natsMsg_Destroy(r);
    return true;
  }, std::chrono::seconds(30));
  if (probe != nullptr) natsConnection_Destroy(probe);
  if (!up) {
    std::fprintf(stderr, "nats_bench: the floor or the proxy did not answer\n");
    return 1;
  }
  std::printf("nats_bench: broker %s, proxy with %d workers; %.1f s per point and side, in 4 alternating slices\n",
              broker.url().c_str(), kWorkers, seconds);
  std::printf("%-26s %8s %10s %10s %12s %12s %8s %8s %8s %8s\n", "point", "askers", "p50 us", "p99 us",
              "requests/s", "cpu us/req", "p50 x", "p99 x", "rps x", "cpu x");
  const auto slice = std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000 / 4));
  for (int spin : {0, 10}) {
    for (int askers : {1, 16}) {
      const std::string proxy_bytes = ProxyRequest(spin);
      // The floor echoes a message of the same size.
      const std::string floor_bytes(proxy_bytes.size(), 'x');
      Point f, p;
      for (int s = 0; s < 4; ++s) {
        Merge(f, Measure(broker.url(), kFloorSubject, floor_bytes, askers, slice, floor.pid()));
        Merge(p, Measure(broker.url(), subject, proxy_bytes, askers, slice, proxy.pid()));
      }
      const double f50 = Percentile(f.latencies_ns, 0.50), f99 = Percentile(f.latencies_ns, 0.99);
      const double p50 = Percentile(p.latencies_ns, 0.50), p99 = Percentile(p.latencies_ns, 0.99);
      const double frps = static_cast<double>(f.requests) / f.seconds, prps = static_cast<double>(p.requests) / p.seconds;
      const double fcpu = CpuUsPerRequest(f), pcpu = CpuUsPerRequest(p);
      std::printf("%-26s %8d %10.1f %10.1f %12.0f %12.1f\n", "floor (plain echo)", askers, f50, f99, frps, fcpu);
      char name[64];
      std::snprintf(name, sizeof name, "proxy (%d us function)", spin);
      std::printf("%-26s %8d %10.1f %10.1f %12.0f %12.1f %8.2f %8.2f %8.2f %8.2f%s\n", name, askers, p50, p99, prps,
                  pcpu, p50 / f50, p99 / f99, prps / frps, fcpu > 0 ? pcpu / fcpu : 0,
                  p.failures + f.failures ? "  (failures!)" : "");
      std::fflush(stdout);
    }
  }
  floor.Kill();
  proxy.Kill();
  return 0;
}
