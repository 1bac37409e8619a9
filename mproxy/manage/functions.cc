// The proxy's five built-in management functions. None reads the request;
// each declares all its columns first, then adds its values row by row.
// None sets the return code or ends the packet: the caller does.
#include <cstdio>

#include "mproxy/manage/mproxy_mng.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/remote/remote_thread.h"
#include "os/p_os.h"

namespace {

// Every column the proxy declares is a text column of width 255, scale 4,
// also where integers are then added.
void AddColumn(IPacker* answer, const char* name) { answer->AddField(name, 'S', 255, 4); }

int32_t Fail(IPacker* answer, const char* text) {
  AddColumn(answer, "error_info");
  answer->AddStr(text);
  return -1;
}

}  // namespace

void FormatOutputPipeName(char (&out)[83], const char* app_identity, const char* server_identity) {
  std::snprintf(out, sizeof out, "%s%c%s_outpipe", app_identity, '#', server_identity);
}

int32_t GetFuncList(CMProxyMng* manager, IUnPacker*, IPacker* answer) {
  AddColumn(answer, "function_id");
  AddColumn(answer, "function_name");
  for (const auto& entry : manager->Table()) {
    answer->AddInt(static_cast<int32_t>(entry.first));
    answer->AddStr(entry.second->name);
  }
  return 0;
}

int32_t mf_GetStatus(CMProxyMng* manager, IUnPacker*, IPacker* answer) {
  CMProxy* proxy = manager->Owner();
  const std::atomic<int32_t>* counters[] = {
      &proxy->local_req_count,   &proxy->local_res_count,  &proxy->req_count,
      &proxy->res_count,         &proxy->Remote_wake_times, &proxy->local_wake_times,
      &proxy->worker_wake_times, &proxy->readTimes};
  const char* names[] = {"local_req_count",   "local_res_count",  "req_count",
                         "res_count",         "Remote_wake_times", "local_wake_times",
                         "worker_wake_times", "readTimes"};
  for (const char* name : names) AddColumn(answer, name);
  for (const auto* counter : counters) answer->AddInt(counter->load(std::memory_order_relaxed));
  return 0;
}

int32_t mf_GetThreadStaus(CMProxyMng* manager, IUnPacker*, IPacker* answer) {
  CMProxy* proxy = manager->Owner();
  AddColumn(answer, "ThreadNo");
  AddColumn(answer, "ProcessTimes");
  AddColumn(answer, "QueLen");
  AddColumn(answer, "PluginId");
  AddColumn(answer, "FunctionNo");
  for (int32_t n = 0; n < proxy->worker_count_; ++n) {
    // A worker number whose worker or queue initialisation could not create
    // shows zeros and an empty identifier.
    CRemoteThread* worker = proxy->workers_[n];
    IEsbQueue* queue = proxy->worker_queues_[n];
    char plugin_id[mproxy::kNameSize] = {};
    int32_t function_no = 0;
    int32_t taken = 0;
    if (worker != nullptr) {
      function_no = worker->CopyRequestInfo(plugin_id);
      taken = worker->GetProcessTimes();
    }
    answer->AddInt(n);
    answer->AddInt(taken);
    answer->AddInt(queue != nullptr ? queue->GetLength() : 0);
    answer->AddStr(plugin_id);
    answer->AddInt(function_no);
  }
  return 0;
}

int32_t mf_ConnectPipe(CMProxyMng* manager, IUnPacker*, IPacker* answer) {
  CMProxy* proxy = manager->Owner();
  char name[83];
  FormatOutputPipeName(name, proxy->app_identity_, proxy->server_identity_);
  if (!PLEXA2::WaitPipeServer(name, 200)) return Fail(answer, "the pipe server is not exist!");
  // The handle is kept only as the process's standard handles and never
  // closed, also after a cancellation or a further redirection.
  PLEXA2::OsHandle handle = PLEXA2::OpenPipeForWrite(name);
  if (handle == PLEXA2::kInvalidOsHandle) return Fail(answer, "faild to get pipe instance!");
  if (!PLEXA2::SetStdOutput(handle)) return Fail(answer, "faild to set standard output device!");
  if (!PLEXA2::SetStdError(handle)) return Fail(answer, "faild to set standard error device!");
  return 0;
}

int32_t mf_DisconnectPipe(CMProxyMng*, IUnPacker*, IPacker* answer) {
  if (!PLEXA2::SetStdOutput(PLEXA2::kInvalidOsHandle)) {
    return Fail(answer, "faild to cancel standard output device!");
  }
  if (!PLEXA2::SetStdError(PLEXA2::kInvalidOsHandle)) {
    return Fail(answer, "faild to cancel standard error device!");
  }
  return 0;
}
