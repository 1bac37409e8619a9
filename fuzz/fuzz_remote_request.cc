// Bus messages into OnMessage and, once queued, the workers' request
// handling with the reference core. The rig's three worker queues hold two
// messages each and are drained only as the input says, so that the queue
// choice meets queues of different lengths and full ones (the busy answer).
//
// The first input byte steers: bit 0 chooses whether the rest is a whole
// serialised message or a request packet carried in tag 8 of an otherwise
// ordinary request; bits 1-2 how many copies of it the bus delivers (1-4);
// bit 3 makes the sender refuse everything; bits 4-5 which queues are
// drained afterwards (0: all, 1-3: only that queue's worker).
#include <cstdlib>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Rig& rig = fuzz::GetRig();
  if (size == 0) return 0;
  const uint8_t control = data[0];
  const uint8_t* rest = data + 1;
  const int32_t length = static_cast<int32_t>(size - 1);
  auto make = [&]() -> IEsbMessage* {
    if (control & 1) return rig.factory.ParseMessage(rest, length);
    IEsbMessage* message = rig.factory.CreateMessage();
    message->Prepare(1, 1);
    message->GetItem(esb_tag::kPacket)->SetRawData(rest, length);
    return message;
  };
  rig.refuse_sends = (control & 8) != 0;
  const int copies = 1 + ((control >> 1) & 3);
  for (int i = 0; i < copies; ++i) {
    if (IEsbMessage* message = make()) rig.proxy.OnMessage(message, nullptr);
  }
  const int drain = (control >> 4) & 3;
  for (int32_t n = 0; n < fuzz::kWorkers; ++n) {
    if (drain != 0 && n != drain - 1) continue;
    IEsbQueue* queue = rig.proxy.worker_queues_[n];
    while (IEsbMessage* taken = queue->Pop(0, 0, 0)) rig.proxy.HandleRemoteReq(taken, n);
  }
  int32_t queued = 0;
  for (int32_t n = 0; n < fuzz::kWorkers; ++n) queued += rig.proxy.worker_queues_[n]->GetLength();
  // Every message is queued, answered or released.
  if (rig.factory.LiveMessages() != queued) std::abort();
  return 0;
}
