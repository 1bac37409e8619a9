// CLocalThread: the request loop, the heartbeat, local request handling and
// the answer write.
#include "mproxy/local/local_thread.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <new>

#include "mproxy/common/texts.h"

namespace {
constexpr int32_t kPopTimeoutMs = 200;
constexpr uint32_t kWrapWindow = 0x10000000u;

// Makes room in the client-pipe cache before a new answer pipe joins it:
// pipes whose tool has gone (each tool run has a number of its own, so such
// a number rarely comes again) are destroyed at once rather than at the next
// heartbeat, and when the tools alive fill the cache, the one with the
// lowest number makes way (its next request connects again). So the
// proxy's descriptors follow the tools alive, not the tool runs of the last
// 20 seconds.
void MakeRoomInCache(std::map<int32_t, PLEXA2::CNamedPipe*>& cache) {
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->second->PeerClosed()) {
      delete it->second;
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
  while (cache.size() >= mproxy::kMaxCachedPipes) {
    delete cache.begin()->second;
    cache.erase(cache.begin());
  }
}
}  // namespace

bool HeartbeatDeadlinePassed(uint32_t now, uint32_t deadline) {
  if (now >= deadline) return now > deadline && now - deadline < kWrapWindow;
  // The tick is below the deadline: it has passed only when it wrapped
  // around beyond it.
  return deadline - now > kWrapWindow && 0xFFFFFFFFu - deadline + now != 0;
}

void FormatAnswerPipeName(char (&out)[mproxy::kAnswerPipeNameSize], int32_t client_no) {
  // %ld needs a long, whose width differs between the platforms.
  std::snprintf(out, sizeof out, "esb_local_manage_client:%ld", static_cast<long>(client_no));
}

int32_t CLocalThread::Run() {
  IEsbQueue* queue = proxy->local_queue_;
  if (queue == nullptr) return -1;
  uint32_t deadline = proxy->Tick() + mproxy::kHeartbeatIntervalMs;
  while (!IsTerminated()) {
    if (IEsbMessage* message = queue->Pop(kPopTimeoutMs, 0, 0)) {
      proxy->worker_wake_times.fetch_add(1, std::memory_order_relaxed);
      _HandleReq(message);
    }
    const uint32_t now = proxy->Tick();
    if (!HeartbeatDeadlinePassed(now, deadline)) continue;
    HeartbeatPass();
    deadline = now + mproxy::kHeartbeatIntervalMs;
  }
  return 0;
}

void CLocalThread::HeartbeatPass() {
  auto& cache = proxy->client_pipes_;
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->second->Write(mproxy::kHeartbeat, mproxy::kHeartbeatLength)) {
      ++it;
    } else {
      delete it->second;
      it = cache.erase(it);
    }
  }
}

int32_t CLocalThread::_HandleReq(IEsbMessage* message) {
  IUnPacker* request = nullptr;
  IPacker* answer = nullptr;
  void* packed = nullptr;
  try {
    IEsbItem* route = message->GetItem(esb_tag::kLocalRoute);
    const char* app = route != nullptr ? route->GetString(0) : nullptr;
    const char* server = route != nullptr ? route->GetString(2) : nullptr;
    if (app == nullptr || server == nullptr || std::strcmp(app, proxy->app_identity_) != 0 ||
        std::strcmp(server, proxy->server_identity_) != 0) {
      message->Release();
      return -5;
    }

    IEsbItem* client_item = message->GetItem(esb_tag::kClientNo);
    // The message creates items on demand, so an item without a client
    // number at index 0 is the absent one. Only a value at index 0 is a
    // client number: a raw block in the item is not (HasValue(0) counts it).
    if (client_item == nullptr || client_item->GetString(0) == nullptr) {
      message->Release();
      return -1;
    }
    const int32_t client_no = client_item->GetInt(0);

    auto& cache = proxy->client_pipes_;
    if (cache.find(client_no) == cache.end()) {
      MakeRoomInCache(cache);
      char name[mproxy::kAnswerPipeNameSize];
      FormatAnswerPipeName(name, client_no);
      PLEXA2::CNamedPipe* pipe = new (std::nothrow) PLEXA2::CNamedPipe(name);
      if (pipe == nullptr || !pipe->Connect()) {
        delete pipe;
        message->Release();
        return -1;
      }
      try {
        cache.emplace(client_no, pipe);
      } catch (...) {
        delete pipe;  // the cache could not take it: it must not leak
        throw;
      }
    }

    int32_t length = 0;
    const void* bytes = nullptr;
    if (IEsbItem* packet_item = message->GetItem(esb_tag::kPacket)) {
      bytes = packet_item->GetRawData(&length, 0);
    }
    request = proxy->pack_service_->GetUnPacker(bytes, length);
    if (request == nullptr) {
      message->Release();
      return -2;
    }
    answer = proxy->pack_service_->GetPacker(request->GetVersion());
    if (answer == nullptr) {
      request->Release();
      message->Release();
      return -3;
    }

    answer->BeginPack();
    const char* plugin_id = route->GetString(3);
    const int32_t called = proxy->core_->CallManager(plugin_id, request, answer);
    answer->SetReturnCode(called == 0 ? 0 : -1);
    answer->EndPack();
    packed = answer->GetPackBuf();
    const int32_t packed_length = answer->GetPackLen();
    answer->GetRowCount();
    IUnPacker* held = request;
    request = nullptr;
    held->Release();
    message->ChangeToAnswer();
    if (IEsbItem* item = message->GetItem(esb_tag::kPacket)) item->SetRawData(packed, packed_length);
    proxy->local_res_count.fetch_add(1, std::memory_order_relaxed);
    int32_t result = 0;
    if (proxy->SendLocalAnswer(message) == -1) result = -4;
    answer->FreeMem(packed);
    packed = nullptr;
    IPacker* writer = answer;
    answer = nullptr;
    writer->Release();
    message->Release();
    return result;
  } catch (const std::exception* error) {
    // The handler only reads the exception object; it allocates nothing, so
    // that no second exception can leave it.
    char text[mproxy::kExceptionTextLimit + 1] = {};
    const char* what = error != nullptr ? error->what() : nullptr;
    if (what != nullptr) std::strncpy(text, what, mproxy::kExceptionTextLimit);
    if (proxy->log_ != nullptr) {
      proxy->log_->AddLog(mproxy::kLocalHandlerSource, mproxy::kExceptionLogCode, text);
    }
  } catch (...) {
    if (proxy->log_ != nullptr) {
      proxy->log_->AddLog(mproxy::kLocalHandlerSource, mproxy::kExceptionLogCode,
                          mproxy::kOtherExceptionText);
    }
  }
  if (packed != nullptr && answer != nullptr) answer->FreeMem(packed);
  if (answer != nullptr) answer->Release();
  if (request != nullptr) request->Release();
  message->Release();
  return -6;
}

int32_t CMProxy::SendLocalAnswer(IEsbMessage* message) {
  IEsbItem* client_item = message->GetItem(esb_tag::kClientNo);
  if (client_item == nullptr) return -1;
  auto it = client_pipes_.find(client_item->GetInt(0));
  if (it == client_pipes_.end()) return -1;
  int32_t length = 0;
  const char* bytes = message->GetBuffer(&length);
  if (bytes == nullptr) return -1;
  return it->second->Write(bytes, static_cast<uint32_t>(length)) ? 0 : -1;
}
