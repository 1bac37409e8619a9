// serve-metrics in a build without cpp-httplib (the MinGW build); see
// metrics_http.h.
#include "tools/mproxyctl/metrics_http.h"

namespace mproxyctl {

bool MetricsHttpAvailable() { return false; }

bool ServeMetricsHttp(const std::string&, int, const HttpHandler&, const std::function<void(int)>&,
                      std::string* error) {
  *error = "serve-metrics is not built into this mproxyctl (it needs cpp-httplib); "
           "`mproxyctl metrics` prints the same document for a file or another exporter";
  return false;
}

}  // namespace mproxyctl
