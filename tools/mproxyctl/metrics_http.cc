// serve-metrics over cpp-httplib; see metrics_http.h.
#include "tools/mproxyctl/metrics_http.h"

#include <httplib.h>

#include <cstdint>
#include <cstdlib>
#include <thread>

#include "tools/mproxyctl/lib/platform.h"

namespace mproxyctl {

namespace {
constexpr size_t kServerThreads = 64;
}  // namespace

bool MetricsHttpAvailable() { return true; }

void AddMetricsRoutes(httplib::Server& server, const HttpHandler& handle) {
  server.Get(".*", [&handle](const httplib::Request& request, httplib::Response& response) {
    HttpGet get;
    get.path = request.path;
    for (const auto& p : request.params) get.params.emplace(p.first, p.second);
    get.accept = request.get_header_value("Accept");
    get.host = request.get_header_value("Host");
    get.authorization = request.get_header_value("Authorization");
    get.cookie = request.get_header_value("Cookie");
    const std::string timeout = request.get_header_value("X-Prometheus-Scrape-Timeout-Seconds");
    char* end = nullptr;
    const double seconds = timeout.empty() ? 0 : std::strtod(timeout.c_str(), &end);
    if (end != nullptr && *end == '\0' && seconds > 0 && seconds < 86400) get.scrape_timeout_s = seconds;
    const HttpAnswer answer = handle(get);
    response.status = answer.status;
    for (const auto& h : answer.headers) response.set_header(h.first, h.second);
    response.set_content(answer.body, answer.content_type);
  });
}

bool ServeMetricsHttp(const std::string& host, int port, const HttpHandler& handle,
                      const std::function<void(int port)>& listening, std::string* error) {
  httplib::Server server;
  // Per-host targets come as many scrapes at once, and one of a host that
  // does not answer holds its thread for the whole deadline: enough threads
  // that a few such hosts do not queue the others' scrapes behind them.
  server.new_task_queue = [] { return new httplib::ThreadPool(kServerThreads); };
  AddMetricsRoutes(server, handle);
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
