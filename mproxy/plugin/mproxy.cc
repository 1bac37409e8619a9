// CMProxy: construction, identity operations, the message-service facet's
// simple operations, initialisation, start and stop.
#include "mproxy/plugin/mproxy.h"

#include <cctype>
#include <chrono>
#include <climits>
#include <cstring>
#include <new>
#include <thread>

#include "mproxy/common/texts.h"
#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "mproxy/manage/mproxy_mng.h"
#include "mproxy/plugin/mproxy_ioc.h"
#include "mproxy/remote/remote_thread.h"

// Decision (restart): the proxy can be started again after OnEvent(2); each
// thread then begins a new run from the start of its body (worker 0
// registers again, the pipe thread makes its server pipe anew). A start
// while a run goes on starts nothing (CThread::Start refuses), so a second
// OnEvent(1) neither starts a thread twice nor leaks. A run that a stop has
// asked to end but that has not ended yet (Stop gives it only 10 ms; a
// worker may be inside a long function) would make Start refuse too: the
// start waits a bounded time, shared by all threads, for such runs to end,
// and hands those still ending to the restart keeper, which starts each
// once its earlier run has ended. A stop cancels what is still pending.
// Without a keeper (no memory for it) OnEvent(1) reports -1 instead of
// leaving a thread stopped in silence.
class CRestartThread : public PLEXA2::CThread {
 public:
  explicit CRestartThread(mproxy::EventWaitFunc pause) : pause_(pause) {}
  ~CRestartThread() override = default;

  // Starts |thread| once its run has ended. False when the keeper cannot
  // be set going (the thread then stays stopped).
  bool Add(PLEXA2::CThread* thread) EXCLUDES(lock_) {
    bool start_keeper = false;
    {
      PLEXA2::CLockGuard guard(lock_);
      if (count_ >= kMaxPending) return false;
      for (size_t i = 0; i < count_; ++i) {
        if (pending_[i] == thread) return true;
      }
      pending_[count_++] = thread;
      if (!active_) active_ = start_keeper = true;
    }
    if (!start_keeper) return true;
    // The keeper's earlier run, if any, has cleared active_ as its last act.
    WaitEnded(mproxy::kKeeperEndWaitMs);
    if (Start() == 0) return true;
    PLEXA2::CLockGuard guard(lock_);
    active_ = false;
    count_ = 0;
    return false;
  }
  // Forgets every pending start (the stop): nothing is started afterwards.
  void Cancel() EXCLUDES(lock_) {
    PLEXA2::CLockGuard guard(lock_);
    count_ = 0;
  }

  int32_t Run() override EXCLUDES(lock_) {
    PLEXA2::CEvent pause(false);
    for (;;) {
      {
        PLEXA2::CLockGuard guard(lock_);
        // Start under the lock, so that a Cancel that has returned is
        // never followed by a start.
        for (size_t i = 0; i < count_;) {
          if (pending_[i]->IsRunning()) {
            ++i;
            continue;
          }
          pending_[i]->Start();
          pending_[i] = pending_[--count_];
        }
        if (count_ == 0 || IsTerminated()) {
          count_ = 0;
          active_ = false;
          return 0;
        }
      }
      pause_(&pause, mproxy::kKeeperPollMs);
    }
  }

 private:
  static constexpr size_t kMaxPending = mproxy::kMaxWorkers + 2;
  const mproxy::EventWaitFunc pause_;
  PLEXA2::CLock lock_;
  PLEXA2::CThread* pending_[kMaxPending] GUARDED_BY(lock_) = {};
  size_t count_ GUARDED_BY(lock_) = 0;
  bool active_ GUARDED_BY(lock_) = false;  // a run is going
};


CMProxy::CMProxy() {
  manager_ = new (std::nothrow) CMProxyMng(this);
  ioc_ = new (std::nothrow) CMProxyIoC(this);
}

CMProxy* CreateMProxyInstance() { return new (std::nothrow) CMProxy(); }

int32_t CMProxy::QueryInterface(const char* identifier, IKnown** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (identifier == nullptr) return 0;
  if (std::strcmp(identifier, mproxy::kServiceId) == 0 ||
      std::strcmp(identifier, plexa_id::kMessageService) == 0) {
    *out = this;
    return 1;
  }
  if (std::strcmp(identifier, plexa_id::kIoC) == 0) {
    return ioc_ != nullptr ? ioc_->QueryInterface(identifier, out) : 0;
  }
  if (std::strcmp(identifier, plexa_id::kManager) == 0) {
    return manager_ != nullptr ? manager_->QueryInterface(identifier, out) : 0;
  }
  return 0;
}

int32_t CMProxy::SetSender(IMessageSender* sender) {
  sender_.store(sender, std::memory_order_release);
  return 0;
}

int32_t CMProxy::ResetSender(IMessageSender* sender) { return SetSender(sender); }

namespace {
// Sends under way on this thread (a sender may clear itself from inside a
// Send): ClearSender waits only for those of other threads.
thread_local int32_t t_sends_here = 0;
}  // namespace

SenderUse::SenderUse(CMProxy* proxy) : proxy_(proxy) {
  // Counted before the read (both sequentially consistent, as the store and
  // the count read of ClearSender): a ClearSender that finds no send under
  // way cannot be followed by a send through the sender it cleared.
  proxy_->sends_in_flight_.fetch_add(1, std::memory_order_seq_cst);
  ++t_sends_here;
  sender_ = proxy_->sender_.load(std::memory_order_seq_cst);
}

SenderUse::~SenderUse() {
  --t_sends_here;
  proxy_->sends_in_flight_.fetch_sub(1, std::memory_order_seq_cst);
}

int32_t CMProxy::ClearSender() {
  sender_.store(nullptr, std::memory_order_seq_cst);
  // A Send under way on another thread still uses the former sender: wait
  // for it, so that the host may destroy its bus once this returns.
  for (int spins = 0; sends_in_flight_.load(std::memory_order_seq_cst) > t_sends_here; ++spins) {
    if (spins < 100) {
      std::this_thread::yield();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return 0;
}

void CMProxy::SetName(const char* name) {
  if (name == nullptr) return;
  // A name longer than the field keeps its first 261 characters, so that the
  // field always stays terminated.
  size_t length = std::strlen(name);
  if (length > mproxy::kNameSize - 1) length = mproxy::kNameSize - 1;
  std::memmove(service_name_, name, length);
  service_name_[length] = '\0';
}

int32_t ParseWorkerCount(const char* text) {
  if (text == nullptr || *text == '\0') return mproxy::kDefaultWorkers;
  const char* p = text;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = (*p++ == '-');
  int64_t value = 0;
  while (*p >= '0' && *p <= '9') {
    // Saturate past the 32-bit range; the rest of the digits cannot bring
    // the value back.
    if (value <= static_cast<int64_t>(INT32_MAX) + 1) value = value * 10 + (*p - '0');
    ++p;
  }
  if (negative) value = -value;
  if (value > INT32_MAX) value = INT32_MAX;
  if (value < INT32_MIN) value = INT32_MIN;
  if (value < 1 || value > mproxy::kMaxWorkers) return mproxy::kDefaultWorkers;
  return static_cast<int32_t>(value);
}

int32_t CMProxy::Init() {
  if (pack_service_ == nullptr || core_ == nullptr || message_factory_ == nullptr) return -1;
  if (plugin_config_ == nullptr) return -1;
  // A second Init after a successful one would create a second set of
  // queues and threads while the first may run: it changes nothing.
  if (initialised_.load(std::memory_order_acquire)) return 0;

  int32_t count = mproxy::kDefaultWorkers;
  if (IConfigNode* args = plugin_config_->GetChild("args")) {
    count = ParseWorkerCount(args->GetAttribute("thread_num"));
  }
  for (int32_t n = 0; n < count; ++n) {
    IEsbQueue* queue = message_factory_->CreateQueue();
    worker_queues_[n] = queue;
    if (queue == nullptr) continue;
    queue->SetMaxLength(mproxy::kQueueCapacity);
    workers_[n] = new (std::nothrow) CRemoteThread(this, n);
  }
  pipe_thread_ = new (std::nothrow) CReceiveThread(this);
  local_thread_ = new (std::nothrow) CLocalThread(this);
  local_queue_ = message_factory_->CreateQueue();
  if (local_queue_ != nullptr) local_queue_->SetMaxLength(mproxy::kQueueCapacity);
  registration_event_ = new (std::nothrow) PLEXA2::CEvent(false);
  worker_count_ = count;
  initialised_.store(true, std::memory_order_release);
  return 0;
}

namespace {

// Starts |thread|; 0 when it runs (or will, through |keeper|), -1 when it
// stays stopped. Runs still ending get |wait_ms| from |started_ms| on, all
// threads together.
int32_t StartThread(PLEXA2::CThread* thread, uint32_t started_ms, uint32_t wait_ms,
                    mproxy::EventWaitFunc keeper_pause, CRestartThread*& keeper) {
  if (thread == nullptr) return 0;
  if (thread->IsTerminated()) {
    const uint32_t spent = PLEXA2::GetTimeSinceStart() - started_ms;
    if (spent < wait_ms) thread->WaitEnded(wait_ms - spent);
  }
  if (thread->Start() == 0) return 0;
  // Refused: either its run goes on undisturbed (a second start), or a run
  // asked to stop has still not ended.
  if (!thread->IsTerminated()) return 0;
  // Made on the first need only (host thread; never destroyed).
  if (keeper == nullptr) keeper = new (std::nothrow) CRestartThread(keeper_pause);
  return keeper != nullptr && keeper->Add(thread) ? 0 : -1;
}

}  // namespace

int32_t CMProxy::StartThreads() {
  const uint32_t started_ms = PLEXA2::GetTimeSinceStart();
  int32_t result = 0;
  auto start = [&](PLEXA2::CThread* thread) {
    return StartThread(thread, started_ms, restart_wait_ms_, keeper_pause_, keeper_);
  };
  for (int32_t n = 0; n < worker_count_; ++n) result |= start(workers_[n]);
  result |= start(pipe_thread_);
  result |= start(local_thread_);
  return result == 0 ? 0 : -1;
}

PLEXA2::CThread* CMProxy::KeeperThread() const { return keeper_; }

int32_t CMProxy::StopThreads(ProgressFunc progress) {
  if (progress != nullptr) progress(mproxy::kStopProgress);
  if (keeper_ != nullptr) keeper_->Cancel();  // no start after the stop
  for (int32_t n = 0; n < worker_count_; ++n) {
    if (worker_queues_[n] != nullptr) worker_queues_[n]->Push(nullptr, nullptr, 0);
    if (workers_[n] != nullptr) workers_[n]->Stop(mproxy::kThreadStopLimitMs);
  }
  if (local_queue_ != nullptr) local_queue_->Push(nullptr, nullptr, 0);
  if (local_thread_ != nullptr) local_thread_->Stop(mproxy::kThreadStopLimitMs);
  // The OS layer's Stop also wakes the pipe thread's pending Read, so it
  // needs no wake-up of its own.
  if (pipe_thread_ != nullptr) pipe_thread_->Stop(mproxy::kThreadStopLimitMs);
  return 0;
}
