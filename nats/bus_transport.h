// The reference bus across machines: a BusTransport over a NATS broker.
//
// Once the proxy registers (a registration sent through the bus), the
// transport serves its two subjects, ServiceSubject(app, server, service,
// Level::kRead) and (..., Level::kAdmin), and acknowledges the registration
// when the broker has confirmed the subscriptions (a flush round trip). Each
// NATS message on them carries one serialised bus message
// (docs/wire-formats.md). Before the proxy sees it, the transport
//   - refuses one over NatsHostInfo::max_request_bytes unparsed (an error
//     answer naming the limit),
//   - drops what the proxy would leave unanswered anyway (no reply subject,
//     not a bus message, an acknowledgement, no packet, no plugin_id),
//   - on the read subject answers a function the read level does not reach
//     (NatsHostInfo::read_only) with the level refusal, and
//   - answers busy when the requests handed over and not yet answered hold
//     more than NatsHostInfo::max_queued_bytes.
// The rest is stamped with its reply subject in Bus::kReplyRouteTag and
// given to the service's OnMessage on the subscription's delivery thread.
// The answer comes back through Bus::Send and goes out on that reply
// subject, to that asker alone, with headers naming this host; one over the
// broker's maximum payload is replaced by an error answer saying so (and
// logged).
//
// Broker down or refusing the host's credentials at start: Start still
// succeeds, and the transport's thread connects in the background, asking
// again after 0.5 s, 1 s, 2 s ... up to every 10 s, for good (credentials
// may be fixed on the broker meanwhile). Each change of that state is
// logged once: "waiting for the broker: the broker at URL refused the
// credentials for user NAME (...)" or "... is not reachable (...)".
// Broker lost while serving: logged; the client reconnects and replays its
// subscriptions, so the subjects are live again without a new registration.
// A connection the library closes for good (the broker refusing it on
// reconnecting) is logged and replaced by a new one, sought as at start.
//
// One host per identity: before it subscribes, the transport asks the claim
// subject ClaimSubject(...) whether another host already serves it. When one
// answers, this host refuses the subjects (it logs which host has them,
// keeps its local channel and answers discovery with state "refused"); it
// asks again at each registration (and every kRecheckMs once it had served)
// and takes the subjects over once the other host has gone. Only the
// broker's "no responders" frees a subject: a claim nobody answered in time
// (a slow owner, a cluster route that has not carried its interest yet) is
// asked again. A serving host asks its own claim every kRecheckMs: should it
// find another host serving the same identity (two that raced, or met again
// after a partition), the one started earlier keeps it and the other yields,
// each logging it once.
//
// Every host answers discovery requests (kNatsDiscoverySubject) with one
// JSON object: app, server, service, subject (the admin one), subjects
// (read, admin), machine, pid, workers, uptime_ms, started_ms, instance,
// module_version, state ("waiting", "serving" or "refused").
//
// Thread safety: every operation may be called from any thread. Lock order:
// the transport's own locks are never held across a call into the client
// library or the bus.
#ifndef PLEXA_NATS_BUS_TRANSPORT_H_
#define PLEXA_NATS_BUS_TRANSPORT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/reference/bus.h"
#include "framework/reference/message.h"
#include "framework/reference/pack.h"
#include "nats/connection.h"
#include "nats/subjects.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;

namespace plexa {
namespace nats {
using reference::Bus;
using reference::BusTransport;
using reference::MessageFactory;


struct NatsHostInfo {
  std::string app_identity;
  std::string server_identity;
  std::string service_name;
  int32_t workers = 0;
  std::string module_version;  // told in discovery; empty when unknown
  ReadOnlyFunctions read_only;   // what the read subject reaches besides the proxy's 0, 1, 2
  int64_t max_request_bytes = 16384;
  int64_t max_queued_bytes = 4 * 1024 * 1024;
};

// The level refusal's text (tag 20): "function F of PLUGIN needs the admin
// level; the read level reaches ...".
std::string LevelRefusalText(const std::string& plugin, int32_t function);

// The bus message that one broker message on the service subject carries:
// |data| (|length| bytes) parsed and stamped with |reply| in
// Bus::kReplyRouteTag; the caller owns it. Null, the broker message to be
// dropped, without a reply subject, for bytes that are no bus message, and
// for one carrying an acknowledgement: acknowledgements come from the bus
// alone, one from the network would stand for a registration the broker
// never confirmed.
IEsbMessage* ParseBrokerRequest(MessageFactory& factory, const char* reply, const char* data, int length);

class NatsTransport final : public BusTransport {
 public:
  enum class State { kWaiting, kServing, kRefused };
  // One status line; |error| for outages and refusals.
  using LogFunc = std::function<void(bool error, const std::string& text)>;

  // Starts connecting to the broker of |settings| and sets itself as |bus|'s
  // transport. Null with |error| set only for settings the client library
  // refuses (a CA file it cannot read, ...): an unreachable broker is not an
  // error here. |bus| and |factory| must outlive the transport.
  static std::unique_ptr<NatsTransport> Start(Bus& bus, MessageFactory& factory, const NatsSettings& settings,
                                              NatsHostInfo info, LogFunc log, std::string* error);
  // Close().
  ~NatsTransport() override;
  NatsTransport(const NatsTransport&) = delete;
  NatsTransport& operator=(const NatsTransport&) = delete;

  // BusTransport.
  void OnRegistration(IMessageService* service, const std::string& server_identity,
                      const std::string& service_name) override;
  int32_t SendAnswer(IEsbMessage* answer) override;

  // Stops taking requests: registrations are no longer served, the service
  // subject is drained (requests being handed over finish) and unsubscribed.
  // Answers still go out. Idempotent.
  void StopIntake();
  // StopIntake, unsets the bus's transport, closes and frees the
  // connection (after any answer being published); later answers are
  // refused. Idempotent.
  void Close();

  State state() const { return state_.load(); }
  int64_t requests_in() const { return requests_in_.load(); }
  int64_t answers_out() const { return answers_out_.load(); }
  int64_t dropped() const { return dropped_.load(); }  // left unanswered: see the comment at the top
  int64_t refused() const { return refused_.load(); }  // answered by the transport: too large, level, busy

 private:
  struct Pending {
    IMessageService* service = nullptr;
    std::string identity, name;
    bool acknowledge = true;  // false: served again on a new connection, the proxy waits for nothing
  };
  NatsTransport(Bus& bus, MessageFactory& factory, NatsSettings settings, NatsHostInfo info, LogFunc log);
  void Run();
  natsOptions* NewOptions(std::string* error);
  // One attempt at the broker, with the discovery subscription; false with
  // |why| (refused credentials told apart from an unreachable broker).
  bool ConnectOnce(std::string* why);
  // Frees the connection the library closed for good (transport's thread).
  void DropConnection();
  void OnConnectionClosed();
  void ForgetAsyncError();
  void TryServe(const Pending& p);
  bool Connected();
  std::string InfoJson();
  void Log(bool error, const std::string& text) {
    if (log_) log_(error, text);
  }

  // The client library's callbacks (nats_transport.cc).
  friend struct NatsTransportCallbacks;
  // What one ask of the claim subject found.
  struct ClaimAnswers {
    bool no_responders = false;     // nobody subscribes it: free
    std::vector<std::string> owners;  // other hosts serving it, as discovery objects
    bool failed = false;            // the request could not be sent
  };
  ClaimAnswers AskClaim(const std::string& server, const std::string& service, bool first_owner_is_enough);
  // Serving: finds whether another host serves this identity too and, when
  // that one started earlier, yields to it.
  void CheckForDuplicates();
  void Yield(const std::string& owner);
  void Unsubscribe();
  void OnRequest(natsMsg* msg, Level level);
  // Answers |request| (already parsed, owned here) itself with the error
  // shape: tag 7 = -1, tag 19 = -1, tag 20 = |text|.
  void AnswerError(IEsbMessage* request, const char* reply, const std::string& text);
  // Publishes |bytes| on |reply| with this host's headers.
  bool Publish(const char* reply, const char* bytes, int length);

  Bus& bus_;
  MessageFactory& factory_;
  const NatsSettings settings_;
  const NatsHostInfo info_;
  const LogFunc log_;
  const std::chrono::steady_clock::time_point started_;
  std::shared_mutex connection_lock_;  // held shared while publishing an answer
  natsConnection* nc_ = nullptr;       // freed by Close under connection_lock_
  natsSubscription* discovery_ = nullptr;
  natsSubscription* claim_ = nullptr;    // touched by the transport's thread and Close only
  natsSubscription* read_sub_ = nullptr;
  natsSubscription* admin_sub_ = nullptr;
  std::string subject_;                  // transport's thread: the admin subject served
  std::string served_identity_, served_name_;  // transport's thread: of the registration served
  std::string last_duplicate_log_;       // transport's thread
  std::vector<std::pair<std::string, std::string>> headers_;  // on every answer: who answered
  plexa::reference::PackService pack_;   // reads a request's plug-in and function
  const std::string instance_;           // random: tells this host's claim answers from others'
  const int64_t started_ms_;             // wall clock, for who keeps a duplicated identity
  std::atomic<int64_t> refused_{0};
  // The requests handed to the proxy and not yet answered, by reply subject,
  // each with the broker's message it came in. The library frees every
  // message on a thread of its own, woken when it has none to free: the
  // request's message destroyed beside its answer's wakes it once per
  // request, where one destroyed at the hand-off and one after the answer
  // woke it twice (measured: 10-20 us of the serving process per request).
  struct Queued {
    int64_t bytes;
    std::chrono::steady_clock::time_point since;
    natsMsg* request;
  };
  // Takes the entry of |reply| out of |queued_|: its message, or null.
  natsMsg* Forget(const std::string& reply);
  std::mutex queued_lock_;
  std::multimap<std::string, Queued> queued_;  // guarded by queued_lock_: a reply subject may be reused
  int64_t queued_bytes_ = 0;              // guarded by queued_lock_
  std::atomic<IMessageService*> service_{nullptr};
  std::atomic<State> state_{State::kWaiting};
  std::atomic<bool> intake_stopped_{false};
  std::atomic<bool> closed_{false};
  std::atomic<int64_t> requests_in_{0}, answers_out_{0}, dropped_{0};

  std::mutex lock_;
  std::condition_variable wake_;
  bool has_pending_ = false;  // guarded by lock_
  Pending pending_;           // guarded by lock_
  bool closing_ = false;      // guarded by lock_
  bool connection_closed_ = false;  // guarded by lock_: the library closed the connection for good
  std::string last_async_error_;    // guarded by lock_: logged once until the next connection
  std::string refused_by_;    // guarded by lock_: who owns the claim (app, machine, pid)
  std::string last_wait_log_; // transport's thread
  std::thread thread_;
  // The library calls OnClosed on a thread of its own after Close has
  // returned from closing the connection: Close waits for it, so that the
  // callback never touches a freed transport.
  std::mutex closed_cb_lock_;
  std::condition_variable closed_cb_done_;
  bool closed_cb_ran_ = false;  // guarded by closed_cb_lock_
};

}  // namespace nats
}  // namespace plexa

#endif  // PLEXA_NATS_BUS_TRANSPORT_H_
