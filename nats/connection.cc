// Connection settings and options shared by the NATS transport and the tool.
#include "nats/connection.h"

#include "nats/subjects.h"

#include <nats/nats.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace plexa {
namespace nats {
namespace {

// Strips blanks at both ends, so "  ab " gives b = 2, a last kept index of 3 and a length of 2.
// The '\r' in the set matters for auth files with CRLF line ends, since std::getline removes only
// the '\n'.
std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  // A string of blanks alone has to leave here: substr with npos as its start would throw.
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// An empty variable counts as unset, so exporting one as "" has the same effect as removing it.
// The pointer belongs to the environment; callers copy it into a std::string at once.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

bool NatsSettings::secure() const {
  for (const std::string& u : urls) {
    if (u.compare(0, 6, "tls://") == 0) return true;
  }
  return false;
}

std::string NatsSettings::UrlText() const {
  std::string out;
  for (const std::string& u : urls) out += (out.empty() ? "" : ", ") + u;
  return out;
}

// An explicit prefix wins, then one derived from the user, then the plain default. The user name
// is escaped because a raw dot or wildcard in it would change the shape of the subject.
std::string NatsSettings::InboxPrefix() const {
  if (!inbox_prefix.empty()) return inbox_prefix;
  if (!user.empty()) return "_INBOX." + EscapeSubjectToken(user);
  return "_INBOX";
}

bool ValidInboxPrefix(const std::string& prefix) {
  // These tests refuse empty tokens, as in ".a", "a." or "a..b"; the loop below lets dots through
  // and would not notice them.
  if (prefix.empty() || prefix.front() == '.' || prefix.back() == '.' || prefix.find("..") != std::string::npos) {
    return false;
  }
  for (unsigned char c : prefix) {
    // The wildcards '*' and '>' are refused by not being in this set, as are blanks and bytes
    // outside ASCII.
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '#' || c == '%' || c == '.';
    if (!plain) return false;
  }
  return true;
}

bool ParseNatsUrls(const std::string& text, NatsSettings* settings, std::string* error) {
  std::vector<std::string> urls;
  size_t start = 0;
  for (;;) {
    const size_t comma = text.find(',', start);
    std::string url = Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (!url.empty()) {
      const size_t scheme = url.find("://");
      if (scheme == std::string::npos) {
        url = "nats://" + url;
      } else if (url.compare(0, scheme, "nats") != 0 && url.compare(0, scheme, "tls") != 0) {
        *error = "broker URL " + url + ": the scheme must be nats:// or tls://";
        return false;
      }
      // The separator is searched for again because a URL given without a scheme has just been
      // lengthened by its prefix.
      const std::string rest = url.substr(url.find("://") + 3);
      if (rest.find('@') != std::string::npos) {
        *error = "broker URL with credentials refused: give them in an auth file (--nats-auth FILE) or in "
                 "PLEXA_NATS_USER / PLEXA_NATS_PASSWORD / PLEXA_NATS_TOKEN, never on the command line";
        return false;
      }
      if (rest.empty() || rest[0] == ':' || rest[0] == '/') {
        *error = "broker URL " + url + " names no host";
        return false;
      }
      urls.push_back(url);
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  if (urls.empty()) {
    *error = "no broker URL given";
    return false;
  }
  settings->urls = urls;
  return true;
}

// Reads key = value lines into a local copy first, so a file that fails halfway leaves |settings|
// untouched. A key given twice keeps its last value.
bool LoadNatsAuthFile(const std::string& path, NatsSettings* settings, std::string* error,
                      std::string* warning) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the auth file " + path;
    return false;
  }
  struct stat st {};
  // The mask covers all group and other bits: mode 0644 leaves 044 and warns, 0600 leaves 0. It is
  // only a warning, and loading goes on.
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    *warning = "the auth file " + path + " may be read by other users (chmod 600 it)";
  }
  NatsSettings read;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = Trim(line);
    // '#' starts a comment only at the beginning of a line; inside a value it is kept, so a
    // password may contain it.
    if (line.empty() || line[0] == '#') continue;
    // Only the first '=' splits the line, so "password = a=b" yields the value "a=b".
    const size_t eq = line.find('=');
    if (eq == std::string::npos) {
      *error = "auth file " + path + " line " + std::to_string(number) + ": expected key = value";
      return false;
    }
    const std::string key = Trim(line.substr(0, eq));
    const std::string value = Trim(line.substr(eq + 1));
    if (key == "user") {
      read.user = value;
    } else if (key == "password") {
      read.password = value;
    } else if (key == "token") {
      read.token = value;
    } else if (key == "ca") {
      read.ca_file = value;
    } else if (key == "inbox") {
      if (!ValidInboxPrefix(value)) {
        *error = "auth file " + path + " line " + std::to_string(number) +
                 ": inbox must be a subject without wildcards (tokens of A-Z a-z 0-9 - _ # % joined by dots)";
        return false;
      }
      read.inbox_prefix = value;
    } else {
      // The line may hold a secret: name the key only.
      *error = "auth file " + path + " line " + std::to_string(number) + ": unknown key '" + key +
               "' (user, password, token, ca, inbox)";
      return false;
    }
  }
  if (!read.token.empty() && !read.user.empty()) {
    *error = "auth file " + path + ": give user and password, or a token, not both";
    return false;
  }
  // The two emptiness tests differ exactly when one of the pair is given without the other; a file
  // with neither passes.
  if (read.user.empty() != read.password.empty()) {
    *error = "auth file " + path + ": user and password go together";
    return false;
  }
  // Credentials are replaced as a set, even by empty values, so a token from the file cannot end
  // up beside a user set earlier. The CA file and inbox prefix replace earlier values only when
  // the file gives them.
  settings->user = read.user;
  settings->password = read.password;
  settings->token = read.token;
  if (!read.ca_file.empty()) settings->ca_file = read.ca_file;
  if (!read.inbox_prefix.empty()) settings->inbox_prefix = read.inbox_prefix;
  return true;
}

// Fills only what is still empty, so it has to run after the auth file is loaded for the file to
// take precedence.
bool ReadNatsEnvironment(NatsSettings* settings, std::string* error) {
  if (!settings->has_credentials()) {
    const char* user = Env("PLEXA_NATS_USER");
    const char* password = Env("PLEXA_NATS_PASSWORD");
    const char* token = Env("PLEXA_NATS_TOKEN");
    // A user wins over a token when both are set, and a password without a user is ignored.
    if (user != nullptr) {
      settings->user = user;
      settings->password = password != nullptr ? password : "";
    } else if (token != nullptr) {
      settings->token = token;
    }
  }
  if (settings->ca_file.empty()) {
    if (const char* ca = Env("PLEXA_NATS_CA")) settings->ca_file = ca;
  }
  if (settings->inbox_prefix.empty()) {
    if (const char* inbox = Env("PLEXA_NATS_INBOX")) {
      if (!ValidInboxPrefix(inbox)) {
        *error = "PLEXA_NATS_INBOX must be a subject without wildcards (tokens of A-Z a-z 0-9 - _ # % joined by dots)";
        return false;
      }
      settings->inbox_prefix = inbox;
    }
  }
  return true;
}

// Builds the options step by step; after the first failure |s| makes the remaining steps skip
// through to the error exit. The caller owns the result and destroys it; on failure it is null and
// |error| is set.
natsOptions* NewNatsOptions(const NatsSettings& settings, std::string* error) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  std::vector<const char*> servers;
  for (const std::string& u : settings.urls) servers.push_back(u.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  // Brokers are tried in the order the URLs were given, not shuffled.
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
  // Publishes are written out at once instead of waiting for the library's flusher thread, which
  // suits short request and reply traffic.
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, settings.connect_timeout_ms);
  if (s == NATS_OK && !settings.client_name.empty()) s = natsOptions_SetName(opts, settings.client_name.c_str());
  if (s == NATS_OK && !settings.user.empty()) {
    s = natsOptions_SetUserInfo(opts, settings.user.c_str(), settings.password.c_str());
  }
  if (s == NATS_OK && !settings.token.empty()) s = natsOptions_SetToken(opts, settings.token.c_str());
  if (s == NATS_OK && settings.secure()) s = natsOptions_SetSecure(opts, true);
  // The library's own requests (a claim, a probe) reply under it too.
  if (s == NATS_OK) s = natsOptions_SetCustomInboxPrefix(opts, settings.InboxPrefix().c_str());
  // Handled apart from the common error exit so that the message can name the file and carry the
  // library's detail, which is read before the options are destroyed.
  if (s == NATS_OK && !settings.ca_file.empty()) {
    s = natsOptions_LoadCATrustedCertificates(opts, settings.ca_file.c_str());
    if (s != NATS_OK) {
      *error = "cannot load the CA file " + settings.ca_file + ": " + nats_GetLastError(nullptr);
      natsOptions_Destroy(opts);
      return nullptr;
    }
  }
  if (s != NATS_OK) {
    *error = std::string("NATS options: ") + natsStatus_GetText(s);
    natsOptions_Destroy(opts);
    return nullptr;
  }
  return opts;
}

bool IsNatsAuthFailure(int status, const std::string& last_error) {
  if (status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED) return true;
  // The first letter is left out so that both "Authorization" and "authorization" match. The text
  // is checked as well because the status alone may not tell a credentials failure from another
  // connection error.
  return last_error.find("uthorization") != std::string::npos ||
         last_error.find("uthentication") != std::string::npos;
}

// Names the user but leaves out the password and the token, so the text can be shown or logged.
// The user is tested first, as in ReadNatsEnvironment.
std::string NatsRefusalText(const NatsSettings& settings) {
  const std::string broker = "the broker at " + settings.UrlText();
  if (!settings.user.empty()) return broker + " refused the credentials for user " + settings.user;
  if (!settings.token.empty()) return broker + " refused the credentials (the token given)";
  return broker + " refused the credentials: none were given, and it asks for some";
}

std::string NatsStatusText(int status) { return natsStatus_GetText(static_cast<natsStatus>(status)); }

// False covers every status other than NATS_OK, including a wait that ran out before the library
// had released its resources.
bool CloseNatsLibrary(int64_t wait_ms) { return nats_CloseAndWait(wait_ms) == NATS_OK; }

}  // namespace nats
}  // namespace plexa
