// The nats-server configuration of a fleet's broker (`mproxyctl
// broker-config`): which user may ask, answer or claim what, by role.
//
// - host: serves the management subjects of every application (subscribes
//   plexa.mgmt.>, plexa.claim.>, plexa.discover), publishes claims only,
//   answers only the requests it received (allow_responses).
// - per-host user: a host user held to the subjects of its own
//   applications (plexa.mgmt.<app>.>, plexa.claim.<app>.>).
// - read operator: publishes to the read subjects (plexa.mgmt.*.*.*.read),
//   discovery and claims.
// - admin operator: publishes to every management subject.
// - other users: nothing under plexa., nor the inboxes of the users above
//   (the broker's default permissions).
// Each plexa user subscribes to its own inbox prefix _INBOX.<user>.> only.
//
// No password is written in the text: each user's is the nats-server
// variable $PLEXA_NATS_PASSWORD_<USER>, which the server reads from its
// environment or from a definition placed before the users (an included
// file), best as a bcrypt hash.
//
// Thread safety: pure functions.
#ifndef MPROXY_TOOLS_MPROXYCTL_LIB_BROKER_CONFIG_H_
#define MPROXY_TOOLS_MPROXYCTL_LIB_BROKER_CONFIG_H_

#include <string>
#include <utility>
#include <vector>

namespace tools {

struct BrokerUsers {
  std::vector<std::string> hosts;    // serve every application
  std::vector<std::string> readers;  // read operators
  std::vector<std::string> admins;   // admin operators
  std::vector<std::string> others;   // users of other programs on the broker
  // (application identity NAME#ID, user): a host user for that application
  // only; one user may be named for several applications.
  std::vector<std::pair<std::string, std::string>> per_host;
};

// The variable that holds |user|'s password: PLEXA_NATS_PASSWORD_ and the
// name in upper case, '-' as '_'.
std::string PasswordVariable(const std::string& user);

// The whole configuration for |users| into |config|. False with |error| set
// when a name cannot be used: a user name other than letters, digits, '-'
// and '_' (at most 64), one user in two roles or two users with one
// password variable, an application identity not NAME#ID of letters,
// digits, '-', '_' and '#', or no user at all.
bool BrokerConfig(const BrokerUsers& users, std::string* config, std::string* error);

}  // namespace tools

#endif  // MPROXY_TOOLS_MPROXYCTL_LIB_BROKER_CONFIG_H_
