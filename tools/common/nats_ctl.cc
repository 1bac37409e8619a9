// mproxyctl's commands over NATS; see nats_ctl.h.
#include "tools/common/nats_ctl.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>

#include "tools/common/nats_client.h"
#include "tools/common/output.h"
#include "tools/common/platform.h"

namespace tools {
namespace {

// Runs one mproxyctl command over NATS and turns its outcome into an exit code. RunNatsCommand
// builds a Session, whose Run connects with Open, picks the server with Resolve and hands the
// command to Ps, CallAndPrint or Watch. Requests pass through Ask, which maps transport and
// function failures to the Exit values and has already reported them when it returns. Results go
// to stdout as a table or as JSON, messages to stderr. Open must succeed before anything else uses
// client_, and Resolve must fill opt_.server before Ask reads it.
enum Exit { kOk = 0, kUsage = 1, kNoProxy = 2, kTimeout = 3, kFailed = 4, kBroker = 5, kOther = 6 };

using Json = nlohmann::json;

// Flushed on every call, so that a reader behind a pipe gets each `watch` document when it is made
// and not when the buffer fills.
void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Err(const std::string& text) { std::fprintf(stderr, "mproxyctl: %s\n", text.c_str()); }

// Indent -1 keeps the document on one line, which gives `watch` one document per line. The replace
// handler is needed because some strings, such as the counter names used as keys in Watch, go in
// without Text; on invalid UTF-8 the default handler would throw.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

// Texts are 8-bit (GBK where not ASCII): into JSON as tools::JsonText makes them.
Json Text(const std::string& s) { return Json(JsonText(s)); }

class Session {
 public:
  explicit Session(const NatsCtlOptions& o) : opt_(o) {}

  // Returns |code| so that callers can report and leave in one statement. With --json the error is
  // also a document on stdout, so a script finds an answer there on failure too.
  int Fail(int code, const std::string& text) {
    Err(text);
    if (opt_.json) Out(Dump({{"error", Text(text)}, {"exit_code", code}}));
    return code;
  }

  // Bad settings end as a usage error, a failed connection as a broker error. A warning is only
  // printed and the connection is still tried.
  int Open() {
    plexa::host::NatsSettings settings;
    std::string error, warning;
    if (!NatsToolSettings(opt_.urls, opt_.auth_file, &settings, &error, &warning)) return Fail(kUsage, error);
    if (!warning.empty()) Err(warning);
    if (client_.Connect(settings, &error) != NatsStatus::kOk) return Fail(kBroker, error);
    return kOk;
  }

  // The server to ask: --server, else the only host discovery finds, else host#1.
  void Resolve() {
    if (!opt_.server.empty()) return;
    std::vector<NatsHost> hosts;
    std::string error;
    // The status is not looked at: whatever list came back is filtered, and an empty one leads to
    // the fallback below. The request that follows reports its own failure.
    client_.Discover(opt_.window_ms, &hosts, &error);
    // Pointers into |hosts|, which therefore must not grow or shrink while |fit| is in use.
    std::vector<const NatsHost*> fit;
    for (const NatsHost& h : hosts) {
      // The state test keeps duplicates out: of two hosts answering as host#2, one serving and one
      // not, only the serving one counts, and the choice stays unique.
      if (h.service == opt_.name && h.state == "serving") fit.push_back(&h);
    }
    // Several matches are treated like none. With host#2 and host#3 both serving, the request goes
    // to host#1 and not to whichever answered first.
    opt_.server = fit.size() == 1 ? fit[0]->server : "host#1";
  }

  // One request; prints nothing on success.
  int Ask(const std::string& plugin, int32_t function, const NatsFields& fields, plexa::host::Table* t) {
    std::string error;
    switch (client_.Call(opt_.server, opt_.name, plugin, function, fields, opt_.timeout_ms, t, &error)) {
      // kOk only says that an answer arrived; the plug-in's own verdict is return_code, and
      // anything but 0 takes the failure path.
      case NatsStatus::kOk: return t->return_code == 0 ? kOk : FunctionFailed(plugin, function, *t);
      case NatsStatus::kNoProxy: return Fail(kNoProxy, error);
      case NatsStatus::kTimeout: return Fail(kTimeout, error);
      // Shares its exit code with failed functions, so the "busy: " text is what tells a caller
      // that asking again may help.
      case NatsStatus::kBusy: return Fail(kFailed, "busy: " + error + " (the proxy's queues are full; ask again later)");
      case NatsStatus::kErrorAnswer: return Fail(kFailed, "the proxy answered with an error: " + error);
      case NatsStatus::kBroker: return Fail(kBroker, error);
      default: return Fail(kOther, error);
    }
  }

  // Unlike Fail, this prints the whole answer as the JSON document, so its columns and return_code
  // stay available to a script.
  int FunctionFailed(const std::string& plugin, int32_t function, const plexa::host::Table& t) {
    std::string text = "plug-in " + plugin + " answered function " + std::to_string(function) +
                       " with return code -1: the plug-in is unknown to the process's core, it has no such "
                       "function, or the function failed";
    if (const std::string* info = t.Find("error_info")) text += ": " + *info;
    Err(text);
    if (opt_.json) Out(Dump(AnswerJson(plugin, function, t)));
    return kFailed;
  }

  // Columns and rows stay separate arrays, not one object per row, which keeps the column order
  // and lets two columns share a name. Cells remain strings even when they hold numbers: a cell 7
  // is written as "7".
  Json AnswerJson(const std::string& plugin, int32_t function, const plexa::host::Table& t) {
    Json columns = Json::array(), rows = Json::array();
    for (const auto& c : t.columns) columns.push_back(Text(c.name));
    for (const auto& r : t.rows) {
      Json row = Json::array();
      for (const auto& v : r) row.push_back(Text(v));
      rows.push_back(row);
    }
    return {{"server", Text(opt_.server)}, {"service", Text(opt_.name)}, {"plugin", Text(plugin)},
            {"function", function}, {"return_code", t.return_code}, {"columns", columns}, {"rows", rows}};
  }

  static Row Header(const plexa::host::Table& t) {
    Row h;
    for (const auto& c : t.columns) h.push_back(c.name);
    return h;
  }

  std::string AnswerText(const plexa::host::Table& t) {
    if (t.columns.empty()) return "(no columns)\n";
    // One row of five columns is printed as a record, one row of four still as a table.
    if (t.rows.size() == 1 && t.columns.size() > 4) return FormatRecord(Header(t), t.rows[0]);
    return FormatTable(Header(t), t.rows);
  }

  int CallAndPrint(const std::string& plugin, int32_t function, const NatsFields& fields) {
    plexa::host::Table t;
    int rc = Ask(plugin, function, fields, &t);
    // Ask has already reported the failure, so a second message here would repeat it.
    if (rc != kOk) return rc;
    Out(opt_.json ? Dump(AnswerJson(plugin, function, t)) : AnswerText(t));
    return kOk;
  }

  int Ps() {
    std::vector<NatsHost> hosts;
    std::string error;
    if (client_.Discover(opt_.window_ms, &hosts, &error) != NatsStatus::kOk) return Fail(kBroker, error);
    // Handled before the empty case, so a script gets "hosts":[] and not a sentence when nobody
    // answers.
    if (opt_.json) {
      Json list = Json::array();
      for (const NatsHost& h : hosts) {
        list.push_back({{"server", Text(h.server)}, {"service", Text(h.service)}, {"app", Text(h.app)},
                        {"subject", Text(h.subject)}, {"machine", Text(h.machine)}, {"pid", h.pid},
                        {"workers", h.workers}, {"uptime_ms", h.uptime_ms}, {"state", h.state},
                        {"duplicate", h.duplicate}});
      }
      Out(Dump({{"window_ms", opt_.window_ms}, {"hosts", list}}));
      return kOk;
    }
    // Silence is a result, not an error: the exit code stays 0.
    if (hosts.empty()) {
      Out("no host answered discovery within " + std::to_string(opt_.window_ms) + " ms\n");
      return kOk;
    }
    std::vector<Row> rows;
    bool any_duplicate = false;
    for (const NatsHost& h : hosts) {
      any_duplicate |= h.duplicate;
      // The " s" makes the uptime cell text, so FormatTable left-aligns that column. The last cell
      // sits under an untitled column and is blank unless the host is a duplicate.
      rows.push_back({h.server, h.service, h.app, h.machine, std::to_string(h.pid), std::to_string(h.workers),
                      std::to_string(h.uptime_ms / 1000) + " s", h.state, h.duplicate ? "DUPLICATE" : ""});
    }
    Out(FormatTable({"SERVER", "SERVICE", "APPLICATION", "MACHINE", "PID", "WORKERS", "UPTIME", "STATE", ""}, rows));
    if (any_duplicate) {
      Out("DUPLICATE: more than one host answers for that server and service; the one in state serving has "
          "the subject, the others refuse it until it has gone\n");
    }
    return kOk;
  }

  // Sends one request per refresh and remembers the values to derive rates from the next one. Ends
  // with 0 on a stop request or after --count refreshes, and with Ask's code at the first request
  // that fails.
  int Watch(const std::string& what) {
    const bool threads = what == "threads";
    const int32_t function = threads ? 2 : 1;
    const bool tty = !opt_.json && isatty(fileno(stdout));
    // Last value seen per key: the column name for counters, "thread:" plus the row's first cell
    // for threads.
    std::map<std::string, double> previous;
    auto previous_time = std::chrono::steady_clock::now();
    for (long n = 0; !StopSignal::Requested();) {
      plexa::host::Table t;
      int rc = Ask("mproxy", function, {}, &t);
      if (rc != kOk) return rc;
      const auto now = std::chrono::steady_clock::now();
      // Measured from answer to answer, not taken from interval_ms, so the time a request takes
      // does not distort the rates.
      const double dt = std::chrono::duration<double>(now - previous_time).count();
      previous_time = now;
      // The rate of each counting value against the refresh before.
      auto rate_of = [&](const std::string& key, const std::string& value) -> std::string {
        if (!IsInteger(value)) return "";
        const double v = std::atof(value.c_str());
        auto it = previous.find(key);
        char text[32] = "-";
        // From 1000 to 1500 in 2 seconds gives "250.0/s". A key seen for the first time keeps "-",
        // and a counter that fell gives a negative rate.
        if (it != previous.end() && dt > 0) std::snprintf(text, sizeof text, "%.1f/s", (v - it->second) / dt);
        // Must follow the division: |it| points at this same entry, so storing first would make
        // every difference 0.
        previous[key] = v;
        return text;
      };
      const Row header = Header(t);
      std::vector<Row> rows;
      Json doc;
      if (!threads) {
        Json counters = Json::object();
        for (size_t c = 0; c < header.size(); ++c) {
          // A missing row or a short one yields an empty value, which rate_of answers with an
          // empty rate.
          const std::string value = t.rows.empty() || c >= t.rows[0].size() ? "" : t.rows[0][c];
          const std::string r = rate_of(header[c], value);
          rows.push_back({header[c], value, r});
          counters[header[c]] = {{"value", Text(value)}, {"rate", r}};
        }
        doc = {{"counters", counters}};
      } else {
        // The header's size stands for "no such column"; rows no longer than the header then fail
        // the test below and get no rate.
        size_t pt = header.size();
        for (size_t c = 0; c < header.size(); ++c) {
          if (header[c] == "ProcessTimes") pt = c;
        }
        Json list = Json::array();
        for (const auto& row : t.rows) {
          Row shown = row;
          std::string r;
          if (pt < row.size() && !row.empty()) {
            // Keyed by the first cell and not by the row's position, so a thread keeps its history
            // when the order of rows changes.
            r = rate_of("thread:" + row[0], row[pt]);
            shown.insert(shown.begin() + static_cast<long>(pt) + 1, r);
          }
          rows.push_back(shown);
          Json values = Json::array();
          for (const auto& v : row) values.push_back(Text(v));
          list.push_back({{"row", values}, {"process_rate", r}});
        }
        doc = {{"threads", list}, {"columns", Json::array()}};
        // These names describe the unchanged "row" arrays; the rate is kept outside them as
        // "process_rate".
        for (const auto& h : header) doc["columns"].push_back(Text(h));
      }
      if (opt_.json) {
        Out(Dump(doc));
      } else {
        Row h = threads ? header : Row{"counter", "value", "rate"};
        if (threads) {
          for (size_t c = 0; c < h.size(); ++c) {
            if (h[c] == "ProcessTimes") {
              // Mirrors the cell inserted into each row above. Without it the titles from here on
              // would stand one column off their values.
              h.insert(h.begin() + static_cast<long>(c) + 1, "rate");
              break;
            }
          }
        }
        const std::string head = "mproxyctl watch " + what + ": " + opt_.server + " / " + opt_.name +
                                 " over NATS every " + std::to_string(opt_.interval_ms) + " ms (Ctrl-C ends)\n\n";
        // The escape sequence homes the cursor and clears the screen, so it is sent to a terminal
        // only. Everything goes out in one call, so the screen is not left blank between two
        // writes.
        Out((tty ? "\033[H\033[2J" : std::string(n ? "\n" : "")) + head + FormatTable(h, rows));
      }
      // Tested before the wait, so --count 3 makes three requests and two waits and ends right
      // after the last refresh.
      if (opt_.count > 0 && ++n >= opt_.count) break;
      if (StopSignal::WaitFor(opt_.interval_ms)) break;
    }
    return kOk;
  }

  // |args| must not be empty. `output` is refused before any connection is made, and `ps` runs
  // ahead of Resolve because it does its own discovery and needs no server.
  int Run(const std::vector<std::string>& args) {
    const std::string& cmd = args[0];
    if (cmd == "output") {
      return Fail(kUsage, "`output` is local only: it redirects the process's standard output into a pipe on the "
                          "process's own machine; run it there without --nats");
    }
    int rc = Open();
    if (rc != kOk) return rc;
    if (cmd == "ps" && args.size() == 1) return Ps();
    Resolve();
    if (cmd == "funcs" && args.size() == 1) return CallAndPrint("mproxy", 0, {});
    if (cmd == "status" && args.size() == 1) return CallAndPrint("mproxy", 1, {});
    if (cmd == "threads" && args.size() == 1) return CallAndPrint("mproxy", 2, {});
    if (cmd == "watch" && args.size() <= 2) {
      const std::string what = args.size() == 2 ? args[1] : "status";
      if (what != "status" && what != "threads") return Fail(kUsage, "watch status|threads");
      return Watch(what);
    }
    if (cmd == "call" && args.size() >= 3) {
      char* end = nullptr;
      const long f = std::strtol(args[2].c_str(), &end, 10);
      // |end| must have reached the terminator, which refuses "12x"; an empty text would pass that
      // test and needs its own. The range test keeps the cast below from cutting a wider long down
      // to another function's number.
      if (args[2].empty() || *end != '\0' || f < INT32_MIN || f > INT32_MAX) {
        return Fail(kUsage, "FUNCTION must be a number, not " + args[2]);
      }
      NatsFields fields;
      for (size_t i = 3; i < args.size(); ++i) {
        // Splits at the first '=', so "filter=a=b" is the field filter with value "a=b". "x="
        // gives an empty value, while "=x" has no name and is refused.
        const size_t eq = args[i].find('=');
        if (eq == std::string::npos || eq == 0) return Fail(kUsage, "fields are given as name=value, not " + args[i]);
        const std::string name = args[i].substr(0, eq);
        // Both already reach Call as arguments of their own; a field of that name could contradict
        // them.
        if (name == "function_id" || name == "plugin_id") {
          return Fail(kUsage, name + " is given by the PLUGIN and FUNCTION arguments");
        }
        fields.emplace_back(name, args[i].substr(eq + 1));
      }
      return CallAndPrint(args[1], static_cast<int32_t>(f), fields);
    }
    // Also reached by known commands with a wrong number of arguments, such as `funcs x`.
    return Fail(kUsage, "unknown command or wrong arguments over NATS: " + cmd + " (see --help)");
  }

 private:
  // A copy, because Resolve writes the chosen server into it.
  NatsCtlOptions opt_;
  NatsClient client_;
};

}  // namespace

const char kNatsCtlUsage[] =
    "  --nats URL[,URL...] ask over the NATS broker(s) at URL instead of the local pipe\n"
    "                     (default PLEXA_NATS_URL): ps lists every host that answers\n"
    "                     discovery, the other commands go to plexa.mgmt.<server>.<name>;\n"
    "                     `output` is local only\n"
    "  --nats-auth FILE   broker credentials (user/password or token, ca); default\n"
    "                     PLEXA_NATS_USER, PLEXA_NATS_PASSWORD, PLEXA_NATS_TOKEN\n"
    "  --name NAME        the proxy's service name on the bus (default mproxy)\n"
    "  --window MS        ps over NATS: how long answers are collected (default 500)\n";

// A variable that is set but empty counts as not set, so PLEXA_NATS_URL= leaves the local channel
// in use.
bool NatsWanted(const NatsCtlOptions& options) {
  if (!options.urls.empty()) return true;
  const char* env = std::getenv("PLEXA_NATS_URL");
  return env != nullptr && *env != '\0';
}

int RunNatsCommand(const NatsCtlOptions& options, const std::vector<std::string>& args) {
  // Run reads args[0] without a test of its own, so the empty list has to stop here.
  if (args.empty()) return kUsage;
  Session session(options);
  return session.Run(args);
}

}  // namespace tools
