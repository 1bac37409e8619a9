// The one-answer commands: funcs, status and threads (the proxy's own
// functions 0, 1 and 2) and call (any plug-in's function); and status --all,
// every proxy's counters in one table, one row each, with their rates.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/p_proc.h"
#include "tools/mproxyctl/lib/rates.h"
#include "tools/mproxyctl/ctl.h"
#include "tools/mproxyctl/metrics_http.h"

namespace ctl {

namespace {

// The host's plug-in that lists what the host carries (cmd_plugins.cc).
constexpr char kHostPlugin[] = "host";

// Asks once and prints the answer; the exit code.
int AskAndPrint(Session& session, const std::string& plugin, int32_t function, const Fields& fields) {
  // Set by OpenChannel when it returns no channel; that value is then the exit code.
  int code = kOk;
  std::unique_ptr<Channel> channel = session.OpenChannel(&code);
  if (channel == nullptr) return code;
  Table answer;
  code = session.Ask(*channel, plugin, function, fields, &answer);
  if (code != kOk) return code;
  // Two layers can fail: the asking (code above) and the function itself, which answers with a
  // non-zero return code.
  if (answer.return_code != 0) return session.FunctionFailed(plugin, function, answer);
  session.PrintAnswer(plugin, function, answer);
  return kOk;
}

// One class for the commands that differ just in name, function number and help text. It asks with
// no fields and takes no options of its own.
class ProxyFunction : public Command {
 public:
  ProxyFunction(const char* name, int32_t function, const char* description)
      : name_(name), function_(function), description_(description) {}
  CLI::App* Add(CLI::App& app) override { return app.add_subcommand(name_, description_); }
  int Run(Session& session) override { return AskAndPrint(session, "mproxy", function_, {}); }

 private:
  // The pointers are kept, not copies of the text, so a subclass has to pass strings that outlive
  // the command, such as literals.
  const char* name_;
  int32_t function_;
  const char* description_;
};

struct FuncsCommand final : ProxyFunction {
  FuncsCommand() : ProxyFunction("funcs", 0, "the proxy's own functions (function 0)") {}
};

// status --all: every proxy the tool reaches, collected as `metrics`
// collects them (all asked at once, within --timeout), twice --interval
// apart: a row per proxy with the counters of the second sample and each
// one's increase over the time between the two samples' starts, per second.
class StatusCommand final : public Command {
 public:
  CLI::App* Add(CLI::App& app) override {
    CLI::App* cmd = app.add_subcommand(
        "status", "the proxy's eight traffic counters (function 1); with --all every proxy's, a row each, "
                  "with rates per second");
    CLI::Option* all = cmd->add_flag(
        "--all", all_,
        "every proxy the tool reaches (those of this machine; with --nats every host discovery finds; "
        "--app / --server filter): one row each with its counters and their rates");
    // needs(all) makes the parser refuse --interval without --all, so a plain `status` never has
    // to look at it. The upper bound is one hour.
    cmd->add_option("--interval", interval_ms_,
                    "with --all: the rates come from two samples MS apart (default 1000; 0: one sample, "
                    "counters only)")
        ->check(CLI::Range(0u, 3600000u))
        ->type_name("MS")
        ->needs(all);
    cmd->footer("Example: mproxyctl --nats nats://127.0.0.1:4222 status --all --interval 2000 --csv");
    return cmd;
  }

  // Without --all this is the plain one-answer command: one channel, function 1, no rates.
  int Run(Session& session) override { return all_ ? Fleet(session) : AskAndPrint(session, "mproxy", 1, {}); }

 private:
  using Clock = std::chrono::steady_clock;

  // A proxy's row: its latest answer, and the rates of its counters.
  struct Sampled {
    // From the second sample if there was one, else from the first.
    tools::ProxyMetrics proxy;
    std::vector<std::optional<double>> rates;  // per column of proxy.status
    bool restarted = false;
  };

  // Collects once or twice, turns the answers into rows through Sample, then prints them as a
  // table or as JSON. Proxies, keepers and rows are matched by index throughout, so nothing may
  // reorder or drop an entry between the samples.
  int Fleet(Session& session) {
    int code = kOk;
    const auto found = CollectorFor(session, &code);
    if (found == nullptr) return code;
    tools::MetricsCollector& collector = *found;
    // Found once (a discovery window over NATS), then asked twice: both
    // samples ask the same proxies, in the same order.
    collector.Refresh();
    // Taken before the collecting starts, as is second_at. With --interval 1000 and a first
    // collection that took 200 ms, the starts lie about 1.2 s apart, and that is what the rates
    // are divided by, not the 1 s asked for.
    const auto first_at = Clock::now();
    tools::Collection first = collector.Collect(session.timeout_ms, false);
    // Looked at before first.ok, so that a Ctrl-C during the collecting is reported as a stop and
    // not as a broker error.
    if (PLEXA2::StopSignal::Requested()) return session.Stopped("waiting for the first sample");
    if (!first.ok) return session.Fail(kDenied, "broker", first.error);
    if (first.proxies.empty()) {
      return session.Fail(kNoProxy, "no_proxy", collector.source().NoTargets(), {collector.source().NoTargetsHint()});
    }
    // A keeper holds one proxy's earlier counters, so the proxies cannot share one.
    std::vector<tools::AnswerRates> keepers(first.proxies.size(),
                                            tools::AnswerRates(tools::AnswerRates::Counted::kStatusColumns));
    std::vector<Sampled> rows(first.proxies.size());
    // The first round gives the keepers their starting values; there is no earlier sample, hence
    // the interval 0. The proxies are moved out here, so first.proxies is not to be read
    // afterwards.
    for (size_t i = 0; i < rows.size(); ++i) rows[i] = Sample(keepers[i], std::move(first.proxies[i]), 0);
    // Stays 0 with --interval 0: the rows then keep the first sample.
    double interval_s = 0;
    if (interval_ms_ > 0) {
      // True when a stop came during the wait, which ends it early.
      if (PLEXA2::StopSignal::WaitFor(interval_ms_)) return session.Stopped("waiting between the two samples");
      const auto second_at = Clock::now();
      tools::Collection second = collector.Collect(session.timeout_ms, false);
      if (PLEXA2::StopSignal::Requested()) return session.Stopped("waiting for the second sample");
      if (!second.ok) return session.Fail(kDenied, "broker", second.error);
      interval_s = std::chrono::duration<double>(second_at - first_at).count();
      // The rows show the second sample; a proxy down in either has no rates.
      for (size_t i = 0; i < rows.size() && i < second.proxies.size(); ++i) {
        // Replaces the whole row, so a proxy that answered first and is down now shows as down,
        // without its older counters.
        rows[i] = Sample(keepers[i], std::move(second.proxies[i]), interval_s);
      }
    }
    bool any = false;
    for (const Sampled& r : rows) {
      // Goes out as a note, apart from the table or document, so the reason is also seen in table
      // form, which has no error column.
      if (!r.proxy.up) session.Note(r.proxy.app + " / " + r.proxy.server + " did not answer: " + r.proxy.error);
      any = any || r.proxy.up;
    }
    // One proxy that answered is enough for kOk: with 1 up and 4 down the exit code is still
    // success, and scripts have to read the state column.
    code = any ? kOk : kNoProxy;
    if (session.json) {
      // A null interval tells a JSON reader that no second sample was taken, as opposed to a
      // measured time.
      PrintJson(session, rows, code, interval_ms_ > 0 ? Json(interval_s) : Json(nullptr));
    } else {
      PrintRows(session, rows);
    }
    return code;
  }

  // Turns one answer into a row and moves the keeper on. A proxy that is down returns early with
  // no rates and leaves its keeper untouched.
  static Sampled Sample(tools::AnswerRates& keeper, tools::ProxyMetrics proxy, double interval_s) {
    Sampled s;
    s.proxy = std::move(proxy);
    if (!s.proxy.up) return s;
    auto rates = keeper.Next(s.proxy.status, interval_s, &s.restarted);
    // Function 1 answers with a single row of counters, so the first row of rates is the one
    // wanted; Value reads rows[0] to match.
    if (!rates.empty()) s.rates = std::move(rates[0]);
    // Pads with empty rates, so that there is one for each column even when the keeper gave none.
    s.rates.resize(s.proxy.status.columns.size());
    return s;
  }

  // The counters' names: those of the first proxy that answered.
  static Row CounterNames(const std::vector<Sampled>& rows) {
    // With no proxy up there are no names, and the table has just the identity and state columns.
    for (const Sampled& r : rows) {
      if (r.proxy.up) return Header(r.proxy.status);
    }
    return {};
  }

  // The value and rate of counter |name| of |r|: "" / "-" when it has none.
  static const std::string* Value(const Sampled& r, const std::string& name, std::optional<double>* rate) {
    // Looks the counter up by name, not by position, so a proxy whose columns are ordered
    // differently or lack one still lands in the right place. The pointer returned points into |r|
    // and lives no longer than it.
    const auto& t = r.proxy.status;
    for (size_t c = 0; r.proxy.up && c < t.columns.size(); ++c) {
      // A column with no cell in the row counts as absent too.
      if (t.columns[c].name != name || t.rows.empty() || c >= t.rows[0].size()) continue;
      *rate = c < r.rates.size() ? r.rates[c] : std::nullopt;
      return &t.rows[0][c];
    }
    *rate = std::nullopt;
    return nullptr;
  }

  // Down wins over restarted.
  static std::string State(const Sampled& r) { return !r.proxy.up ? "down" : r.restarted ? "restarted" : "up"; }

  // People see each counter as "VALUE (RATE/s)"; CSV gives the rate a
  // column of its own ("NAME/s"), a number.
  static void PrintRows(Session& session, const std::vector<Sampled>& rows) {
    const Row names = CounterNames(rows);
    // The machine column appears for the whole table as soon as one proxy names its machine. This
    // is settled first, because header and rows must agree on it.
    bool machines = false;
    for (const Sampled& r : rows) machines = machines || !r.proxy.machine.empty();
    Row header{"APPLICATION", "SERVER"};
    if (machines) header.push_back("MACHINE");
    header.insert(header.end(), {"PID", "STATE"});
    for (const std::string& n : names) {
      header.push_back(n);
      // The order of columns here must match the order in which the cells are added below: value,
      // then rate.
      if (session.csv) header.push_back(n + "/s");
    }
    std::vector<Row> table;
    for (const Sampled& r : rows) {
      Row row{r.proxy.app, r.proxy.server};
      if (machines) row.push_back(r.proxy.machine);
      row.insert(row.end(), {r.proxy.pid > 0 ? std::to_string(r.proxy.pid) : "-", State(r)});
      for (const std::string& n : names) {
        std::optional<double> rate;
        const std::string* value = Value(r, n, &rate);
        // Stays empty without a rate, which makes an empty CSV cell. snprintf cuts a text that is
        // too long instead of overrunning the buffer.
        char text[32] = "";
        if (rate) std::snprintf(text, sizeof text, "%.1f", *rate);
        if (session.csv) {
          row.insert(row.end(), {value != nullptr ? *value : "", text});
        } else {
          // A value of 120 with a rate of 3.5 becomes "120 (3.5/s)" here and the two cells 120 and
          // 3.5 in CSV. Without a rate the bare value is shown; without a value, "-".
          row.push_back(value == nullptr ? "-" : rate ? *value + " (" + text + "/s)" : *value);
        }
      }
      table.push_back(row);
    }
    session.PrintTable(header, table);
  }

  // Same rows and counter names as the table, but what is unknown becomes null, so that a reader
  // can tell it from a real 0.
  static void PrintJson(Session& session, const std::vector<Sampled>& rows, int code, const Json& interval_s) {
    Json doc = session.Document(code);
    doc["interval_s"] = interval_s;
    Json fleet = Json::array();
    const Row names = CounterNames(rows);
    for (const Sampled& r : rows) {
      Json one = Json::object();
      // Texts that came from a proxy go through JsonText before they enter the document.
      one["app"] = tools::JsonText(r.proxy.app);
      one["server"] = tools::JsonText(r.proxy.server);
      one["machine"] = r.proxy.machine.empty() ? Json(nullptr) : Json(tools::JsonText(r.proxy.machine));
      one["pid"] = r.proxy.pid > 0 ? Json(r.proxy.pid) : Json(nullptr);
      one["state"] = State(r);
      one["error"] = r.proxy.up ? Json(nullptr) : Json(tools::JsonText(r.proxy.error));
      Json counters = Json::object(), rates = Json::object();
      for (const std::string& n : names) {
        std::optional<double> rate;
        const std::string* value = Value(r, n, &rate);
        int32_t v = 0;
        // Counters are given as numbers. A text that ParseCounter does not accept becomes null,
        // while the table would show it as it is.
        counters[n] = value != nullptr && tools::ParseCounter(*value, &v) ? Json(v) : Json(nullptr);
        rates[n] = rate ? Json(*rate) : Json(nullptr);
      }
      one["counters"] = counters;
      one["rates"] = rates;
      fleet.push_back(one);
    }
    doc["fleet"] = fleet;
    session.PrintJson(doc);
  }

  bool all_ = false;
  uint32_t interval_ms_ = 1000;
};
struct ThreadsCommand final : ProxyFunction {
  ThreadsCommand()
      : ProxyFunction("threads", 2,
                      "the proxy's worker threads: messages taken, queue length, latest plug-in and "
                      "function (function 2)") {}
};

// Reads FUNCTION: a 32-bit signed number. False with |why| set otherwise.
bool ParseFunction(const std::string& text, int32_t* out, std::string* why) {
  // An optional sign is skipped, then at least one digit is needed and nothing but digits may
  // follow. Empty text and a lone "-" both have a size equal to digits_from and are refused, as is
  // "12x".
  const size_t digits_from = !text.empty() && (text[0] == '-' || text[0] == '+') ? 1 : 0;
  if (text.size() == digits_from || text.find_first_not_of("0123456789", digits_from) != std::string::npos) {
    *why = "FUNCTION must be a number, not " + text;
    return false;
  }
  // strtoll sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise be taken for ours.
  errno = 0;
  // 20 characters hold the longest signed 64-bit number, "-9223372036854775808"; longer text is
  // refused by its length, without being converted. 2147483648 converts well here and is caught by
  // the comparison with INT32_MAX.
  long long v = text.size() > 20 ? 0 : std::strtoll(text.c_str(), nullptr, 10);
  if (text.size() > 20 || errno == ERANGE || v < INT32_MIN || v > INT32_MAX) {
    *why = "FUNCTION must be a number from -2147483648 to 2147483647, not " + text + " (it is out of range)";
    return false;
  }
  *out = static_cast<int32_t>(v);
  return true;
}

// Checks all its arguments before it opens a channel, so a usage error costs no connection and
// reaches no process.
class CallCommand final : public Command {
 public:
  CLI::App* Add(CLI::App& app) override {
    CLI::App* cmd = app.add_subcommand(
        "call", "run management function FUNCTION of plug-in PLUGIN; the fields go into the request "
                "beside function_id");
    // Neither this nor FUNCTION is marked as required to the parser: Run checks them itself and
    // can answer with an example.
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
      // Split at the first '=': "a=b=c" is field a with value "b=c", and "a=" is a field with an
      // empty value. "=x" has no name and is refused.
      size_t eq = f.find('=');
      if (eq == std::string::npos || eq == 0) {
        return session.Fail(kUsage, "usage", "fields are given as name=value, not " + f);
      }
      // Compares the whole name before the '=', so a longer name such as function_id2 is let
      // through.
      if (f.compare(0, eq, "function_id") == 0) {
        return session.Fail(kUsage, "usage", "function_id is the FUNCTION argument, not a field");
      }
      // Kept in the order given; a repeated name is passed on as often as it was typed.
      fields.emplace_back(f.substr(0, eq), f.substr(eq + 1));
    }
    // Works on the parsed number, so "+100" and "0100" are caught as well. Other plug-ins may use
    // 100 and 101 freely.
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
      // Called on the channel directly, not through Ask: this is a side question, and if it fails
      // or finds the plug-in, the general report at the end is used. The host must both refuse and
      // give error_info before the plug-in is called unknown; a host without this list gives no
      // such text.
      if (channel->Call(kHostPlugin, 2, {{"plugin", plugin_}}, session.timeout_ms, &carried, &error) ==
              CallStatus::kOk &&
          carried.return_code != 0 && carried.Find("error_info") != nullptr) {
        // The JSON attached is the answer to the user's own call, not the one to the side
        // question.
        return session.Fail(kFailed, "function_failed",
                            "function " + std::to_string(function) + " of plug-in " + plugin_ +
                                " answered return code -1: the plug-in is unknown to the process's core; " +
                                *carried.Find("error_info"),
                            {"`mproxyctl plugins` lists the plug-ins with their functions"},
                            AnswerJson(plugin_, function, answer, session.row_form()));
      }
    }
    // Reached when the function gave its own error_info, when the plug-in asked is the host's own,
    // or when the host's list did not settle the matter.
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
