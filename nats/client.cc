// The remote-channel client over NATS; see nats_client.h.
#include "nats/client.h"

#include <iconv.h>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <tuple>

#include "framework/esb.h"
#include "framework/reference/message.h"

namespace plexa {
namespace nats {
namespace {

// "管理代理忙，缓存空间已满" in GBK: the proxy's busy answer.
constexpr char kBusyText[] =
    "\xB9\xDC\xC0\xED\xB4\xFA\xC0\xED\xC3\xA6\xA3\xAC\xBB\xBA\xB4\xE6\xBF\xD5\xBC\xE4\xD2\xD1\xC2\xFA";

std::string LastError(natsConnection* nc, natsStatus s) {
  const char* text = nullptr;
  if (nc != nullptr) natsConnection_GetLastError(nc, &text);
  if (text == nullptr || *text == '\0') text = nats_GetLastError(nullptr);
  std::string detail = text != nullptr ? text : "";
  // The library's own text starts with its source position: "(conn.c:2088): ...".
  const size_t cut = detail.find("): ");
  if (!detail.empty() && detail[0] == '(' && cut != std::string::npos) detail = detail.substr(cut + 3);
  std::string out = natsStatus_GetText(s);
  if (!detail.empty() && out.find(detail) == std::string::npos) out += ": " + detail;
  return out;
}

constexpr int64_t kReconnectWaitMs = 500;  // as the hosts' transport
constexpr int64_t kPingIntervalMs = 5000;
constexpr int64_t kWaitSliceMs = 100;      // how soon a wait sees a stop request
constexpr int64_t kHolderProbeMs = 1000;   // how often a waiting call asks whether its host is still there

std::string Hex(unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
}

// The answer |reply| carries for a request to |subject|, as Call reads it.
void DecodeReply(natsMsg* reply, const std::string& subject, plexa::reference::PackService& pack, NatsReply* out) {
  using plexa::reference::Message;
  auto parsed = plexa::reference::ParseStandalone(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
  out->status = NatsStatus::kFailed;
  if (parsed == nullptr) {
    out->error = "the answer from " + subject + " is not a bus message";
    return;
  }
  Message* m = parsed.get();
  if (m->IntAt(esb_tag::kReturnCode) == -1 && m->HasValueAt(esb_tag::kErrorText)) {
    const std::string text = m->TextAt(esb_tag::kErrorText);
    out->error = GbkToUtf8(text);
    out->status = text == kBusyText ? NatsStatus::kBusy : NatsStatus::kErrorAnswer;
    return;
  }
  int32_t packet_length = 0;
  const void* packet_bytes = m->GetItem(esb_tag::kPacket)->GetRawData(&packet_length, 0);
  if (packet_bytes == nullptr) {
    out->error = "the answer carries no packet";
    return;
  }
  out->answer = plexa::reference::ReadTable(pack, packet_bytes, packet_length);
  if (!out->answer.ok) {
    out->error = "the answer packet cannot be read";
    return;
  }
  out->status = NatsStatus::kOk;
}

}  // namespace

bool NatsToolSettings(const std::string& urls_option, const std::string& auth_file,
                      plexa::nats::NatsSettings* settings, std::string* error, std::string* warning) {
  std::string urls = urls_option;
  if (urls.empty()) {
    const char* env = std::getenv("PLEXA_NATS_URL");
    if (env != nullptr) urls = env;
  }
  if (!plexa::nats::ParseNatsUrls(urls, settings, error)) return false;
  if (!auth_file.empty() && !plexa::nats::LoadNatsAuthFile(auth_file, settings, error, warning)) return false;
  plexa::nats::ReadNatsEnvironment(settings);
  settings->client_name = "mproxyctl";
  return true;
}

std::string GbkToUtf8(const std::string& gbk) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::string out;
    for (unsigned char c : gbk) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : Hex(c);
    return out;
  }
  std::string out;
  std::vector<char> in(gbk.begin(), gbk.end());
  char* inp = in.data();
  size_t inleft = in.size();
  char buffer[256];
  while (inleft > 0) {
    char* outp = buffer;
    size_t outleft = sizeof buffer;
    const size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    out.append(buffer, static_cast<size_t>(outp - buffer));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte that is not GBK (or a cut sequence): shown, then skipped.
      out += Hex(static_cast<unsigned char>(*inp));
      ++inp;
      --inleft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

NatsClient::NatsClient() = default;

NatsClient::~NatsClient() {
  if (nc_ != nullptr) natsConnection_Destroy(nc_);
}

NatsStatus NatsClient::Connect(const plexa::nats::NatsSettings& settings, std::string* error) {
  settings_ = settings;
  return Open(error);
}

NatsStatus NatsClient::Open(std::string* error) {
  natsOptions* opts = plexa::nats::NewNatsOptions(settings_, error);
  if (opts == nullptr) return NatsStatus::kBroker;
  if (keep_reconnecting_) {
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, kReconnectWaitMs);
    natsOptions_SetPingInterval(opts, kPingIntervalMs);
  } else {
    natsOptions_SetMaxReconnect(opts, 0);
  }
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts);
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    const std::string why = LastError(nc, s);
    if (plexa::nats::IsNatsAuthFailure(s, why)) {
      *error = plexa::nats::NatsRefusalText(settings_) + " (" + why + "); give them with --nats-auth FILE or PLEXA_NATS_USER / PLEXA_NATS_PASSWORD / PLEXA_NATS_TOKEN";
    } else {
      *error = "cannot reach the broker at " + settings_.UrlText() + " (" + why + ")";
    }
    if (nc != nullptr) natsConnection_Destroy(nc);
    return NatsStatus::kBroker;
  }
  nc_ = nc;
  return NatsStatus::kOk;
}

bool NatsClient::Connected() const {
  return nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

NatsStatus NatsClient::Usable(std::string* error) {
  if (Connected()) return NatsStatus::kOk;
  if (nc_ != nullptr && !natsConnection_IsClosed(nc_)) {
    *error = "the broker connection is lost (" + LastError(nc_, NATS_CONNECTION_DISCONNECTED) +
             "); reconnecting to " + settings_.UrlText();
    return NatsStatus::kBroker;
  }
  const std::string last = nc_ != nullptr ? LastError(nc_, NATS_CONNECTION_CLOSED) : "no connection";
  if (!keep_reconnecting_ || settings_.urls.empty()) {
    *error = "the broker connection is closed (" + last + ")";
    return NatsStatus::kBroker;
  }
  // Closed for good by the library (say the broker refused the credentials
  // on reconnecting): a fresh connection, which may be let in again.
  natsConnection_Destroy(nc_);
  nc_ = nullptr;
  return Open(error);
}

NatsStatus NatsClient::HolderLeft(const std::string& server, const std::string& service, int64_t wait_ms) {
  natsMsg* reply = nullptr;
  const std::string claim = plexa::nats::ClaimSubject(server, service);
  const natsStatus s = natsConnection_Request(&reply, nc_, claim.c_str(), "", 0, wait_ms);
  natsMsg_Destroy(reply);
  return s == NATS_NO_RESPONDERS ? NatsStatus::kNoProxy : NatsStatus::kOk;
}

NatsStatus NatsClient::AwaitAnswer(natsSubscription* sub, const std::string& server, const std::string& service,
                                   uint32_t timeout_ms, natsMsg** reply, std::string* error) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto until = start + std::chrono::milliseconds(timeout_ms);
  auto next_probe = start + std::chrono::milliseconds(kHolderProbeMs);
  const std::string subject = plexa::nats::ServiceSubject(server, service);
  for (;;) {
    const auto now = Clock::now();
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    if (left <= 0) break;
    natsMsg* msg = nullptr;
    const natsStatus s = natsSubscription_NextMsg(&msg, sub, std::min<int64_t>(left, kWaitSliceMs));
    // The broker's no-responders status comes as a message, which the
    // library turns into NATS_NO_RESPONDERS.
    if (s == NATS_NO_RESPONDERS || (s == NATS_OK && natsMsg_IsNoResponders(msg))) {
      natsMsg_Destroy(msg);
      *error = "no proxy serves " + server + " / " + service + " on the broker (nobody subscribes " + subject +
               "); `mproxyctl --nats URL ps` lists the hosts there are";
      return NatsStatus::kNoProxy;
    }
    if (s == NATS_OK) {
      *reply = msg;
      return NatsStatus::kOk;
    }
    if (StopRequested()) {
      *error = "interrupted while waiting for " + server + " / " + service;
      return NatsStatus::kStopped;
    }
    if (!Connected()) {
      *error = "the broker connection was lost while " + server + " / " + service +
               " had the request (" + LastError(nc_, NATS_CONNECTION_DISCONNECTED) +
               "): the function may or may not have run";
      return NatsStatus::kBroker;
    }
    if (Clock::now() >= next_probe) {
      const int64_t wait = std::min<int64_t>(left, kHolderProbeMs / 2);
      if (HolderLeft(server, service, wait) == NatsStatus::kNoProxy) {
        *error = "the host serving " + server + " / " + service +
                 " has gone from the broker with the request in hand (killed, stopped or cut off; nobody "
                 "subscribes " + subject + " any more): the function may or may not have run";
        return NatsStatus::kHostGone;
      }
      next_probe = Clock::now() + std::chrono::milliseconds(kHolderProbeMs);
    }
  }
  *error = "no answer from " + server + " / " + service + " within " + std::to_string(timeout_ms) +
           " ms: the function may take longer (--timeout MS), or the host is stalled or overloaded; it may "
           "still run, or have run, after this time-out";
  return NatsStatus::kTimeout;
}

NatsStatus NatsClient::Call(const std::string& server, const std::string& service, const std::string& plugin,
                            int32_t function, const NatsFields& fields, uint32_t timeout_ms,
                            plexa::reference::Table* answer, std::string* error) {
  using plexa::reference::Message;
  const std::string bytes = plexa::nats::RemoteRequestBytes(plugin, function, fields);
  if (bytes.empty()) {
    *error = "the request packet cannot be built (a field too long?)";
    return NatsStatus::kFailed;
  }
  const std::string subject = plexa::nats::ServiceSubject(server, service);
  if (Usable(error) != NatsStatus::kOk) return NatsStatus::kBroker;

  natsInbox* inbox = nullptr;
  natsSubscription* sub = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  if (s == NATS_OK) s = natsConnection_SubscribeSync(&sub, nc_, inbox);
  if (s == NATS_OK) s = natsConnection_PublishRequest(nc_, subject.c_str(), inbox, bytes.data(),
                                                     static_cast<int>(bytes.size()));
  natsMsg* reply = nullptr;
  NatsStatus outcome = NatsStatus::kOk;
  if (s == NATS_OK) {
    outcome = AwaitAnswer(sub, server, service, timeout_ms, &reply, error);
  } else {
    *error = "the request to " + subject + " failed: " + LastError(nc_, s) + " (the broker connection was lost?)";
    outcome = Connected() ? NatsStatus::kFailed : NatsStatus::kBroker;
  }
  natsSubscription_Destroy(sub);
  natsInbox_Destroy(inbox);
  if (outcome != NatsStatus::kOk) return outcome;
  auto parsed = plexa::reference::ParseStandalone(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
  natsMsg_Destroy(reply);
  if (parsed == nullptr) {
    *error = "the answer from " + subject + " is not a bus message";
    return NatsStatus::kFailed;
  }
  Message* m = parsed.get();
  if (m->IntAt(esb_tag::kReturnCode) == -1 && m->HasValueAt(esb_tag::kErrorText)) {
    const std::string text = m->TextAt(esb_tag::kErrorText);
    *error = GbkToUtf8(text);
    return text == kBusyText ? NatsStatus::kBusy : NatsStatus::kErrorAnswer;
  }
  int32_t packet_length = 0;
  const void* packet_bytes = m->GetItem(esb_tag::kPacket)->GetRawData(&packet_length, 0);
  if (packet_bytes == nullptr) {
    *error = "the answer carries no packet";
    return NatsStatus::kFailed;
  }
  *answer = plexa::reference::ReadTable(pack_, packet_bytes, packet_length);
  if (!answer->ok) {
    *error = "the answer packet cannot be read";
    return NatsStatus::kFailed;
  }
  return NatsStatus::kOk;
}

bool ParseHostAnswer(const char* data, size_t length, NatsHost* host) {
  const nlohmann::json j = nlohmann::json::parse(data, data + length, nullptr, false);
  if (!j.is_object()) return false;
  NatsHost h;
  try {
    h.app = j.value("app", "");
    h.server = j.value("server", "");
    h.service = j.value("service", "");
    h.subject = j.value("subject", "");
    h.machine = j.value("machine", "");
    h.state = j.value("state", "");
    h.pid = j.value("pid", int64_t{0});
    h.workers = j.value("workers", int64_t{0});
    h.uptime_ms = j.value("uptime_ms", int64_t{0});
    h.module_version = j.value("module_version", "");
  } catch (const nlohmann::json::exception&) {
    return false;  // not a host's answer
  }
  *host = std::move(h);
  return true;
}

NatsStatus NatsClient::Discover(uint32_t window_ms, std::vector<NatsHost>* hosts, std::string* error) {
  hosts->clear();
  if (Usable(error) != NatsStatus::kOk) {
    *error = "discovery failed: " + *error;
    return NatsStatus::kBroker;
  }
  natsInbox* inbox = nullptr;
  natsStatus s = natsInbox_Create(&inbox);
  natsSubscription* sub = nullptr;
  if (s == NATS_OK) s = natsConnection_SubscribeSync(&sub, nc_, inbox);
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, -1, -1);
  if (s == NATS_OK) s = natsConnection_PublishRequest(nc_, plexa::nats::kNatsDiscoverySubject, inbox, "", 0);
  if (s == NATS_OK) s = natsConnection_Flush(nc_);
  if (s != NATS_OK) {
    *error = "discovery failed: " + LastError(nc_, s);
    natsSubscription_Destroy(sub);
    natsInbox_Destroy(inbox);
    return NatsStatus::kBroker;
  }
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(window_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    if (StopRequested()) {
      natsSubscription_Destroy(sub);
      natsInbox_Destroy(inbox);
      *error = "interrupted during discovery";
      return NatsStatus::kStopped;
    }
    natsMsg* msg = nullptr;
    // Time-outs end at the top.
    if (natsSubscription_NextMsg(&msg, sub, std::min<int64_t>(left, kWaitSliceMs)) != NATS_OK) continue;
    NatsHost h;
    const bool parsed =
        ParseHostAnswer(natsMsg_GetData(msg), static_cast<size_t>(natsMsg_GetDataLength(msg)), &h);
    natsMsg_Destroy(msg);
    if (parsed) hosts->push_back(h);
  }
  natsSubscription_Destroy(sub);
  natsInbox_Destroy(inbox);
  if (!Connected()) {
    // A list cut short by the outage is no list: the caller must not take
    // the hosts missing from it for gone.
    hosts->clear();
    *error = "discovery failed: the broker connection was lost during the window";
    return NatsStatus::kBroker;
  }
  std::map<std::pair<std::string, std::string>, int> seen;
  for (const NatsHost& h : *hosts) ++seen[{h.server, h.service}];
  for (NatsHost& h : *hosts) h.duplicate = seen[{h.server, h.service}] > 1;
  std::sort(hosts->begin(), hosts->end(), [](const NatsHost& a, const NatsHost& b) {
    return std::tie(a.server, a.service, a.machine, a.pid) < std::tie(b.server, b.service, b.machine, b.pid);
  });
  return NatsStatus::kOk;
}

NatsStatus NatsClient::CallAll(const std::vector<NatsAsk>& asks, uint32_t timeout_ms,
                               std::vector<NatsReply>* replies) {
  replies->assign(asks.size(), NatsReply{});
  if (asks.empty()) return NatsStatus::kOk;
  // Never makes the connection anew (Discover does): other threads may be
  // using it at the same time.
  if (!Connected()) {
    for (NatsReply& r : *replies) r = NatsReply{NatsStatus::kBroker, {}, "the broker connection is down"};
    return NatsStatus::kBroker;
  }
  // One inbox for all: the answer to ask i comes to <inbox>.i.
  natsInbox* inbox = nullptr;
  natsSubscription* sub = nullptr;
  natsStatus s = nc_ != nullptr ? natsInbox_Create(&inbox) : NATS_CONNECTION_CLOSED;
  const std::string prefix = s == NATS_OK ? std::string(inbox) + "." : std::string();
  if (s == NATS_OK) s = natsConnection_SubscribeSync(&sub, nc_, (prefix + "*").c_str());
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, -1, -1);
  std::vector<std::string> subjects(asks.size());
  for (size_t i = 0; s == NATS_OK && i < asks.size(); ++i) {
    const NatsAsk& a = asks[i];
    subjects[i] = plexa::nats::ServiceSubject(a.server, a.service);
    const std::string bytes = plexa::nats::RemoteRequestBytes(a.plugin, a.function, {});
    const std::string reply = prefix + std::to_string(i);
    s = natsConnection_PublishRequest(nc_, subjects[i].c_str(), reply.c_str(), bytes.data(),
                                      static_cast<int>(bytes.size()));
  }
  if (s == NATS_OK) s = natsConnection_Flush(nc_);
  if (s != NATS_OK) {
    const std::string why = "the requests could not be sent: " + LastError(nc_, s) + " (the broker connection was lost?)";
    for (NatsReply& r : *replies) r = NatsReply{NatsStatus::kBroker, {}, why};
    natsSubscription_Destroy(sub);
    natsInbox_Destroy(inbox);
    return NatsStatus::kBroker;
  }
  plexa::reference::PackService pack;  // this call's own: CallAll may run on several threads
  std::vector<bool> done(asks.size(), false);
  size_t left = asks.size();
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (left > 0) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (wait <= 0) break;
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub, wait) != NATS_OK) continue;  // time-out ends at the top
    const std::string subject = natsMsg_GetSubject(msg);
    char* end = nullptr;
    const unsigned long i = std::strtoul(subject.c_str() + std::min(prefix.size(), subject.size()), &end, 10);
    if (subject.compare(0, prefix.size(), prefix) != 0 || end == nullptr || *end != '\0' || i >= asks.size() ||
        done[i]) {
      natsMsg_Destroy(msg);
      continue;
    }
    NatsReply& r = (*replies)[i];
    if (natsMsg_IsNoResponders(msg)) {
      r.status = NatsStatus::kNoProxy;
      r.error = "no proxy serves " + asks[i].server + " / " + asks[i].service + " on the broker (nobody subscribes " +
                subjects[i] + ")";
    } else {
      DecodeReply(msg, subjects[i], pack, &r);
    }
    natsMsg_Destroy(msg);
    done[i] = true;
    --left;
  }
  for (size_t i = 0; i < asks.size(); ++i) {
    if (!done[i]) {
      (*replies)[i].error = "no answer from " + asks[i].server + " / " + asks[i].service + " within " +
                            std::to_string(timeout_ms) + " ms";
    }
  }
  natsSubscription_Destroy(sub);
  natsInbox_Destroy(inbox);
  return NatsStatus::kOk;
}

}  // namespace nats
}  // namespace plexa
