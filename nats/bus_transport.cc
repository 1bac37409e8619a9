// The reference bus over NATS.
#include "nats/bus_transport.h"

#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <random>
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
// How often a serving host asks whether another serves its identity too,
// and a host that yielded whether the identity is free again.
constexpr int64_t kRecheckMs = 10000;
// A request the proxy has not answered after this long no longer counts
// against the queued bytes (an answer that could not be sent).
constexpr int64_t kQueuedForgetMs = 300000;
constexpr int kMaxClaimAnswerBytes = 4096;
// Room kept for the headers naming the host, beside an answer's bytes.
constexpr int64_t kHeaderAllowance = 1024;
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

// A text from the broker, made safe for one log line: control bytes (a
// newline that would forge a line) become \xNN, and it is cut at 200 bytes.
std::string LogSafe(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text.substr(0, 200)) {
    if (c < 0x20 || c == 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Who owns a claim, from its answer (InfoJson): the parts that stay the
// same while that host lives, never its uptime. The answer comes from
// whoever may answer claims on the broker: its texts are logged safely.
std::string OwnerText(const std::string& answer) {
  const nlohmann::json j = nlohmann::json::parse(answer, nullptr, false);
  if (!j.is_object()) return "a host that does not say who it is";
  try {
    return "application " + LogSafe(j.value("app", std::string("?"))) + " on " +
           LogSafe(j.value("machine", std::string("?"))) + ", process " + std::to_string(j.value("pid", int64_t{0}));
  } catch (const nlohmann::json::exception&) {
    return "a host that does not say who it is";
  }
}

std::string RandomInstance() {
  std::random_device random;
  char text[17];
  std::snprintf(text, sizeof text, "%08x%08x", random(), random());
  return text;
}

int64_t WallClockMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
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

void NatsTransport::OnRequest(natsMsg* msg, Level level) {
  const char* reply = natsMsg_GetReply(msg);
  IMessageService* service = service_.load();
  const int length = natsMsg_GetDataLength(msg);
  if (service != nullptr && reply != nullptr && *reply != '\0' && length > info_.max_request_bytes) {
    // Refused unparsed: the bytes are never looked at.
    refused_.fetch_add(1);
    IEsbMessage* answer = factory_.CreateMessage();
    if (answer != nullptr) {
      answer->Prepare(1, 1);
      AnswerError(answer, reply,
                  "the request (" + std::to_string(length) + " bytes) is over this host's limit of " +
                      std::to_string(info_.max_request_bytes) + " bytes");
    }
    natsMsg_Destroy(msg);
    return;
  }
  IEsbMessage* m = service != nullptr ? ParseBrokerRequest(factory_, reply, natsMsg_GetData(msg), length) : nullptr;
  // What the proxy would read of the request: its plug-in and function.
  std::string plugin;
  bool names_plugin = false;
  int32_t function = 0;
  bool readable = false;
  if (m != nullptr) {
    int32_t packet_length = 0;
    const void* packet = Message::From(m)->HasValueAt(esb_tag::kPacket)
                             ? m->GetItem(esb_tag::kPacket)->GetRawData(&packet_length, 0)
                             : nullptr;
    if (packet == nullptr || packet_length == 0) {
      m->Release();
      m = nullptr;  // the proxy answers a request without its packet with nothing
    } else {
      IUnPacker* unpacker = pack_.GetUnPacker(packet, packet_length);
      readable = unpacker != nullptr && unpacker->UnpackError() == 0;
      if (readable) {
        const char* p = unpacker->GetStr("plugin_id");
        names_plugin = p != nullptr;
        if (names_plugin) plugin = p;
        function = unpacker->GetInt("function_id");
      }
      if (unpacker != nullptr) unpacker->Release();
      if (readable && !names_plugin) {
        m->Release();
        m = nullptr;  // nor one that names no plug-in
      }
    }
  }
  if (m == nullptr) {
    dropped_.fetch_add(1);
    natsMsg_Destroy(msg);
    return;
  }
  // An unreadable packet goes on: the proxy answers it as unusable, and runs nothing.
  if (readable && level == Level::kRead && !info_.read_only.Allows(plugin, function)) {
    refused_.fetch_add(1);
    AnswerError(m, reply, LevelRefusalText(plugin, function));
    natsMsg_Destroy(msg);
    return;
  }
  bool room;
  std::vector<natsMsg*> forgotten;
  {
    std::lock_guard<std::mutex> guard(queued_lock_);
    const auto now = std::chrono::steady_clock::now();
    if (queued_bytes_ + length > info_.max_queued_bytes) {
      for (auto it = queued_.begin(); it != queued_.end();) {
        if (now - it->second.since > std::chrono::milliseconds(kQueuedForgetMs)) {
          queued_bytes_ -= it->second.bytes;
          forgotten.push_back(it->second.request);
          it = queued_.erase(it);
        } else {
          ++it;
        }
      }
    }
    room = queued_bytes_ + length <= info_.max_queued_bytes;
    if (room) queued_.emplace(reply, Queued{length, now, msg});
    if (room) queued_bytes_ += length;
  }
  for (natsMsg* old : forgotten) natsMsg_Destroy(old);
  if (!room) {
    refused_.fetch_add(1);
    AnswerError(m, reply, kBusyText);
    natsMsg_Destroy(msg);
    return;
  }
  requests_in_.fetch_add(1);
  // |msg| now belongs to its entry in |queued_|, destroyed with the answer
  // (Queued); |reply| was copied into |m|.
  service->OnMessage(m, nullptr);
}

void NatsTransport::AnswerError(IEsbMessage* request, const char* reply, const std::string& text) {
  request->ChangeToAnswer();
  request->GetItem(esb_tag::kReturnCode)->SetInt(-1, 0);
  request->GetItem(esb_tag::kErrorNo)->SetInt(-1, 0);
  request->GetItem(esb_tag::kErrorText)->SetString(text.c_str(), 0);
  request->GetItem(Bus::kReplyRouteTag)->SetString(reply, 0);
  int32_t length = 0;
  const char* bytes = request->GetBuffer(&length);
  std::shared_lock<std::shared_mutex> guard(connection_lock_);
  if (bytes != nullptr && nc_ != nullptr) Publish(reply, bytes, length);
  request->Release();
}

bool NatsTransport::Publish(const char* reply, const char* bytes, int length) {
  natsMsg* out = nullptr;
  natsStatus s = natsMsg_Create(&out, reply, nullptr, bytes, length);
  if (s == NATS_OK) {
    for (const auto& h : headers_) natsMsgHeader_Set(out, h.first.c_str(), h.second.c_str());
    s = natsConnection_PublishMsg(nc_, out);
    // A broker without headers (older than 2.2) takes the answer bare.
    if (s == NATS_NO_SERVER_SUPPORT) s = natsConnection_Publish(nc_, reply, bytes, length);
  }
  natsMsg_Destroy(out);
  return s == NATS_OK;
}

natsMsg* NatsTransport::Forget(const std::string& reply) {
  std::lock_guard<std::mutex> guard(queued_lock_);
  auto it = queued_.find(reply);
  if (it == queued_.end()) return nullptr;
  natsMsg* request = it->second.request;
  queued_bytes_ -= it->second.bytes;
  queued_.erase(it);
  return request;
}

std::string LevelRefusalText(const std::string& plugin, int32_t function) {
  return "function " + std::to_string(function) + " of " + plugin +
         " needs the admin level; the read level reaches functions 0, 1 and 2 of mproxy and of host and the "
         "functions the host declares read-only";
}

struct NatsTransportCallbacks {
  static void OnReadRequest(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    static_cast<NatsTransport*>(closure)->OnRequest(msg, Level::kRead);
  }
  static void OnAdminRequest(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
    static_cast<NatsTransport*>(closure)->OnRequest(msg, Level::kAdmin);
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
      started_(std::chrono::steady_clock::now()),
      instance_(RandomInstance()),
      started_ms_(WallClockMs()) {
  // Header values are ASCII: identities are escaped as subject tokens are.
  headers_ = {{"Plexa-App", EscapeSubjectToken(info_.app_identity)},
              {"Plexa-Server", EscapeSubjectToken(info_.server_identity)},
              {"Plexa-Service", EscapeSubjectToken(info_.service_name)},
              {"Plexa-Machine", EscapeSubjectToken(Hostname())},
              {"Plexa-Pid", std::to_string(static_cast<int64_t>(getpid()))}};
}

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
  Unsubscribe();
  natsSubscription_Destroy(discovery_);
  discovery_ = nullptr;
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
  if (subject == nullptr) return -1;
  const std::string reply = subject;
  // Destroyed once the answer has gone (or failed to), next to the answer's own message.
  const std::unique_ptr<natsMsg, void (*)(natsMsg*)> request(Forget(reply), &natsMsg_Destroy);
  int32_t length = 0;
  const char* bytes = answer->GetBuffer(&length);
  if (bytes == nullptr) return -1;
  int64_t max_payload = 0;
  {
    // Close frees the connection only while no answer is being published.
    std::shared_lock<std::shared_mutex> guard(connection_lock_);
    if (nc_ == nullptr) return -1;
    max_payload = natsConnection_GetMaxPayload(nc_);
    if (length + kHeaderAllowance <= max_payload) {
      if (!Publish(reply.c_str(), bytes, length)) return -1;
      answer->Release();
      answers_out_.fetch_add(1);
      return 0;
    }
  }
  // The broker would refuse it and the asker wait out its time-out: an
  // answer it can read instead.
  const std::string text = "the answer (" + std::to_string(length) + " bytes) is over the broker's maximum payload of " +
                           std::to_string(max_payload) + " bytes";
  Log(true, "answer to " + reply + " not sent: " + text);
  answer->Release();
  IEsbMessage* error = factory_.CreateMessage();
  if (error == nullptr) return 0;
  error->Prepare(1, 1);
  refused_.fetch_add(1);
  AnswerError(error, reply.c_str(), text);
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
    const bool woken = wake_.wait_for(guard, std::chrono::milliseconds(kRecheckMs),
                                      [this] { return closing_ || has_pending_ || connection_closed_; });
    if (closing_ || connection_closed_) continue;
    if (!woken) {
      if (!served_before) continue;
      guard.unlock();
      if (state_.load() == State::kServing) {
        CheckForDuplicates();
      } else {
        // Refused or yielded with no registration coming (the proxy had its
        // acknowledgement): ask whether the identity is free again.
        Pending again = served;
        again.acknowledge = false;
        TryServe(again);
      }
      guard.lock();
      continue;
    }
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

NatsTransport::ClaimAnswers NatsTransport::AskClaim(const std::string& server, const std::string& service,
                                                    bool first_owner_is_enough) {
  ClaimAnswers found;
  const std::string inbox = NewInbox(settings_.InboxPrefix());
  const std::string claim = ClaimSubject(info_.app_identity, server, service);
  const std::string me = InfoJson();
  natsSubscription* sub = nullptr;
  natsStatus s = inbox.empty() ? NATS_NO_MEMORY : natsConnection_SubscribeSync(&sub, nc_, inbox.c_str());
  if (s == NATS_OK) s = natsConnection_PublishRequest(nc_, claim.c_str(), inbox.c_str(), me.data(), static_cast<int>(me.size()));
  if (s != NATS_OK) {
    found.failed = true;
    natsSubscription_Destroy(sub);
    return found;
  }
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kClaimTimeoutMs);
  for (;;) {
    const int64_t left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    natsMsg* msg = nullptr;
    s = natsSubscription_NextMsg(&msg, sub, left);
    if (s == NATS_NO_RESPONDERS || (s == NATS_OK && natsMsg_IsNoResponders(msg))) {
      natsMsg_Destroy(msg);
      found.no_responders = true;
      break;
    }
    if (s != NATS_OK) continue;  // the time-out ends at the top
    const int length = natsMsg_GetDataLength(msg);
    const nlohmann::json j = length <= kMaxClaimAnswerBytes
                                 ? nlohmann::json::parse(natsMsg_GetData(msg), natsMsg_GetData(msg) + length, nullptr, false)
                                 : nlohmann::json();
    natsMsg_Destroy(msg);
    // Only another host serving this very identity holds the claim: its
    // own answer (a serving host asking), one still getting ready, or
    // bytes that are no host's answer do not.
    if (!j.is_object() || j.value("instance", std::string()) == instance_ || j.value("state", std::string()) != "serving" ||
        j.value("app", std::string()) != info_.app_identity || j.value("server", std::string()) != server ||
        j.value("service", std::string()) != service) {
      continue;
    }
    found.owners.push_back(j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    if (first_owner_is_enough) break;
  }
  natsSubscription_Destroy(sub);
  return found;
}

void NatsTransport::Unsubscribe() {
  natsSubscription_Destroy(read_sub_);
  natsSubscription_Destroy(admin_sub_);
  natsSubscription_Destroy(claim_);
  read_sub_ = admin_sub_ = claim_ = nullptr;
}

void NatsTransport::Yield(const std::string& owner) {
  Unsubscribe();
  {
    std::lock_guard<std::mutex> guard(lock_);
    refused_by_ = OwnerText(owner);
  }
  state_.store(State::kRefused);
  Log(true, "another host serves " + subject_ + " too (" + OwnerText(owner) +
                ", started earlier): this one yields the subjects and serves its local channel only; it asks "
                "again every " + std::to_string(kRecheckMs / 1000) + " s and takes them over once that host has gone");
}

void NatsTransport::CheckForDuplicates() {
  if (read_sub_ == nullptr || !Connected()) return;
  const ClaimAnswers found = AskClaim(served_identity_, served_name_, false);
  for (const std::string& other : found.owners) {
    const nlohmann::json j = nlohmann::json::parse(other, nullptr, false);
    int64_t their_start = 0;
    try {
      their_start = j.value("started_ms", int64_t{0});
    } catch (const nlohmann::json::exception&) {
      continue;
    }
    const std::string their_instance = j.value("instance", std::string());
    // Both hosts decide alike: the one started first keeps the identity.
    const bool they_keep = std::make_pair(their_start, their_instance) < std::make_pair(started_ms_, instance_);
    if (they_keep) {
      Yield(other);
      return;
    }
    const std::string who = OwnerText(other);
    if (who != last_duplicate_log_) {
      Log(true, "another host served " + subject_ + " too (" + who + "); it yields to this one, started earlier");
      last_duplicate_log_ = who;
    }
  }
}

void NatsTransport::TryServe(const Pending& p) {
  if (intake_stopped_.load()) return;
  const std::string subject = ServiceSubject(info_.app_identity, p.identity, p.name, Level::kAdmin);
  if (!Connected()) {
    const std::string error = LastError(nc_);
    const std::string text = "waiting for the broker at " + settings_.UrlText() + " to serve " + subject +
                             (error.empty() ? "" : " (" + error + ")");
    if (text != last_wait_log_) Log(true, text);
    last_wait_log_ = text;
    return;
  }
  using C = NatsTransportCallbacks;
  if (read_sub_ == nullptr) {
    // Does another host serve this identity already?
    const ClaimAnswers found = AskClaim(p.identity, p.name, true);
    if (!found.owners.empty()) {
      const std::string owner = OwnerText(found.owners.front());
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
    if (!found.no_responders) {
      // Unanswered is not free: the owner may be slow, or a cluster route
      // may not have carried its interest here yet.
      const std::string text = found.failed ? "cannot ask the claim of " + subject + " (" + LastError(nc_) + ")"
                                            : "nobody answered the claim of " + subject + " within " +
                                                  std::to_string(kClaimTimeoutMs) + " ms, and the broker does not "
                                                  "say that nobody holds it: asking again";
      if (text != last_wait_log_) Log(true, text);
      last_wait_log_ = text;
      return;
    }
    if (state_.load() == State::kRefused) Log(false, subject + " is free now: taking it over");
    service_.store(p.service);
    subject_ = subject;
    served_identity_ = p.identity;
    served_name_ = p.name;
    const std::string read = ServiceSubject(info_.app_identity, p.identity, p.name, Level::kRead);
    const std::string claim = ClaimSubject(info_.app_identity, p.identity, p.name);
    natsStatus s = natsConnection_Subscribe(&claim_, nc_, claim.c_str(), &C::OnClaim, this);
    if (s == NATS_OK) s = natsConnection_Subscribe(&read_sub_, nc_, read.c_str(), &C::OnReadRequest, this);
    if (s == NATS_OK) s = natsConnection_Subscribe(&admin_sub_, nc_, subject.c_str(), &C::OnAdminRequest, this);
    if (s != NATS_OK) {
      Log(true, "cannot subscribe " + subject + ": " + natsStatus_GetText(s) + " " + LastError(nc_));
      Unsubscribe();
      return;
    }
  }
  // Acknowledge once the broker has confirmed the subscriptions; one it
  // refused (no permission for this identity) comes back as an error first.
  if (natsConnection_FlushTimeout(nc_, kConfirmTimeoutMs) != NATS_OK) return;
  if (!natsSubscription_IsValid(read_sub_) || !natsSubscription_IsValid(admin_sub_)) {
    Log(true, "the broker refused the subscriptions of " + subject + " (" + LastError(nc_) +
                  "): the credentials do not allow serving this identity");
    Unsubscribe();
    return;
  }
  last_wait_log_.clear();
  if (state_.exchange(State::kServing) != State::kServing) {
    Log(false, "serving " + subject_ + " and its read level on the broker " + ConnectedUrl(nc_));
  }
  if (p.acknowledge) bus_.DeliverAck(p.service);
}

std::string NatsTransport::InfoJson() {
  const auto uptime = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
  nlohmann::json j = {
      {"app", info_.app_identity},
      {"server", info_.server_identity},
      {"service", info_.service_name},
      {"subject", ServiceSubject(info_.app_identity, info_.server_identity, info_.service_name, Level::kAdmin)},
      {"subjects",
       {{"read", ServiceSubject(info_.app_identity, info_.server_identity, info_.service_name, Level::kRead)},
        {"admin", ServiceSubject(info_.app_identity, info_.server_identity, info_.service_name, Level::kAdmin)}}},
      {"machine", Hostname()},
      {"pid", static_cast<int64_t>(getpid())},
      {"workers", info_.workers},
      {"uptime_ms", static_cast<int64_t>(uptime.count())},
      {"started_ms", started_ms_},
      {"instance", instance_},
      {"module_version", info_.module_version},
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
  for (natsSubscription* sub : {read_sub_, admin_sub_}) {
    if (sub != nullptr && natsSubscription_Drain(sub) != NATS_OK) natsSubscription_Unsubscribe(sub);
  }
  for (natsSubscription* sub : {read_sub_, admin_sub_}) {
    if (sub != nullptr) natsSubscription_WaitForDrainCompletion(sub, kDrainTimeoutMs);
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
  Unsubscribe();
  natsSubscription_Destroy(discovery_);
  natsConnection_Destroy(nc_);
  discovery_ = nullptr;
  nc_ = nullptr;
}

NatsTransport::~NatsTransport() {
  Close();
  std::lock_guard<std::mutex> guard(queued_lock_);
  for (auto& entry : queued_) natsMsg_Destroy(entry.second.request);
  queued_.clear();
}

}  // namespace nats
}  // namespace plexa
