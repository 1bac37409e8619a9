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

// Subjects.
inline constexpr char kNatsServicePrefix[] = "plexa.mgmt.";   // + identity token . name token
inline constexpr char kNatsClaimPrefix[] = "plexa.claim.";    // + identity token . name token
inline constexpr char kNatsDiscoverySubject[] = "plexa.discover";
// The queue group every host joins on its service subject: should two hosts
// ever subscribe the same subject (a race of their claims), each request
// still reaches one of them only.
inline constexpr char kNatsServiceQueue[] = "plexa";

// One subject token for any text: the bytes A-Z a-z 0-9 '-' '_' '#' stay as
// they are, every other byte (the '.' that splits tokens, the wildcards '*'
// and '>', blanks, '%', non-ASCII bytes) becomes '%' and two upper-case hex
// digits. The empty text is the token "%".
std::string EscapeSubjectToken(const std::string& text);
// The inverse; false for a token that EscapeSubjectToken cannot have made.
bool UnescapeSubjectToken(const std::string& token, std::string* text);
// "plexa.mgmt.<identity>.<name>", each part escaped.
std::string ServiceSubject(const std::string& server_identity, const std::string& service_name);
// "plexa.claim.<identity>.<name>", each part escaped.
std::string ClaimSubject(const std::string& server_identity, const std::string& service_name);

// The bytes of a remote management request as a NATS message carries them:
// one serialised bus message, Prepare(1, 1), tag 3 = 1, tag 8 a version 2
// request packet with "plugin_id", "function_id" and |fields| (one 'S'
// column each). "" when the packet cannot be built (a field too long).
std::string RemoteRequestBytes(const std::string& plugin, int32_t function,
                               const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace nats
}  // namespace plexa

#endif  // PLEXA_NATS_SUBJECTS_H_
