// The remote-channel client over NATS; see nats_client.h.
#include "nats/client.h"

#include <iconv.h>
#include <nats/nats.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <climits>
#include <map>
#include <set>
#include <nlohmann/json.hpp>
#include <tuple>

#include "framework/esb.h"
#include "framework/reference/message.h"

namespace plexa {
namespace nats {
namespace {


// Prefers the connection's last error and falls back to the library's last error for this thread,
// which is what remains when a connect failed and |nc| is null. The detail is joined to the status
// text only where that text does not contain it already.
std::string LastError(natsConnection* nc, natsStatus s) {
  const char* text = nullptr;
  if (nc != nullptr) natsConnection_GetLastError(nc, &text);
  if (text == nullptr || *text == '\0') text = nats_GetLastError(nullptr);
  std::string detail = text != nullptr ? text : "";
  // The library's own text starts with its source position: "(conn.c:2088): ...".
  const size_t cut = detail.find("): ");
  // The test for a leading '(' keeps a detail that merely has "): " somewhere in its middle whole.
  // "(conn.c:2088): X" becomes "X": the cut is three characters long.
  if (!detail.empty() && detail[0] == '(' && cut != std::string::npos) detail = detail.substr(cut + 3);
  std::string out = natsStatus_GetText(s);
  if (!detail.empty() && out.find(detail) == std::string::npos) out += ": " + detail;
  return out;
}

constexpr int64_t kReconnectWaitMs = 500;  // as the hosts' transport
// Applied to a client that keeps reconnecting; another one keeps whatever NewNatsOptions set.
constexpr int64_t kPingIntervalMs = 5000;
constexpr int64_t kWaitSliceMs = 100;      // how soon a wait sees a stop request
constexpr int64_t kCloseFlushMs = 2000;    // what a close waits for the broker's last bytes
constexpr int64_t kHolderProbeMs = 1000;   // how often a waiting call asks whether its host is still there

// One byte as visible text: 0xB0 gives \xB0. The parameter is unsigned so that both nibbles index
// the table within 0..15.
std::string Hex(unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  return std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
}

// What an error answer's text (tag 20) means.
NatsStatus ErrorStatus(const std::string& text) {
  // Busy is one fixed text and is compared whole. The level refusal names the function and the
  // plug-in, so a constant part of it is searched for instead.
  if (text == kBusyText) return NatsStatus::kBusy;
  // The host's level refusal (nats/bus_transport.h, LevelRefusalText).
  if (text.find(" needs the admin level") != std::string::npos) return NatsStatus::kRefused;
  return NatsStatus::kErrorAnswer;
}

// A header that is absent and one whose value cannot be unescaped both come out empty; whatever
// the failed unescaping left in |text| is not returned.
std::string HeaderText(natsMsg* msg, const char* key) {
  const char* value = nullptr;
  if (natsMsgHeader_Get(msg, key, &value) != NATS_OK || value == nullptr) return "";
  std::string text;
  return UnescapeSubjectToken(value, &text) ? text : "";
}

// The names travel escaped and go through HeaderText, while the pid is read as a plain decimal
// number. A pid header that does not start with a number gives 0.
NatsAnswerer AnswererOf(natsMsg* msg) {
  NatsAnswerer who;
  who.app = HeaderText(msg, "Plexa-App");
  who.server = HeaderText(msg, "Plexa-Server");
  who.service = HeaderText(msg, "Plexa-Service");
  who.machine = HeaderText(msg, "Plexa-Machine");
  const char* pid = nullptr;
  if (natsMsgHeader_Get(msg, "Plexa-Pid", &pid) == NATS_OK && pid != nullptr) who.pid = std::atoll(pid);
  return who;
}

// The answer |reply| carries for a request to |subject|, as Call reads it.
void DecodeReply(natsMsg* reply, const std::string& subject, plexa::reference::PackService& pack, NatsReply* out) {
  using plexa::reference::Message;
  // Working on the parsed copy lets the caller destroy |reply| as soon as this returns.
  auto parsed = plexa::reference::ParseStandalone(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
  // Set first, so that each early return below that gives no status of its own leaves the reply
  // failed; kOk is stored at the very end, once the packet has been read.
  out->status = NatsStatus::kFailed;
  if (parsed == nullptr) {
    out->error = "the answer from " + subject + " is not a bus message";
    return;
  }
  Message* m = parsed.get();
  // Both parts are needed for an error answer: a return code of -1 without an error text goes on
  // to the packet like an ordinary answer.
  if (m->IntAt(esb_tag::kReturnCode) == -1 && m->HasValueAt(esb_tag::kErrorText)) {
    const std::string text = m->TextAt(esb_tag::kErrorText);
    out->error = GbkToUtf8(text);
    // Classified from the bytes as received; the UTF-8 conversion is for display and plays no part
    // in the match.
    out->status = ErrorStatus(text);
    return;
  }
  int32_t packet_length = 0;
  const void* packet_bytes = m->GetItem(esb_tag::kPacket)->GetRawData(&packet_length, 0);
  if (packet_bytes == nullptr) {
    out->error = "the answer carries no packet";
    return;
  }
  // |pack| belongs to the caller: Call lends the client's own, CallAll one made for that call.
  out->answer = plexa::reference::ReadTable(pack, packet_bytes, packet_length);
  if (!out->answer.ok) {
    out->error = "the answer packet cannot be read";
    return;
  }
  out->status = NatsStatus::kOk;
}

}  // namespace

// Fills |settings| in steps (addresses, credentials file, environment) and stops at the first that
// fails, with |error| set by that step. |settings| may then be partly filled and should not be
// used.
bool NatsToolSettings(const std::string& urls_option, const std::string& auth_file,
                      plexa::nats::NatsSettings* settings, std::string* error, std::string* warning) {
  std::string urls = urls_option;
  // The option wins over PLEXA_NATS_URL. With neither given, ParseNatsUrls receives an empty
  // string and decides what that means.
  if (urls.empty()) {
    const char* env = std::getenv("PLEXA_NATS_URL");
    if (env != nullptr) urls = env;
  }
  if (!plexa::nats::ParseNatsUrls(urls, settings, error)) return false;
  if (!auth_file.empty() && !plexa::nats::LoadNatsAuthFile(auth_file, settings, error, warning)) return false;
  if (!plexa::nats::ReadNatsEnvironment(settings, error)) return false;
  settings->client_name = "mproxyctl";
  return true;
}

// Has no failure result, since its output goes into messages: what cannot be converted is shown as
// \xNN. Without a GBK converter on the system, ASCII passes through and each byte from 0x80 up is
// shown that way.
std::string GbkToUtf8(const std::string& gbk) {
  iconv_t cd = iconv_open("UTF-8", "GBK");
  if (cd == reinterpret_cast<iconv_t>(-1)) {
    std::string out;
    for (unsigned char c : gbk) out += c < 0x80 ? std::string(1, static_cast<char>(c)) : Hex(c);
    return out;
  }
  std::string out;
  // iconv takes a pointer to non-const input and moves it along, hence the copy.
  std::vector<char> in(gbk.begin(), gbk.end());
  char* inp = in.data();
  size_t inleft = in.size();
  char buffer[256];
  while (inleft > 0) {
    // The buffer starts empty on each pass. E2BIG means just that its 256 bytes are full: what was
    // converted has been appended, and the next pass goes on from the moved |inp|.
    char* outp = buffer;
    size_t outleft = sizeof buffer;
    const size_t r = iconv(cd, &inp, &inleft, &outp, &outleft);
    out.append(buffer, static_cast<size_t>(outp - buffer));
    if (r == static_cast<size_t>(-1) && errno != E2BIG) {
      // A byte that is not GBK (or a cut sequence): shown, then skipped.
      out += Hex(static_cast<unsigned char>(*inp));
      // Skipping exactly one byte guarantees that the loop ends and loses as little as possible:
      // 41 FF 42 becomes A\xFFB, and a lead byte alone at the end is shown rather than dropped.
      // The call with null arguments resets the converter before it goes on.
      ++inp;
      --inleft;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return out;
}

namespace {

// Ends a subscription that answers may still be flooding (discovery: anyone
// allowed may answer, as often and as large as the broker lets them): the
// broker is told first and its round trip awaited, so that the library has
// read what was already on the way before the subscription goes. Destroyed
// at once in the middle of such a flood, the library's reader was seen to
// crash now and then.
void EndFlooded(natsConnection* nc, natsSubscription* sub) {
  // When the unsubscribe fails, say on a closed connection, there is no round trip to wait for and
  // the subscription is just destroyed.
  if (natsSubscription_Unsubscribe(sub) == NATS_OK) natsConnection_FlushTimeout(nc, kCloseFlushMs);
  natsSubscription_Destroy(sub);
}

}  // namespace

struct NatsClientCallbacks {
  // Runs on a thread of the library. A publish or subscribe the broker does not permit still
  // returns NATS_OK to its caller, and the refusal arrives here later; noting it lets the waiting
  // calls end early instead of timing out. Other asynchronous errors are ignored.
  static void OnAsyncError(natsConnection* nc, natsSubscription*, natsStatus err, void* closure) {
    if (err != NATS_NOT_PERMITTED) return;
    const char* text = nullptr;
    natsConnection_GetLastError(nc, &text);
    static_cast<NatsClient*>(closure)->NoteRefusal(text != nullptr ? text : "permissions violation");
  }
};

// Keeps the newest 64 texts and drops the oldest. |refusal_count_| goes on counting past that and
// does not go down, so a value read earlier marks a point in time for RefusalOf.
void NatsClient::NoteRefusal(const std::string& text) {
  constexpr size_t kKept = 64;
  std::lock_guard<std::mutex> guard(refusals_lock_);
  if (refusals_.size() == kKept) refusals_.erase(refusals_.begin());
  refusals_.push_back(text);
  ++refusal_count_;
}

// To be read before the subscribe or publish whose refusal is of interest, and then handed to
// RefusalOf as |before|.
uint64_t NatsClient::RefusalCount() const {
  std::lock_guard<std::mutex> guard(refusals_lock_);
  return refusal_count_;
}

// Searches the refusals noted since |before| for one about |subject| and words it for the user;
// empty when there is none. The log is shared by everything on this connection, so a caller has to
// name its own subject and starting point.
std::string NatsClient::RefusalOf(const std::string& subject, uint64_t before) const {
  std::lock_guard<std::mutex> guard(refusals_lock_);
  // With |before| 3, a count of 5 and 5 texts kept, the last 2 are looked at. With |before| 0 and
  // a count of 70, the 64 still kept are; the minimum keeps the start index from going below zero.
  const uint64_t fresh = std::min<uint64_t>(refusal_count_ - before, refusals_.size());
  for (size_t i = refusals_.size() - fresh; i < refusals_.size(); ++i) {
    const std::string& text = refusals_[i];
    // The quotes make the match whole: without them a refusal of "a.b.c" would also count as one
    // of "a.b".
    if (text.find("\"" + subject + "\"") == std::string::npos) continue;
    const bool subscribing = text.find("Subscription") != std::string::npos;
    // Tells which credentials were in use without putting the token into the message.
    const std::string who = !settings_.user.empty()  ? "user " + settings_.user
                            : !settings_.token.empty() ? "the token's user"
                                                       : "this client (no credentials)";
    std::string detail = text;
    const size_t cut = detail.find("): ");
    if (!detail.empty() && detail[0] == '(' && cut != std::string::npos) detail = detail.substr(cut + 3);
    return "the broker refused " + who + (subscribing ? " to subscribe to " : " to publish to ") + subject + " (" +
           detail + ")";
  }
  return "";
}

NatsClient::NatsClient() = default;

NatsClient::~NatsClient() {
  if (nc_ == nullptr) return;
  // Every subscription is gone by now; the flush's round trip lets the
  // library read whatever the broker sent for them before the close (a
  // close while its reader is still inside a flood of answers can crash it).
  if (Connected()) natsConnection_FlushTimeout(nc_, kCloseFlushMs);
  natsConnection_Destroy(nc_);
}

// The settings are kept because Usable may open a new connection from them later, and because the
// inbox prefix and the error texts are taken from them.
NatsStatus NatsClient::Connect(const plexa::nats::NatsSettings& settings, std::string* error) {
  settings_ = settings;
  return Open(error);
}

// Sets |nc_| on success alone. On failure the half-made connection is freed here, and |error|
// tells refused credentials from an unreachable broker, although both return kBroker.
NatsStatus NatsClient::Open(std::string* error) {
  natsOptions* opts = plexa::nats::NewNatsOptions(settings_, error);
  if (opts == nullptr) return NatsStatus::kBroker;
  // -1 lets the library try to reconnect without end. With 0 a lost connection is closed for good,
  // which Usable then reports.
  if (keep_reconnecting_) {
    natsOptions_SetMaxReconnect(opts, -1);
    natsOptions_SetReconnectWait(opts, kReconnectWaitMs);
    natsOptions_SetPingInterval(opts, kPingIntervalMs);
  } else {
    natsOptions_SetMaxReconnect(opts, 0);
  }
  // The library keeps |this| for its callback, so the client must stay at its address for as long
  // as the connection exists.
  natsOptions_SetErrorHandler(opts, &NatsClientCallbacks::OnAsyncError, this);
  natsConnection* nc = nullptr;
  natsStatus s = natsConnection_Connect(&nc, opts);
  // The connection works on its own copy of the options, so they are freed here whether or not the
  // connect succeeded.
  natsOptions_Destroy(opts);
  if (s != NATS_OK) {
    // Read before |nc| is destroyed below, as the text may belong to it.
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

// False as well while the library is reconnecting, when |nc_| is set but nothing reaches the
// broker.
bool NatsClient::Connected() const {
  return nc_ != nullptr && natsConnection_Status(nc_) == NATS_CONN_STATUS_CONNECTED;
}

// Run before a call sends anything. A live connection passes, one being re-established is reported
// at once rather than waited for, and a closed one is replaced if this client keeps reconnecting.
// Replacing |nc_| is why CallAll, which may share the connection with other threads, checks
// Connected instead.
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
  // Open leaves |nc_| alone when it fails; without this reset the destructor would destroy the old
  // connection a second time.
  nc_ = nullptr;
  return Open(error);
}

// Asks the claim subject that a serving host subscribes. The host counts as gone on the broker's
// "no responders" alone: an answer, a time-out or a failed request all give kOk, so that a slow
// host is not declared dead. Blocks for up to |wait_ms|.
NatsStatus NatsClient::HolderLeft(const NatsTarget& target, int64_t wait_ms) {
  natsMsg* reply = nullptr;
  const std::string claim = plexa::nats::ClaimSubject(target.app, target.server, target.service);
  const natsStatus s = natsConnection_Request(&reply, nc_, claim.c_str(), "", 0, wait_ms);
  natsMsg_Destroy(reply);
  return s == NATS_NO_RESPONDERS ? NatsStatus::kNoProxy : NatsStatus::kOk;
}

std::string NatsClient::SubjectFor(const NatsTarget& target, const std::string& plugin, int32_t function) const {
  // With |read_level_| set even a function of the admin level goes to the read subject, where the
  // host answers with its level refusal; ErrorStatus turns that into kRefused.
  const Level level = read_level_ ? Level::kRead : DefaultLevelFor(plugin, function);
  return plexa::nats::ServiceSubject(target.app, target.server, target.service, level);
}

namespace {
std::string Named(const NatsTarget& t) { return t.app + " / " + t.server + " / " + t.service; }
}  // namespace

// Waits in short slices and checks between them for what would make further waiting pointless: a
// refusal, a stop request, a lost connection, a vanished host. The message is looked at first, so
// an answer that has arrived wins over all of these. |*reply| is set, and the caller's to destroy,
// with kOk alone.
NatsStatus NatsClient::AwaitAnswer(natsSubscription* sub, const NatsTarget& target, const std::string& subject,
                                   const std::string& inbox, uint64_t refusals_before, uint32_t timeout_ms,
                                   natsMsg** reply, std::string* error) {
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  const auto until = start + std::chrono::milliseconds(timeout_ms);
  // The first probe falls due a second into the wait, so a quick answer costs no extra request.
  auto next_probe = start + std::chrono::milliseconds(kHolderProbeMs);
  for (;;) {
    const auto now = Clock::now();
    const int64_t left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count();
    if (left <= 0) break;
    natsMsg* msg = nullptr;
    // With 250 ms left the waits are about 100, 100 and 50 ms, so the slicing does not stretch the
    // time-out.
    const natsStatus s = natsSubscription_NextMsg(&msg, sub, std::min<int64_t>(left, kWaitSliceMs));
    // The broker's no-responders status comes as a message, which the
    // library turns into NATS_NO_RESPONDERS.
    if (s == NATS_NO_RESPONDERS || (s == NATS_OK && natsMsg_IsNoResponders(msg))) {
      natsMsg_Destroy(msg);
      *error = "no proxy serves " + Named(target) + " on the broker (nobody subscribes " + subject +
               "); `mproxyctl --nats URL ps` lists the hosts there are";
      return NatsStatus::kNoProxy;
    }
    if (s == NATS_OK) {
      *reply = msg;
      return NatsStatus::kOk;
    }
    // Either may be refused: the request on |subject|, or the subscription to |inbox|, without
    // which no answer could arrive. |error| is left empty when neither was.
    for (const std::string& refused : {subject, inbox}) {
      *error = RefusalOf(refused, refusals_before);
      if (!error->empty()) return NatsStatus::kRefused;
    }
    if (StopRequested()) {
      *error = "interrupted while waiting for " + Named(target);
      return NatsStatus::kStopped;
    }
    // Ends the call even when the library is about to reconnect. The request is not sent again,
    // because the function may have run already and a repeat could run it twice.
    if (!Connected()) {
      *error = "the broker connection was lost while " + Named(target) + " had the request (" +
               LastError(nc_, NATS_CONNECTION_DISCONNECTED) + "): the function may or may not have run";
      return NatsStatus::kBroker;
    }
    if (Clock::now() >= next_probe) {
      // At most half the probe interval, and less near the end: 5000 ms left gives 500, 300 ms
      // left gives 300.
      const int64_t wait = std::min<int64_t>(left, kHolderProbeMs / 2);
      if (HolderLeft(target, wait) == NatsStatus::kNoProxy) {
        *error = "the host serving " + Named(target) +
                 " has gone from the broker with the request in hand (killed, stopped or cut off; nobody "
                 "holds its claim any more): the function may or may not have run";
        return NatsStatus::kHostGone;
      }
      // Counted from the end of this probe, so a slow one is not followed by another at once.
      next_probe = Clock::now() + std::chrono::milliseconds(kHolderProbeMs);
    }
  }
  *error = "no answer from " + Named(target) + " within " + std::to_string(timeout_ms) +
           " ms: the function may take longer (--timeout MS), or the host is stalled or overloaded; it may "
           "still run, or have run, after this time-out";
  return NatsStatus::kTimeout;
}

// Sends one request and waits for its answer on an inbox made for this call, so a late answer to
// an earlier call that timed out cannot be taken for this one's. |answer| is written once a reply
// has been decoded; the earlier returns leave it as it was.
NatsStatus NatsClient::Call(const NatsTarget& target, const std::string& plugin, int32_t function,
                            const NatsFields& fields, uint32_t timeout_ms, plexa::reference::Table* answer,
                            std::string* error, NatsAnswerer* answerer) {
  const std::string bytes = plexa::nats::RemoteRequestBytes(plugin, function, fields);
  if (bytes.empty()) {
    *error = "the request packet cannot be built (a field too long?)";
    return NatsStatus::kFailed;
  }
  const std::string subject = SubjectFor(target, plugin, function);
  if (Usable(error) != NatsStatus::kOk) return NatsStatus::kBroker;

  const std::string inbox = NewInbox(settings_.InboxPrefix());
  // Taken before the subscription is made, so that a refusal of the inbox counts as new as well as
  // one of the request.
  const uint64_t refusals_before = RefusalCount();
  natsSubscription* sub = nullptr;
  // Subscribed before the request is published; an answer arriving first would find nobody
  // listening. An empty inbox name is treated as a failure of the subscribe.
  natsStatus s = inbox.empty() ? NATS_NO_MEMORY : natsConnection_SubscribeSync(&sub, nc_, inbox.c_str());
  if (s == NATS_OK) s = natsConnection_PublishRequest(nc_, subject.c_str(), inbox.c_str(), bytes.data(),
                                                     static_cast<int>(bytes.size()));
  natsMsg* reply = nullptr;
  NatsStatus outcome = NatsStatus::kOk;
  if (s == NATS_OK) {
    outcome = AwaitAnswer(sub, target, subject, inbox, refusals_before, timeout_ms, &reply, error);
  } else {
    *error = "the request to " + subject + " failed: " + LastError(nc_, s) + " (the broker connection was lost?)";
    outcome = Connected() ? NatsStatus::kFailed : NatsStatus::kBroker;
  }
  natsSubscription_Destroy(sub);
  // Past this point |reply| is set and has to be destroyed here. It was taken off the
  // subscription, so it outlives the destroy above.
  if (outcome != NatsStatus::kOk) return outcome;
  NatsReply decoded;
  DecodeReply(reply, subject, pack_, &decoded);
  // Filled for an error answer too, so the caller can say which host refused or failed.
  if (answerer != nullptr) *answerer = AnswererOf(reply);
  natsMsg_Destroy(reply);
  *answer = std::move(decoded.answer);
  *error = std::move(decoded.error);
  return decoded.status;
}

bool ParseHostAnswer(const char* data, size_t length, NatsHost* host) {
  // The last argument turns parse exceptions off: broken JSON gives a discarded value, which is no
  // object and is rejected below.
  const nlohmann::json j = nlohmann::json::parse(data, data + length, nullptr, false);
  if (!j.is_object()) return false;
  NatsHost h;
  // A missing key takes its default, but value() throws for a key of the wrong type, such as a pid
  // given as a string. |host| is left unchanged whenever this returns false.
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
    const auto subjects = j.find("subjects");
    if (subjects != j.end() && subjects->is_object()) h.read_subject = subjects->value("read", "");
  } catch (const nlohmann::json::exception&) {
    return false;  // not a host's answer
  }
  *host = std::move(h);
  return true;
}

// Publishes one empty request and collects answers for the whole window, as there is no telling
// how many hosts will answer. |note| tells what was left out, and stays empty when nothing was.
NatsStatus NatsClient::Discover(uint32_t window_ms, std::vector<NatsHost>* hosts, std::string* error,
                                std::string* note) {
  hosts->clear();
  if (note != nullptr) note->clear();
  if (Usable(error) != NatsStatus::kOk) {
    *error = "discovery failed: " + *error;
    return NatsStatus::kBroker;
  }
  const std::string inbox = NewInbox(settings_.InboxPrefix());
  const uint64_t refusals_before = RefusalCount();
  natsSubscription* sub = nullptr;
  natsStatus s = inbox.empty() ? NATS_NO_MEMORY : natsConnection_SubscribeSync(&sub, nc_, inbox.c_str());
  // Beyond these the library drops answers (counted below) rather than
  // letting whoever answers grow this process.
  const int64_t max_messages = std::min<int64_t>(bounds_.max_hosts * 2 + 16, INT32_MAX);
  if (s == NATS_OK) {
    s = natsSubscription_SetPendingLimits(sub, static_cast<int>(max_messages),
                                          static_cast<int>(std::min<int64_t>(bounds_.max_pending_bytes, INT32_MAX)));
  }
  if (s == NATS_OK) s = natsConnection_PublishRequest(nc_, plexa::nats::kNatsDiscoverySubject, inbox.c_str(), "", 0);
  // The window starts after this round trip, so the time needed to get the request to the broker
  // is not taken from the hosts.
  if (s == NATS_OK) s = natsConnection_Flush(nc_);
  if (s != NATS_OK) {
    *error = "discovery failed: " + LastError(nc_, s);
    natsSubscription_Destroy(sub);
    return NatsStatus::kBroker;
  }
  int64_t too_large = 0, not_a_host = 0, repeated = 0, over_count = 0;
  // One host is one process: two with the same identity on one machine differ by pid and are both
  // listed, while a second answer from the same process is counted as repeated.
  std::set<std::tuple<std::string, std::string, std::string, std::string, int64_t>> seen;
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(window_ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) break;
    for (const std::string& refused : {std::string(plexa::nats::kNatsDiscoverySubject), inbox}) {
      *error = RefusalOf(refused, refusals_before);
      if (!error->empty()) {
        EndFlooded(nc_, sub);
        hosts->clear();
        return NatsStatus::kRefused;
      }
    }
    // After a stop |hosts| holds what had arrived so far, neither sorted nor marked for
    // duplicates.
    if (StopRequested()) {
      EndFlooded(nc_, sub);
      *error = "interrupted during discovery";
      return NatsStatus::kStopped;
    }
    natsMsg* msg = nullptr;
    // Time-outs end at the top.
    if (natsSubscription_NextMsg(&msg, sub, std::min<int64_t>(left, kWaitSliceMs)) != NATS_OK) continue;
    const int length = natsMsg_GetDataLength(msg);
    NatsHost h;
    // The size is checked before parsing, so an oversized answer costs no JSON work.
    const bool fits = length <= bounds_.max_answer_bytes;
    const bool parsed = fits && ParseHostAnswer(natsMsg_GetData(msg), static_cast<size_t>(length), &h);
    natsMsg_Destroy(msg);
    if (!fits) {
      ++too_large;
    } else if (!parsed ||
               h.subject != plexa::nats::ServiceSubject(h.app, h.server, h.service, plexa::nats::Level::kAdmin)) {
      ++not_a_host;  // a host names the subject its identities make
    } else if (!seen.emplace(h.app, h.server, h.service, h.machine, h.pid).second) {
      ++repeated;
    } else if (static_cast<int64_t>(hosts->size()) >= bounds_.max_hosts) {
      ++over_count;
    } else {
      hosts->push_back(h);
    }
  }
  // Answers the library discarded at the pending limits. The count belongs to the subscription and
  // must be read before EndFlooded destroys it.
  int64_t dropped = 0;
  natsSubscription_GetDropped(sub, &dropped);
  EndFlooded(nc_, sub);
  if (!Connected()) {
    // A list cut short by the outage is no list: the caller must not take
    // the hosts missing from it for gone.
    hosts->clear();
    *error = "discovery failed: the broker connection was lost during the window";
    return NatsStatus::kBroker;
  }
  if (note != nullptr) {
    std::string text;
    // Adds a part for a count above zero and puts "; " between parts, so two kinds of ignored
    // answers read as one line.
    auto add = [&text](int64_t n, const std::string& what) {
      if (n > 0) text += (text.empty() ? "" : "; ") + std::to_string(n) + " " + what;
    };
    add(over_count + dropped, "answer(s) over the limit of " + std::to_string(bounds_.max_hosts) +
                                  " hosts or of the pending bytes, not listed");
    add(too_large, "answer(s) over " + std::to_string(bounds_.max_answer_bytes) + " bytes, ignored");
    add(not_a_host, "answer(s) that are no host's discovery object, ignored");
    add(repeated, "repeated answer(s) of one host, ignored");
    *note = text;
  }
  // The identity leaves out machine and pid: two processes serving the same app, server and
  // service give a count of 2, and both are marked. This has to wait until the list is complete.
  std::map<std::tuple<std::string, std::string, std::string>, int> identities;
  for (const NatsHost& h : *hosts) ++identities[{h.app, h.server, h.service}];
  for (NatsHost& h : *hosts) h.duplicate = identities[{h.app, h.server, h.service}] > 1;
  // Answers come in whatever order the hosts reply; sorting makes the listing the same from one
  // run to the next.
  std::sort(hosts->begin(), hosts->end(), [](const NatsHost& a, const NatsHost& b) {
    return std::tie(a.app, a.server, a.service, a.machine, a.pid) < std::tie(b.app, b.server, b.service, b.machine, b.pid);
  });
  return NatsStatus::kOk;
}

// Sends all the requests at once and gathers the answers under one deadline, so the batch waits
// for about |timeout_ms| and not that long for each ask. |replies| has one entry per ask at the
// same index. kOk means the batch was sent: each entry tells how its own ask ended.
NatsStatus NatsClient::CallAll(const std::vector<NatsAsk>& asks, uint32_t timeout_ms,
                               std::vector<NatsReply>* replies) {
  replies->assign(asks.size(), NatsReply{});
  if (asks.empty()) return NatsStatus::kOk;
  // Never makes the connection anew (Discover does): other threads may be
  // using it at the same time.
  if (!Connected()) {
    for (NatsReply& r : *replies) r = NatsReply{NatsStatus::kBroker, {}, "the broker connection is down", {}};
    return NatsStatus::kBroker;
  }
  // One inbox for all: the answer to ask i comes to <inbox>.i.
  const std::string inbox = NewInbox(settings_.InboxPrefix());
  const std::string prefix = inbox + ".";
  const uint64_t refusals_before = RefusalCount();
  natsSubscription* sub = nullptr;
  natsStatus s = inbox.empty() ? NATS_NO_MEMORY : natsConnection_SubscribeSync(&sub, nc_, (prefix + "*").c_str());
  // No pending limits here, unlike in Discover: an answer dropped by the library would look like a
  // host that did not reply.
  if (s == NATS_OK) s = natsSubscription_SetPendingLimits(sub, -1, -1);
  std::vector<std::string> subjects(asks.size());
  // The first publish that fails ends the loop, and the whole batch is then reported as kBroker.
  for (size_t i = 0; s == NATS_OK && i < asks.size(); ++i) {
    const NatsAsk& a = asks[i];
    subjects[i] = SubjectFor(a.target, a.plugin, a.function);
    const std::string bytes = plexa::nats::RemoteRequestBytes(a.plugin, a.function, {});
    const std::string reply = prefix + std::to_string(i);
    s = natsConnection_PublishRequest(nc_, subjects[i].c_str(), reply.c_str(), bytes.data(),
                                      static_cast<int>(bytes.size()));
  }
  if (s == NATS_OK) s = natsConnection_Flush(nc_);
  if (s != NATS_OK) {
    const std::string why = "the requests could not be sent: " + LastError(nc_, s) + " (the broker connection was lost?)";
    for (NatsReply& r : *replies) r = NatsReply{NatsStatus::kBroker, {}, why, {}};
    natsSubscription_Destroy(sub);
    return NatsStatus::kBroker;
  }
  plexa::reference::PackService pack;  // this call's own: CallAll may run on several threads
  // |left| is the number of entries still false here; each place that sets one also lowers |left|,
  // and the loop ends early once it reaches 0.
  std::vector<bool> done(asks.size(), false);
  size_t left = asks.size();
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (left > 0) {
    const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (wait <= 0) break;
    natsMsg* msg = nullptr;
    // A slice at a time: a refusal by the broker is seen between answers.
    if (natsSubscription_NextMsg(&msg, sub, std::min<int64_t>(wait, kWaitSliceMs)) != NATS_OK) {
      // Comparing the counts first spares a search through the refusal texts for every open ask on
      // each quiet slice.
      if (RefusalCount() == refusals_before) continue;
      for (size_t i = 0; i < asks.size(); ++i) {
        if (done[i]) continue;
        const std::string refused = RefusalOf(subjects[i], refusals_before);
        if (refused.empty()) continue;
        (*replies)[i] = NatsReply{NatsStatus::kRefused, {}, refused, {}};
        done[i] = true;
        --left;
      }
      continue;
    }
    const std::string subject = natsMsg_GetSubject(msg);
    char* end = nullptr;
    // The number after the prefix is the ask's index: with the prefix "X.", the subject "X.12"
    // gives 12. The minimum keeps the pointer inside a subject shorter than the prefix, which the
    // next check then rejects.
    const unsigned long i = std::strtoul(subject.c_str() + std::min(prefix.size(), subject.size()), &end, 10);
    // Skips a subject that is not ours, has something after the number or names no ask, and a
    // second answer to the same ask, which would lower |left| twice and overwrite the first.
    // |done| is tested last because |i| must be known to be in range.
    if (subject.compare(0, prefix.size(), prefix) != 0 || end == nullptr || *end != '\0' || i >= asks.size() ||
        done[i]) {
      natsMsg_Destroy(msg);
      continue;
    }
    NatsReply& r = (*replies)[i];
    if (natsMsg_IsNoResponders(msg)) {
      r.status = NatsStatus::kNoProxy;
      r.error = "no proxy serves " + Named(asks[i].target) + " on the broker (nobody subscribes " + subjects[i] + ")";
    } else {
      DecodeReply(msg, subjects[i], pack, &r);
      r.answerer = AnswererOf(msg);
    }
    natsMsg_Destroy(msg);
    done[i] = true;
    --left;
  }
  // What is still open has timed out. Just the text is filled in; the status remains the one
  // NatsReply was created with at the top.
  for (size_t i = 0; i < asks.size(); ++i) {
    if (!done[i]) {
      (*replies)[i].error = "no answer from " + Named(asks[i].target) + " within " + std::to_string(timeout_ms) + " ms";
    }
  }
  natsSubscription_Destroy(sub);
  return NatsStatus::kOk;
}

}  // namespace nats
}  // namespace plexa
