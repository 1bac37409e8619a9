// The broker's configuration by role (tools/mproxyctl/lib/broker_config.h):
// the names it refuses, and what each role's entry grants. The text is
// tried against a real nats-server by the NATS tests (tests/nats).
#include "tools/mproxyctl/lib/broker_config.h"

#include <gtest/gtest.h>

namespace {

using tools::BrokerConfig;
using tools::BrokerUsers;

// The entry of |user| in |config|: from its line to the next user's.
std::string Entry(const std::string& config, const std::string& user) {
  // The closing quote belongs to the key: looking for "ord" does not stop at the entry of
  // "ord-host".
  const size_t at = config.find("{ user: \"" + user + "\"");
  // A user without an entry gives an empty text. Positive checks then fail by themselves, but a
  // check that something is absent would pass, so it relies on the table having found the same
  // user's entry first.
  if (at == std::string::npos) return "";
  // Searching from at + 1 steps over this entry's own start. For the last user the search gives
  // npos, and substr cuts the huge count to what is left, so that entry runs to the end of the
  // configuration.
  return config.substr(at, config.find("{ user:", at + 1) - at);
}

TEST(BrokerConfigTest, EachRoleGetsItsSubjectsAndOwnInboxOnly) {
  BrokerUsers users;
  users.hosts = {"host"};
  // Two applications share one user: the table expects a single entry for ord-host that grants the
  // subjects of both.
  users.per_host = {{"ord#1", "ord-host"}, {"ord#2", "ord-host"}};
  users.readers = {"reader"};
  users.admins = {"admin"};
  users.others = {"stranger"};
  std::string config, error;
  ASSERT_TRUE(BrokerConfig(users, &config, &error)) << error;

  static const struct {
    const char* user;
    const char* granted;
  } cases[] = {
      {"host", "publish: { allow: [\"plexa.claim.>\"] }"},
      {"host", "subscribe: { allow: [\"plexa.mgmt.>\", \"plexa.claim.>\", \"plexa.discover\", \"_INBOX.host.>\"] }"},
      {"host", "allow_responses: true"},
      {"ord-host", "publish: { allow: [\"plexa.claim.ord#1.>\", \"plexa.claim.ord#2.>\"] }"},
      {"ord-host", "\"plexa.mgmt.ord#1.>\", \"plexa.mgmt.ord#2.>\""},
      {"ord-host", "allow_responses: true"},
      {"reader", "publish: { allow: [\"plexa.mgmt.*.*.*.read\", \"plexa.discover\", \"plexa.claim.>\"] }"},
      {"reader", "subscribe: { allow: [\"_INBOX.reader.>\"] }"},
      {"admin", "publish: { allow: [\"plexa.mgmt.>\", \"plexa.discover\", \"plexa.claim.>\"] }"},
      {"admin", "subscribe: { allow: [\"_INBOX.admin.>\"] }"},
      {"stranger", "password: $PLEXA_NATS_PASSWORD_STRANGER"},
      {"ord-host", "password: $PLEXA_NATS_PASSWORD_ORD_HOST"},
  };
  // Each text is looked for inside its own user's entry, so a grant given to the wrong role does
  // not count.
  for (const auto& c : cases) {
    EXPECT_NE(Entry(config, c.user).find(c.granted), std::string::npos) << c.user << ": " << c.granted << "\n"
                                                                        << config;
  }
  // Operators answer nothing; the stranger has no permissions of its own:
  // the defaults keep it out of the fleet and the plexa users' inboxes.
  EXPECT_EQ(Entry(config, "reader").find("allow_responses"), std::string::npos);
  EXPECT_EQ(Entry(config, "stranger").find("permissions"), std::string::npos);
  // Compared as one exact text, so the order matters too: ord-host appears once in spite of its
  // two applications, and the stranger's inbox is not in the list.
  const std::string guarded =
      "[\"plexa.>\", \"_INBOX.host.>\", \"_INBOX.ord-host.>\", \"_INBOX.reader.>\", \"_INBOX.admin.>\"]";
  EXPECT_NE(config.find("publish: { deny: " + guarded + " }"), std::string::npos) << config;
  EXPECT_NE(config.find("subscribe: { deny: " + guarded + " }"), std::string::npos) << config;
  EXPECT_NE(config.find("ping_interval: \"10s\"\nping_max: 2\n"), std::string::npos);
}

TEST(BrokerConfigTest, RefusesNamesItCannotUse) {
  using Names = std::vector<std::string>;
  using Apps = std::vector<std::pair<std::string, std::string>>;
  static const struct {
    const char* what;
    Names hosts, readers, admins;
    Apps per_host;
    // Only a part of the message, enough to tell which rule refused the names. 65 letters are one
    // more than the limit of 64; ops-a and ops_a are different users, yet both turn into
    // PLEXA_NATS_PASSWORD_OPS_A.
    const char* error;
  } cases[] = {
      {"nobody", {}, {}, {}, {}, "no user given"},
      {"a dot", {"ops.team"}, {}, {}, {}, "letters, digits"},
      {"a wildcard", {}, {"ops*"}, {}, {}, "letters, digits"},
      {"empty", {}, {}, {""}, {}, "1 to 64"},
      {"too long", {std::string(65, 'a')}, {}, {}, {}, "1 to 64"},
      {"two roles", {"ops"}, {"ops"}, {}, {}, "one user, one role"},
      {"one variable", {"ops-a"}, {"ops_a"}, {}, {}, "share the password variable PLEXA_NATS_PASSWORD_OPS_A"},
      {"case only", {"Ops"}, {}, {"ops"}, {}, "share the password variable"},
      {"no #", {}, {}, {}, {{"ord", "h"}}, "needs NAME#ID"},
      {"app with a dot", {}, {}, {}, {{"ord.eu#1", "h"}}, "letters, digits, '-', '_' and '#'"},
      {"app twice", {}, {}, {}, {{"ord#1", "h"}, {"ord#1", "g"}}, "two per-host users"},
      {"per-host and host", {"h"}, {}, {}, {{"ord#1", "h"}}, "one user, one role"},
  };
  for (const auto& c : cases) {
    // Users and error are new for each case, so neither names nor a message left from the case
    // before can make this one pass.
    BrokerUsers users;
    users.hosts = c.hosts;
    users.readers = c.readers;
    users.admins = c.admins;
    users.per_host = c.per_host;
    std::string config, error;
    EXPECT_FALSE(BrokerConfig(users, &config, &error)) << c.what;
    EXPECT_NE(error.find(c.error), std::string::npos) << c.what << ": " << error;
  }
}

TEST(BrokerConfigTest, PasswordVariableIsUpperCaseWithUnderscores) {
  // Letters go to upper case and '-' becomes '_', while '_' and digits stay. Different names can
  // therefore meet in one variable, which is why BrokerConfig has to refuse such pairs.
  EXPECT_EQ(tools::PasswordVariable("ord-host_2"), "PLEXA_NATS_PASSWORD_ORD_HOST_2");
}

}  // namespace
