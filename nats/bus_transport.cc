// The reference bus over NATS.
#include "nats/bus_transport.h"

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

namespace plexa {
namespace nats {
using reference::Message;

namespace {

constexpr int64_t kReconnectWaitMs = 500;     // the registration's own pace
constexpr int64_t kClaimTimeoutMs = 500;      // how long the claim's owner has to answer
constexpr int64_t kConfirmTimeoutMs = 2000;   // the broker's confirmation of a subscription
constexpr int64_t kDrainTimeoutMs = 2000;
constexpr int64_t kCloseCallbackWaitMs = 5000;  // the library's closed callback, after the close
constexpr int64_t kPingIntervalMs = 5000;     // a silent broker is noticed within ~3 pings
// A broker that cannot be reached or refuses the host is asked again after
// 0.5 s, 1 s, 2 s ... up to every 10 s: credentials may be fixed on the
// broker at any time, and a fleet of hosts must not hammer it meanwhile.
constexpr int64_t kFirstRetryMs = 500;
constexpr int64_t kMaxRetryMs = 10000;

std::string Hostname() {
  char name[256] = {0};
  if (gethostname(name, sizeof name - 1) != 0) return "?";
  return name;
}

std::string ConnectedUrl(natsConnection* nc) {
  char url[512] = {0};
  if (natsConnection_GetConnectedUrl(nc, url, sizeof url) != NATS_OK || url[0] == '\0') return "?";
  return url;
}

std::string LastError(natsConnection* nc) {
  if (nc == nullptr) return "";
  const char* text = nullptr;
  natsStatus s = natsConnection_GetLastError(nc, &text);
  if (s == NATS_OK) return "";
  return text != nullptr && *text != '\0' ? text : natsStatus_GetText(s);
}

const char* StateName(NatsTransport::State s) {
  switch (s) {
    case NatsTransport::State::kServing: return "serving";
    case NatsTransport::State::kRefused: return "refused";
    default: return "waiting";
  }
}

// Who owns a claim, from its answer (InfoJson): the parts that stay the
// same while that host lives, never its uptime.
std::string OwnerText(natsMsg* reply) {
  const char* data = natsMsg_GetData(reply);
  const nlohmann::json j =
      nlohmann::json::parse(data, data + natsMsg_GetDataLength(reply), nullptr, false);
  if (!j.is_object()) return "a host that does not say who it is";
  try {
    return "application " + j.value("app", std::string("?")) + " on " + j.value("machine", std::string("?")) +
           ", process " + std::to_string(j.value("pid", int64_t{0}));
  } catch (const nlohmann::json::exception&) {
    return "a host that does not say who it is";
  }
}

void ReplyAndDestroy(natsConnection* nc, natsMsg* msg, const std::string& text) {
  const char* reply = natsMsg_GetReply(msg);
  if (reply != nullptr && *reply != '\0') {
    natsConnection_Publish(nc, reply, text.data(), static_cast<int>(text.size()));
  }
  natsMsg_Destroy(msg);
}

}  // namespace

IEsbMessage* ParseBrokerRequest(MessageFactory& factory, const char* reply, const char* data, int length) {
  if (reply == nullptr || *reply == '\0') return nullptr;
  IEsbMessage* m = factory.ParseMessage(data, length);
  if (m == nullptr) return nullptr;
  if (Message::From(m)->HasValueAt(esb_tag::kAck) || m->GetItem(Bus::kReplyRouteTag)->SetString(reply, 0) != 0) {
    m->Release();
    return nullptr;
  }
  return m;
}

struct NatsTransportCallbacks {
  static void OnRequest(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* t = static_cast<NatsTransport*>(closure);
    const char* reply = natsMsg_GetReply(msg);
    IMessageService* service = t->service_.load();
    IEsbMessage* m = service != nullptr
                         ? ParseBrokerRequest(t->factory_, reply, natsMsg_GetData(msg), natsMsg_GetDataLength(msg))
                         : nullptr;
    if (m == nullptr) {
      t->dropped_.fetch_add(1);
      natsMsg_Destroy(msg);
      return;
    }
    t->requests_in_.fetch_add(1);
    service->OnMessage(m, nullptr);
    // Destroyed after the hand-off, not before: a destroy on this thread was
    // measured at about 10 us (the library hands the message on to be
    // freed), which a lone request would otherwise wait for. |reply| was
    // copied into |m|.
    natsMsg_Destroy(msg);
  }

  static void OnClaim(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    ReplyAndDestroy(nc, msg, static_cast<NatsTransport*>(closure)->InfoJson());
  }

  static void OnDiscovery(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
    ReplyAndDestroy(nc, msg, static_cast<NatsTransport*>(closure)->InfoJson());
  }

  static void OnDisconnected(natsConnection* nc, void* closure) {
    auto* t = static_cast<NatsTransport*>(closure);
    if (natsConnection_IsClosed(nc)) return;
    t->Log(true, "lost the broker; the local channel goes on serving; reconnecting every " +
                     std::to_string(kReconnectWaitMs) + " ms");
  }

  static void OnReconnected(natsConnection* nc, void* closure) {
    static_cast<NatsTransport*>(closure)->ForgetAsyncError();
    static_cast<NatsTransport*>(closure)->Log(
        false, "reconnected to the broker " + ConnectedUrl(nc) + "; subscriptions restored");
  }

  static void OnClosed(natsConnection*, void* closure) {
    auto* t = static_cast<NatsTransport*>(closure);
    t->OnConnectionClosed();
    // The last touch of |t|: Close may free it once this is seen.
    std::lock_guard<std::mutex> guard(t->closed_cb_lock_);
    t->closed_cb_ran_ = true;
    t->closed_cb_done_.notify_all();
  }

  static void OnAsyncError(natsConnection* nc, natsSubscription*, natsStatus err, void* closure) {
    auto* t = static_cast<NatsTransport*>(closure);
    const std::string text = std::string("broker connection: ") + natsStatus_GetText(err) + " " + LastError(nc);
    {
      // Each reconnecting attempt the broker refuses reports the same error.
      std::lock_guard<std::mutex> guard(t->lock_);
      if (text == t->last_async_error_) return;
      t->last_async_error_ = text;
    }
    t->Log(true, text);
  }
};

NatsTransport::NatsTransport(Bus& bus, MessageFactory& factory, NatsSettings settings, NatsHostInfo info,
                             LogFunc log)
    : bus_(bus),
      factory_(factory),
      settings_(std::move(settings)),
      info_(std::move(info)),
      log_(std::move(log)),
      started_(std::chrono::steady_clock::now()) {}

std::unique_ptr<NatsTransport> NatsTransport::Start(Bus& bus, MessageFactory& factory, const NatsSettings& settings,
                                                    NatsHostInfo info, LogFunc log, std::string* error) {
  std::unique_ptr<NatsTransport> t(new NatsTransport(bus, factory, settings, std::move(info), std::move(log)));
  // Settings the library refuses (a CA file it cannot read) are refused
  // here, once; the broker itself is reached on the transport's thread.
  natsOptions* opts = t->NewOptions(error);
  if (opts == nullptr) return nullptr;
  natsOptions_Destroy(opts);
  t->thread_ = std::thread([p = t.get()] { p->Run(); });
  bus.SetTransport(t.get());
  return t;
}

natsOptions* NatsTransport::NewOptions(std::string* error) {
  natsOptions* opts = NewNatsOptions(settings_, error);
  if (opts == nullptr) return nullptr;
  using C = NatsTransportCallbacks;
  void* self = this;
  natsStatus s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, kReconnectWaitMs);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, kPingIntervalMs);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &C::OnDisconnected, self);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &C::OnReconnected, self);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &C::OnClosed, self);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &C::OnAsyncError, self);
  // Callbacks run on the library's delivery pool rather than on a thread per
  // subscription: no thread comes and goes with a subscription.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  if (s != NATS_OK) {
    *error = std::string("NATS options: ") + natsStatus_GetText(s);
    natsOptions_Destroy(opts);
    return nullptr;
  }
  return opts;
}

bool NatsTransport::ConnectOnce(std::string* why) {
  natsOptions* opts = NewOptions(why);
  if (opts == nullptr) return false;
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  natsSubscription* discovery = nullptr;
  if (s == NATS_OK) {
    s = natsConnection_Subscribe(&discovery, nc, kNatsDiscoverySubject, &NatsTransportCallbacks::OnDiscovery, this);
  }
  if (s != NATS_OK) {
    const char* text = nullptr;
    if (nc != nullptr) natsConnection_GetLastError(nc, &text);
    if (text == nullptr || *text == '\0') text = nats_GetLastError(nullptr);
    std::string detail = text != nullptr ? text : "";
    // The library's own text starts with its source position: "(conn.c:2088): ...".
    const size_t cut = detail.find("): ");
    if (!detail.empty() && detail[0] == '(' && cut != std::string::npos) detail = detail.substr(cut + 3);
    if (detail.empty()) detail = natsStatus_GetText(s);
    *why = IsNatsAuthFailure(s, detail)
               ? NatsRefusalText(settings_) + " (" + detail + ")"
               : "the broker at " + settings_.UrlText() + " is not reachable (" + detail + ")";
    natsSubscription_Destroy(discovery);
    if (nc != nullptr) natsConnection_Destroy(nc);
    return false;
  }
  {
    std::unique_lock<std::shared_mutex> guard(connection_lock_);
    nc_ = nc;
    discovery_ = discovery;
  }
  ForgetAsyncError();
  Log(false, "connected to the broker " + ConnectedUrl(nc));
  return true;
}

void NatsTransport::ForgetAsyncError() {
  std::lock_guard<std::mutex> guard(lock_);
  last_async_error_.clear();
}

void NatsTransport::DropConnection() {
  natsConnection* nc;
  {
    std::unique_lock<std::shared_mutex> guard(connection_lock_);
    nc = nc_;
    nc_ = nullptr;
  }
  service_.store(nullptr);
  natsSubscription_Destroy(service_sub_);
  natsSubscription_Destroy(claim_);
  natsSubscription_Destroy(discovery_);
  service_sub_ = claim_ = discovery_ = nullptr;
  if (nc != nullptr) natsConnection_Destroy(nc);
  if (state_.load() != State::kRefused) state_.store(State::kWaiting);
}

void NatsTransport::OnConnectionClosed() {
  std::lock_guard<std::mutex> guard(lock_);
  if (closing_) return;
  connection_closed_ = true;
  wake_.notify_all();
}

void NatsTransport::OnRegistration(IMessageService* service, const std::string& server_identity,
                                   const std::string& service_name) {
  std::lock_guard<std::mutex> guard(lock_);
  if (closing_) return;
  pending_.service = service;
  pending_.identity = server_identity;
  pending_.name = service_name;
  pending_.acknowledge = true;
  has_pending_ = true;
  wake_.notify_one();
}

int32_t NatsTransport::SendAnswer(IEsbMessage* answer) {
  IEsbItem* route = answer->GetItem(Bus::kReplyRouteTag);
  const char* subject = route != nullptr ? route->GetString(0) : nullptr;
  // Close frees the connection only while no answer is being published.
  std::shared_lock<std::shared_mutex> guard(connection_lock_);
  if (subject == nullptr || nc_ == nullptr) return -1;
  const std::string reply = subject;
  int32_t length = 0;
  const char* bytes = answer->GetBuffer(&length);
  if (bytes == nullptr) return -1;
  if (natsConnection_Publish(nc_, reply.c_str(), bytes, length) != NATS_OK) return -1;
  answer->Release();
  answers_out_.fetch_add(1);
  return 0;
}

void NatsTransport::Run() {
  std::unique_lock<std::mutex> guard(lock_);
  int64_t retry_ms = kFirstRetryMs;
  std::string last_failure;
  bool served_before = false;
  Pending served;  // the registration served last, served again on a fresh connection
  for (;;) {
    if (closing_) return;
    if (connection_closed_) {
      // The library gave up on this connection (the broker refused it on
      // reconnecting, say): the local channel goes on, a new one is sought.
      connection_closed_ = false;
      guard.unlock();
      Log(true, "the broker connection was closed (" + LastError(nc_) + "); the local channel goes on serving; "
                "connecting again");
      DropConnection();
      guard.lock();
      continue;
    }
    if (nc_ == nullptr) {
      guard.unlock();
      std::string why;
      const bool up = ConnectOnce(&why);
      if (!up && why != last_failure) {
        Log(true, "waiting for the broker: " + why + "; serving the local channel meanwhile and trying again "
                  "from every " + std::to_string(kFirstRetryMs) + " ms to every " +
                  std::to_string(kMaxRetryMs / 1000) + " s");
      }
      last_failure = up ? "" : why;
      guard.lock();
      if (!up) {
        wake_.wait_for(guard, std::chrono::milliseconds(retry_ms), [this] { return closing_; });
        retry_ms = std::min(retry_ms * 2, kMaxRetryMs);
        continue;
      }
      retry_ms = kFirstRetryMs;
      if (served_before && !has_pending_) {
        pending_ = served;
        pending_.acknowledge = false;
        has_pending_ = true;
      }
    }
    wake_.wait(guard, [this] { return closing_ || has_pending_ || connection_closed_; });
    if (closing_ || connection_closed_) continue;
    Pending p = pending_;
    has_pending_ = false;
    guard.unlock();
    TryServe(p);
    served = p;
    served.acknowledge = true;
    served_before = true;
    guard.lock();
  }
}

bool NatsTransport::Connected() {
  return nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

void NatsTransport::TryServe(const Pending& p) {
  if (intake_stopped_.load()) return;
  const std::string subject = ServiceSubject(p.identity, p.name);
  if (!Connected()) {
    const std::string error = LastError(nc_);
    const std::string text = "waiting for the broker at " + settings_.UrlText() + " to serve " + subject +
                             (error.empty() ? "" : " (" + error + ")");
    if (text != last_wait_log_) Log(true, text);
    last_wait_log_ = text;
    return;
  }
  last_wait_log_.clear();
  using C = NatsTransportCallbacks;
  if (service_sub_ == nullptr) {
    // Does another host serve this subject already?
    natsMsg* reply = nullptr;
    const std::string me = InfoJson();
    natsStatus s = natsConnection_RequestString(&reply, nc_, ClaimSubject(p.identity, p.name).c_str(), me.c_str(),
                                                kClaimTimeoutMs);
    if (s == NATS_OK) {
      const std::string owner = OwnerText(reply);
      natsMsg_Destroy(reply);
      bool changed;
      {
        std::lock_guard<std::mutex> guard(lock_);
        changed = state_.load() != State::kRefused || owner != refused_by_;
        refused_by_ = owner;
      }
      state_.store(State::kRefused);
      if (changed) {
        Log(true, "another host already serves " + subject + " (" + owner +
                      "): this one refuses the subject and serves its local channel only; it asks again at "
                      "each registration and takes the subject over once that host has gone");
      }
      return;
    }
    if (s != NATS_TIMEOUT && s != NATS_NO_RESPONDERS) return;  // connection trouble: the next registration retries
    if (state_.load() == State::kRefused) Log(false, subject + " is free now: taking it over");
    service_.store(p.service);
    subject_ = subject;
    s = natsConnection_Subscribe(&claim_, nc_, ClaimSubject(p.identity, p.name).c_str(), &C::OnClaim, this);
    if (s == NATS_OK) {
      s = natsConnection_QueueSubscribe(&service_sub_, nc_, subject.c_str(), kNatsServiceQueue, &C::OnRequest, this);
    }
    if (s != NATS_OK) {
      Log(true, "cannot subscribe " + subject + ": " + natsStatus_GetText(s) + " " + LastError(nc_));
      natsSubscription_Destroy(claim_);
      claim_ = nullptr;
      return;
    }
  }
  // Acknowledge once the broker has confirmed the subscriptions.
  if (natsConnection_FlushTimeout(nc_, kConfirmTimeoutMs) != NATS_OK) return;
  if (state_.exchange(State::kServing) != State::kServing) {
    Log(false, "serving " + subject_ + " on the broker " + ConnectedUrl(nc_));
  }
  if (p.acknowledge) bus_.DeliverAck(p.service);
}

std::string NatsTransport::InfoJson() {
  const auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  nlohmann::json j = {
      {"app", info_.app_identity},
      {"server", info_.server_identity},
      {"service", info_.service_name},
      {"subject", ServiceSubject(info_.server_identity, info_.service_name)},
      {"machine", Hostname()},
      {"pid", static_cast<int64_t>(getpid())},
      {"workers", info_.workers},
      {"uptime_ms", static_cast<int64_t>(uptime.count())},
      {"state", StateName(state_.load())},
  };
  // Identities are 8-bit texts (GBK where not ASCII): never let the dump throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void NatsTransport::StopIntake() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (intake_stopped_.exchange(true)) return;
    closing_ = true;
    wake_.notify_all();
  }
  // The transport's thread alone subscribes: once it has ended, the
  // subscriptions are this thread's.
  if (thread_.joinable()) thread_.join();
  if (service_sub_ == nullptr) return;
  if (natsSubscription_Drain(service_sub_) == NATS_OK) {
    natsSubscription_WaitForDrainCompletion(service_sub_, kDrainTimeoutMs);
  } else {
    natsSubscription_Unsubscribe(service_sub_);
  }
}

void NatsTransport::Close() {
  StopIntake();
  if (closed_.exchange(true)) return;
  bus_.SetTransport(nullptr);
  if (nc_ == nullptr) return;
  {
    // An earlier connection's callback (one the library gave up) is not
    // this one's.
    std::lock_guard<std::mutex> guard(closed_cb_lock_);
    closed_cb_ran_ = false;
  }
  natsConnection_Close(nc_);
  {
    std::unique_lock<std::mutex> guard(closed_cb_lock_);
    closed_cb_done_.wait_for(guard, std::chrono::milliseconds(kCloseCallbackWaitMs), [this] { return closed_cb_ran_; });
  }
  // An answer still finishing on a worker after this finds no connection.
  std::unique_lock<std::shared_mutex> guard(connection_lock_);
  natsSubscription_Destroy(service_sub_);
  natsSubscription_Destroy(claim_);
  natsSubscription_Destroy(discovery_);
  natsConnection_Destroy(nc_);
  service_sub_ = claim_ = discovery_ = nullptr;
  nc_ = nullptr;
}

NatsTransport::~NatsTransport() { Close(); }

}  // namespace nats
}  // namespace plexa
