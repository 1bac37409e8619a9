// The echo plug-in: the sample the host program carries and the plug-in the
// test rigs, benchmarks and fuzzers register beside the proxy.
//
// Its one function (0 unless given) answers with the request's fields as
// string columns of the same names and their values as one row, except a
// field "pad" = N, whose column holds N bytes (to make answers of a chosen
// size, at most kMaxPad). Any other function fails (-1) with one
// "error_info" column.
//
// Thread safety: ProcessRequest may run on several threads at once; set
// |on_request| before the plug-in is first called.
#ifndef PLEXA_FRAMEWORK_REFERENCE_ECHO_PLUGIN_H_
#define PLEXA_FRAMEWORK_REFERENCE_ECHO_PLUGIN_H_

#include <atomic>
#include <cstdint>
#include <functional>

#include "framework/reference/services.h"

namespace plexa {
namespace reference {

class EchoPlugin final : public ManagerBase {
 public:
  static constexpr size_t kMaxPad = 16 << 20;
  explicit EchoPlugin(int32_t function = 0) : function_(function) {}
  // Answers the manager identifier with itself.
  int32_t QueryInterface(const char* identifier, IKnown** out) override;
  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override;

  // Requests seen, answered or not.
  int64_t calls() const { return calls_.load(); }
  // Runs first on every request (a rig holds requests in a gate with it).
  std::function<void(IUnPacker* request)> on_request;

 private:
  const int32_t function_;
  std::atomic<int64_t> calls_{0};
};

}  // namespace reference
}  // namespace plexa

#endif  // PLEXA_FRAMEWORK_REFERENCE_ECHO_PLUGIN_H_
