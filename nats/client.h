// The client side of the proxy's remote channel over NATS, as mproxyctl
// speaks it (`mproxyctl --nats URL ...`).
//
// A request is one serialised bus message (docs/wire-formats.md) published
// on the host's subject plexa.mgmt.<app>.<server>.<service>.<level> with a
// reply inbox under this client's own prefix (NatsSettings::InboxPrefix):
// Prepare(1, 1), tag 3 = 1, tag 8 a request packet with "plugin_id",
// "function_id" and any further fields. The level is read for the proxy's
// functions 0, 1 and 2, admin for the rest, or read for all with
// SetReadLevel. A worker of the proxy answers with the request turned into
// its answer: tag 7 the return code, tag 8 the answer packet; the busy
// answer, the unusable-packet answer and the host's own refusals (level,
// size) carry tag 19 = -1 and a text in tag 20 instead. Answers carry
// headers naming the host that answered (NatsAnswerer).
//
// A publish or subscription the broker's permissions refuse ends the call
// at once with kRefused, naming the user and the subject.
//
// Discovery: a request on plexa.discover, every host answering with a JSON
// object (nats/bus_transport.h); the answers within the window are kept,
// within bounds (NatsDiscoveryBounds): one that is too large, malformed,
// or whose subject is not its identities' is ignored, and so is a second
// one from the same host.
//
// Thread safety: a NatsClient is used by one thread at a time, except that
// CallAll and Connected may run on several threads at once, beside one
// Discover while the connection is up (each has its own inbox; Discover
// makes a closed connection anew, CallAll never does); separate clients are
// independent.
#ifndef PLEXA_NATS_CLIENT_H_
#define PLEXA_NATS_CLIENT_H_

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "nats/connection.h"
#include "nats/subjects.h"
#include "framework/reference/pack.h"

typedef struct __natsConnection natsConnection;
typedef struct __natsSubscription natsSubscription;
typedef struct __natsMsg natsMsg;

namespace plexa {
namespace nats {

using NatsFields = std::vector<std::pair<std::string, std::string>>;

enum class NatsStatus {
  kOk,           // an answer with a packet arrived (its return code may be -1)
  kNoProxy,      // nobody serves that subject
  kTimeout,      // no answer in time
  kBusy,         // the proxy's queues are full: the busy answer
  kErrorAnswer,  // another answer with an error text (tag 20), e.g. an unusable packet
  kBroker,       // the broker cannot be reached or refused the credentials, or the connection is lost
  kHostGone,     // the host that had the request left the broker before it answered
  kRefused,      // the broker's permissions refused it, or the host refused it for its level
  kStopped,      // the stop check (SetStopCheck) asked to end the wait
  kFailed,       // anything else (a malformed answer, ...)
};

// Which proxy a request goes to: the host's identities and service name.
struct NatsTarget {
  std::string app, server, service;
};

// Who answered a call, from the answer's headers; empty where not told.
struct NatsAnswerer {
  std::string app, server, service, machine;
  int64_t pid = 0;
};

// What discovery takes, at most.
struct NatsDiscoveryBounds {
  int64_t max_hosts = 10000;
  int32_t max_answer_bytes = 4096;       // one host's object is some 500 bytes
  int64_t max_pending_bytes = 16 << 20;  // on the inbox, before this client reads them
};

// One host that answered discovery.
struct NatsHost {
  std::string app, server, service, subject, machine, state;
  int64_t pid = 0;
  int64_t workers = 0;
  int64_t uptime_ms = 0;
  std::string module_version;  // empty when the host does not tell it
  std::string read_subject;    // empty when the host does not tell it
  bool duplicate = false;  // another answer names the same application, server and service
};

// One host's discovery answer (the JSON object every host sends, on the
// discovery and the claim subjects alike) into |host|, duplicate left
// false. False for bytes that are not such an object or carry a field of
// the wrong type: an answer from anyone on the broker.
bool ParseHostAnswer(const char* data, size_t length, NatsHost* host);

// One request of CallAll, and what came of it.
struct NatsAsk {
  NatsTarget target;
  std::string plugin;
  int32_t function = 0;
};
struct NatsReply {
  NatsStatus status = NatsStatus::kTimeout;
  plexa::reference::Table answer;  // with kOk
  std::string error;               // otherwise
  NatsAnswerer answerer;           // with an answer
};

// The settings for the tool: |urls_option| (--nats) or PLEXA_NATS_URL, the
// auth file (--nats-auth) or the environment's credentials. False with
// |error| set when they are unusable; |warning| for an auth file others may
// read.
bool NatsToolSettings(const std::string& urls_option, const std::string& auth_file,
                      plexa::nats::NatsSettings* settings, std::string* error, std::string* warning);

// The error text of an answer (tag 20), GBK bytes made UTF-8 (iconv); bytes
// that are not GBK come out as "\xNN".
std::string GbkToUtf8(const std::string& gbk);

class NatsClient {
 public:
  NatsClient();
  ~NatsClient();
  NatsClient(const NatsClient&) = delete;
  NatsClient& operator=(const NatsClient&) = delete;

  // For a long-running tool (watch, serve-metrics), before Connect: the
  // connection outlives broker restarts, reconnecting every 500 ms as the
  // hosts do; while it is away, calls and discovery fail at once with
  // kBroker instead of waiting, and a connection the broker closed for good
  // (credentials refused on reconnecting) is made anew at the next call.
  // Without it (one-shot commands) a lost broker fails for good.
  void KeepReconnecting(bool on) { keep_reconnecting_ = on; }
  // Asked about every 100 ms while a call or discovery waits; true ends
  // the wait with kStopped (Ctrl-C).
  void SetStopCheck(std::function<bool()> stop_requested) { stop_requested_ = std::move(stop_requested); }
  // Every call on the read subject (a read-only operator asking a function
  // the host declares read-only), not only the proxy's 0, 1 and 2.
  void SetReadLevel(bool on) { read_level_ = on; }
  void SetDiscoveryBounds(const NatsDiscoveryBounds& bounds) { bounds_ = bounds; }

  // kOk or kBroker (|error| tells: unreachable, or credentials refused).
  NatsStatus Connect(const plexa::nats::NatsSettings& settings, std::string* error);
  // Whether the connection is up now (false while reconnecting).
  bool Connected() const;
  // Asks the proxy of |target| to run |function| of |plugin| with |fields|
  // and waits at most |timeout_ms|. kOk fills |answer| and |answerer|;
  // kBusy, kErrorAnswer and kRefused put the decoded text in |error|.
  // While it waits it asks, about once a second, whether a host still
  // holds the subject's claim (ClaimSubject): when none does, the host that
  // took the request has gone (killed, or its broker connection lost) and
  // the call ends with kHostGone instead of waiting out |timeout_ms|.
  // Neither kTimeout nor kHostGone means the function did not run.
  NatsStatus Call(const NatsTarget& target, const std::string& plugin, int32_t function, const NatsFields& fields,
                  uint32_t timeout_ms, plexa::reference::Table* answer, std::string* error,
                  NatsAnswerer* answerer = nullptr);
  // Every host answering discovery within |window_ms|, sorted by
  // application, server, service, machine and pid; duplicates flagged.
  // |note| says what the bounds kept out, if anything.
  NatsStatus Discover(uint32_t window_ms, std::vector<NatsHost>* hosts, std::string* error,
                      std::string* note = nullptr);
  // The subject a call of |function| of |plugin| goes to.
  std::string SubjectFor(const NatsTarget& target, const std::string& plugin, int32_t function) const;
  // Sends every one of |asks| at once and waits until each has its answer
  // or |timeout_ms| has passed: a slow proxy costs the others nothing.
  // |replies| has one entry per ask, in order (kNoProxy when nobody
  // subscribes, kTimeout when no answer came in time). kBroker when the
  // connection is down or the requests could not be sent (then every reply
  // says so), else kOk.
  NatsStatus CallAll(const std::vector<NatsAsk>& asks, uint32_t timeout_ms, std::vector<NatsReply>* replies);

 private:
  NatsStatus Open(std::string* error);
  // kOk when the connection is up (made anew when it closed for good and
  // KeepReconnecting is on); kBroker with |error| set otherwise.
  NatsStatus Usable(std::string* error);
  bool StopRequested() const { return stop_requested_ && stop_requested_(); }
  // Waits for the answer on |sub| to the request sent on |subject|; kOk
  // puts it in |reply| (the caller destroys it), any other outcome says why
  // in |error|.
  NatsStatus AwaitAnswer(natsSubscription* sub, const NatsTarget& target, const std::string& subject,
                         const std::string& inbox, uint64_t refusals_before, uint32_t timeout_ms, natsMsg** reply,
                         std::string* error);
  // kNoProxy when nobody holds the claim of |target| any more, else kOk
  // (someone answered, or the answer is not known yet).
  NatsStatus HolderLeft(const NatsTarget& target, int64_t wait_ms);
  // The broker's permission refusals, from the library's error callback.
  friend struct NatsClientCallbacks;
  void NoteRefusal(const std::string& text);
  uint64_t RefusalCount() const;
  // A refusal noted after |before| whose text names |subject|, as a line
  // for the operator; "" when there is none.
  std::string RefusalOf(const std::string& subject, uint64_t before) const;

  plexa::nats::NatsSettings settings_;
  bool keep_reconnecting_ = false;
  bool read_level_ = false;
  NatsDiscoveryBounds bounds_;
  mutable std::mutex refusals_lock_;
  std::vector<std::string> refusals_;  // guarded by refusals_lock_: the latest ones
  uint64_t refusal_count_ = 0;         // guarded by refusals_lock_
  std::function<bool()> stop_requested_;
  natsConnection* nc_ = nullptr;
  plexa::reference::PackService pack_;
};

}  // namespace nats
}  // namespace plexa

#endif  // PLEXA_NATS_CLIENT_H_
