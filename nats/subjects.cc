// Subject names and request bytes shared by the NATS transport and the tool.
#include "nats/subjects.h"

#include <nats/nats.h>

#include <string>

#include "framework/reference/message.h"
#include "framework/reference/pack.h"

namespace plexa {
namespace nats {
using reference::BuildTable;
using reference::Message;
using reference::PackService;
using reference::Table;

namespace {

// Decides both directions of the escaping: EscapeSubjectToken copies these bytes as they are, and
// UnescapeSubjectToken refuses their escaped form. The ranges are spelled out, so the answer does
// not depend on the locale.
bool Plain(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '#';
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;  // lower case is never written, so never read
}

}  // namespace

// A '%' in the result is followed by two hex digits except in the lone "%" for empty text, so the
// two forms cannot be confused. For example, "a.b" becomes "a%2Eb".
std::string EscapeSubjectToken(const std::string& text) {
  if (text.empty()) return "%";
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // The bytes are taken as unsigned so that c >> 4 stays within 0 to 15 for non-ASCII bytes; a
  // negative char would index outside kHex.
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

// On false, the text may already hold the part decoded before the fault.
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
    // Both digits must lie inside the token: "%4" has size 2, so i + 2 reaches the end and it is
    // refused.
    if (c != '%' || i + 2 >= token.size()) return false;
    const int hi = HexValue(token[i + 1]);
    const int lo = HexValue(token[i + 2]);
    if (hi < 0 || lo < 0) return false;
    const unsigned char value = static_cast<unsigned char>(hi * 16 + lo);
    // Keeps one spelling per text: "%41" is refused because 'A' is written unescaped.
    if (Plain(value)) return false;  // a plain byte is never escaped
    *text += static_cast<char>(value);
    // Skips the two digits; the loop's own step passes the '%'.
    i += 2;
  }
  return true;
}

const char* LevelName(Level level) { return level == Level::kRead ? "read" : "admin"; }

// Items are stored as they are parsed, so on false those before the bad one stay added. An empty
// list or a trailing comma yields an empty item and fails.
bool ReadOnlyFunctions::Add(const std::string& list, std::string* error) {
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    const size_t b = item.find_first_not_of(' ');
    // Trims blanks: " mproxy:2 " has b = 1 and its last non-blank at 8, which gives the 8
    // characters "mproxy:2".
    item = b == std::string::npos ? "" : item.substr(b, item.find_last_not_of(' ') - b + 1);
    // The last colon splits the item, so a plug-in name may itself contain colons.
    const size_t colon = item.rfind(':');
    const std::string number = colon == std::string::npos ? "" : item.substr(colon + 1);
    // At most nine digits, so the largest number is 999999999, which fits int32_t and keeps
    // std::stoi from throwing.
    if (colon == 0 || number.empty() || number.size() > 9 ||
        number.find_first_not_of("0123456789") != std::string::npos) {
      *error = "read-only functions: expected PLUGIN:FUNCTION[,PLUGIN:FUNCTION...], not '" + item + "'";
      return false;
    }
    functions_.emplace_back(item.substr(0, colon), std::stoi(number));
    declared_.push_back(item);
    if (comma == std::string::npos) return true;
    start = comma + 1;
  }
}

// Declarations only widen the default read set; they cannot take a function out of it.
bool ReadOnlyFunctions::Allows(const std::string& plugin, int32_t function) const {
  if (DefaultLevelFor(plugin, function) == Level::kRead) return true;
  for (const auto& f : functions_) {
    if (f.first == plugin && f.second == function) return true;
  }
  return false;
}

Level DefaultLevelFor(const std::string& plugin, int32_t function) {
  const bool lists = (plugin == "mproxy" || plugin == "host") && function >= 0 && function <= 2;
  return lists ? Level::kRead : Level::kAdmin;
}

// Escaping keeps a dot inside a name from adding a token: server "s.1" gives "s%2E1".
std::string ServiceSubject(const std::string& app_identity, const std::string& server_identity,
                           const std::string& service_name, Level level) {
  return kNatsServicePrefix + EscapeSubjectToken(app_identity) + "." + EscapeSubjectToken(server_identity) + "." +
         EscapeSubjectToken(service_name) + "." + LevelName(level);
}

std::string ClaimSubject(const std::string& app_identity, const std::string& server_identity,
                         const std::string& service_name) {
  return kNatsClaimPrefix + EscapeSubjectToken(app_identity) + "." + EscapeSubjectToken(server_identity) + "." +
         EscapeSubjectToken(service_name);
}

// Returns "" when the library cannot make an inbox. With prefix "ops", "_INBOX.abc" becomes
// "ops.abc".
std::string NewInbox(const std::string& prefix) {
  // The library's own inboxes are "_INBOX.<unique token>": the token, under
  // the prefix the broker lets this client subscribe.
  natsInbox* inbox = nullptr;
  if (natsInbox_Create(&inbox) != NATS_OK) return "";
  // Copied before the library's string is destroyed on the next line.
  const std::string made = inbox;
  natsInbox_Destroy(inbox);
  const size_t dot = made.rfind('.');
  return prefix + "." + (dot == std::string::npos ? made : made.substr(dot + 1));
}

std::string RemoteRequestBytes(const std::string& plugin, int32_t function,
                               const std::vector<std::pair<std::string, std::string>>& fields) {
  static PackService* pack = new PackService();  // thread-safe; lives until exit
  Table request;
  request.columns.push_back({"plugin_id", 'S', 255, 0});
  request.columns.push_back({"function_id", 'S', 255, 0});
  // Row values must follow the column order; the loop below adds a column and its value together.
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
  // Built with the explicit length, so a zero byte does not cut the message short.
  return bytes != nullptr ? std::string(bytes, static_cast<size_t>(length)) : "";
}

}  // namespace nats
}  // namespace plexa
