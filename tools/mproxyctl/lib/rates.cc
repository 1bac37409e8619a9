// Counter steps; see rates.h.
#include "tools/mproxyctl/lib/rates.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "tools/mproxyctl/lib/output.h"

namespace tools {

CounterStep Step(int32_t before, int32_t after) {
  CounterStep s;
  if (after >= before) {
    s.kind = CounterStep::kGrew;
    // Subtracting in 64 bits avoids signed overflow: from -2147483648 to 2147483647 is 4294967295,
    // which still fits the unsigned result.
    s.increase = static_cast<uint32_t>(static_cast<int64_t>(after) - before);
  } else if (before >= 0 && after < 0) {
    // Past 2147483647 and on from -2147483648: the distance modulo 2^32.
    s.kind = CounterStep::kWrapped;
    // From 2147483647 to -2147483648 gives 1.
    s.increase = static_cast<uint32_t>(after) - static_cast<uint32_t>(before);
  } else {
    // The increase stays 0 here, so callers must look at the kind first.
    s.kind = CounterStep::kReset;
  }
  return s;
}

bool ParseCounter(const std::string& text, int32_t* out) {
  // Eleven characters is the length of "-2147483648", the longest 32-bit value.
  if (!IsInteger(text) || text.size() > 11) return false;
  // strtoll sets errno on overflow but does not clear it on success.
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// First collects the counters of the sample, then looks for a restart, and only then computes
// rates, so that one counter going back suppresses the rates of all cells.
std::vector<std::vector<std::optional<double>>> AnswerRates::Next(const plexa::reference::Table& sample,
                                                                double interval_s, bool* restarted) {
  const bool workers = counted_ == Counted::kWorkerProcessTimes;
  std::map<std::string, int32_t> now;
  std::vector<std::vector<std::optional<double>>> rates;
  std::vector<std::pair<std::string, std::pair<size_t, size_t>>> keyed;  // key, (row, column)
  for (size_t r = 0; r < sample.rows.size(); ++r) {
    rates.emplace_back(sample.columns.size());
    for (size_t c = 0; c < sample.columns.size() && c < sample.rows[r].size(); ++c) {
      if (workers && sample.columns[c].name != "ProcessTimes") continue;
      int32_t v = 0;
      if (!ParseCounter(sample.rows[r][c], &v)) continue;
      // Workers are matched by the text of their first column, so a changed row order does no
      // harm.
      std::string key = workers ? "thread:" + sample.rows[r][0] : sample.columns[c].name;
      now[key] = v;
      keyed.push_back({key, {r, c}});
    }
  }
  *restarted = false;
  for (const auto& k : keyed) {
    auto before = previous_.find(k.first);
    if (before != previous_.end() && Step(before->second, now[k.first]).kind == CounterStep::kReset) {
      *restarted = true;
    }
  }
  // Catches workers added or gone even when no counter fell. The first sample has nothing to
  // compare with and is no restart.
  if (workers && !previous_.empty() && now.size() != previous_.size()) *restarted = true;
  if (!*restarted && interval_s > 0) {
    for (const auto& k : keyed) {
      auto before = previous_.find(k.first);
      if (before == previous_.end()) continue;
      // A step from 100 to 350 over 5 seconds gives 50.
      rates[k.second.first][k.second.second] = static_cast<double>(Step(before->second, now[k.first]).increase) / interval_s;
    }
  }
  // Replaced even after a restart or a zero interval, so the next call measures from this sample.
  previous_ = now;
  return rates;
}

}  // namespace tools
