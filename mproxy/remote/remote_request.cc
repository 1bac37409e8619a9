// The remote request path: the registration message and the handling of
// one request taken by a worker, through the packet service and the core
// to the answer on the bus.
#include "mproxy/common/exception_text.h"
#include "mproxy/common/held.h"
#include "mproxy/common/texts.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/remote/remote_thread.h"

int32_t CMProxy::SendRegistration() {
  SenderUse use(this);
  IMessageSender* sender = use.sender();
  if (sender == nullptr) return 0;
  IEsbMessage* message = message_factory_->CreateMessage();
  if (message == nullptr) return -1;
  message->Prepare(2, 2);
  IEsbItem* item = message->GetItem(esb_tag::kRegistration);
  if (item == nullptr) {  // no memory for the item: try again at the next turn
    message->Release();
    return -1;
  }
  item->SetString(service_name_, 2);
  item->SetString(server_identity_, 1);
  const int32_t result = sender->Send(message, this);
  if (result != 0) message->Release();
  return result;
}

// What one remote request holds while it is handled, so that the handler of
// an exception can give it back and answer it. An empty message holder: the
// message was given to the sender or released, and is no longer ours.
struct RemoteHeld : mproxy::RequestHold {
  explicit RemoteHeld(IEsbMessage* message) noexcept : RequestHold(message) {}
  int32_t version = 2;   // the request's packet version, once known
  bool changed = false;  // turned into its answer
};

namespace {

// Sets integer |value| at index 0 of item |tag|, where the item can be had.
void SetIntItem(IEsbMessage* message, int32_t tag, int32_t value) {
  if (IEsbItem* item = message->GetItem(tag)) item->SetInt(value, 0);
}
void SetStringItem(IEsbMessage* message, int32_t tag, const char* text) {
  if (IEsbItem* item = message->GetItem(tag)) item->SetString(text, 0);
}

// The served request, its reader open: notes it in the worker's status,
// has the core call the plug-in into a writer, and makes the message its
// answer with the packet. False when the request names no plug-in or no
// writer can be had: it is then given back unanswered.
bool CallForAnswer(CMProxy& proxy, RemoteHeld& held, int32_t thread_no) {
  IEsbMessage* message = held.message.get();
  IUnPacker* request = held.request.get();
  held.version = request->GetVersion();
  const char* plugin_id = request->GetStr("plugin_id");
  const int32_t function_no = request->GetInt("function_id");
  if (plugin_id == nullptr) return false;
  if (thread_no >= 0 && thread_no < proxy.worker_count_ && proxy.workers_[thread_no] != nullptr) {
    proxy.workers_[thread_no]->SetRequestInfo(plugin_id, function_no);
  }
  held.answer.reset(proxy.pack_service_->GetPacker(held.version));
  IPacker* answer = held.answer.get();
  if (answer == nullptr) return false;
  answer->BeginPack();
  const int32_t called = proxy.core_->CallManager(plugin_id, request, answer);
  const int32_t code = called == 0 ? 0 : -1;
  SetIntItem(message, esb_tag::kReturnCode, code);
  answer->SetReturnCode(code);
  answer->EndPack();
  held.packed.reset(answer->GetPackBuf());
  const int32_t packed_length = answer->GetPackLen();
  answer->GetRowCount();
  // An answer that could not be packed must not go out as a success
  // without its answer packet.
  if (held.packed.get() == nullptr) SetIntItem(message, esb_tag::kReturnCode, -1);
  message->ChangeToAnswer();
  held.changed = true;
  if (IEsbItem* item = message->GetItem(esb_tag::kPacket)) {
    item->SetRawData(held.packed.get(), packed_length);
  }
  held.GiveBackPackets();
  return true;
}

}  // namespace

void CMProxy::HandleRemoteReq(IEsbMessage* message, int32_t thread_no) {
  RemoteHeld held(message);
  char text[mproxy::kExceptionTextLimit + 1];
  try {
    HandleRemoteReqSteps(held, thread_no);
    held.GiveBack();  // a request released unanswered
    return;
  } catch (...) {
    mproxy::CurrentExceptionText(text);
  }
  try {
    if (log_ != nullptr) log_->AddLog(mproxy::kRemoteHandlerSource, mproxy::kExceptionLogCode, text);
  } catch (...) {
    // the log failed too: the request is still answered
  }
  AnswerAfterException(held);
}

void CMProxy::AnswerAfterException(RemoteHeld& held) {
  try {
    held.GiveBackPackets();
    if (!held.message) return;  // the sender or a release has it: not ours to touch
    // The request is answered as a failed call: tag 7 = -1 and, where a
    // writer can be had, an answer packet with return code -1.
    IEsbMessage* message = held.message.get();
    if (!held.changed) message->ChangeToAnswer();
    held.changed = true;
    SetIntItem(message, esb_tag::kReturnCode, -1);
    held.answer.reset(pack_service_->GetPacker(held.version));
    if (IPacker* writer = held.answer.get()) {
      writer->BeginPack();
      writer->SetReturnCode(-1);
      writer->EndPack();
      held.packed.reset(writer->GetPackBuf());
      if (held.packed.get() != nullptr) {
        if (IEsbItem* item = message->GetItem(esb_tag::kPacket)) {
          item->SetRawData(held.packed.get(), writer->GetPackLen());
        }
      }
      held.GiveBackPackets();
    }
    res_count.fetch_add(1, std::memory_order_relaxed);
    SendOrRelease(held.message.release());
  } catch (...) {
    // A second failure while answering: give back what can be given back.
    try {
      held.GiveBack();
    } catch (...) {
    }
  }
}

void CMProxy::HandleRemoteReqSteps(RemoteHeld& held, int32_t thread_no) {
  IEsbMessage* message = held.message.get();
  // A request without its packet is given back unanswered.
  IEsbItem* packet_item = message->GetItem(esb_tag::kPacket);
  if (packet_item == nullptr || !packet_item->HasValue(0)) return;
  int32_t length = 0;
  const void* bytes = packet_item->GetRawData(&length, 0);
  if (bytes == nullptr || length == 0) return;
  req_count.fetch_add(1, std::memory_order_relaxed);

  held.request.reset(pack_service_->GetUnPacker(bytes, length));
  if (!held.request || held.request->UnpackError() != 0) {
    held.request.reset();
    message->ChangeToAnswer();
    held.changed = true;
    SetIntItem(message, esb_tag::kReturnCode, -1);
    SetIntItem(message, esb_tag::kErrorNo, -1);
    SetStringItem(message, esb_tag::kErrorText, mproxy::kEmptyPacketText);
  } else if (!CallForAnswer(*this, held, thread_no)) {
    return;
  }
  res_count.fetch_add(1, std::memory_order_relaxed);
  SendOrRelease(held.message.release());
}
