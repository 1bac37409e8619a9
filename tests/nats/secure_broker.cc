// The secured broker and the raw clients; see secure_broker.h.
#include "tests/nats/secure_broker.h"

#include <crypt.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace nats_rig {

namespace {

// 24 random bytes as hex: a password nobody else knows.
std::string RandomPassword() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  std::string text;
  for (int i = 0; i < 24; ++i) {
    // Two hex digits and the closing zero. The cast in the next line keeps each byte within 0 to
    // 255, so that "%02x" never needs more: byte 7 gives "07", and the 24 bytes give 48
    // characters.
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned char>(random.get()));
    text += hex;
  }
  return text;
}

// |password| as a bcrypt hash, as an operator gives it to the server (of
// the lowest cost here: the server checks it at every connection the
// tests make); "" when libcrypt cannot make one.
std::string BcryptHash(const std::string& password) {
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in (null, 0), libcrypt takes the salt's randomness from the system
  // itself.
  if (crypt_gensalt_rn("$2b$", 4, nullptr, 0, salt, sizeof salt) == nullptr) return "";
  // crypt_data is tens of kilobytes, so it lives on the heap; the hash points into it and is
  // copied into the returned string before it is freed.
  auto data = std::make_unique<crypt_data>();
  const char* hash = crypt_r(password.c_str(), salt, data.get());
  // A failed crypt_r may return a short string starting with "*" instead of null, so the "$2b$"
  // prefix is what proves success.
  return hash != nullptr && std::string(hash).rfind("$2b$", 0) == 0 ? hash : "";
}

// What mproxyctl broker-config calls the variable of |user|'s password.
std::string PasswordVariable(const std::string& user) {
  std::string v = "PLEXA_NATS_PASSWORD_";
  // User "host-a" gives PLEXA_NATS_PASSWORD_HOST_A. toupper is undefined for negative values,
  // hence the cast to unsigned char.
  for (char c : user) v += c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return v;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so a late write error such as a full disk shows in good() below.
  out.close();
  return out.good() && chmod(path.c_str(), 0600) == 0;
}

}  // namespace

// Collects the users and their passwords, has mproxyctl print the configuration, writes that and
// the hashes, then the auth files, and launches the server last, when all it reads is in place.
// Any failed step sets |error| and returns false.
bool SecureBroker::Start(const BrokerRoles& roles, std::string* error) {
  std::vector<std::string> args{"broker-config"};
  auto add = [&](const char* option, const std::string& user) {
    args.push_back(option);
    args.push_back(user);
    passwords_[user] = RandomPassword();
  };
  for (const std::string& u : roles.hosts) add("--host-user", u);
  for (const std::string& u : roles.readers) add("--read-user", u);
  for (const std::string& u : roles.admins) add("--admin-user", u);
  for (const std::string& u : roles.others) add("--other-user", u);
  for (const auto& [app, user] : roles.per_host) {
    args.push_back("--per-host");
    args.push_back(app + "=" + user);
    // A user may already have a password from a role list or from another app, and keeps it.
    if (passwords_.count(user) == 0) passwords_[user] = RandomPassword();
  }
  // Only user names go on the command line; the passwords stay in passwords_.
  const CtlResult printed = RunCtl(dir_, args);
  if (printed.code != 0) {
    *error = "mproxyctl broker-config failed (" + std::to_string(printed.code) + "): " + printed.err;
    return false;
  }
  // The passwords as the operator gives them: bcrypt hashes, defined in a
  // file of the server's own, included before the users.
  std::string definitions;
  for (const auto& [user, password] : passwords_) {
    const std::string hash = BcryptHash(password);
    if (hash.empty()) {
      *error = "libcrypt made no bcrypt hash";
      return false;
    }
    // The quotes matter: in a NATS configuration an unquoted $ starts a reference to a variable,
    // and a bcrypt hash begins with one.
    definitions += PasswordVariable(user) + ": \"" + hash + "\"\n";
  }
  if (!WriteFile(passwords_path(), definitions) ||
      !WriteFile(config_path(), "include \"plexa-passwords.conf\"\n" + printed.out)) {
    *error = "cannot write the configuration in " + dir_;
    return false;
  }
  // Every user's auth file, once: hosts and tools read them while the test
  // runs, some on threads of their own, so they are never written again.
  for (const auto& [user, password] : passwords_) {
    // Clients need the plain password, while the server's file holds only its hash; both come from
    // the same passwords_ entry.
    if (!WriteFile(AuthFile(user), "user = " + user + "\npassword = " + password + "\n")) {
      *error = "cannot write the auth file of " + user + " in " + dir_;
      return false;
    }
  }
  if (!broker_.Start(0, {"-c", config_path()})) {
    *error = "nats-server did not start with the configuration:\n" + printed.out + "\n" + broker_.Log() +
             ReadFile(dir_ + "/broker.err");
    return false;
  }
  return true;
}

// Only builds the path; Start writes the file. For an unknown user, at() throws std::out_of_range
// instead of giving a path to nothing.
std::string SecureBroker::AuthFile(const std::string& user) const {
  (void)passwords_.at(user);  // a user of the configuration, or the test is wrong
  return dir_ + "/auth-" + user;
}

// A failed connection doesn't throw: nc_ stays null, and the methods that use the connection check
// for that first.
RawClient::RawClient(const std::string& url, const std::string& user, const std::string& password,
                     const std::string& inbox_prefix) {
  natsOptions* opts = nullptr;
  if (natsOptions_Create(&opts) != NATS_OK) return;
  natsOptions_SetURL(opts, url.c_str());
  natsOptions_SetUserInfo(opts, user.c_str(), password.c_str());
  natsOptions_SetSendAsap(opts, true);
  // A connection the server drops stays closed, rather than being quietly restored in the middle
  // of a test.
  natsOptions_SetAllowReconnect(opts, false);
  natsOptions_SetErrorHandler(opts, &RawClient::OnError, this);
  if (!inbox_prefix.empty()) natsOptions_SetCustomInboxPrefix(opts, inbox_prefix.c_str());
  if (natsConnection_Connect(&nc_, opts) != NATS_OK) nc_ = nullptr;
  // The connection keeps its own copy of the options, so they are freed whether or not it
  // succeeded.
  natsOptions_Destroy(opts);
}

RawClient::~RawClient() {
  for (natsSubscription* s : subs_) natsSubscription_Destroy(s);
  // Closing first ends the callbacks, which use this object.
  if (nc_ != nullptr) {
    natsConnection_Close(nc_);
    natsConnection_Destroy(nc_);
  }
}

natsStatus RawClient::Subscribe(const std::string& subject, const std::string& queue,
                                std::function<std::string(natsMsg*)> answer) {
  if (nc_ == nullptr) return NATS_CONNECTION_CLOSED;
  // The library keeps a raw pointer to the handler, so each has its own allocation, which stays
  // put when the vector grows. It is stored before subscribing because a message may arrive before
  // the subscribe call returns.
  handlers_.push_back(std::make_unique<Handler>(Handler{this, std::move(answer)}));
  natsSubscription* sub = nullptr;
  const natsStatus s =
      queue.empty() ? natsConnection_Subscribe(&sub, nc_, subject.c_str(), &RawClient::OnMessage, handlers_.back().get())
                    : natsConnection_QueueSubscribe(&sub, nc_, subject.c_str(), queue.c_str(), &RawClient::OnMessage,
                                                    handlers_.back().get());
  if (s == NATS_OK) {
    // -1 lifts the limits on messages and bytes waiting; with the defaults, the library drops
    // messages once a slow callback falls too far behind.
    natsSubscription_SetPendingLimits(sub, -1, -1);
    subs_.push_back(sub);
  }
  return s;
}

// NATS_OK doesn't mean that the server accepted the message: a refusal comes back later, through
// OnError.
natsStatus RawClient::Publish(const std::string& subject, const std::string& data, const std::string& reply) {
  if (nc_ == nullptr) return NATS_CONNECTION_CLOSED;
  const int length = static_cast<int>(data.size());
  return reply.empty() ? natsConnection_Publish(nc_, subject.c_str(), data.data(), length)
                       : natsConnection_PublishRequest(nc_, subject.c_str(), reply.c_str(), data.data(), length);
}

// Waits for the server to answer a ping, so true means it has handled everything sent earlier on
// this connection.
bool RawClient::Flush() { return nc_ != nullptr && natsConnection_FlushTimeout(nc_, 30000) == NATS_OK; }

// False when not connected, on a timeout or on any other failure; |answer| is then left untouched.
bool RawClient::Request(const std::string& subject, const std::string& data, int64_t timeout_ms,
                        std::string* answer) {
  if (nc_ == nullptr) return false;
  natsMsg* reply = nullptr;
  if (natsConnection_Request(&reply, nc_, subject.c_str(), data.data(), static_cast<int>(data.size()),
                             timeout_ms) != NATS_OK) {
    return false;
  }
  // Copied by length, since the payload may contain zero bytes.
  answer->assign(natsMsg_GetData(reply), static_cast<size_t>(natsMsg_GetDataLength(reply)));
  natsMsg_Destroy(reply);
  return true;
}

std::vector<std::string> RawClient::received_subjects() const {
  std::lock_guard<std::mutex> guard(lock_);
  return subjects_;
}

std::vector<std::string> RawClient::errors() const {
  std::lock_guard<std::mutex> guard(lock_);
  return errors_;
}

// Errors arrive on a library thread, so this polls copies of the list. The list is never cleared
// here: an error from before the call matches too.
bool RawClient::WaitError(const std::string& needle) {
  return WaitUntil([&] {
    for (const std::string& e : errors()) {
      if (e.find(needle) != std::string::npos) return true;
    }
    return false;
  }, std::chrono::seconds(30));
}

void RawClient::OnMessage(natsConnection* nc, natsSubscription*, natsMsg* msg, void* closure) {
  auto* h = static_cast<Handler*>(closure);
  {
    // The lock is released before the answer function runs, so that function may call
    // received_subjects() without deadlock.
    std::lock_guard<std::mutex> guard(h->client->lock_);
    h->client->subjects_.push_back(natsMsg_GetSubject(msg));
  }
  ++h->client->received_;
  if (h->answer && natsMsg_GetReply(msg) != nullptr) {
    const std::string bytes = h->answer(msg);
    // An empty answer sends nothing, which leaves the requester waiting until its timeout.
    if (!bytes.empty()) {
      natsConnection_Publish(nc, natsMsg_GetReply(msg), bytes.data(), static_cast<int>(bytes.size()));
    }
  }
  // The callback owns the message and must free it, answered or not.
  natsMsg_Destroy(msg);
}

void RawClient::OnError(natsConnection* nc, natsSubscription*, natsStatus status, void* closure) {
  auto* c = static_cast<RawClient*>(closure);
  const char* text = nullptr;
  natsConnection_GetLastError(nc, &text);
  std::lock_guard<std::mutex> guard(c->lock_);
  c->errors_.push_back(std::string(natsStatus_GetText(status)) + ": " + (text ? text : ""));
}

long PeakResidentKb(int64_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // "VmHWM:" is six characters; atol skips the blanks after it and stops at the unit, so "VmHWM:
    // 5120 kB" gives 5120.
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  // Reached when the process is gone, as its file then can't be opened, or when it has no such
  // line.
  return -1;
}

}  // namespace nats_rig
