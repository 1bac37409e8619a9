// Subjects, settings and connection options shared by the NATS transport and
// the tool.
#include "framework/host/nats_common.h"

#include <nats/nats.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "framework/host/message.h"
#include "framework/host/pack.h"

namespace plexa {
namespace host {
namespace {

// Builds the NATS subjects of services and reads them back, makes the bytes of a request message,
// and turns connection settings into a natsOptions object. Subject tokens keep letters, digits,
// '-', '_' and '#' and write other bytes as '%' and two hex digits, so the reader can refuse what
// the writer never produces. The URL and auth file parsers change the settings only once their
// whole input has been accepted. ReadNatsEnvironment fills only gaps, so a more explicit source
// wins when it is read first; NewNatsOptions comes last.
bool Plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '#';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is never written, so never read
}

std::string Trim(const std::string& s) {
  const size_t b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? v : nullptr;
}

}  // namespace

// A dot would split the name into two tokens, so "a.b" becomes "a%2Eb". Empty text becomes a lone
// '%', because a subject may not hold an empty token; a real percent sign is written "%25", so the
// two cannot clash.
std::string EscapeSubjectToken(const std::string& text) {
  if (text.empty()) return "%";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Taken as unsigned because a signed byte above 127 would give a negative index into kHex; 0xC3
  // gives 12 and 3, written "%C3".
  for (unsigned char c : text) {
    if (Plain(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Accepts only what EscapeSubjectToken writes, so each text has exactly one token: "%41" is
// refused because "A" is written plainly. On failure *text may hold the part decoded so far and
// must not be used.
bool UnescapeSubjectToken(const std::string& token, std::string* text) {
  text->clear();
  if (token == "%") return true;
  if (token.empty()) return false;
  for (size_t i = 0; i < token.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(token[i]);
    if (Plain(c)) {
      *text += static_cast<char>(c);
      continue;
    }
    // Two digits must follow: in "a%2" the sign is at 1, and 1 + 2 reaches the size 3.
    if (c != '%' || i + 2 >= token.size()) return false;
    const int hi = HexValue(token[i + 1]);
    const int lo = HexValue(token[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const unsigned char value = static_cast<unsigned char>(hi * 16 + lo);
    if (Plain(value)) return false;  // a plain byte is never escaped
    *text += static_cast<char>(value);
    i += 2;
  }
  return true;
}

std::string ServiceSubject(const std::string& server_identity, const std::string& service_name) {
  return kNatsServicePrefix + EscapeSubjectToken(server_identity) + "." + EscapeSubjectToken(service_name);
}

std::string ClaimSubject(const std::string& server_identity, const std::string& service_name) {
  return kNatsClaimPrefix + EscapeSubjectToken(server_identity) + "." + EscapeSubjectToken(service_name);
}

// Packs a one-row table, plugin_id and function_id first and then |fields| in their order, and
// sets it as the raw block of a request message. Values travel as text, so function 12 is "12".
// Empty text means that packing or serialising failed.
std::string RemoteRequestBytes(const std::string& plugin, int32_t function,
                               const std::vector<std::pair<std::string, std::string>>& fields) {
  static PackService* pack = new PackService();  // thread-safe; lives until exit
  Table request;
  request.columns.push_back({"plugin_id", 'S', 255, 0});
  request.columns.push_back({"function_id", 'S', 255, 0});
  std::vector<std::string> row{plugin, std::to_string(function)};
  for (const auto& f : fields) {
    request.columns.push_back({f.first, 'S', 255, 0});
    row.push_back(f.second);
  }
  request.rows.push_back(row);
  const std::string packet = BuildTable(*pack, 2, request);
  if (packet.empty()) return "";
  Message m;
  m.Prepare(1, 1);
  m.GetItem(esb_tag::kDirection)->SetInt(1, 0);
  m.GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  int32_t length = 0;
  const char* bytes = m.GetBuffer(&length);
  // The buffer belongs to m and ends with it, so the bytes are copied out by length.
  return bytes != nullptr ? std::string(bytes, static_cast<size_t>(length)) : "";
}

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
      const std::string rest = url.substr(url.find("://") + 3);
      // Tested after the default scheme is added, so "user:pw@host" is caught too. The message
      // leaves the URL out because it would show the password.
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

// On success user, password and token are replaced together, and cleared where the file has none,
// so credentials of two sources do not mix. The CA file is replaced only when the file names one.
// A repeated key takes its last value.
bool LoadNatsAuthFile(const std::string& path, NatsSettings* settings, std::string* error,
                      std::string* warning) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the auth file " + path;
    return false;
  }
  // Access for group or others only warns, and loading goes on: mode 0640 leaves 040, 0600 leaves
  // 0.
  struct stat st {};
  if (stat(path.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
    *warning = "the auth file " + path + " may be read by other users (chmod 600 it)";
  }
  NatsSettings read;
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    // The first '=' divides the line, so a value may contain more: "token = a=b" gives "a=b".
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
    } else {
      // The line may hold a secret: name the key only.
      *error = "auth file " + path + " line " + std::to_string(number) + ": unknown key '" + key +
               "' (user, password, token, ca)";
      return false;
    }
  }
  if (!read.token.empty() && !read.user.empty()) {
    *error = "auth file " + path + ": give user and password, or a token, not both";
    return false;
  }
  // True when exactly one is empty; this also refuses a password given beside a token.
  if (read.user.empty() != read.password.empty()) {
    *error = "auth file " + path + ": user and password go together";
    return false;
  }
  settings->user = read.user;
  settings->password = read.password;
  settings->token = read.token;
  if (!read.ca_file.empty()) settings->ca_file = read.ca_file;
  return true;
}

// Credentials already present switch off all three credential variables, not just the matching
// one. A user wins over a token and gets an empty password when none is set; a password alone is
// ignored.
void ReadNatsEnvironment(NatsSettings* settings) {
  if (!settings->has_credentials()) {
    const char* user = Env("PLEXA_NATS_USER");
    const char* password = Env("PLEXA_NATS_PASSWORD");
    const char* token = Env("PLEXA_NATS_TOKEN");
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
}

// Each step runs only while the status is NATS_OK, so the first failure skips the rest and is the
// one reported. The caller owns the result and must destroy it; null means *error is set.
natsOptions* NewNatsOptions(const NatsSettings& settings, std::string* error) {
  natsOptions* opts = nullptr;
  natsStatus s = natsOptions_Create(&opts);
  std::vector<const char*> servers;
  for (const std::string& u : settings.urls) servers.push_back(u.c_str());
  if (s == NATS_OK) s = natsOptions_SetServers(opts, servers.data(), static_cast<int>(servers.size()));
  // Without this the library shuffles the list, and the first URL need not be tried first.
  if (s == NATS_OK) s = natsOptions_SetNoRandomize(opts, true);
  if (s == NATS_OK) s = natsOptions_SetSendAsap(opts, true);
  if (s == NATS_OK) s = natsOptions_SetTimeout(opts, settings.connect_timeout_ms);
  if (s == NATS_OK && !settings.client_name.empty()) s = natsOptions_SetName(opts, settings.client_name.c_str());
  if (s == NATS_OK && !settings.user.empty()) {
    s = natsOptions_SetUserInfo(opts, settings.user.c_str(), settings.password.c_str());
  }
  if (s == NATS_OK && !settings.token.empty()) s = natsOptions_SetToken(opts, settings.token.c_str());
  if (s == NATS_OK && settings.secure()) s = natsOptions_SetSecure(opts, true);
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

// The error text is searched as well, for a refusal reported under another status. The first
// letter is left out so that "Authorization" and "authorization" both match.
bool IsNatsAuthFailure(int status, const std::string& last_error) {
  if (status == NATS_CONNECTION_AUTH_FAILED || status == NATS_NOT_PERMITTED) return true;
  return last_error.find("uthorization") != std::string::npos ||
         last_error.find("uthentication") != std::string::npos;
}

std::string NatsStatusText(int status) { return natsStatus_GetText(static_cast<natsStatus>(status)); }

}  // namespace host
}  // namespace plexa
