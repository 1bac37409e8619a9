// The remote request path: the registration message and the handling of
// one request taken by a worker, through the packet service and the core
// to the answer on the bus.
#include "mproxy/common/texts.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/remote/remote_thread.h"

int32_t CMProxy::SendRegistration() {
  IMessageSender* sender = sender_.load(std::memory_order_acquire);
  if (sender == nullptr) return 0;
  IEsbMessage* message = message_factory_->CreateMessage();
  if (message == nullptr) return -1;
  message->Prepare(2, 2);
  message->GetItem(esb_tag::kRegistration)->SetString(service_name_, 2);
  message->GetItem(esb_tag::kRegistration)->SetString(server_identity_, 1);
  const int32_t result = sender->Send(message, this);
  if (result != 0) message->Release();
  return result;
}

void CMProxy::HandleRemoteReq(IEsbMessage* message, int32_t thread_no) {
  IEsbItem* packet_item = message->GetItem(esb_tag::kPacket);
  if (packet_item == nullptr || !packet_item->HasValue(0)) {
    message->Release();
    return;
  }
  int32_t length = 0;
  const void* bytes = packet_item->GetRawData(&length, 0);
  if (bytes == nullptr || length == 0) {
    message->Release();
    return;
  }
  req_count.fetch_add(1, std::memory_order_relaxed);

  IUnPacker* request = pack_service_->GetUnPacker(bytes, length);
  if (request == nullptr || request->UnpackError() != 0) {
    if (request != nullptr) request->Release();
    message->ChangeToAnswer();
    message->GetItem(esb_tag::kReturnCode)->SetInt(-1, 0);
    message->GetItem(esb_tag::kErrorNo)->SetInt(-1, 0);
    message->GetItem(esb_tag::kErrorText)->SetString(mproxy::kEmptyPacketText, 0);
  } else {
    const char* plugin_id = request->GetStr("plugin_id");
    const int32_t function_no = request->GetInt("function_id");
    if (plugin_id == nullptr) {
      request->Release();
      message->Release();
      return;
    }
    if (thread_no >= 0 && thread_no < worker_count_ && workers_[thread_no] != nullptr) {
      workers_[thread_no]->SetRequestInfo(plugin_id, function_no);
    }
    IPacker* answer = pack_service_->GetPacker(request->GetVersion());
    if (answer == nullptr) {
      request->Release();
      message->Release();
      return;
    }
    answer->BeginPack();
    const int32_t called = core_->CallManager(plugin_id, request, answer);
    const int32_t code = called == 0 ? 0 : -1;
    message->GetItem(esb_tag::kReturnCode)->SetInt(code, 0);
    answer->SetReturnCode(code);
    answer->EndPack();
    void* packed = answer->GetPackBuf();
    const int32_t packed_length = answer->GetPackLen();
    answer->GetRowCount();
    // An answer that could not be packed must not go out as a success
    // without its answer packet.
    if (packed == nullptr) message->GetItem(esb_tag::kReturnCode)->SetInt(-1, 0);
    message->ChangeToAnswer();
    message->GetItem(esb_tag::kPacket)->SetRawData(packed, packed_length);
    answer->FreeMem(packed);
    answer->Release();
    request->Release();
  }
  res_count.fetch_add(1, std::memory_order_relaxed);
  SendOrRelease(message);
}
