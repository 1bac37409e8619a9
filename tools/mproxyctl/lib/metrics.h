// The proxies' counters and worker states as metrics for Prometheus and
// other OpenMetrics consumers: collecting them (functions 1 and 2 of each
// proxy, all proxies asked at once within one deadline) over the local
// channel or a transport's own MetricsSource, remembering the proxies seen,
// and writing them in the OpenMetrics 1.0 text format or the older
// Prometheus text format 0.0.4.
//
// Families (labels app and server on every proxy's sample, worker on the
// workers'; machine and pid too where two proxies share app and server):
//   mproxy_up                         gauge    1 when the proxy answered both functions
//   mproxy_build_info                 info     labels tool_version (this exporter)
//                                              and module_version (the host's
//                                              module, "unknown" when not told)
//   mproxy_start_time_seconds         gauge    when the proxy's process started (Unix time)
//   mproxy_local_requests_total       counter  local_req_count
//   mproxy_local_answers_total        counter  local_res_count
//   mproxy_remote_requests_total      counter  req_count
//   mproxy_remote_answers_total       counter  res_count
//   mproxy_worker_takes_total         counter  Remote_wake_times
//   mproxy_pipe_reads_total           counter  local_wake_times
//   mproxy_local_takes_total          counter  worker_wake_times
//   mproxy_pipe_read_attempts_total   counter  readTimes
//   mproxy_workers                    gauge    number of worker threads
//   mproxy_worker_messages_total      counter  ProcessTimes, per worker
//   mproxy_worker_queue_length        gauge    QueLen, per worker
// and, in the exporter's own document (no proxy labels):
//   mproxy_exporter_hosts_known          gauge  proxies asked (found, remembered, named)
//   mproxy_exporter_hosts_answering      gauge  proxies that answered
//   mproxy_exporter_collection_seconds   gauge  how long the collection took
//   mproxy_exporter_discovery_ok         gauge  1 when the latest discovery worked
// The worker's latest request (PluginId, FunctionNo) is left out: as labels
// it would make a new series with every request.
// The proxy's counters are 32-bit and signed; they are written as the
// unsigned 32-bit number of the same bits, so they only grow until they wrap
// at 2^32 (which Prometheus takes for a reset, as it takes a restart).
// Columns a proxy answers beyond these become gauges named
// mproxy_status_<column> and mproxy_worker_<column>; a column whose name
// would be that of another family (or another column's) gets a suffix made
// from its own name, so that two columns never share a family.
//
// Thread safety: FormatMetrics and MetricsTargets are pure / read-only;
// a MetricsCollector may be used by several threads at once, and so must a
// MetricsSource's AskAll.
#ifndef MPROXY_TOOLS_MPROXYCTL_LIB_METRICS_H_
#define MPROXY_TOOLS_MPROXYCTL_LIB_METRICS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/reference/pack.h"
#include "tools/mproxyctl/lib/local_client.h"

namespace tools {

// A proxy to ask, with what is known of it before asking.
struct MetricsTarget {
  std::string app;
  std::string server;
  std::string machine;         // empty when unknown
  int64_t pid = 0;             // 0 when unknown
  double start_time_s = 0;     // Unix time its process started; 0 when unknown
  std::string module_version;  // empty when unknown
};

// A target known by its identities alone.
inline MetricsTarget TargetNamed(std::string app, std::string server) {
  MetricsTarget t;
  t.app = std::move(app);
  t.server = std::move(server);
  return t;
}

// What one proxy answered.
struct ProxyMetrics {
  std::string app;
  std::string server;
  std::string machine;
  int64_t pid = 0;
  double start_time_s = 0;
  std::string module_version;
  bool up = false;             // both answers arrived with return code 0
  std::string error;           // why not, when !up
  plexa::reference::Table status;   // function 1
  plexa::reference::Table threads;  // function 2
};
ProxyMetrics MetricsOf(const MetricsTarget& target);

enum class MetricsFormat {
  kOpenMetrics,  // OpenMetrics 1.0 text, ends with "# EOF"
  kPrometheus,   // Prometheus text format 0.0.4
};

inline constexpr char kOpenMetricsContentType[] =
    "application/openmetrics-text; version=1.0.0; charset=utf-8";
inline constexpr char kPrometheusContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// The HTTP Content-Type of |format|.
const char* MetricsContentType(MetricsFormat format);
// The format an HTTP client asks for in its Accept header: OpenMetrics when
// it names application/openmetrics-text, else the Prometheus text format.
MetricsFormat MetricsFormatForAccept(const std::string& accept);

// The exporter's own figures for one collection.
struct ExporterStats {
  size_t hosts_known = 0;
  size_t hosts_answering = 0;
  double collection_seconds = 0;
  bool discovery_ok = true;
};

struct FormatOptions {
  std::string tool_version = "unknown";  // mproxy_build_info's tool_version
  const ExporterStats* exporter = nullptr;  // adds the mproxy_exporter_ families
};

// The document for |proxies|, in the order given. Label values and help
// texts that are not valid UTF-8 (the framework's texts are 8-bit) have each
// such byte written as the character of the same number, so the output is
// always UTF-8.
std::string FormatMetrics(const std::vector<ProxyMetrics>& proxies, MetricsFormat format,
                          const FormatOptions& options = {});

// Which proxies to ask: with both identities given, that one; otherwise
// every proxy this user can see whose identities match the given ones.
// When the platform cannot list pipes (|*listable| false), the given
// identities completed with demo#1 / host#1.
std::vector<MetricsTarget> MetricsTargets(const std::string& app, const std::string& server,
                                          bool* listable);

// Where metrics come from: the proxies to ask and a way to ask them for
// functions 1 and 2 of plug-in "mproxy" (the local pipes, or a bus).
class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  // The proxies there are now, in the order to show them; false with
  // |error| when they cannot be known (discovery failed, broker gone).
  virtual bool Targets(std::vector<MetricsTarget>* targets, std::string* error) = 0;
  // Asks every target at once, all answers within |budget_ms|: one entry of
  // |out| per target, in order, down with the reason where it did not
  // answer both functions with return code 0.
  virtual void AskAll(const std::vector<MetricsTarget>& targets, uint32_t budget_ms,
                      std::vector<ProxyMetrics>* out) = 0;
  // Whether proxies can be reached at all now (e.g. the broker connection
  // is up); |why| when not.
  virtual bool Reachable(std::string* why) {
    (void)why;
    return true;
  }
  // Runs |function| of |plugin| with no fields on |target| within
  // |budget_ms| (the console's read-only views: the proxy's function list,
  // the host's plug-ins); false with |error| when no answer came.
  virtual bool CallOne(const MetricsTarget& target, const std::string& plugin, int32_t function,
                       uint32_t budget_ms, plexa::reference::Table* answer, std::string* error) {
    (void)target, (void)plugin, (void)function, (void)budget_ms, (void)answer;
    *error = "this channel cannot ask single functions";
    return false;
  }
  // The processes the latest Targets() found that do not serve because
  // another process has their identities (over NATS: duplicates the
  // subject's claim refused); they are never asked. None by default.
  virtual std::vector<MetricsTarget> StandingBy() { return {}; }
  // Whether Targets() takes long (a discovery window), so that a server
  // should refresh it in the background instead of at every scrape.
  virtual bool SlowTargets() const { return false; }
  // Why Targets() came back empty, and what to do, for the operator.
  virtual std::string NoTargets() const = 0;
  virtual std::string NoTargetsHint() const = 0;
};

// The proxies of this machine over their pipes: those MetricsTargets()
// finds for |app| / |server|, each asked on a thread of its own. A client
// is kept per proxy between collections (the proxy keeps the answer pipe of
// each client number it has seen) and dropped when a call fails.
class LocalMetricsSource final : public MetricsSource {
 public:
  LocalMetricsSource(std::string app, std::string server) : app_(std::move(app)), server_(std::move(server)) {}
  bool Targets(std::vector<MetricsTarget>* targets, std::string* error) override;
  void AskAll(const std::vector<MetricsTarget>& targets, uint32_t budget_ms, std::vector<ProxyMetrics>* out) override;
  bool CallOne(const MetricsTarget& target, const std::string& plugin, int32_t function, uint32_t budget_ms,
               plexa::reference::Table* answer, std::string* error) override;
  std::string NoTargets() const override { return "no proxy runs on this machine for this user"; }
  std::string NoTargetsHint() const override {
    return "start one with `plexa-host &`, or name one with --app NAME#ID --server NAME#ID";
  }

 private:
  std::unique_ptr<LocalClient> TakeClient(const MetricsTarget& target);
  void ReturnClient(const MetricsTarget& target, std::unique_ptr<LocalClient> client);

  const std::string app_, server_;
  std::mutex lock_;  // guards clients_
  std::map<std::pair<std::string, std::string>, std::unique_ptr<LocalClient>> clients_;
};

// Marks |p| down or up from its two answers (return codes, error_info).
void SettleProxyMetrics(ProxyMetrics* p, bool status_answered, const std::string& status_error,
                        bool threads_answered, const std::string& threads_error);

struct CollectorOptions {
  uint32_t timeout_ms = 5000;       // the longest a collection waits for answers
  uint32_t retention_s = 300;       // how long a proxy no longer found stays, down
  std::vector<MetricsTarget> static_targets;  // always asked
  // The clock for retention (tests give their own).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
};

// One collection: the proxies with their answers, or why the fleet cannot
// be known (then a server answers 503, never an empty fleet).
struct Collection {
  bool ok = true;
  bool known = true;  // CollectOne: false when no known proxy has those identities
  std::string error;
  std::vector<ProxyMetrics> proxies;
  ExporterStats stats;
};

class MetricsCollector {
 public:
  MetricsCollector(std::unique_ptr<MetricsSource> source, CollectorOptions options)
      : source_(std::move(source)), options_(std::move(options)) {}
  // Finds the proxies there are now and remembers them; a proxy found
  // before and missing now stays known for the retention. False when
  // finding failed (what is known stays as it is).
  bool Refresh();
  // The proxies known: found, remembered and named, in order. Refreshes
  // first when nothing was ever found.
  std::vector<MetricsTarget> Known();
  // Asks every known proxy within min(|budget_ms|, the time-out); with
  // |refresh|, finds the proxies first. Not ok when the proxies cannot be
  // reached, or finding them failed with none known.
  Collection Collect(uint32_t budget_ms, bool refresh);
  // Asks the proxies known by |server| (and |app| when given); none when
  // none is known (|known| false): identities from outside never name a
  // pipe or subject the exporter did not find or was not given.
  Collection CollectOne(const std::string& app, const std::string& server, uint32_t budget_ms);
  MetricsSource& source() { return *source_; }

 private:
  struct Remembered {
    MetricsTarget target;
    std::chrono::steady_clock::time_point last_seen;
  };
  Collection Ask(const std::vector<MetricsTarget>& targets, uint32_t budget_ms);

  const std::unique_ptr<MetricsSource> source_;
  const CollectorOptions options_;
  std::mutex refresh_lock_;  // one discovery at a time
  std::mutex lock_;          // guards what follows
  std::vector<Remembered> known_;
  bool found_once_ = false;
  bool discovery_ok_ = false;
  std::string discovery_error_;
};

}  // namespace tools

#endif  // MPROXY_TOOLS_MPROXYCTL_LIB_METRICS_H_
