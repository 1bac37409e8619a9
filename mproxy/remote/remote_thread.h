// CRemoteThread: one worker of the remote channel. It takes bus messages
// from its own queue and has the instance handle each as a remote
// management request; worker 0 first registers the proxy with the bus.
//
// Thread safety: the status (plug-in identifier and function number) is
// written by the worker's own thread and read by status queries on other
// threads; a per-worker lock makes the pair consistent and the text always
// terminated. processTimes is atomic.
#ifndef MPROXY_REMOTE_REMOTE_THREAD_H_
#define MPROXY_REMOTE_REMOTE_THREAD_H_

#include <atomic>
#include <cstdint>

#include "mproxy/plugin/mproxy.h"
#include "os/p_os.h"

class CRemoteThread : public PLEXA2::CThread {
 public:
  // |proxy| must outlive the worker.
  CRemoteThread(CMProxy* proxy, int32_t thread_no)
      : proxy(proxy), threadNo(thread_no) {}
  ~CRemoteThread() override = default;

  // Worker 0 registers until acknowledged (or stopped); then every worker
  // serves its queue until stopped. Ends at once with -1 when its queue is
  // missing. Returns 0 otherwise.
  int32_t Run() override;

  // Copies at most 261 characters of |plugin_id|, then stores |function_no|.
  void SetRequestInfo(const char* plugin_id, int32_t function_no) EXCLUDES(status_lock_);
  // The worker's own text (not a copy) and the function number. Only the
  // worker's own thread may rely on the text; others use CopyRequestInfo.
  int32_t GetRequestInfo(const char** plugin_id) EXCLUDES(status_lock_);
  // Copies the identifier (always terminated) into |out| and returns the
  // function number of the same request.
  int32_t CopyRequestInfo(char (&out)[mproxy::kNameSize]) EXCLUDES(status_lock_);
  int32_t GetProcessTimes() const { return processTimes.load(std::memory_order_relaxed); }
  // True once a run has ended on an exception (until the next run begins):
  // nobody takes from its queue then.
  bool RunFailed() const { return run_failed_.load(std::memory_order_acquire); }

  CMProxy* const proxy;
  const int32_t threadNo;
  std::atomic<int32_t> processTimes{0};  // counted by the worker, read by status queries
  int32_t functionNo GUARDED_BY(status_lock_) = 0;
  char pluginId[mproxy::kNameSize] GUARDED_BY(status_lock_) = {};

 private:
  void Register();
  int32_t Serve();

  std::atomic<bool> run_failed_{false};  // written by the worker's run, read by the intake
  int32_t registrations_ = 0;  // runs that registered (worker 0's own thread only)

  PLEXA2::CLock status_lock_;
};

#endif  // MPROXY_REMOTE_REMOTE_THREAD_H_
