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
  std::string client_name;        // shown by the broker's monitoring
  int64_t connect_timeout_ms = 2000;

  bool secure() const;
  bool has_credentials() const { return !user.empty() || !token.empty(); }
  // The URLs joined by ", " (they never hold credentials).
  std::string UrlText() const;
};

// Splits "URL[,URL...]" into settings->urls. Refuses an empty list, an URL
// whose scheme is not nats:// or tls:// (a bare host:port gets nats://), and
// an URL carrying credentials ("user:pass@"): those go in an auth file or the
// environment, never on a command line.
bool ParseNatsUrls(const std::string& text, NatsSettings* settings, std::string* error);
// Reads credentials from a file of "key = value" lines ('#' starts a comment
// line): user and password, or token; ca (a CA file for tls://). A file that
// others than its owner may read is used, and |warning| says so.
bool LoadNatsAuthFile(const std::string& path, NatsSettings* settings, std::string* error,
                      std::string* warning);
// Credentials from PLEXA_NATS_USER / PLEXA_NATS_PASSWORD / PLEXA_NATS_TOKEN
// and PLEXA_NATS_CA, where set and not already given.
void ReadNatsEnvironment(NatsSettings* settings);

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

}  // namespace nats
}  // namespace plexa

#endif  // PLEXA_NATS_CONNECTION_H_
