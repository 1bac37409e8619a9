// The requests mproxyctl serve-metrics takes from anyone who reaches its
// port: request line, query parameters and headers of any bytes, read by
// cpp-httplib and answered through the tool's own routes
// (AddMetricsRoutes). The input is the bytes of one connection.
//
// Checked: whatever the request, the answer is one HTTP/1.1 status line;
// the handler is called at most once, with a scrape time-out that is either
// absent (0) or a positive number of seconds under a day; and what the
// handler answers goes out with its status, its content type and its body.
#include <httplib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/mproxyctl/lib/metrics.h"
#include "tools/mproxyctl/metrics_http.h"

namespace {

// One connection's bytes in, what the server writes out.
class MemoryStream final : public httplib::Stream {
 public:
  MemoryStream(const uint8_t* data, size_t size) : in_(reinterpret_cast<const char*>(data), size) {}
  bool is_readable() const override { return true; }
  bool is_writable() const override { return true; }
  ssize_t read(char* ptr, size_t size) override {
    if (at_ >= in_.size()) return 0;
    const size_t n = std::min(size, in_.size() - at_);
    in_.copy(ptr, n, at_);
    at_ += n;
    return static_cast<ssize_t>(n);
  }
  ssize_t write(const char* ptr, size_t size) override {
    out.append(ptr, size);
    return static_cast<ssize_t>(size);
  }
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 40000;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 9464;
  }
  socket_t socket() const override { return INVALID_SOCKET; }

  std::string out;

 private:
  const std::string in_;
  size_t at_ = 0;
};

class FuzzServer final : public httplib::Server {
 public:
  bool Process(httplib::Stream& stream) {
    bool closed = false;
    return process_request(stream, true, closed, nullptr);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static mproxyctl::HttpGet seen;
  static int calls;
  static const mproxyctl::HttpHandler handle = [](const mproxyctl::HttpGet& get) {
    seen = get;
    ++calls;
    mproxyctl::HttpAnswer answer;
    const tools::MetricsFormat format = tools::MetricsFormatForAccept(get.accept);
    answer.content_type = tools::MetricsContentType(format);
    answer.body = format == tools::MetricsFormat::kOpenMetrics ? "doc in openmetrics\n# EOF\n"
                                                               : "doc in prometheus\n";
    return answer;
  };
  static FuzzServer* server = [] {
    auto* s = new FuzzServer();
    mproxyctl::AddMetricsRoutes(*s, handle);
    return s;
  }();
  calls = 0;
  MemoryStream stream(data, size);
  server->Process(stream);
  if (stream.out.empty()) return 0;  // the request ended before a line could be read
  if (stream.out.rfind("HTTP/1.1 ", 0) != 0) std::abort();
  if (calls > 1) std::abort();
  if (calls == 1) {
    if (seen.scrape_timeout_s < 0 || seen.scrape_timeout_s >= 86400) std::abort();
    if (stream.out.rfind("HTTP/1.1 200", 0) == 0) {
      const tools::MetricsFormat asked = tools::MetricsFormatForAccept(seen.accept);
      const std::string type = std::string("Content-Type: ") + tools::MetricsContentType(asked) + "\r\n";
      if (stream.out.find(type) == std::string::npos) std::abort();
      // A HEAD request has no body; a GET has the chosen format's.
      const bool openmetrics = stream.out.find("doc in openmetrics") != std::string::npos;
      const bool prometheus = stream.out.find("doc in prometheus") != std::string::npos;
      if (openmetrics && asked != tools::MetricsFormat::kOpenMetrics) std::abort();
      if (prometheus && asked != tools::MetricsFormat::kPrometheus) std::abort();
    }
  }
  return 0;
}
