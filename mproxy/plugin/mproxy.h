// CMProxy: the management proxy's one instance. It is the message-service
// facet the bus talks to, owns the IoC and manager facets, and holds every
// part the channels share: identities, services, queues, threads, pipes and
// the traffic counters.
//
// Lifetime: created by the first successful GetMProxyInstance and never
// destroyed; everything it holds lives until the process ends.
//
// Thread safety: the fields written by wiring (services, identities, name)
// and by Init (tables, worker count) are written on the host's thread before
// any proxy thread exists and only read afterwards. The sender is one atomic
// pointer; the counters are atomic. The client-pipe cache belongs to the
// local thread alone.
//
// Partly failed initialisation, the one rule every user follows: Init
// succeeds even when a worker queue, a worker, the pipe or local thread, the
// local queue or the registration event could not be created; every user
// passes over a missing part and never touches it:
//  - the intake skips worker numbers without a queue, and answers busy when
//    no queue at all can take a request (also before a successful Init);
//  - a worker without a queue, and the pipe and local threads without the
//    local queue, end their run at once with -1;
//  - worker 0 without the event sends one registration and serves;
//  - the status function shows a missing worker or queue as zeros and an
//    empty identifier.
//
// Stop: the OS layer wakes every blocking wait of a thread asked to stop, so
// no proxy thread outlives a stop waiting on something that never comes. The
// price: once a stop is requested, an answer write that would have to wait
// for a slow tool, and a new answer-pipe Connect, fail at once; such a local
// answer is lost (-4 or -1), as it would be at the write's own time limit.
//
// Exceptions: no exception leaves an exported function or a facet operation
// of the plug-in frame. Its objects come from nothrow new; it touches no
// standard container on those paths (client_pipes_ belongs to the local
// thread, which catches for itself; the manager facet's table catches in
// RegisterFunc); GetMProxyInstance catches what its lock could throw.
#ifndef MPROXY_PLUGIN_MPROXY_H_
#define MPROXY_PLUGIN_MPROXY_H_

#include <atomic>
#include <cstdint>
#include <map>

#include "framework/esb.h"
#include "framework/services.h"
#include "os/p_os.h"

class CMProxyMng;
class CMProxyIoC;
struct RemoteHeld;
class CRestartThread;
class CRemoteThread;
class CReceiveThread;
class CLocalThread;

namespace mproxy {
inline constexpr int32_t kMaxWorkers = 20;
inline constexpr int32_t kDefaultWorkers = 1;
inline constexpr int32_t kQueueCapacity = 512;
inline constexpr int32_t kStopProgress = 5000;
inline constexpr uint32_t kThreadStopLimitMs = 10;
// The restart keeper: how often it looks at threads still ending, and how
// long a new start of it waits for its earlier run to end.
inline constexpr uint32_t kKeeperPollMs = 20;
inline constexpr uint32_t kKeeperEndWaitMs = 1000;
inline constexpr int32_t kKind = 7;
inline constexpr size_t kNameSize = 262;      // 261 characters and the NUL
// An identity has at most 36 characters; it is formatted into 37 bytes (those
// and the NUL) of a field of 38.
inline constexpr size_t kIdentityMaxChars = 36;
inline constexpr size_t kIdentityFormatSize = kIdentityMaxChars + 1;
inline constexpr size_t kIdentityFieldSize = 38;
using TickFunc = uint32_t (*)();
using EventWaitFunc = int32_t (*)(PLEXA2::CEvent* event, uint32_t timeout_ms);
inline int32_t WaitOnEvent(PLEXA2::CEvent* event, uint32_t timeout_ms) {
  return event->Wait(timeout_ms);
}
}  // namespace mproxy

class CMProxy : public IMessageService {
 public:
  // Construction never throws; a facet for which no memory could be had
  // stays null.
  CMProxy();
  CMProxy(const CMProxy&) = delete;
  CMProxy& operator=(const CMProxy&) = delete;

  // IKnown
  int32_t QueryInterface(const char* identifier, IKnown** out) override;
  int32_t AddRef() override { return 0; }
  int32_t Release() override { return 0; }
  // IMessageService
  int32_t OnMessage(IEsbMessage* message, void* context) override;
  int32_t SetSender(IMessageSender* sender) override;
  int32_t ResetSender(IMessageSender* sender) override;
  int32_t ClearSender() override;
  char* GetName() override { return service_name_; }
  // Keeps at most 261 characters of a longer name; null changes nothing.
  void SetName(const char* name) override;
  int32_t GetKind() override { return mproxy::kKind; }
  int32_t Reserved1() override { return 0; }
  int32_t Reserved2() override { return 0; }

  // Lifecycle (host thread).
  int32_t Init();
  int32_t StartThreads();
  int32_t StopThreads(ProgressFunc progress);

  // Remote channel.
  int32_t SendRegistration();
  // An exception out of the packet service, the core or a plug-in ends the
  // handling, not the worker: it is logged (code 28000, as on the local
  // channel), what the request held is given back, and the request is
  // answered as a failed call (tag 7 = -1, an answer packet with return
  // code -1 where a writer can be had).
  void HandleRemoteReq(IEsbMessage* message, int32_t thread_no);

  // Local channel: writes the serialised |message| into the cached answer
  // pipe of its client number. 0 when written, -1 otherwise. Local thread only.
  int32_t SendLocalAnswer(IEsbMessage* message);

  // Tests replace the tick of the heartbeat; the product uses the OS tick.
  void SetTickSource(mproxy::TickFunc tick) { tick_ = tick; }
  uint32_t Tick() const { return tick_(); }
  // Tests replace worker 0's wait on the registration event; the product
  // waits on the event itself.
  void SetRegistrationWait(mproxy::EventWaitFunc wait) { registration_wait_ = wait; }
  int32_t WaitRegistration(PLEXA2::CEvent* event, uint32_t timeout_ms) const {
    return registration_wait_(event, timeout_ms);
  }
  // Tests shorten the restart's bounded wait for runs still ending (so a
  // thread goes to the keeper at once) and replace the keeper's pause
  // between its looks, to step the keeper and see its pace. Set before the
  // first restart that needs the keeper.
  void SetRestartWait(uint32_t wait_ms) { restart_wait_ms_ = wait_ms; }
  void SetKeeperPause(mproxy::EventWaitFunc pause) { keeper_pause_ = pause; }
  // The keeper as a thread (null until a restart needed one).
  PLEXA2::CThread* KeeperThread() const;

  // --- Fields, in the order of the design. Public: the facets, the threads
  // and the management functions are parts of the instance. None takes a
  // lock: each says what keeps it safe instead.
  // Made by the constructor, then only read.
  CMProxyMng* manager_ = nullptr;
  CMProxyIoC* ioc_ = nullptr;
  IConfigNode* plugin_config_ = nullptr;  // wiring (host thread, before any proxy thread)
  // Read once per send, through SenderUse; ClearSender waits for the sends
  // under way (sends_in_flight_) so that the host may free its bus after it.
  std::atomic<IMessageSender*> sender_{nullptr};
  std::atomic<int32_t> sends_in_flight_{0};
  // Published last by Init (release) and read first by the intake
  // (acquire): the bus may deliver while Init runs.
  std::atomic<bool> initialised_{false};
  // Written by wiring on the host thread before any proxy thread starts,
  // then only read.
  char service_name_[mproxy::kNameSize] = {};
  char server_identity_[mproxy::kIdentityFieldSize] = {};
  char app_identity_[mproxy::kIdentityFieldSize] = {};
  ICoreService* core_ = nullptr;
  IPackService* pack_service_ = nullptr;
  IEsbMessageFactory* message_factory_ = nullptr;
  ILogService* log_ = nullptr;
  PLEXA2::CNamedPipe* server_pipe_ = nullptr;  // the pipe thread's alone
  std::map<int32_t, PLEXA2::CNamedPipe*> client_pipes_;  // the local thread's alone
  // Written by Init before it publishes initialised_, then only read.
  CRemoteThread* workers_[mproxy::kMaxWorkers] = {};
  CReceiveThread* pipe_thread_ = nullptr;
  CLocalThread* local_thread_ = nullptr;
  PLEXA2::CEvent* registration_event_ = nullptr;
  // Traffic counters: atomic, relaxed (each is read alone).
  std::atomic<int32_t> local_req_count{0};
  std::atomic<int32_t> local_res_count{0};
  std::atomic<int32_t> req_count{0};
  std::atomic<int32_t> res_count{0};
  std::atomic<int32_t> Remote_wake_times{0};
  std::atomic<int32_t> local_wake_times{0};
  std::atomic<int32_t> worker_wake_times{0};
  std::atomic<int32_t> readTimes{0};
  // Written by Init before it publishes initialised_, then only read.
  IEsbQueue* local_queue_ = nullptr;
  IEsbQueue* worker_queues_[mproxy::kMaxWorkers] = {};
  int32_t worker_count_ = 0;
  // Starts the threads a restart found still ending, once they have ended.
  // Made and read on the host thread only (the start and the stop).
  CRestartThread* keeper_ = nullptr;

 private:
  // Releases |message|, or sends it as the busy answer; the OnMessage result.
  int32_t AnswerBusy(IEsbMessage* message);
  // Sends |message| through the sender read once; releases it when there is
  // no sender or the bus refuses it. The result of Send, or 0 without sender.
  int32_t SendOrRelease(IEsbMessage* message);
  // The steps of HandleRemoteReq, recording in |held| what they hold.
  void HandleRemoteReqSteps(RemoteHeld& held, int32_t thread_no);
  void AnswerAfterException(RemoteHeld& held);

  friend class SenderUse;
  // Replaced by tests before any thread starts, then only read.
  mproxy::TickFunc tick_ = &PLEXA2::GetTimeSinceStart;
  mproxy::EventWaitFunc registration_wait_ = &mproxy::WaitOnEvent;
  uint32_t restart_wait_ms_ = 2000;
  mproxy::EventWaitFunc keeper_pause_ = &mproxy::WaitOnEvent;
};

// One send through the proxy's sender: reads it once and, while the object
// lives, counts as a send under way, so that ClearSender waits for it.
class SenderUse {
 public:
  explicit SenderUse(CMProxy* proxy);
  ~SenderUse();
  SenderUse(const SenderUse&) = delete;
  SenderUse& operator=(const SenderUse&) = delete;
  IMessageSender* sender() const { return sender_; }

 private:
  CMProxy* const proxy_;
  IMessageSender* sender_;
};

// The one construction path of the instance, allocated without throwing:
// null when no memory could be had. GetMProxyInstance remembers what it
// gives; tests reach the null path through it.
CMProxy* CreateMProxyInstance();

// Reads "thread_num" as the worker count: a signed decimal after leading
// white space, clamped to the 32-bit range; 1 when null, empty or outside
// 1..20. Exposed for its table of cases.
int32_t ParseWorkerCount(const char* text);

#endif  // MPROXY_PLUGIN_MPROXY_H_
