// How the host's NATS transport and the management tool reach the broker:
// the connection settings (broker URLs and credentials, which never come
// from a command line) and the connection options both ends use.
//
// Thread safety: plain functions and value types; nothing is shared.
#ifndef PLEXA_NATS_CONNECTION_H_
#define PLEXA_NATS_CONNECTION_H_

#include <cstdint>
#include <string>
#include <vector>

typedef struct __natsOptions natsOptions;

namespace plexa {
namespace nats {

// Where and how to reach the broker.
struct NatsSettings {
  std::vector<std::string> urls;  // nats://host:port or tls://host:port
  std::string user, password;     // or
  std::string token;
  std::string ca_file;            // trusted CAs for tls:// (else the system's)
  std::string inbox_prefix;       // where this client's replies come; empty: InboxPrefix()'s default
  std::string client_name;        // shown by the broker's monitoring
  int64_t connect_timeout_ms = 2000;

  bool secure() const;
  bool has_credentials() const { return !user.empty() || !token.empty(); }
  // The URLs joined by ", " (they never hold credentials).
  std::string UrlText() const;
  // The prefix of this client's reply inboxes: inbox_prefix when set, else
  // "_INBOX.<user>" (the user escaped as one subject token) when a user is
  // given, else "_INBOX". The broker lets each user subscribe its own
  // prefix only, so that no operator reads another's answers.
  std::string InboxPrefix() const;
};

// Whether |prefix| can be an inbox prefix: tokens of A-Z a-z 0-9 - _ # %
// joined by single dots, no wildcards.
bool ValidInboxPrefix(const std::string& prefix);

// Splits "URL[,URL...]" into settings->urls. Refuses an empty list, an URL
// whose scheme is not nats:// or tls:// (a bare host:port gets nats://), and
// an URL carrying credentials ("user:pass@"): those go in an auth file or the
// environment, never on a command line.
bool ParseNatsUrls(const std::string& text, NatsSettings* settings, std::string* error);
// Reads credentials from a file of "key = value" lines ('#' starts a comment
// line): user and password, or token; ca (a CA file for tls://); inbox (the
// reply inbox prefix). A file that
// others than its owner may read is used, and |warning| says so.
bool LoadNatsAuthFile(const std::string& path, NatsSettings* settings, std::string* error,
                      std::string* warning);
// Credentials from PLEXA_NATS_USER / PLEXA_NATS_PASSWORD / PLEXA_NATS_TOKEN,
// PLEXA_NATS_CA and PLEXA_NATS_INBOX, where set and not already given. False
// with |error| for an inbox prefix that cannot be one.
bool ReadNatsEnvironment(NatsSettings* settings, std::string* error);

// A new options object for |settings| (the caller destroys it), with the
// settings both ends use: send-asap (each publish goes out at once instead
// of through the flusher thread), and the URL order kept. Null with |error|
// set on failure.
natsOptions* NewNatsOptions(const NatsSettings& settings, std::string* error);

// "the broker refused the credentials" style text for a connection status,
// and whether that status means an authentication failure.
bool IsNatsAuthFailure(int status, const std::string& last_error);
// What an authentication failure means for |settings|, with no secret in
// it: "the broker at URL refused the credentials for user NAME", "... the
// token given)", or "... refused the credentials: none were given, and it
// asks for some".
std::string NatsRefusalText(const NatsSettings& settings);
std::string NatsStatusText(int status);

// Ends the NATS library in a program that is about to exit, once its last
// connection has been destroyed: waits (at most |wait_ms|) until the
// library's own threads have released what the connections left them (a
// destroyed connection is freed by them a moment later) and have ended.
// Without it those threads still run while the program exits, and a
// program that exits in that moment was seen to crash ("double free or
// corruption") after its work was done. False when the wait ran out.
bool CloseNatsLibrary(int64_t wait_ms);

}  // namespace nats
}  // namespace plexa

#endif  // PLEXA_NATS_CONNECTION_H_
