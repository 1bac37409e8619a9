// CLocalThread: the request loop, the heartbeat, local request handling and
// the answer write.
#include "mproxy/local/local_thread.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>

#include "mproxy/common/exception_text.h"
#include "mproxy/common/held.h"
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

// True when the route (item 9) names this proxy's application (index 0)
// and server (index 2), whole texts, byte for byte.
bool RoutedHere(const CMProxy& proxy, IEsbItem* route) {
  const char* app = route != nullptr ? route->GetString(0) : nullptr;
  const char* server = route != nullptr ? route->GetString(2) : nullptr;
  return app != nullptr && server != nullptr && std::strcmp(app, proxy.app_identity_) == 0 &&
         std::strcmp(server, proxy.server_identity_) == 0;
}

// The client number of item 12. The message creates items on demand, so an
// item without a value at index 0 is the absent one; a raw block in the
// item is no client number (HasValue(0) would count it).
bool ReadClientNo(IEsbMessage* message, int32_t* client_no) {
  IEsbItem* item = message->GetItem(esb_tag::kClientNo);
  if (item == nullptr || item->GetString(0) == nullptr) return false;
  *client_no = item->GetInt(0);
  return true;
}

// Makes sure the cache holds a connected answer pipe for |client_no|;
// false when none could be had (the cache is then left without one).
bool CacheAnswerPipe(std::map<int32_t, PLEXA2::CNamedPipe*>& cache, int32_t client_no) {
  if (cache.find(client_no) != cache.end()) return true;
  MakeRoomInCache(cache);
  char name[mproxy::kAnswerPipeNameSize];
  FormatAnswerPipeName(name, client_no);
  std::unique_ptr<PLEXA2::CNamedPipe> pipe(new (std::nothrow) PLEXA2::CNamedPipe(name));
  if (pipe == nullptr || !pipe->Connect()) return false;
  cache.emplace(client_no, pipe.get());  // a throw leaves the pipe to |pipe|
  pipe.release();
  return true;
}

// The handling of one local request up to its answer write, taking what it
// needs into |hold|; the _HandleReq result. Whatever |hold| still has is
// given back by the caller.
int32_t HandleSteps(CMProxy& proxy, mproxy::RequestHold& hold) {
  IEsbMessage* message = hold.message.get();
  IEsbItem* route = message->GetItem(esb_tag::kLocalRoute);
  if (!RoutedHere(proxy, route)) return -5;
  int32_t client_no = 0;
  if (!ReadClientNo(message, &client_no)) return -1;
  if (!CacheAnswerPipe(proxy.client_pipes_, client_no)) return -1;

  int32_t length = 0;
  const void* bytes = nullptr;
  if (IEsbItem* packet_item = message->GetItem(esb_tag::kPacket)) {
    bytes = packet_item->GetRawData(&length, 0);
  }
  hold.request.reset(proxy.pack_service_->GetUnPacker(bytes, length));
  if (!hold.request) return -2;
  hold.answer.reset(proxy.pack_service_->GetPacker(hold.request->GetVersion()));
  if (!hold.answer) return -3;

  IPacker* answer = hold.answer.get();
  answer->BeginPack();
  const int32_t called = proxy.core_->CallManager(route->GetString(3), hold.request.get(), answer);
  answer->SetReturnCode(called == 0 ? 0 : -1);
  answer->EndPack();
  hold.packed.reset(answer->GetPackBuf());
  const int32_t packed_length = answer->GetPackLen();
  answer->GetRowCount();
  hold.request.reset();
  message->ChangeToAnswer();
  if (IEsbItem* item = message->GetItem(esb_tag::kPacket)) {
    item->SetRawData(hold.packed.get(), packed_length);
  }
  proxy.local_res_count.fetch_add(1, std::memory_order_relaxed);
  return proxy.SendLocalAnswer(message) == -1 ? -4 : 0;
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
  mproxy::RequestHold hold(message);
  try {
    const int32_t result = HandleSteps(*proxy, hold);
    hold.GiveBack();
    return result;
  } catch (...) {
    char text[mproxy::kExceptionTextLimit + 1];
    mproxy::CurrentExceptionText(text);
    if (proxy->log_ != nullptr) {
      proxy->log_->AddLog(mproxy::kLocalHandlerSource, mproxy::kExceptionLogCode, text);
    }
  }
  return -6;  // |hold| gives back what the handling still held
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
