// The HTTP side of `mproxyctl serve-metrics`: serves GET requests for
// Prometheus (the documents and service discovery; cmd_metrics.cc decides
// what each path answers). Built with cpp-httplib where the build finds it
// (metrics_http.cc); elsewhere metrics_http_none.cc says that the command is
// not available in this build.
//
// Thread safety: the handler is called on the server's threads, possibly
// several at once; it must be thread-safe.
#ifndef MPROXY_TOOLS_MPROXYCTL_METRICS_HTTP_H_
#define MPROXY_TOOLS_MPROXYCTL_METRICS_HTTP_H_

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/mproxyctl/lib/metrics.h"

namespace httplib {
class Server;
}

namespace mproxyctl {

struct HttpGet {
  std::string path;
  std::map<std::string, std::string> params;  // the query's, decoded
  std::string accept;                         // the Accept header
  std::string host;                           // the Host header: how the client reached us
  double scrape_timeout_s = 0;                // X-Prometheus-Scrape-Timeout-Seconds; 0 when absent
  std::string authorization;                  // the Authorization header
  std::string cookie;                         // the Cookie header
};

struct HttpAnswer {
  HttpAnswer(int status_code = 200, std::string text = "",
             std::string type = "text/plain; charset=utf-8")
      : status(status_code), body(std::move(text)), content_type(std::move(type)) {}
  int status;
  std::string body;
  std::string content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // more headers to send
};

using HttpHandler = std::function<HttpAnswer(const HttpGet& request)>;

// The one route of the server: every GET, its path, query, Accept, Host and
// scrape time-out read into an HttpGet for |handle|. Apart from the
// listening, so that a fuzzer can drive requests through it. |handle| must
// outlive |server|.
void AddMetricsRoutes(httplib::Server& server, const HttpHandler& handle);

// False when this build has no HTTP server.
bool MetricsHttpAvailable();

// Listens on |host|:|port| (port 0: any free port), calls |listening| with
// the bound port, and serves every GET with |handle| until
// tools::StopSignal is requested. False with |error| when it cannot listen.
bool ServeMetricsHttp(const std::string& host, int port, const HttpHandler& handle,
                      const std::function<void(int port)>& listening, std::string* error);

}  // namespace mproxyctl

namespace ctl {
class Session;
// Where `metrics`, `serve-metrics` and `serve` get the proxies: the chosen
// transport's, else this machine's. Null with the failure reported.
std::unique_ptr<tools::MetricsSource> MetricsSourceFor(Session& session, int* code);
// A collector of MetricsSourceFor's proxies that waits at most the
// session's time-out for answers (over |options|' other settings). Null
// with the failure reported.
std::unique_ptr<tools::MetricsCollector> CollectorFor(Session& session, int* code,
                                                      tools::CollectorOptions options = {});
// Splits "HOST:PORT" (port 0 to 65535; HOST may be "[::1]").
bool ParseListenAddress(const std::string& text, std::string* host, int* port, std::string* error);
}  // namespace ctl

#endif  // MPROXY_TOOLS_MPROXYCTL_METRICS_HTTP_H_
