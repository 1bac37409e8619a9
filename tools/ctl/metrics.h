// `mproxyctl metrics` and `mproxyctl serve-metrics`: the counters and worker
// states of every proxy the tool can reach, in the OpenMetrics text format
// (tools/common/metrics.h names the families), printed once or served over
// HTTP for Prometheus to scrape.
#ifndef MPROXY_TOOLS_CTL_METRICS_H_
#define MPROXY_TOOLS_CTL_METRICS_H_

#include <cstdint>
#include <string>

namespace mproxyctl {

struct MetricsOptions {
  std::string app;     // "" : every proxy `ps` finds (that matches the other)
  std::string server;
  uint32_t timeout_ms = 5000;          // per answer
  std::string format = "openmetrics";  // metrics: openmetrics | prometheus
  std::string listen = "127.0.0.1:9464";  // serve-metrics: HOST:PORT (port 0: any)
};

// Exit codes as the tool's: 0 when at least one proxy answered, 1 for a
// bad --format or --listen, 2 when none was found or none answered (the
// document is printed all the same), 6 when the server cannot listen.
int RunMetrics(const MetricsOptions& options);
int RunServeMetrics(const MetricsOptions& options);

// Splits "HOST:PORT" (port 0 to 65535; HOST may be "[::1]"). False with
// |error| for anything else.
bool ParseListen(const std::string& text, std::string* host, int* port, std::string* error);

}  // namespace mproxyctl

#endif  // MPROXY_TOOLS_CTL_METRICS_H_
