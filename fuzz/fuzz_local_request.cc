// Bytes read from the proxy's pipe, through parsing, into the local
// request handling with the reference core and the rig's answer pipes.
// The first input byte steers the rig: bit 0 serves the dying client's
// answer pipe for this input (its tool then goes away, so that a later
// answer to it fails), bit 1 runs a heartbeat pass afterwards (which drops
// the dead pipe). The rest is one request as one read delivers it.
#include <cstdlib>

#include "fuzz/fuzz_support.h"
#include "mproxy/local/receive_thread.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Rig& rig = fuzz::GetRig();
  if (size == 0) return 0;
  const uint8_t control = data[0];
  ++data;
  --size;
  // What one read of the server pipe can deliver.
  if (size > mproxy::kReceiveBufferSize) return 0;
  if (control & 1) fuzz::ArmDyingClient(rig);
  if (IEsbMessage* message = rig.factory.ParseMessage(data, static_cast<int32_t>(size))) {
    const int32_t result = rig.local->_HandleReq(message);
    if (result > 0 || result < -6) std::abort();
  }
  if (control & 2) rig.local->HeartbeatPass();
  fuzz::KillDyingClient(rig);
  fuzz::TrimClientCache(rig);
  if (rig.factory.LiveMessages() != 0) std::abort();  // every request was released
  return 0;
}
