// The one-answer commands: funcs, status and threads (the proxy's own
// functions 0, 1 and 2) and call (any plug-in's function).
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "tools/mproxyctl/ctl.h"

namespace ctl {

namespace {

// The host's plug-in that lists what the host carries (cmd_plugins.cc).
constexpr char kHostPlugin[] = "host";

// Asks once and prints the answer; the exit code.
int AskAndPrint(Session& session, const std::string& plugin, int32_t function, const Fields& fields) {
  int code = kOk;
  std::unique_ptr<Channel> channel = session.OpenChannel(&code);
  if (channel == nullptr) return code;
  Table answer;
  code = session.Ask(*channel, plugin, function, fields, &answer);
  if (code != kOk) return code;
  if (answer.return_code != 0) return session.FunctionFailed(plugin, function, answer);
  session.PrintAnswer(plugin, function, answer);
  return kOk;
}

class ProxyFunction : public Command {
 public:
  ProxyFunction(const char* name, int32_t function, const char* description)
      : name_(name), function_(function), description_(description) {}
  CLI::App* Add(CLI::App& app) override { return app.add_subcommand(name_, description_); }
  int Run(Session& session) override { return AskAndPrint(session, "mproxy", function_, {}); }

 private:
  const char* name_;
  int32_t function_;
  const char* description_;
};

struct FuncsCommand final : ProxyFunction {
  FuncsCommand() : ProxyFunction("funcs", 0, "the proxy's own functions (function 0)") {}
};
struct StatusCommand final : ProxyFunction {
  StatusCommand() : ProxyFunction("status", 1, "the proxy's eight traffic counters (function 1)") {}
};
struct ThreadsCommand final : ProxyFunction {
  ThreadsCommand()
      : ProxyFunction("threads", 2,
                      "the proxy's worker threads: messages taken, queue length, latest plug-in and "
                      "function (function 2)") {}
};

// Reads FUNCTION: a 32-bit signed number. False with |why| set otherwise.
bool ParseFunction(const std::string& text, int32_t* out, std::string* why) {
  const size_t digits_from = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (text.size() == digits_from || text.find_first_not_of("0123456789", digits_from) != std::string::npos) {
    *why = "FUNCTION must be a number, not " + text;
    return false;
  }
  errno = 0;
  long long v = text.size() > 20 ? 0 : std::strtoll(text.c_str(), nullptr, 10);
  if (text.size() > 20 || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    *why = "FUNCTION must be a number from -2147483648 to 2147483647, not " + text + " (it is out of range)";
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

class CallCommand final : public Command {
 public:
  CLI::App* Add(CLI::App& app) override {
    CLI::App* cmd = app.add_subcommand(
        "call", "run management function FUNCTION of plug-in PLUGIN; the fields go into the request "
                "beside function_id");
    cmd->add_option("PLUGIN", plugin_, "the plug-in, as the process's core knows it (mproxy, echo, ...)");
    cmd->add_option("FUNCTION", function_, "the function's number")->type_name("NUMBER");
    cmd->add_option("FIELDS", fields_, "request fields, each name=value")->type_name("NAME=VALUE");
    cmd->add_flag("--force", force_, "send mproxy 100 or 101 (the output redirection) anyway");
    cmd->footer("Example: mproxyctl call echo 0 greeting=hello");
    return cmd;
  }

  int Run(Session& session) override {
    if (plugin_.empty()) {
      return session.Fail(kUsage, "usage", "call needs PLUGIN and FUNCTION",
                          {"mproxyctl call PLUGIN FUNCTION [name=value ...], e.g. mproxyctl call echo 0 greeting=hello"});
    }
    if (function_.empty()) {
      return session.Fail(kUsage, "usage",
                          "call " + plugin_ + " needs FUNCTION, the number of the management function to run",
                          {"e.g. mproxyctl call " + plugin_ + " 0; `mproxyctl funcs` lists the proxy's own"});
    }
    int32_t function = 0;
    std::string why;
    if (!ParseFunction(function_, &function, &why)) return session.Fail(kUsage, "usage", why);
    Fields fields;
    for (const std::string& f : fields_) {
      size_t eq = f.find('=');
      if (eq == std::string::npos || eq == 0) {
        return session.Fail(kUsage, "usage", "fields are given as name=value, not " + f);
      }
      if (f.compare(0, eq, "function_id") == 0) {
        return session.Fail(kUsage, "usage", "function_id is the FUNCTION argument, not a field");
      }
      fields.emplace_back(f.substr(0, eq), f.substr(eq + 1));
    }
    if (plugin_ == "mproxy" && (function == 100 || function == 101) && !force_) {
      return session.Fail(
          kUsage, "usage",
          "call mproxy " + std::to_string(function) + " is the output redirection: " +
              (function == 100 ? "it sends the process's standard output and error into a pipe that "
                                 "nobody reads here"
                               : "it cancels a redirection that an `mproxyctl output` may be showing"),
          {"use `mproxyctl output`, which serves the pipe and undoes the redirection at the end; "
           "--force sends it anyway"});
    }
    int code = kOk;
    std::unique_ptr<Channel> channel = session.OpenChannel(&code);
    if (channel == nullptr) return code;
    Table answer;
    code = session.Ask(*channel, plugin_, function, fields, &answer);
    if (code != kOk) return code;
    if (answer.return_code == 0) {
      session.PrintAnswer(plugin_, function, answer);
      return kOk;
    }
    // No word from the function: the plug-in may be unknown to the core,
    // which the host's own list tells (as `plugins PLUGIN` does).
    if (answer.Find("error_info") == nullptr && plugin_ != kHostPlugin) {
      Table carried;
      std::string error;
      if (channel->Call(kHostPlugin, 2, {{"plugin", plugin_}}, session.timeout_ms, &carried, &error) ==
              CallStatus::kOk &&
          carried.return_code != 0 && carried.Find("error_info") != nullptr) {
        return session.Fail(kFailed, "function_failed",
                            "function " + std::to_string(function) + " of plug-in " + plugin_ +
                                " answered return code -1: the plug-in is unknown to the process's core; " +
                                *carried.Find("error_info"),
                            {"`mproxyctl plugins` lists the plug-ins with their functions"},
                            AnswerJson(plugin_, function, answer, session.row_form()));
      }
    }
    return session.FunctionFailed(plugin_, function, answer);
  }

 private:
  std::string plugin_, function_;
  std::vector<std::string> fields_;
  bool force_ = false;
};

const RegisterCommand<FuncsCommand> kFuncs(20);
const RegisterCommand<StatusCommand> kStatus(21);
const RegisterCommand<ThreadsCommand> kThreads(22);
const RegisterCommand<CallCommand> kCall(30);

}  // namespace

}  // namespace ctl
