// What the host's NATS transport and the management tool share: the subject
// names and their escaping, and the bytes of a request. The byte forms are in docs/wire-formats.md
// ("Bus messages over NATS").
//
// Thread safety: plain functions and value types; nothing is shared.
#ifndef PLEXA_NATS_SUBJECTS_H_
#define PLEXA_NATS_SUBJECTS_H_

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace plexa {
namespace nats {

// Subjects. A host serves two, one per access level, and subscribes them
// without a queue group: no stranger can take a share of its requests, and
// a stale connection the broker keeps after a partition cannot swallow one
// (every subscriber of a subject gets each request; the live host answers).
inline constexpr char kNatsServicePrefix[] = "plexa.mgmt.";   // + app . server . service . level
inline constexpr char kNatsClaimPrefix[] = "plexa.claim.";    // + app . server . service
inline constexpr char kNatsDiscoverySubject[] = "plexa.discover";

// The busy answer's text (tag 20), GBK bytes of "管理代理忙，缓存空间已满":
// the proxy's own, and the transport's when its queued bytes are over the bound.
inline constexpr char kBusyText[] =
    "\xB9\xDC\xC0\xED\xB4\xFA\xC0\xED\xC3\xA6\xA3\xAC\xBB\xBA\xB4\xE6\xBF\xD5\xBC\xE4\xD2\xD1\xC2\xFA";

// The access levels, each a subject of its own so that the broker's
// publish permissions can tell them apart.
enum class Level { kRead, kAdmin };
// "read" or "admin": the last token of a service subject.
const char* LevelName(Level level);

// Which functions the read level reaches: the proxy's functions 0, 1 and 2
// (its function list, counters and workers), the host plug-in's 0, 1 and 2
// (its function list, the plug-ins it carries, their functions) and
// whatever the host declares read-only. Everything else needs the admin
// level.
class ReadOnlyFunctions {
 public:
  // "PLUGIN:FUNCTION[,PLUGIN:FUNCTION...]" (blanks around items allowed);
  // false with |error| for anything else.
  bool Add(const std::string& list, std::string* error);
  bool Allows(const std::string& plugin, int32_t function) const;
  // The declared ones, "plugin:function" each, in the order given.
  const std::vector<std::string>& declared() const { return declared_; }

 private:
  std::vector<std::pair<std::string, int32_t>> functions_;
  std::vector<std::string> declared_;
};
// The level a client asks on for |plugin| / |function| when it knows
// nothing of the host's declarations: read for the lists of the proxy
// ("mproxy" 0, 1, 2) and of the host ("host" 0, 1, 2), admin for the rest.
Level DefaultLevelFor(const std::string& plugin, int32_t function);

// One subject token for any text: the bytes A-Z a-z 0-9 '-' '_' '#' stay as
// they are, every other byte (the '.' that splits tokens, the wildcards '*'
// and '>', blanks, '%', non-ASCII bytes) becomes '%' and two upper-case hex
// digits. The empty text is the token "%".
std::string EscapeSubjectToken(const std::string& text);
// The inverse; false for a token that EscapeSubjectToken cannot have made.
bool UnescapeSubjectToken(const std::string& token, std::string* text);
// "plexa.mgmt.<app>.<server>.<service>.<level>", each part escaped.
std::string ServiceSubject(const std::string& app_identity, const std::string& server_identity,
                           const std::string& service_name, Level level);
// "plexa.claim.<app>.<server>.<service>", each part escaped.
std::string ClaimSubject(const std::string& app_identity, const std::string& server_identity,
                         const std::string& service_name);
// A reply inbox under |prefix| ("_INBOX" or an operator's own prefix):
// prefix.<unique token>.
std::string NewInbox(const std::string& prefix);

// The bytes of a remote management request as a NATS message carries them:
// one serialised bus message, Prepare(1, 1), tag 3 = 1, tag 8 a version 2
// request packet with "plugin_id", "function_id" and |fields| (one 'S'
// column each). "" when the packet cannot be built (a field too long).
std::string RemoteRequestBytes(const std::string& plugin, int32_t function,
                               const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace nats
}  // namespace plexa

#endif  // PLEXA_NATS_SUBJECTS_H_
