// Bus intake: OnMessage tells the registration acknowledgement from
// requests and hands each request, unopened, to the shortest worker queue.
// It runs on the bus's thread: no lock, no allocation, no wait on a worker.
#include "mproxy/common/texts.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/remote/remote_thread.h"

int32_t CMProxy::SendOrRelease(IEsbMessage* message) {
  SenderUse use(this);
  IMessageSender* sender = use.sender();
  if (sender == nullptr) {
    message->Release();
    return 0;
  }
  const int32_t result = sender->Send(message, this);
  if (result != 0) message->Release();
  return result;
}

int32_t CMProxy::AnswerBusy(IEsbMessage* message) {
  message->ChangeToAnswer();
  // An item the message cannot make (no memory) is left out, never
  // dereferenced.
  if (IEsbItem* item = message->GetItem(esb_tag::kReturnCode)) item->SetInt(-1, 0);
  if (IEsbItem* item = message->GetItem(esb_tag::kErrorNo)) item->SetInt(-1, 0);
  if (IEsbItem* item = message->GetItem(esb_tag::kErrorText)) item->SetString(mproxy::kBusyText, 0);
  return SendOrRelease(message);
}

int32_t CMProxy::OnMessage(IEsbMessage* message, void*) {
  if (message == nullptr) return 0;
  // Nothing that Init writes is read before it has published its work.
  const bool ready = initialised_.load(std::memory_order_acquire);
  IEsbItem* ack = message->GetItem(esb_tag::kAck);
  if (ack != nullptr && ack->GetInt(0) == 2) {
    if (ready && registration_event_ != nullptr) registration_event_->Set();
    message->Release();
    return 0;
  }

  // The first empty queue wins; otherwise the shortest, ties to the lowest
  // number; when all hold 512 or more, the first queue. Worker numbers
  // without a queue or a worker are passed over; with no queue at all (not initialised,
  // or none could be created) the request is answered busy at once.
  IEsbQueue* chosen = nullptr;
  int32_t best = mproxy::kQueueCapacity;
  const int32_t count = ready ? worker_count_ : 0;
  for (int32_t n = 0; n < count; ++n) {
    IEsbQueue* queue = worker_queues_[n];
    // Nobody would take from the queue of a worker that could not be made,
    // nor from that of one whose run ended on an exception.
    if (queue == nullptr || workers_[n] == nullptr || workers_[n]->RunFailed()) continue;
    if (chosen == nullptr) chosen = queue;
    const int32_t length = queue->GetLength();
    if (length == 0) {
      chosen = queue;
      break;
    }
    if (length < best) {
      best = length;
      chosen = queue;
    }
  }
  if (chosen != nullptr && chosen->Push(message, this, 0) == 0) return 0;
  return AnswerBusy(message);
}
