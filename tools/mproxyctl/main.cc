// mproxyctl: the management tool for a process that carries the management
// proxy, on the same machine. It speaks the proxy's local channel (see
// tools/mproxyctl/lib/local_client.h): each invocation serves its own answer pipe
// under a fresh random client number, writes requests into the proxy's pipe
// and waits for the answers.
//
// The command line is CLI11's; each command lives in its own cmd_*.cc and
// registers itself (ctl.h). This file holds the global options, `help` and
// the exit codes of usage errors.
//
// The command runs on one thread of its own (StopSignal::RunStoppable): Ctrl-C
// and SIGTERM mark the stop and end the wait the command is in at once; the
// command then ends (`output` first cancels its redirection) and the tool
// exits 130 (Ctrl-C) or 143 (SIGTERM).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "os/p_proc.h"
#include "tools/mproxyctl/ctl.h"

#ifndef MPROXY_VERSION
#define MPROXY_VERSION "unknown"
#endif

namespace ctl {

namespace {

constexpr char kDescription[] =
    "Talks to the management proxy of a process: on this machine over the proxy's local pipe, "
    "as the user the process runs as, or across machines over a NATS broker (--nats).";

// The exit codes, one table: the help footer prints it, and the docs test
// compares it with docs/mproxyctl.md and the man page.
struct ExitCode {
  int code;
  const char* meaning;
  const char* detail;
};
constexpr ExitCode kExitCodes[] = {
    {kOk, "done", ""},
    {kUsage, "usage error, several proxies to choose from, or a request too large", ""},
    {kNoProxy, "no proxy with these identities", "on this machine"},
    {kTimeout, "no answer in time", ""},
    {kFailed, "return code -1", "the function failed or is unknown"},
    {kDenied, "permission denied", "the process or its pipes belong to another user"},
    {kOther, "other failure", "pipes, malformed answer"},
    {130, "stopped by Ctrl-C", "SIGINT: every wait ends at once"},
    {143, "stopped by SIGTERM", "every wait ends at once"},
};

std::string Footer() {
  std::string text =
      "Global options work before or after the command (--app=ord#1 or --app ord#1).\n"
      "`mproxyctl help COMMAND` or `mproxyctl COMMAND --help` tells about one command;\n"
      "docs/mproxyctl.md is the manual.\n"
      "\n"
      "Exit codes:";
  for (const ExitCode& e : kExitCodes) {
    text += "\n  " + std::to_string(e.code) + "  " + e.meaning;
    if (*e.detail) text += std::string(" (") + e.detail + ")";
  }
  return text;
}

struct Entry {
  int order;
  std::unique_ptr<Command> command;
};

std::vector<Entry>& Registry() {
  static std::vector<Entry> all;
  return all;
}

// Identities are NAME#ID.
std::string CheckIdentity(const std::string& value) {
  size_t cut = value.rfind('#');
  if (cut == std::string::npos || cut == 0 || cut + 1 == value.size()) return "needs NAME#ID, not " + value;
  return "";
}

// The edit distance of |a| and |b| (insertions, deletions, substitutions).
size_t EditDistance(const std::string& a, const std::string& b) {
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The command nearest to the unknown |word|, when it is near enough to be
// a slip of the keyboard (at most a third of its letters, and one more,
// off); else "".
std::string NearestCommand(CLI::App& app, const std::string& word) {
  std::string best;
  size_t best_distance = word.size() / 3 + 2;
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    const size_t d = EditDistance(word, sub->get_name());
    if (d < best_distance) {
      best_distance = d;
      best = sub->get_name();
    }
  }
  return best;
}

class HelpCommand final : public Command {
 public:
  explicit HelpCommand(CLI::App* app) : app_(app) {}
  CLI::App* Add(CLI::App& app) override {
    CLI::App* cmd = app.add_subcommand("help", "this text, or what COMMAND does and its options");
    cmd->add_option("COMMAND", topic_, "the command to tell about");
    return cmd;
  }
  int Run(Session& session) override {
    if (topic_.empty()) {
      std::fputs(app_->help().c_str(), stdout);
      return kOk;
    }
    for (CLI::App* sub : app_->get_subcommands([](CLI::App*) { return true; })) {
      if (sub->get_name() == topic_) {
        std::fputs(sub->help("mproxyctl").c_str(), stdout);
        return kOk;
      }
    }
    return session.Fail(kUsage, "usage", "no command " + topic_ + " (see mproxyctl --help)");
  }

 private:
  CLI::App* app_;
  std::string topic_;
};

int Main(int argc, char** argv) {
  // CSV lines end in CRLF on every platform, other lines in LF.
  PLEXA2::BinaryStdOutput();
  Session session;
  // --json anywhere asks for a JSON error even when the line does not parse.
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--json") == 0) session.json = true;
  }
  CLI::App app{kDescription, "mproxyctl"};
  app.set_version_flag("--version", std::string("mproxyctl ") + MPROXY_VERSION);
  app.footer(Footer());
  app.fallthrough();
  app.require_subcommand(0, 1);
  app.add_option("--app", session.app, "application identity of the process (NAME#ID)")
      ->check(CheckIdentity)
      ->type_name("NAME#ID");
  app.add_option("--server", session.server, "server identity of the process (NAME#ID)")
      ->check(CheckIdentity)
      ->type_name("NAME#ID");
  app.add_option("--pid", session.pid, "the proxy of this process (see `mproxyctl ps`)")
      ->check([](const std::string& v) -> std::string {
        bool digits = !v.empty() && v.size() <= 18 && v.find_first_not_of("0123456789") == std::string::npos;
        return digits && std::stoll(v) > 0 ? "" : "a process id is a positive number, not " + v;
      })
      ->type_name("N");
  app.add_flag("--json", session.json, "machine-readable output: one JSON document (docs/mproxyctl.schema.json)");
  app.add_option("--json-rows", session.json_rows,
                 "the rows of --json: object (keyed by column, numbers as numbers; the default) or "
                 "array (positional texts, as before schema version 2)")
      ->check(CLI::IsMember({"object", "array"}))
      ->type_name("FORM");
  app.add_flag("--csv", session.csv, "tables as CSV")->excludes(app.get_option("--json"));
  app.add_flag("--vertical", session.vertical, "each row as a record of name-value lines");
  app.add_option("--timeout", session.timeout_ms, "how long to wait for an answer (default 5000)")
      ->check(CLI::Range(1u, 3600000u))
      ->type_name("MS");
  AddTransportOptions(app);

  std::map<CLI::App*, Command*> by_app;
  HelpCommand help(&app);
  std::vector<Command*> commands = Commands();
  commands.push_back(&help);
  for (Command* c : commands) by_app[c->Add(app)] = c;

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForVersion& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    std::string where;
    for (CLI::App* sub : app.get_subcommands()) where = sub->get_name();
    std::vector<std::string> hints;
    if (where.empty()) {
      const std::vector<std::string> extra = app.remaining();
      const std::string nearest = extra.empty() ? "" : NearestCommand(app, extra[0]);
      if (!nearest.empty()) hints.push_back("did you mean `mproxyctl " + nearest + "`?");
    }
    hints.push_back(where.empty() ? "see mproxyctl --help" : "see mproxyctl help " + where);
    return session.Fail(kUsage, "usage", e.what(), hints);
  }
  std::vector<CLI::App*> chosen = app.get_subcommands();
  if (chosen.empty()) {
    if (session.json) return session.Fail(kUsage, "usage", "a COMMAND is needed (see mproxyctl --help)");
    std::fputs(app.help().c_str(), stderr);
    return kUsage;
  }
  session.command = chosen[0]->get_name();
  PLEXA2::StopSignal::Install();
  // A reader that goes away (`mproxyctl output | head -1`) makes writes
  // fail; the commands then end as they would at Ctrl-C.
  PLEXA2::IgnoreBrokenPipe();
  // The command runs where a stop ends its waits at once; a command that a
  // stop ended says so with StopSignal::ExitCode() (130 for Ctrl-C), a
  // server whose end is the stop (serve-metrics) with 0.
  Command* command = by_app[chosen[0]];
  const int code = PLEXA2::StopSignal::RunStoppable([&] { return command->Run(session); });
  ShutdownTransports();
  return code;
}

}  // namespace

void AddCommand(int order, std::unique_ptr<Command> command) {
  Registry().push_back({order, std::move(command)});
}

std::vector<Command*> Commands() {
  std::vector<Entry>& all = Registry();
  std::stable_sort(all.begin(), all.end(), [](const Entry& a, const Entry& b) { return a.order < b.order; });
  std::vector<Command*> out;
  for (Entry& e : all) out.push_back(e.command.get());
  return out;
}

}  // namespace ctl

int main(int argc, char** argv) { return ctl::Main(argc, argv); }
