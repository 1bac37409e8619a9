// `metrics` and `serve-metrics`; see metrics.h.
#include "tools/ctl/metrics.h"

#include <cstdio>
#include <vector>

#include "tools/common/metrics.h"
#include "tools/ctl/metrics_http.h"

namespace mproxyctl {

namespace {

// Prints the metrics of the reachable proxies once, or serves them over HTTP with a fresh
// collection for each rendering. Both entry points go from the target list through a
// MetricsCollector to FormatMetrics; the one-shot run then turns the answers into its exit code.
// Standard output carries the document or the listening line while complaints go to standard
// error, so a pipe reads clean metrics text.
void Note(const std::string& text) { std::fprintf(stderr, "mproxyctl: %s\n", text.c_str()); }

// Notes on standard error what a collection found; true when any proxy
// answered.
bool Report(const std::vector<tools::MetricsTarget>& targets, bool listable,
            const std::vector<tools::ProxyMetrics>& proxies) {
  bool any = false;
  for (const auto& p : proxies) {
    if (!p.up) Note(p.app + " / " + p.server + " did not answer: " + p.error);
    any = any || p.up;
  }
  if (targets.empty()) {
    Note(listable ? "no proxy runs on this machine for this user (start one with `plexa-host &`)"
                  : "this platform cannot list named pipes; name the process with --app and --server");
  }
  return any;
}

}  // namespace

bool ParseListen(const std::string& text, std::string* host, int* port, std::string* error) {
  // The last colon divides, so "[::1]:9464" gives the host "[::1]" and the port 9464.
  const size_t colon = text.rfind(':');
  // These tests come before std::stoi, which throws on text without digits or beyond int: after
  // them it sees one to five digits, 99999 at most.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon - 1 > 5 ||
      text.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    *error = "--listen needs HOST:PORT, as 127.0.0.1:9464, not " + text;
    return false;
  }
  const int p = std::stoi(text.substr(colon + 1));
  if (p > 65535) {
    *error = "--listen: port " + std::to_string(p) + " is beyond 65535";
    return false;
  }
  std::string h = text.substr(0, colon);
  // The outputs are written only from here on, so a refusal leaves the caller's host and port as
  // they were.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = h;
  *port = p;
  return true;
}

int RunMetrics(const MetricsOptions& options) {
  tools::MetricsFormat format;
  if (options.format == "openmetrics") {
    format = tools::MetricsFormat::kOpenMetrics;
  } else if (options.format == "prometheus") {
    format = tools::MetricsFormat::kPrometheus;
  } else {
    Note("--format is openmetrics or prometheus, not " + options.format);
    return 1;
  }
  bool listable = true;
  const auto targets = tools::MetricsTargets(options.app, options.server, &listable);
  tools::MetricsCollector collector(options.timeout_ms);
  const auto proxies = collector.Collect(targets);
  const std::string text = tools::FormatMetrics(proxies, format);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  return Report(targets, listable, proxies) ? 0 : 2;
}

int RunServeMetrics(const MetricsOptions& options) {
  std::string host, error;
  int port = 0;
  if (!ParseListen(options.listen, &host, &port, &error)) {
    Note(error);
    return 1;
  }
  if (!MetricsHttpAvailable()) {
    // Called with empty callbacks for the reason it puts in |error|.
    ServeMetricsHttp(host, port, {}, {}, &error);
    Note(error);
    return 6;
  }
  tools::MetricsCollector collector(options.timeout_ms);
  auto render = [&](tools::MetricsFormat format) {
    bool listable = true;
    return tools::FormatMetrics(collector.Collect(tools::MetricsTargets(options.app, options.server, &listable)),
                                format);
  };
  auto listening = [&](int bound) {
    // The bracketed temporary lives until printf returns, so its c_str() stays valid. The port
    // shown is the bound one, which matters when port 0 was asked for.
    std::printf("mproxyctl: serving metrics on http://%s:%d/metrics (Ctrl-C ends)\n",
                host.find(':') != std::string::npos ? ("[" + host + "]").c_str() : host.c_str(), bound);
    std::fflush(stdout);
  };
  if (!ServeMetricsHttp(host, port, render, listening, &error)) {
    Note(error);
    return 6;
  }
  return 0;
}

}  // namespace mproxyctl
