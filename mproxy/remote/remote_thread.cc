// CRemoteThread: the worker body, the registration loop and the status.
#include "mproxy/remote/remote_thread.h"

#include <cstring>

namespace {
constexpr uint32_t kRegistrationRetryMs = 500;
constexpr int32_t kPopTimeoutMs = 200;
}  // namespace

void CRemoteThread::SetRequestInfo(const char* plugin_id, int32_t function_no) {
  PLEXA2::CLockGuard guard(status_lock_);
  size_t length = plugin_id != nullptr ? std::strlen(plugin_id) : 0;
  if (length > mproxy::kNameSize - 1) length = mproxy::kNameSize - 1;
  std::memcpy(pluginId, plugin_id, length);
  pluginId[length] = '\0';
  functionNo = function_no;
}

int32_t CRemoteThread::GetRequestInfo(const char** plugin_id) {
  if (plugin_id != nullptr) *plugin_id = pluginId;
  PLEXA2::CLockGuard guard(status_lock_);
  return functionNo;
}

int32_t CRemoteThread::CopyRequestInfo(char (&out)[mproxy::kNameSize]) {
  PLEXA2::CLockGuard guard(status_lock_);
  std::memcpy(out, pluginId, sizeof pluginId);
  out[mproxy::kNameSize - 1] = '\0';
  return functionNo;
}

void CRemoteThread::Register() {
  PLEXA2::CEvent* event = proxy->registration_event_;
  if (event == nullptr) {
    // Without the event no acknowledgement can be told: register once.
    proxy->SendRegistration();
    return;
  }
  // An acknowledgement left from an earlier run (a late or a second one)
  // must not stand for this run's: a restart waits for a new one. The first
  // run keeps a set that came before it (an early acknowledgement counts).
  if (registrations_++ > 0) event->Reset();
  // The loop also ends on a stop: the OS layer wakes the wait, so worker 0
  // never outlives a stop that comes before the acknowledgement.
  // An event whose system object could not be made fails every wait at
  // once: it counts as missing, so worker 0 does not spin sending.
  for (;;) {
    proxy->SendRegistration();
    const int32_t waited = proxy->WaitRegistration(event, kRegistrationRetryMs);
    if (waited == PLEXA2::CEvent::kWaitSignalled || waited == PLEXA2::CEvent::kWaitFailed) return;
    if (IsTerminated()) return;
  }
}

int32_t CRemoteThread::Run() {
  run_failed_.store(false, std::memory_order_release);
  try {
    return Serve();
  } catch (...) {
    // HandleRemoteReq catches for itself; this is the second line, for
    // what its queue or the registration may throw: the intake then passes
    // this worker over instead of feeding a queue nobody takes from.
    run_failed_.store(true, std::memory_order_release);
    return -1;
  }
}

int32_t CRemoteThread::Serve() {
  {
    PLEXA2::CLockGuard guard(status_lock_);
    std::memset(pluginId, 0, sizeof pluginId);
    functionNo = 0;
  }
  IEsbQueue* queue = proxy->worker_queues_[threadNo];
  if (queue == nullptr) return -1;
  if (threadNo == 0) Register();
  while (!IsTerminated()) {
    IEsbMessage* message = queue->Pop(kPopTimeoutMs, 0, 0);
    if (message == nullptr) continue;
    proxy->Remote_wake_times.fetch_add(1, std::memory_order_relaxed);
    processTimes.fetch_add(1, std::memory_order_relaxed);
    proxy->HandleRemoteReq(message, threadNo);
  }
  return 0;
}
