// CReceiveThread: server pipe set-up and the read loop.
#include "mproxy/local/receive_thread.h"

#include <cstdio>
#include <new>
#include <string>

#include "mproxy/common/texts.h"

namespace {

// Says in the log why the local channel is not served: the pipe's name, the
// system's error, and what the OS layer says of the pipe directory.
void LogCreateFailure(CMProxy* proxy, const char* name, int32_t error) {
  // Without a log the failure shows only in Run's -1.
  if (proxy->log_ == nullptr) return;
  char text[1024];
  std::string problem;
  try {
    problem = PLEXA2::PipeDirectoryProblem();
  } catch (...) {
    // no memory for the words: the error number alone
  }
  // A directory problem, when there is one, is named instead of the error number; the number
  // appears only when the text is empty.
  if (!problem.empty()) {
    std::snprintf(text, sizeof text, "cannot serve the local pipe %s: %s", name, problem.c_str());
  } else {
    std::snprintf(text, sizeof text,
                  "cannot serve the local pipe %s (error %ld): another process may serve these "
                  "identities already, or the system refused it",
                  name, static_cast<long>(error));
  }
  proxy->log_->AddLog(mproxy::kPipeThreadSource, mproxy::kPipeLogCode, text);
}

}  // namespace

// snprintf cuts a longer name to 79 characters and still terminates it; "app" and "srv" give
// "app#srv_pipe".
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
    // LastError has to be read before the pipe is deleted below; when no pipe object could be
    // allocated, the error is given as 0.
    LogCreateFailure(proxy, name,
                     proxy->server_pipe_ != nullptr ? proxy->server_pipe_->LastError() : 0);
    delete proxy->server_pipe_;
    // Cleared so that the delete at the start of a later run does not free the same pipe twice.
    proxy->server_pipe_ = nullptr;
    return -1;
  }
  PLEXA2::CNamedPipe* pipe = proxy->server_pipe_;

  char* buffer = new (std::nothrow) char[mproxy::kReceiveBufferSize];
  if (buffer == nullptr) return -1;

  while (!IsTerminated()) {
    uint32_t count = 0;
    // Counted before the read, so failed reads count too: three reads, one failing and one giving
    // no message, add 3 to readTimes, 2 to local_wake_times and 1 to local_req_count.
    proxy->readTimes.fetch_add(1, std::memory_order_relaxed);
    if (!pipe->Read(buffer, mproxy::kReceiveBufferSize, count, PLEXA2::kInfinite)) continue;
    proxy->local_wake_times.fetch_add(1, std::memory_order_relaxed);
    IEsbMessage* message =
        proxy->message_factory_->ParseMessage(buffer, static_cast<int32_t>(count));
    if (message == nullptr) continue;
    // A non-zero Push means the queue did not take the message, so it is released here; a queued
    // one is released by the local thread's _HandleReq. Both count as requests.
    if (local_queue->Push(message, this, 0) != 0) message->Release();
    proxy->local_req_count.fetch_add(1, std::memory_order_relaxed);
  }
  delete[] buffer;
  return 0;
}
