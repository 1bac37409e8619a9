// A bus message into OnMessage and, once queued, the worker's request
// handling with the reference core. The first input byte chooses whether
// the rest is a whole serialised message or a request packet carried in
// tag 8 of an otherwise ordinary request.
#include <cstdlib>

#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Rig& rig = fuzz::GetRig();
  if (size == 0) return 0;
  IEsbMessage* message = nullptr;
  if (data[0] & 1) {
    message = rig.factory.ParseMessage(data + 1, static_cast<int32_t>(size - 1));
  } else {
    message = rig.factory.CreateMessage();
    message->Prepare(1, 1);
    message->GetItem(esb_tag::kPacket)->SetRawData(data + 1, static_cast<int32_t>(size - 1));
  }
  if (message == nullptr) return 0;
  rig.proxy.OnMessage(message, nullptr);
  IEsbQueue* queue = rig.proxy.worker_queues_[0];
  while (IEsbMessage* taken = queue->Pop(0, 0, 0)) rig.proxy.HandleRemoteReq(taken, 0);
  return 0;
}
