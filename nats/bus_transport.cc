// The reference bus over NATS.
#include "nats/bus_transport.h"

#include <nats/nats.h>
#include <unistd.h>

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
constexpr int64_t kPingIntervalMs = 5000;     // a silent broker is noticed within ~3 pings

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

void ReplyAndDestroy(natsConnection* nc, natsMsg* msg, const std::string& text) {
  const char* reply = natsMsg_GetReply(msg);
  if (reply != nullptr && *reply != '\0') {
    natsConnection_Publish(nc, reply, text.data(), static_cast<int>(text.size()));
  }
  natsMsg_Destroy(msg);
}

}  // namespace

struct NatsTransportCallbacks {
  static void OnRequest(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    auto* t = static_cast<NatsTransport*>(closure);
    const char* reply = natsMsg_GetReply(msg);
    IMessageService* service = t->service_.load();
    IEsbMessage* m = nullptr;
    if (reply != nullptr && *reply != '\0' && service != nullptr) {
      m = t->factory_.ParseMessage(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
    }
    // Acknowledgements come from the bus alone: one from the network would
    // stand for a registration the broker never confirmed.
    if (m != nullptr && Message::From(m)->HasValueAt(esb_tag::kAck)) {
      m->Release();
      m = nullptr;
    }
    if (m == nullptr || m->GetItem(Bus::kReplyRouteTag)->SetString(reply, 0) != 0) {
      if (m != nullptr) m->Release();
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

  static void OnConnected(natsConnection* nc, void* closure) {
    static_cast<NatsTransport*>(closure)->Log(false, "connected to the broker " + ConnectedUrl(nc));
  }

  static void OnDisconnected(natsConnection* nc, void* closure) {
    auto* t = static_cast<NatsTransport*>(closure);
    if (natsConnection_IsClosed(nc)) return;
    t->Log(true, "lost the broker; the local channel goes on serving; reconnecting every " +
                     std::to_string(kReconnectWaitMs) + " ms");
  }

  static void OnReconnected(natsConnection* nc, void* closure) {
    static_cast<NatsTransport*>(closure)->Log(
        false, "reconnected to the broker " + ConnectedUrl(nc) + "; subscriptions restored");
  }

  static void OnClosed(natsConnection*, void* closure) {
    static_cast<NatsTransport*>(closure)->Log(false, "broker connection closed");
  }

  static void OnAsyncError(natsConnection* nc, natsSubscription*, natsStatus err, void* closure) {
    static_cast<NatsTransport*>(closure)->Log(
        true, std::string("broker connection: ") + natsStatus_GetText(err) + " " + LastError(nc));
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
  natsOptions* opts = NewNatsOptions(t->settings_, error);
  if (opts == nullptr) return nullptr;
  using C = NatsTransportCallbacks;
  void* self = t.get();
  natsStatus s = natsOptions_SetRetryOnFailedConnect(opts, true, &C::OnConnected, self);
  if (s == NATS_OK) s = natsOptions_SetMaxReconnect(opts, -1);
  if (s == NATS_OK) s = natsOptions_SetReconnectWait(opts, kReconnectWaitMs);
  if (s == NATS_OK) s = natsOptions_SetPingInterval(opts, kPingIntervalMs);
  if (s == NATS_OK) s = natsOptions_SetDisconnectedCB(opts, &C::OnDisconnected, self);
  if (s == NATS_OK) s = natsOptions_SetReconnectedCB(opts, &C::OnReconnected, self);
  if (s == NATS_OK) s = natsOptions_SetClosedCB(opts, &C::OnClosed, self);
  if (s == NATS_OK) s = natsOptions_SetErrorHandler(opts, &C::OnAsyncError, self);
  // Callbacks run on the library's delivery pool rather than on a thread per
  // subscription: no thread comes and goes with a subscription.
  if (s == NATS_OK) s = natsOptions_UseGlobalMessageDelivery(opts, true);
  if (s == NATS_OK) {
    s = natsConnection_Connect(&t->nc_, opts);
    if (s == NATS_OK) {
      t->Log(false, "connected to the broker " + ConnectedUrl(t->nc_));
    } else if (s == NATS_NOT_YET_CONNECTED) {
      t->Log(true, "the broker at " + t->settings_.UrlText() + " is not reachable yet (" + LastError(t->nc_) +
                       "); serving the local channel and connecting in the background");
      s = NATS_OK;
    }
  }
  natsOptions_Destroy(opts);
  if (s == NATS_OK) s = natsConnection_Subscribe(&t->discovery_, t->nc_, kNatsDiscoverySubject, &C::OnDiscovery, self);
  if (s != NATS_OK) {
    *error = std::string("NATS: ") + natsStatus_GetText(s) + (t->nc_ ? " " + LastError(t->nc_) : "");
    if (t->nc_ != nullptr) {
      natsConnection_Destroy(t->nc_);
      t->nc_ = nullptr;
    }
    return nullptr;
  }
  t->thread_ = std::thread([p = t.get()] { p->Run(); });
  bus.SetTransport(t.get());
  return t;
}

void NatsTransport::OnRegistration(IMessageService* service, const std::string& server_identity,
                                   const std::string& service_name) {
  std::lock_guard<std::mutex> guard(lock_);
  if (closing_) return;
  pending_.service = service;
  pending_.identity = server_identity;
  pending_.name = service_name;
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
  for (;;) {
    wake_.wait(guard, [this] { return closing_ || has_pending_; });
    if (closing_) return;
    Pending p = pending_;
    has_pending_ = false;
    guard.unlock();
    TryServe(p);
    guard.lock();
  }
}

bool NatsTransport::Connected() { return natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED; }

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
      std::string owner(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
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
  bus_.DeliverAck(p.service);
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
  natsConnection_Close(nc_);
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
