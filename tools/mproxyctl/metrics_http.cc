// serve-metrics over cpp-httplib; see metrics_http.h.
#include "tools/mproxyctl/metrics_http.h"

#include <httplib.h>

#include <cstdint>
#include <thread>

#include "tools/mproxyctl/lib/platform.h"

namespace mproxyctl {

bool MetricsHttpAvailable() { return true; }

void AddMetricsRoutes(httplib::Server& server, const MetricsRender& render) {
  server.Get("/metrics", [&render](const httplib::Request& request, httplib::Response& response) {
    const tools::MetricsFormat format = tools::MetricsFormatForAccept(request.get_header_value("Accept"));
    response.set_content(render(format), tools::MetricsContentType(format));
  });
  server.Get("/", [](const httplib::Request&, httplib::Response& response) {
    response.set_content("mproxyctl serve-metrics: the metrics are at /metrics\n", "text/plain; charset=utf-8");
  });
}

bool ServeMetricsHttp(const std::string& host, int port, const MetricsRender& render,
                      const std::function<void(int port)>& listening, std::string* error) {
  httplib::Server server;
  AddMetricsRoutes(server, render);
  const int bound = port == 0 ? server.bind_to_any_port(host) : (server.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    *error = "cannot listen on " + host + ":" + std::to_string(port) +
             " (address in use, not an address of this machine, or a port below 1024 without the right)";
    return false;
  }
  // The stop signal ends the server from a thread of its own; the main
  // thread serves.
  std::thread stopper([&server] {
    tools::StopSignal::WaitFor(UINT32_MAX);
    server.stop();
  });
  listening(bound);
  const bool stopping = tools::StopSignal::Requested();
  const bool served = server.listen_after_bind();
  const bool asked = stopping || tools::StopSignal::Requested();
  tools::StopSignal::Request();  // ends the stopper when the server ended by itself
  stopper.join();
  if (!served && !asked) {
    *error = "the HTTP server on " + host + ":" + std::to_string(bound) + " failed";
    return false;
  }
  return true;
}

}  // namespace mproxyctl
