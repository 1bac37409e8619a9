// The reference bus across machines: a BusTransport over a NATS broker.
//
// Once the proxy registers (a registration sent through the bus), the
// transport serves its subject ServiceSubject(server identity, service name)
// and acknowledges the registration when the broker has confirmed the
// subscription (a flush round trip). Each NATS message on that subject
// carries one serialised bus message (docs/wire-formats.md); it is parsed,
// stamped with its reply subject in Bus::kReplyRouteTag and given to the
// service's OnMessage on the subscription's delivery thread. The answer (and
// the busy answer) comes back through Bus::Send, and the transport publishes
// it on that reply subject: to that asker alone.
//
// Broker down or refusing the host's credentials at start: Start still
// succeeds, and the transport's thread connects in the background, asking
// again after 0.5 s, 1 s, 2 s ... up to every 10 s, for good (credentials
// may be fixed on the broker meanwhile). Each change of that state is
// logged once: "waiting for the broker: the broker at URL refused the
// credentials for user NAME (...)" or "... is not reachable (...)".
// Broker lost while serving: logged; the client reconnects and replays its
// subscriptions, so the subject is live again without a new registration.
// A connection the library closes for good (the broker refusing it on
// reconnecting) is logged and replaced by a new one, sought as at start.
//
// One host per subject: before it subscribes, the transport asks the claim
// subject ClaimSubject(...) whether another host already serves it. When one
// answers, this host refuses the subject (it logs which host has it, keeps
// its local channel and answers discovery with state "refused"); each later
// registration asks again, so it takes the subject over once the other host
// has gone. The refusal is logged when it begins (or the owner changes)
// and when it ends, not at each registration. Two hosts racing through the claim both join the queue group
// kNatsServiceQueue, so that each request is still answered once, and
// discovery shows both.
//
// Every host answers discovery requests (kNatsDiscoverySubject) with one
// JSON object: app, server, service, subject, machine, pid, workers,
// uptime_ms, state ("waiting", "serving" or "refused").
//
// Thread safety: every operation may be called from any thread. Lock order:
// the transport's own lock is never held across a call into the client
// library or the bus.
#ifndef PLEXA_NATS_BUS_TRANSPORT_H_
#define PLEXA_NATS_BUS_TRANSPORT_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>

#include "framework/reference/bus.h"
#include "framework/reference/message.h"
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
};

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
  int64_t dropped() const { return dropped_.load(); }  // malformed, no reply subject, or forged ack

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
  natsSubscription* service_sub_ = nullptr;
  std::string subject_;                  // transport's thread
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
