// Rates of the proxy's traffic counters between two refreshes. The counters
// are 32-bit signed values that only grow while the process runs: one that
// passes 2147483647 goes on from -2147483648 (a wrap), and one that starts
// again from 0 means the process was restarted in between.
//
// Thread safety: pure functions.
#ifndef MPROXY_TOOLS_MPROXYCTL_LIB_RATES_H_
#define MPROXY_TOOLS_MPROXYCTL_LIB_RATES_H_

#include <cstdint>
#include <string>

namespace tools {

struct CounterStep {
  enum Kind { kGrew, kWrapped, kReset } kind = kGrew;
  uint32_t increase = 0;  // for kGrew and kWrapped
};

// From |before| to |after| (both 32-bit counter values).
CounterStep Step(int32_t before, int32_t after);

// A counter's text as a 32-bit value; false for any other text.
bool ParseCounter(const std::string& text, int32_t* out);

}  // namespace tools

#endif  // MPROXY_TOOLS_MPROXYCTL_LIB_RATES_H_
