// The reference framework's message bus: a sender (IMessageSender) that delivers
// messages to the message services attached to it on one delivery thread of
// its own, acknowledges registrations, and routes answers back to the
// requests they answer.
//
// What Send does with a message it takes (in this order):
//  1. refused (returns -1, caller keeps the message) while SetRefuseSends is on;
//     an answer — tag 3 == 2 — carrying a reply route (tag 6, stamped by a
//     transport on the requests it delivers) goes to the transport, which
//     sends it to that request's asker, whatever else it holds (a request
//     from the network shaped like a registration is still answered);
//  2. a registration — tag 1 == 2, tag 2 == 2 and tag 100 holding a value
//     (index 0, 1 or 2) — is counted, its server identity (tag 100 index 1)
//     and service name (tag 100 index 2) kept, and released; with auto
//     acknowledgement on (the default) a new message {3=2, 5=2} is then
//     delivered to the sender's IMessageService (found through
//     from->QueryInterface(kMessageService)); when there is none the ack is
//     counted as undeliverable;
//     With a transport set (SetTransport), the registration goes to the
//     transport instead, which acknowledges it (DeliverAck) once it serves
//     the name across processes;
//  3. an answer — tag 3 == 2 — whose correlation id
//     (tag 4, stamped by Request) is pending goes to that request's
//     callback, on the delivery thread; an answer with no or an unknown id
//     is counted and released;
//  4. anything else is kept for the test to take (TakeSent), and released by
//     the destructor when nobody took it.
//
// Thread safety: every operation may be called from any thread. Callbacks and
// OnMessage run on the delivery thread with no bus lock held, so they may
// call Send, Deliver or Request. Lock order: the bus has a single lock.
#ifndef PLEXA_FRAMEWORK_REFERENCE_BUS_H_
#define PLEXA_FRAMEWORK_REFERENCE_BUS_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "framework/esb.h"
#include "framework/reference/message.h"
#include "os/p_os.h"

namespace plexa {
namespace reference {

// Carries the bus across processes (nats/bus_transport.h): it
// delivers requests that come from elsewhere to a service's OnMessage, with
// the reply route in Bus::kReplyRouteTag, and takes their answers back.
// Implementations are thread-safe: both calls come from any thread.
class BusTransport {
 public:
  virtual ~BusTransport() = default;
  // |service| sent a registration of |server_identity| / |service_name|.
  // Must not block; the transport acknowledges later with Bus::DeliverAck
  // once the name is served, or not at all (the service registers again).
  virtual void OnRegistration(IMessageService* service, const std::string& server_identity,
                              const std::string& service_name) = 0;
  // An answer carrying a reply route: 0 when the transport took it (and
  // released it), nonzero when not (the caller keeps it).
  virtual int32_t SendAnswer(IEsbMessage* answer) = 0;
};

class Bus final : public IMessageSender {
 public:
  // Gets the answer to a request and owns it (must Release it).
  using AnswerCallback = std::function<void(IEsbMessage* answer)>;
  // The bus-private tag carrying the correlation id of Request.
  static constexpr int32_t kCorrelationTag = 4;
  // The bus-private tag a transport stamps with a request's reply route.
  static constexpr int32_t kReplyRouteTag = 6;

  // |factory| makes the acknowledgements; it must outlive the bus. Starts
  // the delivery thread.
  explicit Bus(MessageFactory& factory);
  // Stop().
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  // Calls service->SetSender(this) and remembers it; Stop calls its
  // ClearSender. -1 for null or a service already attached.
  int32_t Attach(IMessageService* service);
  // Calls ClearSender and forgets the service; deliveries to it still queued
  // are released. -1 when it was not attached.
  int32_t Detach(IMessageService* service);

  // Queues |message| for to->OnMessage(message, nullptr) on the delivery
  // thread: 0 when queued (the bus owns it until OnMessage), -1 when |to| or
  // |message| is null or the bus is stopped (the caller keeps it).
  int32_t Deliver(IMessageService* to, IEsbMessage* message);
  // Stamps a new correlation id into tag kCorrelationTag and delivers
  // |request|; when an answer carrying that id is sent, |callback| gets it on
  // the delivery thread. Returns the id (> 0), or -1 like Deliver (the
  // caller keeps the request; the callback is dropped).
  int32_t Request(IMessageService* to, IEsbMessage* request, AnswerCallback callback);
  // Request and wait at most |timeout_ms| for the answer: the answer (the
  // caller owns it) or null on time-out or failure. A late answer is
  // released by the bus. Must not be called on the delivery thread.
  IEsbMessage* RequestAndWait(IMessageService* to, IEsbMessage* request, uint32_t timeout_ms);

  // IMessageSender.
  int32_t Send(IEsbMessage* message, IKnown* from) override;

  // Hands registrations and routed answers to |transport| (null: none, the
  // default). |transport| must outlive the bus or be unset first.
  void SetTransport(BusTransport* transport) { transport_.store(transport); }
  // Delivers a new acknowledgement {3=2, 5=2} to |service|: 0 when queued
  // (counted in AcksDelivered), -1 otherwise (counted in AcksUndeliverable).
  int32_t DeliverAck(IMessageService* service);

  // Waits at most |timeout_ms| until nothing is queued for delivery and no
  // delivery is running; true when idle.
  bool WaitIdle(uint32_t timeout_ms);
  // Waits at most |timeout_ms| until at least |count| registrations were
  // seen; true when they were.
  bool WaitRegistrations(int64_t count, uint32_t timeout_ms);
  // Ends the delivery thread (waits for a running delivery), releases every
  // undelivered message, drops pending callbacks and clears the senders of
  // attached services. Later Deliver/Request fail; Send still takes
  // registrations and answers (and releases them). Idempotent.
  void Stop();

  // Test controls.
  void SetAutoAck(bool on) { auto_ack_ = on; }
  void SetRefuseSends(bool on) { refuse_sends_ = on; }
  // Messages of step 4 above, oldest first; the caller owns them.
  std::vector<IEsbMessage*> TakeSent();

  // Counters.
  int64_t Sends() const { return sends_.load(); }            // every Send call
  int64_t RefusedSends() const { return refused_sends_.load(); }
  int64_t Registrations() const { return registrations_.load(); }
  int64_t AcksDelivered() const { return acks_.load(); }     // queued for delivery
  int64_t AcksUndeliverable() const { return acks_lost_.load(); }
  int64_t AnswersDelivered() const { return answers_.load(); }  // matched a request
  int64_t UnmatchedAnswers() const { return unmatched_.load(); }
  int64_t Delivered() const { return delivered_.load(); }    // OnMessage calls made
  std::string LastServiceName();
  std::string LastServerIdentity();
  int32_t PendingRequests();

 private:
  struct Job {
    IMessageService* to = nullptr;   // OnMessage(m) when set
    IEsbMessage* message = nullptr;
    AnswerCallback callback;         // else callback(m)
  };
  void Run() EXCLUDES(lock_);
  bool Enqueue(Job job) EXCLUDES(lock_);  // false when stopped

  MessageFactory& factory_;
  PLEXA2::CLock lock_;
  PLEXA2::CCondition work_;   // jobs queued or stopping
  PLEXA2::CCondition idle_;   // idle or registrations changed
  std::deque<Job> jobs_ GUARDED_BY(lock_);
  std::map<int32_t, AnswerCallback> pending_ GUARDED_BY(lock_);
  std::vector<IMessageService*> attached_ GUARDED_BY(lock_);
  std::vector<IEsbMessage*> sent_ GUARDED_BY(lock_);
  std::string last_service_name_ GUARDED_BY(lock_);
  std::string last_server_identity_ GUARDED_BY(lock_);
  bool stopping_ GUARDED_BY(lock_) = false;
  bool busy_ GUARDED_BY(lock_) = false;
  int32_t next_id_ GUARDED_BY(lock_) = 1;  // wraps to 1
  std::thread thread_;  // started by the constructor, joined by Stop
  // Settings and counters: atomics, read alone (Send reads each once).
  std::atomic<BusTransport*> transport_{nullptr};
  std::atomic<bool> auto_ack_{true};
  std::atomic<bool> refuse_sends_{false};
  std::atomic<int64_t> sends_{0}, refused_sends_{0}, registrations_{0}, acks_{0},
      acks_lost_{0}, answers_{0}, unmatched_{0}, delivered_{0};
};

}  // namespace reference
}  // namespace plexa

#endif  // PLEXA_FRAMEWORK_REFERENCE_BUS_H_
