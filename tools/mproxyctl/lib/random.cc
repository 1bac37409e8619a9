// RandomPositive31; see platform.h.
#include <chrono>
#include <random>

#include "tools/mproxyctl/lib/platform.h"

namespace tools {

int32_t RandomPositive31() {
  uint64_t seed = 0;
  try {
    std::random_device rd;
    seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    // No system random source: the clock and the pid below still differ
    // between invocations.
  }
  seed ^= static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  seed ^= static_cast<uint64_t>(ProcessId()) << 20;
  std::mt19937_64 mix(seed);
  int32_t n = 0;
  while (n == 0) n = static_cast<int32_t>(mix() & 0x7FFFFFFF);
  return n;
}

}  // namespace tools
