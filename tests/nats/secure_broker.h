// A broker as a fleet shared with other programs runs it: a real
// nats-server whose configuration is the one `mproxyctl broker-config`
// prints, with users for every role and a password per user that the test
// makes up (given to the server as bcrypt hashes in an included file, as
// an operator would),
// and raw NATS clients (the NATS C client, no plexa code) for the users who
// do not play by the rules.
//
// Thread safety: a SecureBroker is used by the test's main thread. A
// RawClient's callbacks run on the NATS client's threads; its counters and
// lists are guarded, and may be read from any thread.
#ifndef TESTS_NATS_SECURE_BROKER_H_
#define TESTS_NATS_SECURE_BROKER_H_

#include <nats/nats.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/nats/nats_rig.h"

namespace nats_rig {

// The users of a fleet's broker, by role (mproxyctl broker-config's options).
struct BrokerRoles {
  std::vector<std::string> hosts, readers, admins, others;
  std::vector<std::pair<std::string, std::string>> per_host;  // application, user
};

class SecureBroker {
 public:
  explicit SecureBroker(const std::string& dir) : dir_(dir), broker_(dir) {}
  // Prints the configuration for |roles| with mproxyctl, gives every user a
  // fresh password and starts nats-server with it on a free loopback port.
  // False with |error| set when a step fails.
  bool Start(const BrokerRoles& roles, std::string* error);
  const std::string& url() const { return broker_.url(); }
  Broker& broker() { return broker_; }
  // The configuration file nats-server runs with, and the file of password
  // definitions it includes.
  std::string config_path() const { return dir_ + "/plexa.conf"; }
  std::string passwords_path() const { return dir_ + "/plexa-passwords.conf"; }
  const std::string& Password(const std::string& user) const { return passwords_.at(user); }
  // The 0600 auth file of |user| (--nats-auth of the host and the tool),
  // written by Start.
  std::string AuthFile(const std::string& user) const;

 private:
  std::string dir_;
  Broker broker_;
  std::map<std::string, std::string> passwords_;
};

// One NATS connection as a user, through the NATS C client alone.
class RawClient {
 public:
  // Connects to |url| as |user| / |password|; ok() tells whether it did.
  // |inbox_prefix| "" keeps the client library's own (_INBOX).
  RawClient(const std::string& url, const std::string& user, const std::string& password,
            const std::string& inbox_prefix = "");
  ~RawClient();
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;
  bool ok() const { return nc_ != nullptr; }
  natsConnection* connection() { return nc_; }

  // Subscribes to |subject| (in |queue| when given); every message that
  // arrives is counted and kept (subject, size), and answered with what
  // |answer| returns for it when set and non-empty. The broker's refusal
  // comes later, as an asynchronous error (errors()). NATS_OK when the
  // client sent the subscription.
  natsStatus Subscribe(const std::string& subject, const std::string& queue = "",
                       std::function<std::string(natsMsg*)> answer = nullptr);
  natsStatus Publish(const std::string& subject, const std::string& data, const std::string& reply = "");
  // A round trip to the broker: every refusal of what was sent before has
  // come back by the time it returns (the broker handles a connection's
  // commands in order).
  bool Flush();
  // One request on a fresh inbox of this client; the answer's bytes, or
  // false when none came within |timeout_ms|.
  bool Request(const std::string& subject, const std::string& data, int64_t timeout_ms, std::string* answer);

  int received() const { return received_.load(); }
  std::vector<std::string> received_subjects() const;
  // The asynchronous errors the broker sent ("Permissions Violation ...").
  std::vector<std::string> errors() const;
  // True once an error naming |needle| has come (waits up to 30 s).
  bool WaitError(const std::string& needle);

 private:
  static void OnMessage(natsConnection* nc, natsSubscription* sub, natsMsg* msg, void* closure);
  static void OnError(natsConnection* nc, natsSubscription* sub, natsStatus status, void* closure);

  struct Handler {
    RawClient* client;
    std::function<std::string(natsMsg*)> answer;
  };
  natsConnection* nc_ = nullptr;
  std::vector<natsSubscription*> subs_;
  std::vector<std::unique_ptr<Handler>> handlers_;
  std::atomic<int> received_{0};
  mutable std::mutex lock_;
  std::vector<std::string> subjects_;  // guarded by lock_
  std::vector<std::string> errors_;    // guarded by lock_
};

// The peak resident memory of process |pid| in kB (VmHWM), -1 when unknown.
long PeakResidentKb(int64_t pid);

}  // namespace nats_rig

#endif  // TESTS_NATS_SECURE_BROKER_H_
