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

namespace {

// The standard output and error as they were before the first redirection,
// kept by function 100 until function 101 puts them back. Process-wide, as
// the handles are; never destroyed, as the instance is not.
struct KeptStreams {
  PLEXA2::CLock lock;
  bool kept = false;  // a redirection has been made and not yet cancelled
  PLEXA2::OsHandle output = PLEXA2::kInvalidOsHandle;  // guarded by |lock|
  PLEXA2::OsHandle error = PLEXA2::kInvalidOsHandle;   // guarded by |lock|
};

KeptStreams& Kept() {
  static KeptStreams* const kept = new KeptStreams;
  return *kept;
}

}  // namespace

int32_t mf_ConnectPipe(CMProxyMng* manager, IUnPacker*, IPacker* answer) {
  CMProxy* proxy = manager->Owner();
  char name[83];
  FormatOutputPipeName(name, proxy->app_identity_, proxy->server_identity_);
  if (!PLEXA2::WaitPipeServer(name, 200)) return Fail(answer, "the pipe server is not exist!");
  PLEXA2::OsHandle handle = PLEXA2::OpenPipeForWrite(name);
  if (handle == PLEXA2::kInvalidOsHandle) return Fail(answer, "faild to get pipe instance!");
  KeptStreams& kept = Kept();
  PLEXA2::CLockGuard hold(kept.lock);
  // Only the first redirection keeps what was there: a further one finds
  // the output pipe's own handles, which are not worth coming back to.
  if (!kept.kept) {
    kept.output = PLEXA2::KeepStdStream(1);
    kept.error = PLEXA2::KeepStdStream(2);
    kept.kept = true;
  }
  // A failure here leaves the pipe open, as the steps before it stay done.
  if (!PLEXA2::SetStdOutput(handle)) return Fail(answer, "faild to set standard output device!");
  const bool error_set = PLEXA2::SetStdError(handle);
  // The standard output (and error) hold the pipe now; the layer keeps it
  // open where other code may still write into the handle itself.
  PLEXA2::ReleaseHandle(handle);
  if (!error_set) return Fail(answer, "faild to set standard error device!");
  return 0;
}

int32_t mf_DisconnectPipe(CMProxyMng*, IUnPacker*, IPacker* answer) {
  KeptStreams& kept = Kept();
  PLEXA2::CLockGuard hold(kept.lock);
  // Without handles kept (no redirection before, or none were valid then)
  // the streams are left pointing nowhere.
  const PLEXA2::OsHandle output = kept.kept ? kept.output : PLEXA2::kInvalidOsHandle;
  const PLEXA2::OsHandle error = kept.kept ? kept.error : PLEXA2::kInvalidOsHandle;
  if (!PLEXA2::SetStdOutput(output)) return Fail(answer, "faild to cancel standard output device!");
  if (!PLEXA2::SetStdError(error)) return Fail(answer, "faild to cancel standard error device!");
  if (kept.kept) {
    PLEXA2::ReleaseHandle(output);
    PLEXA2::ReleaseHandle(error);
    kept.output = kept.error = PLEXA2::kInvalidOsHandle;
    kept.kept = false;
  }
  return 0;
}
