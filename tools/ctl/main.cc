// mproxyctl: the management tool for a process that carries the management
// proxy, on the same machine. It speaks the proxy's local channel (see
// tools/common/local_client.h): each invocation serves its own answer pipe
// under a fresh random client number, writes requests into the proxy's pipe
// and waits for the answers.
//
// Single-threaded; Ctrl-C only marks the stop (tools::StopSignal), and the
// loops of `watch` and `output` look at it between their bounded waits.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "framework/host/pack.h"
#include "os/p_os.h"
#include "tools/common/local_client.h"
#include "tools/common/output.h"
#include "tools/common/platform.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// Parses mproxyctl's command line and runs one command against a management proxy on this machine.
// main fills g_opt and the argument list, installs the stop handlers, answers `ps` directly, and
// for the other commands settles the identities before a command function builds its LocalClient
// from them. Requests go through Ask; transport failures become exit codes in FromStatus and Fail,
// while a nonzero return_code goes to FunctionFailed. Results go to stdout as text or JSON,
// messages to stderr. g_opt is shared by all of it and no longer changes once the command function
// runs.
#define isatty _isatty
#define fileno _fileno
#else
#include <unistd.h>
#endif

namespace {

using tools::CallStatus;
using tools::Row;

// The defaults and exit codes named here are plain text; they have to be kept in step with
// Options, ResolveIdentities and Exit by hand.
constexpr char kUsageText[] =
    "usage: mproxyctl [options] COMMAND [arguments]\n"
    "\n"
    "Talks to the management proxy of a process on this machine over its local\n"
    "pipe, as the user the process runs as.\n"
    "\n"
    "commands:\n"
    "  ps                        the proxies running on this machine (from their pipes)\n"
    "  funcs                     the proxy's own functions (function 0)\n"
    "  status                    the proxy's traffic counters (function 1)\n"
    "  threads                   the proxy's worker threads (function 2)\n"
    "  call PLUGIN FUNCTION [field=value ...]\n"
    "                            run management function FUNCTION of plug-in PLUGIN\n"
    "  watch [status|threads]    refresh in place until Ctrl-C, with rates per second\n"
    "  output                    show the process's standard output and error until\n"
    "                            Ctrl-C (functions 100 and 101); afterwards the\n"
    "                            process's output points nowhere until the next `output`\n"
    "\n"
    "options:\n"
    "  --app NAME#ID      application identity; --server NAME#ID server identity\n"
    "                     (default: the only proxy `ps` finds, else demo#1 / host#1)\n"
    "  --json             machine-readable output (one JSON document; `watch` and\n"
    "                     `output` print one per line)\n"
    "  --timeout MS       how long to wait for an answer (default 5000)\n"
    "  --interval MS      `watch` refresh interval (default 1000)\n"
    "  --count N          `watch`: stop after N refreshes\n"
    "  --duration S       `output`: stop after S seconds\n"
    "  --lines N          `output`: stop after N lines\n"
    "  --help             this text\n"
    "\n"
    "exit codes:\n"
    "  0  done\n"
    "  1  usage error\n"
    "  2  no proxy with these identities on this machine\n"
    "  3  no answer in time\n"
    "  4  the function failed or is unknown (return code -1)\n"
    "  5  permission denied (the process runs as another user)\n"
    "  6  other failure (pipes, malformed answer)\n";

// These are the process's exit codes, so scripts depend on the numbers. Code 5 means denied access
// here but a broker failure in the commands over NATS.
enum Exit { kOk = 0, kUsage = 1, kNoProxy = 2, kTimeout = 3, kFailed = 4, kDenied = 5, kOther = 6 };

// In the three counts 0 means no limit. ParseCount refuses 0, so it can only come from an option
// that was not given.
struct Options {
  std::string app, server;
  bool json = false;
  uint32_t timeout_ms = 5000;
  uint32_t interval_ms = 1000;
  long count = 0;     // 0: until Ctrl-C
  long duration = 0;  // seconds; 0: until Ctrl-C
  long lines = 0;     // 0: any number
};

Options g_opt;

// The flush hands each `watch` or `output` line to a reading script at once, even when stdout is a
// pipe.
void Out(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void Err(const std::string& text) { std::fprintf(stderr, "mproxyctl: %s\n", text.c_str()); }

std::string ProxiesJson(const std::vector<tools::ProxyEntry>& proxies) {
  std::string out = "[";
  for (size_t i = 0; i < proxies.size(); ++i) {
    const auto& p = proxies[i];
    out += std::string(i ? "," : "") + "{\"pipe\":" + tools::JsonString(p.pipe);
    // An entry that is not split has no separate identities, so only its pipe name is written;
    // readers must expect "app" and "server" to be absent.
    if (p.split) out += ",\"app\":" + tools::JsonString(p.app) + ",\"server\":" + tools::JsonString(p.server);
    out += "}";
  }
  return out + "]";
}

std::string ProxiesText(const std::vector<tools::ProxyEntry>& proxies) {
  std::vector<Row> rows;
  for (const auto& p : proxies) {
    // A name that cannot be split is shown in parentheses in the first column, so the proxy is
    // still listed.
    rows.push_back(p.split ? Row{p.app, p.server, p.pipe} : Row{"(" + p.pipe + ")", "", p.pipe});
  }
  return tools::FormatTable({"APPLICATION", "SERVER", "PIPE"}, rows);
}

constexpr char kCannotList[] =
    "this platform cannot list named pipes (Wine cannot list \\\\.\\pipe\\); "
    "name the process with --app NAME#ID --server NAME#ID";

// Reports a failure in both forms and gives its exit code.
int Fail(int code, const std::string& text, bool list_proxies = false) {
  Err(text);
  std::vector<tools::ProxyEntry> proxies;
  // False both when no list was asked for and when none can be made; only a true value adds
  // "proxies" to the JSON below.
  bool listed = list_proxies && tools::ListProxies(&proxies);
  if (list_proxies) {
    if (!listed) {
      Err(kCannotList);
    } else if (proxies.empty()) {
      Err("no proxy runs on this machine for this user");
    } else {
      // Written without Err, whose "mproxyctl: " prefix would push the table's first line out of
      // line.
      std::fprintf(stderr, "proxies on this machine:\n%s", ProxiesText(proxies).c_str());
    }
  }
  if (g_opt.json) {
    std::string j = "{\"error\":" + tools::JsonString(text) + ",\"exit_code\":" + std::to_string(code);
    if (listed) j += ",\"proxies\":" + ProxiesJson(proxies);
    Out(j + "}\n");
  }
  return code;
}

int FromStatus(CallStatus s, const std::string& error) {
  switch (s) {
    case CallStatus::kOk: return kOk;
    // The one status that lists the proxies, since the cause may be a wrong --app or --server and
    // the list shows which names exist.
    case CallStatus::kNoProxy: return Fail(kNoProxy, error, true);
    case CallStatus::kPermissionDenied: return Fail(kDenied, error);
    case CallStatus::kTimeout: return Fail(kTimeout, error);
    default: return Fail(kOther, error);
  }
}

bool ParseCount(const std::string& text, long max, long* out) {
  // Digits only, so signs, blanks and "5x" are refused. At most nine of them keep the value below
  // one billion, which fits a 32-bit long, so atol cannot overflow.
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  long v = std::atol(text.c_str());
  // |out| is written only on success; a caller's starting value survives a refusal.
  if (v < 1 || v > max) return false;
  *out = v;
  return true;
}

// Names the proxy to talk to when --app or --server was not given.
void ResolveIdentities() {
  // With both identities given there is nothing to look up, and the pipes are not listed at all.
  if (!g_opt.app.empty() && !g_opt.server.empty()) return;
  std::vector<tools::ProxyEntry> proxies, fit;
  if (tools::ListProxies(&proxies)) {
    for (const auto& p : proxies) {
      if (!p.split) continue;
      // An identity given by the user narrows the search. With a#1/host#1 and b#1/host#1 running,
      // --app b#1 leaves one match, and the server is taken from it.
      if (!g_opt.app.empty() && p.app != g_opt.app) continue;
      if (!g_opt.server.empty() && p.server != g_opt.server) continue;
      fit.push_back(p);
    }
  }
  // Only a single match is used. It agrees with any identity the user gave, so overwriting both
  // fields changes nothing that was asked for.
  if (fit.size() == 1) {
    g_opt.app = fit[0].app;
    g_opt.server = fit[0].server;
    return;
  }
  // No match or several: just the missing identity gets its default, and a wrong guess shows up as
  // kNoProxy with the list of proxies.
  if (g_opt.app.empty()) g_opt.app = "demo#1";
  if (g_opt.server.empty()) g_opt.server = "host#1";
}

Row Header(const plexa::host::Table& t) {
  Row h;
  for (const auto& c : t.columns) h.push_back(c.name);
  return h;
}

// The JSON is put together by hand, so every text must pass through JsonString or JsonStringArray;
// only numbers are appended directly.
std::string AnswerJson(const std::string& plugin, int32_t function, const plexa::host::Table& t) {
  std::string j = "{\"app\":" + tools::JsonString(g_opt.app) + ",\"server\":" + tools::JsonString(g_opt.server) +
                  ",\"plugin\":" + tools::JsonString(plugin) + ",\"function\":" + std::to_string(function) +
                  ",\"return_code\":" + std::to_string(t.return_code) + ",\"columns\":" +
                  tools::JsonStringArray(Header(t)) + ",\"rows\":[";
  for (size_t i = 0; i < t.rows.size(); ++i) j += (i ? "," : "") + tools::JsonStringArray(t.rows[i]);
  return j + "]}";
}

std::string AnswerText(const plexa::host::Table& t) {
  if (t.columns.empty()) return "(no columns)\n";
  // A single wide row reads better as a record.
  if (t.rows.size() == 1 && t.columns.size() > 4) return tools::FormatRecord(Header(t), t.rows[0]);
  return tools::FormatTable(Header(t), t.rows);
}

// One request; prints nothing. Returns an exit code.
int Ask(tools::LocalClient& client, const std::string& plugin, int32_t function, const tools::Fields& fields,
        plexa::host::Table* answer) {
  std::string error;
  // kOk means no more than that an answer arrived. return_code is left to the callers, unlike in
  // Session::Ask of the NATS commands, so each of them has to test it.
  CallStatus s = client.Call(plugin, function, fields, g_opt.timeout_ms, answer, &error);
  if (s != CallStatus::kOk) return FromStatus(s, error);
  return kOk;
}

int FunctionFailed(const std::string& plugin, int32_t function, const plexa::host::Table& t) {
  std::string text = "plug-in " + plugin + " answered function " + std::to_string(function) +
                     " with return code -1: the plug-in is unknown to the process's core, it has no "
                     "such function, or the function failed";
  const std::string* info = t.Find("error_info");
  if (info != nullptr) {
    text += ": " + *info;
  } else if (t.columns.empty()) {
    // Added only when there are no columns at all; otherwise the answer itself is printed below.
    text += " (the answer carries nothing more)";
  }
  if (g_opt.json) {
    Err(text);
    Out(AnswerJson(plugin, function, t) + "\n");
  } else {
    Err(text);
    // Without an error_info the columns are the only clue to the cause. They go to stderr, so that
    // stdout carries no table that looks like a result.
    if (info == nullptr && !t.columns.empty()) std::fputs(AnswerText(t).c_str(), stderr);
  }
  return kFailed;
}

int CallAndPrint(const std::string& plugin, int32_t function, const tools::Fields& fields) {
  // Built from g_opt here, so ResolveIdentities must have run before.
  tools::LocalClient client(g_opt.app, g_opt.server);
  plexa::host::Table t;
  int rc = Ask(client, plugin, function, fields, &t);
  if (rc != kOk) return rc;
  if (t.return_code != 0) return FunctionFailed(plugin, function, t);
  Out(g_opt.json ? AnswerJson(plugin, function, t) + "\n" : AnswerText(t));
  return kOk;
}

int CmdPs() {
  std::vector<tools::ProxyEntry> proxies;
  bool listed = tools::ListProxies(&proxies);
  if (g_opt.json) {
    // "listable" tells an empty list apart from a platform that cannot list pipes; "proxies" is
    // present in both cases. Neither is an error, so the exit code is 0.
    Out(std::string("{\"listable\":") + (listed ? "true" : "false") + ",\"proxies\":" + ProxiesJson(proxies) + "}\n");
    if (!listed) Err(kCannotList);
    return kOk;
  }
  if (!listed) {
    Out(std::string(kCannotList) + "\n");
    return kOk;
  }
  if (proxies.empty()) {
    Out("no proxy runs on this machine for this user\n");
    return kOk;
  }
  Out(ProxiesText(proxies));
  return kOk;
}

std::string FormatRate(double r) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f/s", r);
  return text;
}

// One client serves all refreshes, and |previous| carries the values from one to the next. The
// first failed request or nonzero return code ends the loop with that exit code.
int CmdWatch(const std::string& what) {
  const bool threads = what == "threads";
  const int32_t function = threads ? 2 : 1;
  // Decides only whether the screen is cleared; output into a file or as JSON must stay free of
  // escape sequences.
  const bool tty = !g_opt.json && isatty(fileno(stdout));
  tools::LocalClient client(g_opt.app, g_opt.server);
  std::map<std::string, double> previous;
  auto previous_time = std::chrono::steady_clock::now();
  for (long n = 0; !tools::StopSignal::Requested(); ) {
    plexa::host::Table t;
    int rc = Ask(client, "mproxy", function, {}, &t);
    if (rc != kOk) return rc;
    if (t.return_code != 0) return FunctionFailed("mproxy", function, t);
    auto now = std::chrono::steady_clock::now();
    // The real time between two answers, so a slow answer lengthens the divisor along with the
    // counted difference.
    double dt = std::chrono::duration<double>(now - previous_time).count();
    previous_time = now;
    // Rates of the counting columns: every counter of status, ProcessTimes
    // of threads (keyed by thread number).
    auto rate_of = [&](const std::string& key, const std::string& value) -> std::string {
      if (!tools::IsInteger(value)) return "";
      double v = std::atof(value.c_str());
      auto it = previous.find(key);
      // From 1200 to 1500 in 2 seconds gives "150.0/s". With no earlier value there is nothing to
      // compare and "-" is shown. The new value may be stored only after this, because |it| refers
      // to the same entry.
      std::string r = (it == previous.end() || dt <= 0) ? "-" : FormatRate((v - it->second) / dt);
      previous[key] = v;
      return r;
    };
    std::string text, json;
    const Row header = Header(t);
    if (!threads) {
      std::vector<Row> rows;
      json = "{\"counters\":{";
      for (size_t c = 0; c < header.size(); ++c) {
        // Guards both an answer without rows and a row shorter than the header.
        const std::string value = t.rows.empty() || c >= t.rows[0].size() ? "" : t.rows[0][c];
        const std::string r = rate_of(header[c], value);
        rows.push_back({header[c], value, r});
        json += (c ? "," : "") + tools::JsonString(header[c]) + ":{\"value\":" + tools::JsonString(value) +
                ",\"rate\":" + tools::JsonString(r) + "}";
      }
      json += "}}";
      text = tools::FormatTable({"counter", "value", "rate"}, rows);
    } else {
      Row h = header;
      auto pt = std::find(h.begin(), h.end(), "ProcessTimes");
      // Taken before the insert, which may move the vector's storage and leave |pt| dangling.
      // Without a ProcessTimes column this is the header's size.
      size_t pt_col = static_cast<size_t>(pt - h.begin());
      if (pt != h.end()) h.insert(pt + 1, "rate");
      std::vector<Row> rows;
      json = "{\"threads\":[";
      for (size_t i = 0; i < t.rows.size(); ++i) {
        Row row = t.rows[i];
        std::string r;
        // Also proves that the row is not empty, so row[0] below exists.
        if (pt_col < row.size()) {
          // The thread number in the key ties the rate to the thread, not to its place in the
          // answer.
          r = rate_of("thread:" + row[0], row[pt_col]);
          row.insert(row.begin() + static_cast<long>(pt_col) + 1, r);
        }
        rows.push_back(row);
        // Uses the row as received, not the copy with the rate inserted, so that it matches
        // "columns"; the rate follows as its own field.
        json += std::string(i ? "," : "") + "{\"row\":" + tools::JsonStringArray(t.rows[i]) +
                ",\"process_rate\":" + tools::JsonString(r) + "}";
      }
      json += "],\"columns\":" + tools::JsonStringArray(header) + "}";
      text = tools::FormatTable(h, rows);
    }
    if (g_opt.json) {
      Out(json + "\n");
    } else {
      std::string head = "mproxyctl watch " + what + ": " + g_opt.app + " / " + g_opt.server + " every " +
                         std::to_string(g_opt.interval_ms) + " ms (Ctrl-C ends)\n\n";
      Out((tty ? "\033[H\033[2J" : std::string(n ? "\n" : "")) + head + text);
    }
    // Counts only when a limit is set, and leaves before the wait: --count 1 prints once and
    // returns at once.
    if (g_opt.count > 0 && ++n >= g_opt.count) break;
    // Returns true as soon as a stop is requested, so Ctrl-C does not have to sit out the
    // interval.
    if (tools::StopSignal::WaitFor(g_opt.interval_ms)) break;
  }
  return kOk;
}

// Serves the pipe, has function 100 redirect the process's output into it, copies what arrives,
// and cancels with function 101. The order matters: the pipe has to exist before the process is
// told to write to it.
int CmdOutput() {
  tools::LocalClient client(g_opt.app, g_opt.server);
  const std::string name = tools::OutputPipeName(g_opt.app, g_opt.server);
  PLEXA2::CNamedPipe out(name.c_str());
  out.AllowRawStreams();  // the proxy's redirected output comes as a raw stream
  if (!out.Create()) {
    // Nothing has been redirected yet, so there is nothing to cancel on this path.
    return Fail(kOther, "cannot serve the output pipe " + name + " (error " + std::to_string(out.LastError()) +
                            "): is another `mproxyctl output` showing this process already?");
  }
  plexa::host::Table t;
  int rc = Ask(client, "mproxy", 100, {}, &t);
  if (rc != kOk) return rc;
  if (t.return_code != 0) return FunctionFailed("mproxy", 100, t);
  // Goes to stderr, so stdout holds nothing but the process's own output.
  Err("showing the standard output and error of " + g_opt.app + " / " + g_opt.server + " (Ctrl-C ends)");

  using clock = std::chrono::steady_clock;
  // Meaningful only with --duration; without it this is simply the present moment and is not
  // looked at.
  const auto until = clock::now() + std::chrono::seconds(g_opt.duration);
  std::vector<char> buffer(64 * 1024);
  long lines = 0;
  while (!tools::StopSignal::Requested()) {
    // The stop flag is checked only between reads, so this bounds how long Ctrl-C can go unnoticed
    // on a quiet process.
    uint32_t wait = 250;
    if (g_opt.duration > 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
      if (left <= 0) break;
      // Shortens the last wait: with 100 ms of the duration left, the read waits 100 ms and not
      // 250.
      wait = static_cast<uint32_t>(std::min<long long>(left, wait));
    }
    uint32_t count = 0;
    // A failed read and an empty one are treated alike and lead back to the checks above, so a
    // silent process does not end the command.
    if (!out.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), count, wait) || count == 0) continue;
    std::string chunk(buffer.data(), count);
    // A chunk is whatever one read delivered and may end in the middle of a line or of a
    // character. In JSON the bytes of a character cut in two are then escaped one by one.
    Out(g_opt.json ? "{\"data\":" + tools::JsonString(chunk) + "}\n" : chunk);
    lines += std::count(chunk.begin(), chunk.end(), '\n');
    if (g_opt.lines > 0 && lines >= g_opt.lines) break;
  }

  // Reached from each way out of the loop, Ctrl-C included, because the handler only sets a flag.
  // |out| is still open here and closes when the function returns.
  plexa::host::Table undo;
  rc = Ask(client, "mproxy", 101, {}, &undo);
  if (rc != kOk) return rc;
  if (undo.return_code != 0) return FunctionFailed("mproxy", 101, undo);
  Err("redirection cancelled: the process's standard output and error now point nowhere, by design, "
      "until the next `mproxyctl output` (its own log file still has its status)");
  return kOk;
}

}  // namespace

// Options may stand before, between or after the command's arguments, and everything else is
// collected in |args|. Usage errors found here go to stderr as plain text, with or without --json.
int main(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Takes the following argument and moves |i| past it, so the loop does not read it again as a
    // command. It fails when the option stands last.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    long n = 0;
    if (a == "--help" || a == "-h") {
      std::fputs(kUsageText, stdout);
      return kOk;
    } else if (a == "--json") {
      g_opt.json = true;
    } else if (a == "--app" || a == "--server") {
      // Only the presence of '#' is checked; whether such a process exists shows when it is asked.
      if (!value(&v) || v.find('#') == std::string::npos) {
        std::fprintf(stderr, "mproxyctl: %s needs NAME#ID\n", a.c_str());
        return kUsage;
      }
      (a == "--app" ? g_opt.app : g_opt.server) = v;
    } else if (a == "--timeout" || a == "--interval") {
      if (!value(&v) || !ParseCount(v, 3600000, &n)) {
        std::fprintf(stderr, "mproxyctl: %s needs milliseconds (1 to 3600000)\n", a.c_str());
        return kUsage;
      }
      (a == "--timeout" ? g_opt.timeout_ms : g_opt.interval_ms) = static_cast<uint32_t>(n);
    } else if (a == "--count" || a == "--duration" || a == "--lines") {
      if (!value(&v) || !ParseCount(v, 100000000, &n)) {
        std::fprintf(stderr, "mproxyctl: %s needs a positive number\n", a.c_str());
        return kUsage;
      }
      (a == "--count" ? g_opt.count : a == "--duration" ? g_opt.duration : g_opt.lines) = n;
    } else if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
      std::fprintf(stderr, "mproxyctl: unknown option %s (see --help)\n", a.c_str());
      return kUsage;
    } else {
      // Only two dashes mark an option, -h aside, so `call PLUGIN -5` can pass a negative function
      // number. A bare "--" lands here as well.
      args.push_back(a);
    }
  }
  if (args.empty()) {
    std::fputs(kUsageText, stderr);
    return kUsage;
  }
  // Must come before the commands that wait, since WaitFor relies on what this sets up.
  tools::StopSignal::Install();
  const std::string cmd = args[0];
  // Answered before ResolveIdentities, which would list the pipes a second time for identities
  // `ps` does not use.
  if (cmd == "ps") return CmdPs();
  ResolveIdentities();
  if (cmd == "funcs" && args.size() == 1) return CallAndPrint("mproxy", 0, {});
  if (cmd == "status" && args.size() == 1) return CallAndPrint("mproxy", 1, {});
  if (cmd == "threads" && args.size() == 1) return CallAndPrint("mproxy", 2, {});
  if (cmd == "watch" && args.size() <= 2) {
    std::string what = args.size() == 2 ? args[1] : "status";
    if (what != "status" && what != "threads") {
      std::fprintf(stderr, "mproxyctl: watch status|threads\n");
      return kUsage;
    }
    return CmdWatch(what);
  }
  if (cmd == "output" && args.size() == 1) return CmdOutput();
  if (cmd == "call" && args.size() >= 3) {
    long f = 0;
    const std::string& fn = args[2];
    bool negative = !fn.empty() && fn[0] == '-';
    // ParseCount takes digits from 1 up, so the sign is cut off first and "0" is let through
    // separately, with |f| still 0. "-5" is parsed as 5 and negated at the call; a lone "-" leaves
    // an empty text and is refused.
    if (!ParseCount(negative ? fn.substr(1) : fn, 2147483647L, &f) && fn != "0") {
      std::fprintf(stderr, "mproxyctl: FUNCTION must be a number, not %s\n", fn.c_str());
      return kUsage;
    }
    tools::Fields fields;
    for (size_t i = 3; i < args.size(); ++i) {
      // The first '=' separates, so a value may contain more of them.
      size_t eq = args[i].find('=');
      if (eq == std::string::npos || eq == 0) {
        std::fprintf(stderr, "mproxyctl: fields are given as name=value, not %s\n", args[i].c_str());
        return kUsage;
      }
      // Compares the whole name and not a prefix: "function=1" and "function_id2=1" are still
      // accepted.
      if (args[i].compare(0, eq, "function_id") == 0) {
        std::fprintf(stderr, "mproxyctl: function_id is the FUNCTION argument\n");
        return kUsage;
      }
      fields.emplace_back(args[i].substr(0, eq), args[i].substr(eq + 1));
    }
    return CallAndPrint(args[1], static_cast<int32_t>(negative ? -f : f), fields);
  }
  // Known commands with the wrong number of arguments fall through to here too, for example `call`
  // without a FUNCTION.
  std::fprintf(stderr, "mproxyctl: unknown command or wrong arguments: %s (see --help)\n", cmd.c_str());
  return kUsage;
}
