// Bytes read from the proxy's pipe, through parsing, into the local
// request handling with the reference core and a live answer pipe.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "mproxy/local/receive_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Rig& rig = fuzz::GetRig();
  // What one read of the server pipe can deliver.
  if (size > mproxy::kReceiveBufferSize) return 0;
  IEsbMessage* message = rig.factory.ParseMessage(data, static_cast<int32_t>(size));
  if (message == nullptr) return 0;
  const int32_t result = rig.local->_HandleReq(message);
  if (result > 0 || result < -6) std::abort();
  // A pipe that is not connected must never stay in the cache... except the
  // ones connected by a request: drop those so the cache stays small.
  auto& cache = rig.proxy.client_pipes_;
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->first == fuzz::kLiveClient) {
      ++it;
    } else {
      delete it->second;
      it = cache.erase(it);
    }
  }
  return 0;
}
