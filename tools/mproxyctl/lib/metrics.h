// The proxies' counters and worker states as metrics for Prometheus and
// other OpenMetrics consumers: collecting them (functions 1 and 2 of each
// proxy) over the local channel or a transport's own MetricsSource and writing them in the OpenMetrics 1.0
// text format or the older Prometheus text format 0.0.4.
//
// Families (labels app and server on every sample, worker on the workers'):
//   mproxy_up                         gauge    1 when the proxy answered both functions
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
//   mproxy_worker_request_info        info     value 1, labels plugin and
//                                              function: PluginId and
//                                              FunctionNo of the worker's
//                                              latest request
// The proxy's counters are 32-bit and signed; they are written as the
// unsigned 32-bit number of the same bits, so they only grow until they wrap
// at 2^32 (which Prometheus takes for a reset, as it takes a restart).
// Columns a proxy answers beyond these become gauges named
// mproxy_status_<column> and mproxy_worker_<column>.
//
// Thread safety: FormatMetrics and MetricsTargets are pure / read-only;
// a MetricsCollector may be used by several threads (one collection runs at
// a time: a proxy's local channel serves one request at a time anyway).
#ifndef MPROXY_TOOLS_MPROXYCTL_LIB_METRICS_H_
#define MPROXY_TOOLS_MPROXYCTL_LIB_METRICS_H_

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/reference/pack.h"
#include "tools/mproxyctl/lib/local_client.h"

namespace tools {

// What one proxy answered.
struct ProxyMetrics {
  std::string app;
  std::string server;
  bool up = false;             // both answers arrived with return code 0
  std::string error;           // why not, when !up
  plexa::reference::Table status;   // function 1
  plexa::reference::Table threads;  // function 2
};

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

// The document for |proxies|, in the order given. Label values that are not
// valid UTF-8 (the framework's texts are 8-bit) have each such byte written
// as the character of the same number, so the output is always UTF-8.
std::string FormatMetrics(const std::vector<ProxyMetrics>& proxies, MetricsFormat format);

// Which proxies to ask: with both identities given, that one; otherwise
// every proxy this user can see whose identities match the given ones.
// When the platform cannot list pipes (|*listable| false), the given
// identities completed with demo#1 / host#1.
struct MetricsTarget {
  std::string app;
  std::string server;
};
std::vector<MetricsTarget> MetricsTargets(const std::string& app, const std::string& server,
                                          bool* listable);

// Where metrics come from: the proxies to ask and a way to ask one of them
// for a function of plug-in "mproxy" (the local pipes, or a bus).
class MetricsSource {
 public:
  virtual ~MetricsSource() = default;
  // The proxies to ask now, in the order to show them.
  virtual std::vector<MetricsTarget> Targets() = 0;
  // Function |function| of |target|'s plug-in "mproxy": true with the
  // answer (any return code), else false with |error| set.
  virtual bool Ask(const MetricsTarget& target, int32_t function, uint32_t timeout_ms,
                   plexa::reference::Table* answer, std::string* error) = 0;
  // Why Targets() came back empty, and what to do, for the operator.
  virtual std::string NoTargets() const = 0;
  virtual std::string NoTargetsHint() const = 0;
};

// The proxies of this machine over their pipes: those MetricsTargets()
// finds for |app| / |server|. A client is kept per proxy between
// collections (the proxy keeps the answer pipe of each client number it has
// seen) and dropped when a call fails or the proxy is no longer listed.
class LocalMetricsSource final : public MetricsSource {
 public:
  LocalMetricsSource(std::string app, std::string server) : app_(std::move(app)), server_(std::move(server)) {}
  std::vector<MetricsTarget> Targets() override;
  bool Ask(const MetricsTarget& target, int32_t function, uint32_t timeout_ms, plexa::reference::Table* answer,
           std::string* error) override;
  std::string NoTargets() const override { return "no proxy runs on this machine for this user"; }
  std::string NoTargetsHint() const override {
    return "start one with `plexa-host &`, or name one with --app NAME#ID --server NAME#ID";
  }

 private:
  const std::string app_, server_;
  std::map<std::pair<std::string, std::string>, std::unique_ptr<LocalClient>> clients_;
};

class MetricsCollector {
 public:
  MetricsCollector(std::unique_ptr<MetricsSource> source, uint32_t timeout_ms)
      : source_(std::move(source)), timeout_ms_(timeout_ms) {}
  // Asks every target the source lists for functions 1 and 2, one after
  // the other; a target that does not answer both with return code 0 is
  // down, with the reason.
  std::vector<ProxyMetrics> Collect();
  const MetricsSource& source() const { return *source_; }

 private:
  std::mutex lock_;  // one collection at a time; guards source_
  const std::unique_ptr<MetricsSource> source_;
  const uint32_t timeout_ms_;
};

}  // namespace tools

#endif  // MPROXY_TOOLS_MPROXYCTL_LIB_METRICS_H_
