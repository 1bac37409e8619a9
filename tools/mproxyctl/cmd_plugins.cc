// `plugins`: which plug-ins the process's host carries and their management
// functions, from the host's plug-in "host" (tools/plexa-host/host_plugin.h):
// function 1 lists the plug-ins, function 2 their functions.
#include <string>

#include "tools/mproxyctl/ctl.h"

namespace ctl {

namespace {

constexpr char kHostPlugin[] = "host";

class PluginsCommand final : public Command {
 public:
  CLI::App* Add(CLI::App& app) override {
    CLI::App* cmd = app.add_subcommand(
        "plugins", "the plug-ins the process's host carries, or the functions of one (PLUGIN) or all (--functions)");
    cmd->add_option("PLUGIN", plugin_, "list this plug-in's functions");
    cmd->add_flag("--functions", functions_, "list the functions of every plug-in");
    cmd->footer("Examples: mproxyctl plugins; mproxyctl plugins work; mproxyctl plugins --functions");
    return cmd;
  }

  int Run(Session& session) override {
    int code = kOk;
    std::unique_ptr<Channel> channel = session.OpenChannel(&code);
    if (channel == nullptr) return code;
    // Function 1 is asked just when neither PLUGIN nor --functions was given. `plugins work` asks
    // function 2 with plugin=work, `plugins --functions` asks function 2 with no field. With both
    // given the request is that of PLUGIN alone, since the flag then changes nothing.
    const int32_t function = plugin_.empty() && !functions_ ? 1 : 2;
    Fields fields;
    // Left out rather than sent empty: a request without this field is the one that asks for the
    // functions of all plug-ins.
    if (!plugin_.empty()) fields.emplace_back("plugin", plugin_);
    Table answer;
    code = session.Ask(*channel, kHostPlugin, function, fields, &answer);
    if (code != kOk) return code;
    if (answer.return_code != 0) {
      // A refusal with error_info carries the plug-in's own words, so it goes through the usual
      // report. A failure without it is taken to mean that nothing handled the call, and gets the
      // explanation below.
      if (answer.Find("error_info") != nullptr) return session.FunctionFailed(kHostPlugin, function, answer);
      // The core knows no plug-in "host": a host other than plexa-host.
      return session.Fail(kFailed, "function_failed",
                          "this process's host does not say which plug-ins it carries (it has no plug-in "
                          "\"host\" with functions 1 and 2)",
                          {"`mproxyctl funcs` lists the proxy's own functions",
                           "`mproxyctl call PLUGIN FUNCTION` runs a function of any plug-in the host has"});
    }
    session.PrintAnswer(kHostPlugin, function, answer);
    return kOk;
  }

 private:
  std::string plugin_;
  bool functions_ = false;
};

const RegisterCommand<PluginsCommand> kPlugins(35);

}  // namespace

}  // namespace ctl
