// Counter steps; see rates.h.
#include "tools/mproxyctl/lib/rates.h"

#include <cerrno>
#include <cstdlib>

#include "tools/mproxyctl/lib/output.h"

namespace tools {

CounterStep Step(int32_t before, int32_t after) {
  CounterStep s;
  if (after >= before) {
    s.kind = CounterStep::kGrew;
    s.increase = static_cast<uint32_t>(static_cast<int64_t>(after) - before);
  } else if (before >= 0 && after < 0) {
    // Past 2147483647 and on from -2147483648: the distance modulo 2^32.
    s.kind = CounterStep::kWrapped;
    s.increase = static_cast<uint32_t>(after) - static_cast<uint32_t>(before);
  } else {
    s.kind = CounterStep::kReset;
  }
  return s;
}

bool ParseCounter(const std::string& text, int32_t* out) {
  if (!IsInteger(text) || text.size() > 11) return false;
  errno = 0;
  long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

}  // namespace tools
