// CReceiveThread: server pipe set-up and the read loop.
#include "mproxy/local/receive_thread.h"

#include <cstdio>
#include <new>

void FormatServerPipeName(char (&out)[mproxy::kServerPipeNameSize], const char* app_identity,
                          const char* server_identity) {
  std::snprintf(out, sizeof out, "%s%c%s_pipe", app_identity, '#', server_identity);
}

int32_t CReceiveThread::Run() {
  IEsbQueue* local_queue = proxy->local_queue_;
  if (local_queue == nullptr) return -1;

  char name[mproxy::kServerPipeNameSize];
  FormatServerPipeName(name, proxy->app_identity_, proxy->server_identity_);
  delete proxy->server_pipe_;
  proxy->server_pipe_ = new (std::nothrow) PLEXA2::CNamedPipe(name);
  if (proxy->server_pipe_ == nullptr || !proxy->server_pipe_->Create()) {
    delete proxy->server_pipe_;
    proxy->server_pipe_ = nullptr;
    return -1;
  }
  PLEXA2::CNamedPipe* pipe = proxy->server_pipe_;

  char* buffer = new (std::nothrow) char[mproxy::kReceiveBufferSize];
  if (buffer == nullptr) return -1;

  while (!IsTerminated()) {
    uint32_t count = 0;
    proxy->readTimes.fetch_add(1, std::memory_order_relaxed);
    if (!pipe->Read(buffer, mproxy::kReceiveBufferSize, count, PLEXA2::kInfinite)) continue;
    proxy->local_wake_times.fetch_add(1, std::memory_order_relaxed);
    IEsbMessage* message =
        proxy->message_factory_->ParseMessage(buffer, static_cast<int32_t>(count));
    if (message == nullptr) continue;
    if (local_queue->Push(message, this, 0) != 0) message->Release();
    proxy->local_req_count.fetch_add(1, std::memory_order_relaxed);
  }
  delete[] buffer;
  return 0;
}
