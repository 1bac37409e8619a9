// The HTTP side of `mproxyctl serve-metrics`: serves GET /metrics for
// Prometheus. Built with cpp-httplib where the build finds it
// (metrics_http.cc); elsewhere metrics_http_none.cc says that the command is
// not available in this build.
//
// Thread safety: |render| is called on the server's threads, possibly
// several at once; it must be thread-safe.
#ifndef MPROXY_TOOLS_MPROXYCTL_METRICS_HTTP_H_
#define MPROXY_TOOLS_MPROXYCTL_METRICS_HTTP_H_

#include <functional>
#include <string>

#include "tools/mproxyctl/lib/metrics.h"

namespace httplib {
class Server;
}

namespace mproxyctl {

// Produces the document for one scrape in |format|.
using MetricsRender = std::function<std::string(tools::MetricsFormat format)>;

// The routes of the server: GET /metrics (the format the Accept header
// asks for) and GET /. Apart from the listening, so that a fuzzer can drive
// requests through them. |render| must outlive |server|.
void AddMetricsRoutes(httplib::Server& server, const MetricsRender& render);

// False when this build has no HTTP server.
bool MetricsHttpAvailable();

// Listens on |host|:|port| (port 0: any free port), calls |listening| with
// the bound port, and serves until tools::StopSignal is requested. False
// with |error| when it cannot listen.
bool ServeMetricsHttp(const std::string& host, int port, const MetricsRender& render,
                      const std::function<void(int port)>& listening, std::string* error);

}  // namespace mproxyctl

#endif  // MPROXY_TOOLS_MPROXYCTL_METRICS_HTTP_H_
