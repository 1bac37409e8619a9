// broker-config: prints the nats-server configuration that gives each
// named user its role on a fleet's broker (tools/mproxyctl/lib/
// broker_config.h); it asks no proxy. Passwords stay out of it: the
// configuration names a variable per user that the broker's operator fills.
#include <string>
#include <utility>
#include <vector>

#include "tools/mproxyctl/ctl.h"
#include "tools/mproxyctl/lib/broker_config.h"

namespace ctl {

namespace {

// Turns the user names given on the command line into broker configuration text. Add binds the
// options to the fields, so parsing has to come before Run; Run splits the APP=USER pairs into
// users_.per_host and hands the whole set to tools::BrokerConfig. The text goes out as it is, or
// as the "config" member of a JSON document, and a refusal by BrokerConfig becomes a usage
// failure.
class BrokerConfigCommand final : public Command {
 public:
  CLI::App* Add(CLI::App& app) override {
    CLI::App* cmd = app.add_subcommand(
        "broker-config",
        "prints a nats-server configuration with the fleet's roles for the users named (no passwords in it: "
        "each is the variable $PLEXA_NATS_PASSWORD_<USER>)");
    cmd->add_option("--host-user", users_.hosts, "a user for hosts of every application (repeatable)")
        ->type_name("NAME");
    cmd->add_option("--per-host", per_host_,
                    "a host user for the application APP only (repeatable; a user may take several)")
        ->type_name("APP=USER")
        ->check([](const std::string& v) -> std::string {
          const size_t eq = v.find('=');
          // For CLI11 an empty result means valid and other text is the error. "ord#1",
          // "=ord-host" and "ord#1=" are refused here, which is why Run can split without testing
          // again.
          return eq == std::string::npos || eq == 0 || eq + 1 == v.size() ? "needs APP=USER, not " + v : "";
        });
    cmd->add_option("--read-user", users_.readers,
                    "a read operator: functions 0, 1, 2 of mproxy and host and those the hosts declare read "
                    "(repeatable)")
        ->type_name("NAME");
    cmd->add_option("--admin-user", users_.admins, "an admin operator: every function (repeatable)")
        ->type_name("NAME");
    cmd->add_option("--other-user", users_.others,
                    "a user of other programs, kept out of the fleet's subjects and inboxes (repeatable)")
        ->type_name("NAME");
    cmd->footer(
        "Example: mproxyctl broker-config --host-user host --read-user ops --admin-user root \\\n"
        "           --per-host ord#1=ord-host > /etc/nats/plexa.conf\n"
        "then give nats-server PLEXA_NATS_PASSWORD_HOST etc. (environment or an included file, best "
        "as bcrypt hashes) and check it with nats-server -c FILE -t. docs/security.md tells each permission.");
    return cmd;
  }

  int Run(Session& session) override {
    for (const std::string& pair : per_host_) {
      // Splits at the first '=', as the check does: "ord#1=ord-host" gives "ord#1" and "ord-host",
      // and a further '=' would stay in the user.
      const size_t eq = pair.find('=');
      users_.per_host.emplace_back(pair.substr(0, eq), pair.substr(eq + 1));
    }
    std::string config, error;
    if (!tools::BrokerConfig(users_, &config, &error)) return session.Fail(kUsage, "usage", error);
    if (session.json) {
      Json doc = session.Document();
      doc["config"] = config;
      session.PrintJson(doc);
    } else {
      session.Out(config);
    }
    return kOk;
  }

 private:
  tools::BrokerUsers users_;
  // The pairs as typed, held until Run splits them.
  std::vector<std::string> per_host_;
};

const RegisterCommand<BrokerConfigCommand> kBrokerConfig(70);

}  // namespace

}  // namespace ctl
