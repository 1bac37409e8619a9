// Rates of the proxy's traffic counters between two refreshes. The counters
// are 32-bit signed values that only grow while the process runs: one that
// passes 2147483647 goes on from -2147483648 (a wrap), and one that starts
// again from 0 means the process was restarted in between.
//
// AnswerRates turns two samples of an answer (status or threads) into rates
// per second, which `watch` and `status --all` show.
//
// Thread safety: pure functions; an AnswerRates belongs to one thread.
#ifndef MPROXY_TOOLS_MPROXYCTL_LIB_RATES_H_
#define MPROXY_TOOLS_MPROXYCTL_LIB_RATES_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "framework/reference/pack.h"

namespace tools {

struct CounterStep {
  enum Kind { kGrew, kWrapped, kReset } kind = kGrew;
  uint32_t increase = 0;  // for kGrew and kWrapped
};

// From |before| to |after| (both 32-bit counter values).
CounterStep Step(int32_t before, int32_t after);

// A counter's text as a 32-bit value; false for any other text.
bool ParseCounter(const std::string& text, int32_t* out);

// The rates of one sample of an answer against the sample before.
class AnswerRates {
 public:
  // Which cells count: every column of status (function 1), or the
  // ProcessTimes of each worker of threads (function 2, keyed by its number).
  enum class Counted { kStatusColumns, kWorkerProcessTimes };
  explicit AnswerRates(Counted counted) : counted_(counted) {}

  // For each cell of |sample|: its increase since the previous sample over
  // |interval_s| seconds, or nothing (no counter, no previous sample, or an
  // interval of 0). |restarted| turns true, and no cell has a rate, when a
  // counter went back (or, for threads, the workers changed): the process
  // was restarted in between.
  std::vector<std::vector<std::optional<double>>> Next(const plexa::reference::Table& sample, double interval_s,
                                                       bool* restarted);

 private:
  const Counted counted_;
  std::map<std::string, int32_t> previous_;
};

}  // namespace tools

#endif  // MPROXY_TOOLS_MPROXYCTL_LIB_RATES_H_
