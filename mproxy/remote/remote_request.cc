// The remote request path: the registration message and the handling of
// one request taken by a worker, through the packet service and the core
// to the answer on the bus.
#include <cstring>
#include <exception>

#include "mproxy/common/texts.h"
#include "mproxy/local/local_thread.h"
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
// an exception can give it back.
struct RemoteHeld {
  IUnPacker* request = nullptr;
  IPacker* answer = nullptr;
  void* packed = nullptr;
  int32_t version = 2;    // the request's packet version, once known
  bool changed = false;   // turned into its answer
  bool handed = false;    // given to the sender or released: no longer ours
};

namespace {

// Sets integer |value| at index 0 of item |tag|, where the item can be had.
void SetIntItem(IEsbMessage* message, int32_t tag, int32_t value) {
  if (IEsbItem* item = message->GetItem(tag)) item->SetInt(value, 0);
}
void SetStringItem(IEsbMessage* message, int32_t tag, const char* text) {
  if (IEsbItem* item = message->GetItem(tag)) item->SetString(text, 0);
}

}  // namespace

void CMProxy::HandleRemoteReq(IEsbMessage* message, int32_t thread_no) {
  RemoteHeld held;
  char text[mproxy::kExceptionTextLimit + 1] = {};
  try {
    HandleRemoteReqSteps(message, thread_no, held);
    return;
  } catch (const std::exception* error) {
    // As on the local channel: only read the exception object, allocate
    // nothing, so that no second exception can leave the handler.
    const char* what = error != nullptr ? error->what() : nullptr;
    if (what != nullptr) std::strncpy(text, what, mproxy::kExceptionTextLimit);
  } catch (...) {
    std::strncpy(text, mproxy::kOtherExceptionText, mproxy::kExceptionTextLimit);
  }
  try {
    if (log_ != nullptr) log_->AddLog(mproxy::kRemoteHandlerSource, mproxy::kExceptionLogCode, text);
  } catch (...) {
    // the log failed too: the request is still answered
  }
  AnswerAfterException(message, held);
}

void CMProxy::AnswerAfterException(IEsbMessage* message, RemoteHeld& held) {
  try {
    if (held.packed != nullptr && held.answer != nullptr) held.answer->FreeMem(held.packed);
    held.packed = nullptr;
    if (held.answer != nullptr) held.answer->Release();
    held.answer = nullptr;
    if (held.request != nullptr) held.request->Release();
    held.request = nullptr;
    if (held.handed) return;  // the sender or a release has it: not ours to touch
    // The request is answered as a failed call: tag 7 = -1 and, where a
    // writer can be had, an answer packet with return code -1.
    if (!held.changed) message->ChangeToAnswer();
    held.changed = true;
    SetIntItem(message, esb_tag::kReturnCode, -1);
    if (IPacker* writer = pack_service_->GetPacker(held.version)) {
      held.answer = writer;
      writer->BeginPack();
      writer->SetReturnCode(-1);
      writer->EndPack();
      held.packed = writer->GetPackBuf();
      if (held.packed != nullptr) {
        if (IEsbItem* item = message->GetItem(esb_tag::kPacket)) {
          item->SetRawData(held.packed, writer->GetPackLen());
        }
        writer->FreeMem(held.packed);
      }
      held.packed = nullptr;
      held.answer = nullptr;
      writer->Release();
    }
    res_count.fetch_add(1, std::memory_order_relaxed);
    held.handed = true;
    SendOrRelease(message);
  } catch (...) {
    // A second failure while answering: give back what can be given back.
    if (!held.handed) {
      held.handed = true;
      try {
        message->Release();
      } catch (...) {
      }
    }
  }
}

void CMProxy::HandleRemoteReqSteps(IEsbMessage* message, int32_t thread_no, RemoteHeld& held) {
  IEsbItem* packet_item = message->GetItem(esb_tag::kPacket);
  if (packet_item == nullptr || !packet_item->HasValue(0)) {
    held.handed = true;
    message->Release();
    return;
  }
  int32_t length = 0;
  const void* bytes = packet_item->GetRawData(&length, 0);
  if (bytes == nullptr || length == 0) {
    held.handed = true;
    message->Release();
    return;
  }
  req_count.fetch_add(1, std::memory_order_relaxed);

  held.request = pack_service_->GetUnPacker(bytes, length);
  IUnPacker* request = held.request;
  if (request == nullptr || request->UnpackError() != 0) {
    held.request = nullptr;
    if (request != nullptr) request->Release();
    message->ChangeToAnswer();
    held.changed = true;
    SetIntItem(message, esb_tag::kReturnCode, -1);
    SetIntItem(message, esb_tag::kErrorNo, -1);
    SetStringItem(message, esb_tag::kErrorText, mproxy::kEmptyPacketText);
  } else {
    held.version = request->GetVersion();
    const char* plugin_id = request->GetStr("plugin_id");
    const int32_t function_no = request->GetInt("function_id");
    if (plugin_id == nullptr) {
      held.request = nullptr;
      request->Release();
      held.handed = true;
      message->Release();
      return;
    }
    if (thread_no >= 0 && thread_no < worker_count_ && workers_[thread_no] != nullptr) {
      workers_[thread_no]->SetRequestInfo(plugin_id, function_no);
    }
    held.answer = pack_service_->GetPacker(held.version);
    IPacker* answer = held.answer;
    if (answer == nullptr) {
      held.request = nullptr;
      request->Release();
      held.handed = true;
      message->Release();
      return;
    }
    answer->BeginPack();
    const int32_t called = core_->CallManager(plugin_id, request, answer);
    const int32_t code = called == 0 ? 0 : -1;
    SetIntItem(message, esb_tag::kReturnCode, code);
    answer->SetReturnCode(code);
    answer->EndPack();
    held.packed = answer->GetPackBuf();
    const int32_t packed_length = answer->GetPackLen();
    answer->GetRowCount();
    // An answer that could not be packed must not go out as a success
    // without its answer packet.
    if (held.packed == nullptr) SetIntItem(message, esb_tag::kReturnCode, -1);
    message->ChangeToAnswer();
    held.changed = true;
    if (IEsbItem* item = message->GetItem(esb_tag::kPacket)) {
      item->SetRawData(held.packed, packed_length);
    }
    void* packed = held.packed;
    held.packed = nullptr;
    answer->FreeMem(packed);
    held.answer = nullptr;
    answer->Release();
    held.request = nullptr;
    request->Release();
  }
  res_count.fetch_add(1, std::memory_order_relaxed);
  held.handed = true;
  SendOrRelease(message);
}
