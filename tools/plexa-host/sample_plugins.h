// Sample plug-ins of the host program, each with real management functions,
// so that a management tool has something to call besides the proxy:
//   echo   function 0: the request's fields as columns, their values as a row
//          (the reference framework's echo plug-in)
//   clock  function 0: local time, the host's uptime and its process id
//   work   function 0: works for the time given in field "ms" (0 to 10000,
//          default 100), so that worker states show a request in progress
// Any other function number fails with one "error_info" column.
// CarrySamplePlugins registers them with the host's plug-in "host"
// (host_plugin.h), which tells tools which plug-ins and functions exist.
//
// Thread safety: every function may run on several threads at once; the
// plug-ins keep no mutable state.
#ifndef MPROXY_TOOLS_PLEXA_HOST_SAMPLE_PLUGINS_H_
#define MPROXY_TOOLS_PLEXA_HOST_SAMPLE_PLUGINS_H_

#include <chrono>
#include <cstdint>

#include "framework/reference/services.h"
#include "framework/services.h"
#include "tools/plexa-host/host_plugin.h"

namespace plexa_host {

// Shared identity and event handling of the samples.
class SamplePlugin : public plexa::reference::ManagerBase {
 public:
  int32_t QueryInterface(const char* identifier, IKnown** out) override;

 protected:
  ~SamplePlugin() = default;
  // Answers with the "error_info" column and |text|; returns -1.
  static int32_t Fail(IPacker* answer, const char* text);
};

class ClockPlugin final : public SamplePlugin {
 public:
  explicit ClockPlugin(std::chrono::steady_clock::time_point started) : started_(started) {}
  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override;

 private:
  const std::chrono::steady_clock::time_point started_;
};

class WorkPlugin final : public SamplePlugin {
 public:
  static constexpr int32_t kDefaultMs = 100;
  static constexpr int32_t kMaxMs = 10000;
  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override;
};

// Registers echo, clock and work with the core through |host|, each with
// its function list, and |host| itself; -1 when the core refuses one.
// The plug-ins live until the process ends.
int32_t CarrySamplePlugins(HostPlugin& host, std::chrono::steady_clock::time_point started);

}  // namespace plexa_host

#endif  // MPROXY_TOOLS_PLEXA_HOST_SAMPLE_PLUGINS_H_
