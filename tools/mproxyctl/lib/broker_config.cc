// The broker's configuration by role; see broker_config.h.
#include "tools/mproxyctl/lib/broker_config.h"

#include <map>
#include <set>

namespace tools {

namespace {

constexpr size_t kMaxUserName = 64;

// The bytes a subject token keeps as they are: names made of them are
// their own token, so the configuration names the very subjects and inbox
// prefixes the programs use.
bool TokenByte(char c) {
  // Dots, '*', '>' and blanks fall outside this set, so a name can neither add a level or a
  // wildcard to a NATS subject nor, as quotes and backslashes are out too, end the quoted string
  // it is written into.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Returns the reason a name is refused, or an empty text when it is usable; CheckApp follows the
// same convention, and CollectUsers tests for the empty text.
std::string CheckUser(const std::string& user) {
  if (user.empty() || user.size() > kMaxUserName) return "a user name has 1 to 64 characters: \"" + user + "\"";
  for (char c : user) {
    if (!TokenByte(c)) return "a user name is letters, digits, '-' and '_': \"" + user + "\"";
  }
  return "";
}

std::string CheckApp(const std::string& app) {
  // The last '#' separates name and id, and both must be non-empty: "shop#1" has cut 4 and passes,
  // "#1" has cut 0 and "shop#" has cut + 1 equal to its size 5, so both are refused. An earlier
  // '#' counts as part of the name.
  const size_t cut = app.rfind('#');
  if (cut == std::string::npos || cut == 0 || cut + 1 == app.size()) return "needs NAME#ID, not \"" + app + "\"";
  for (char c : app) {
    if (!TokenByte(c) && c != '#') {
      return "an application identity here is letters, digits, '-', '_' and '#': \"" + app + "\"";
    }
  }
  return "";
}

enum class Role { kHost, kPerHost, kRead, kAdmin, kOther };

struct User {
  std::string name;
  Role role;
  std::vector<std::string> apps;  // kPerHost
};

const char* RoleText(Role role) {
  switch (role) {
    case Role::kHost: return "host";
    case Role::kPerHost: return "per-host";
    case Role::kRead: return "read operator";
    case Role::kAdmin: return "admin operator";
    case Role::kOther: return "other user";
  }
  return "";
}

// Writes the list as the configuration's array, so a and b become ["a", "b"]. Nothing is escaped
// here: the texts must already have passed CheckUser or CheckApp.
std::string Quoted(const std::vector<std::string>& subjects) {
  std::string text = "[";
  for (size_t i = 0; i < subjects.size(); ++i) text += (i ? ", \"" : "\"") + subjects[i] + "\"";
  return text + "]";
}

// For user ops this is "_INBOX.ops.>". Permissions allows it to its owner and BrokerConfig denies
// it to users without permissions, so both must come from here to stay the same.
std::string Inbox(const std::string& user) { return "_INBOX." + user + ".>"; }

// The permissions block of |u|, "" for other users (the defaults hold).
std::string Permissions(const User& u) {
  std::vector<std::string> publish, subscribe;
  bool responses = false;
  switch (u.role) {
    case Role::kHost:
      publish = {"plexa.claim.>"};
      subscribe = {"plexa.mgmt.>", "plexa.claim.>", "plexa.discover"};
      // A host answers on the requester's reply subject, which its publish list does not allow;
      // allow_responses opens that subject for requests it received.
      responses = true;
      break;
    case Role::kPerHost:
      // Each application adds one publish and two subscribe subjects: shop#1 gives
      // plexa.claim.shop#1.> to publish, and the mgmt and claim subjects of shop#1 to subscribe.
      for (const std::string& app : u.apps) publish.push_back("plexa.claim." + app + ".>");
      for (const std::string& app : u.apps) subscribe.push_back("plexa.mgmt." + app + ".>");
      for (const std::string& app : u.apps) subscribe.push_back("plexa.claim." + app + ".>");
      subscribe.push_back("plexa.discover");
      responses = true;
      break;
    case Role::kRead:
      // In NATS a '*' stands for exactly one token, so this matches only subjects with three
      // tokens between mgmt and a final read.
      publish = {"plexa.mgmt.*.*.*.read", "plexa.discover", "plexa.claim.>"};
      break;
    case Role::kAdmin:
      publish = {"plexa.mgmt.>", "plexa.discover", "plexa.claim.>"};
      break;
    case Role::kOther:
      return "";
  }
  // Every role that gets this far needs its inbox to receive replies; for read and admin operators
  // it is the only subscription.
  subscribe.push_back(Inbox(u.name));
  std::string text = "      permissions: {\n";
  text += "        publish: { allow: " + Quoted(publish) + " }\n";
  text += "        subscribe: { allow: " + Quoted(subscribe) + " }\n";
  if (responses) text += "        allow_responses: true\n";
  return text + "      }\n";
}

// Every user once with its role, in the order given by role; false with
// |error| on a name that cannot be used.
bool CollectUsers(const BrokerUsers& users, std::vector<User>* out, std::string* error) {
  // The value is the user's index in |out|, not a pointer, because push_back may move the
  // elements.
  std::map<std::string, size_t> by_name;
  std::map<std::string, std::string> by_variable;
  auto add = [&](const std::string& name, Role role, const std::string& app) {
    *error = CheckUser(name);
    if (!error->empty()) return false;
    auto known = by_name.find(name);
    if (known != by_name.end()) {
      User& u = (*out)[known->second];
      // Only a per-host user may come back, and then gains one more application. Any other repeat
      // is refused, even the same name twice in the same role.
      if (role == Role::kPerHost && u.role == Role::kPerHost) {
        u.apps.push_back(app);
        return true;
      }
      *error = "user " + name + " is named twice (as " + RoleText(u.role) + " and " + RoleText(role) +
               "): one user, one role";
      return false;
    }
    // Different names can map to one variable: a-b, a_b and A-B all give PLEXA_NATS_PASSWORD_A_B,
    // and two users would then share a password. This comes after the lookup by name, so a
    // per-host user named again does not clash with itself.
    const std::string variable = PasswordVariable(name);
    auto clash = by_variable.find(variable);
    if (clash != by_variable.end()) {
      *error = "users " + clash->second + " and " + name + " would share the password variable " + variable;
      return false;
    }
    by_variable[variable] = name;
    by_name[name] = out->size();
    out->push_back({name, role, role == Role::kPerHost ? std::vector<std::string>{app} : std::vector<std::string>{}});
    return true;
  };
  // The order of these loops is the order of the users in the configuration: hosts, per-host,
  // readers, admins, others.
  for (const std::string& u : users.hosts) {
    if (!add(u, Role::kHost, "")) return false;
  }
  std::set<std::string> apps;
  for (const auto& [app, user] : users.per_host) {
    *error = CheckApp(app);
    if (!error->empty()) return false;
    // The set holds applications, not pairs: an application listed twice is refused even with the
    // same user, while one user with several applications passes on to add().
    if (!apps.insert(app).second) {
      *error = "application " + app + " is given two per-host users";
      return false;
    }
    if (!add(user, Role::kPerHost, app)) return false;
  }
  for (const std::string& u : users.readers) {
    if (!add(u, Role::kRead, "")) return false;
  }
  for (const std::string& u : users.admins) {
    if (!add(u, Role::kAdmin, "")) return false;
  }
  for (const std::string& u : users.others) {
    if (!add(u, Role::kOther, "")) return false;
  }
  if (out->empty()) {
    *error = "no user given: name at least one (--host-user, --read-user, --admin-user, --per-host)";
    return false;
  }
  return true;
}

// The text ends inside the open authorization block; BrokerConfig writes the block's content and
// its closing brace.
constexpr char kHead[] =
    "# nats-server configuration for the plexa management fleet (mproxyctl broker-config).\n"
    "# No password is written here: each user's password is the variable\n"
    "# $PLEXA_NATS_PASSWORD_<USER>, which nats-server takes from its environment,\n"
    "# or from a definition placed before the users, such as\n"
    "#   include \"plexa-passwords.conf\"   # readable by the server's user only\n"
    "# holding lines like\n"
    "#   PLEXA_NATS_PASSWORD_HOST: \"$2a$11$...\"   # a bcrypt hash, not the password\n"
    "\n"
    "port: 4222\n"
    "\n"
    "# A client that stops answering the broker's pings (a partitioned host) is\n"
    "# dropped after about ping_interval * (ping_max + 1) = 30 s.\n"
    "ping_interval: \"10s\"\n"
    "ping_max: 2\n"
    "\n"
    "authorization {\n";

}  // namespace

std::string PasswordVariable(const std::string& user) {
  std::string variable = "PLEXA_NATS_PASSWORD_";
  // Only '-' and lower-case letters change, so read-ops2 gives PLEXA_NATS_PASSWORD_READ_OPS2. The
  // mapping loses information, which is why CollectUsers looks for clashes.
  for (char c : user) variable += c == '-' ? '_' : (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  return variable;
}

bool BrokerConfig(const BrokerUsers& users, std::string* config, std::string* error) {
  // The users are checked before any text is built and |config| is assigned last, so a failure
  // leaves it as it was.
  std::vector<User> all;
  if (!CollectUsers(users, &all, error)) return false;
  std::vector<std::string> guarded{"plexa.>"};
  // Inboxes of other programs' users stay out of the deny list: with host h1 and other user web it
  // is "plexa.>" and "_INBOX.h1.>". Denying web's own inbox here would cut it off from its
  // replies.
  for (const User& u : all) {
    if (u.role != Role::kOther) guarded.push_back(Inbox(u.name));
  }
  std::string text = kHead;
  text +=
      "  # Every user without permissions of its own (other programs' users):\n"
      "  # nothing under plexa., nor the inboxes of the plexa users.\n"
      "  default_permissions: {\n"
      "    publish: { deny: " + Quoted(guarded) + " }\n"
      "    subscribe: { deny: " + Quoted(guarded) + " }\n"
      "  }\n"
      "  users: [\n";
  for (const User& u : all) {
    text += "    # " + std::string(RoleText(u.role));
    for (const std::string& app : u.apps) text += " " + app;
    // The variable stands without quotes because nats-server would take a quoted "$NAME" as the
    // literal password instead of looking it up.
    text += "\n    { user: \"" + u.name + "\", password: $" + PasswordVariable(u.name) + "\n";
    text += Permissions(u) + "    }\n";
  }
  text += "  ]\n}\n";
  *config = std::move(text);
  return true;
}

}  // namespace tools
