// The Session of ctl.h: the target, the local channel, printing and errors.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <set>

#include "os/p_proc.h"
#include "tools/mproxyctl/ctl.h"
#include "tools/mproxyctl/proxies.h"

namespace ctl {

namespace {

// Tried by ResolveTarget for an identity the user left out when the platform cannot list the
// pipes. The target is then marked as guessed, so that a failure can say so.
constexpr char kDefaultApp[] = "demo#1";
constexpr char kDefaultServer[] = "host#1";

class LocalChannel final : public Channel {
 public:
  explicit LocalChannel(const Target& t) : client_(t.app, t.server) {}
  CallStatus Call(const std::string& plugin, int32_t function, const Fields& fields, uint32_t timeout_ms,
                  Table* answer, std::string* error) override {
    return client_.Call(plugin, function, fields, timeout_ms, answer, error);
  }
  std::string TimeoutAdvice() const override {
    return "the function may take longer: allow more time with --timeout MS; the proxy's local "
           "channel also serves one request at a time, so another tool's request running there (a "
           "slow function, say `call work 0 ms=8000`) holds this one up";
  }

 private:
  tools::LocalClient client_;
};

// The list is built at the first call, so it is ready for AddTransport even while static objects
// of other source files are still being constructed.
std::vector<std::unique_ptr<Transport>>& Transports() {
  static std::vector<std::unique_ptr<Transport>> all;
  return all;
}

// A filter that was not given (empty text, or a pid of 0 or less) lets everything through. A proxy
// whose pipe name could not be split never fits, because a target needs both identities.
bool Matches(const tools::ProxyEntry& p, const Session& s) {
  if (!p.split) return false;
  if (!s.app.empty() && p.app != s.app) return false;
  if (!s.server.empty() && p.server != s.server) return false;
  if (s.pid > 0 && p.pid != s.pid) return false;
  return true;
}

// Names the filters in force for messages, such as "application demo#1, pid 12"; empty when there
// are none, which callers test before writing "with".
std::string Selection(const Session& s) {
  std::string text;
  auto add = [&text](const std::string& part) { text += (text.empty() ? "" : ", ") + part; };
  if (!s.app.empty()) add("application " + s.app);
  if (!s.server.empty()) add("server " + s.server);
  if (s.pid > 0) add("pid " + std::to_string(s.pid));
  return text;
}

}  // namespace

// The order of adding counts: where two transports say they are chosen, ChosenTransport and
// OpenChannel both take the one added first.
void AddTransport(std::unique_ptr<Transport> transport) { Transports().push_back(std::move(transport)); }

void ShutdownTransports() {
  for (auto& t : Transports()) t->Shutdown();
}

// Null means that no transport was asked for, and the session then works over the local channel.
Transport* ChosenTransport() {
  for (auto& t : Transports()) {
    if (t->Chosen()) return t.get();
  }
  return nullptr;
}

// The default for transports with no lookup of their own: the identities are taken as given, even
// when empty, and it cannot fail, so the exit code is left untouched.
bool Transport::Resolve(Session& session, Target* target, int*) {
  target->app = session.app;
  target->server = session.server;
  return true;
}

void AddTransportOptions(CLI::App& app) {
  for (auto& t : Transports()) t->AddOptions(app);
}

// Splits the clock into whole days and the milliseconds within the day, turns the days into a date
// by integer arithmetic, and prints both with the milliseconds kept.
std::string UtcNow() {
  using namespace std::chrono;
  const auto now = system_clock::now();
  const int64_t ms = duration_cast<milliseconds>(now.time_since_epoch()).count();
  int64_t days = ms / 86400000;
  int64_t rest = ms % 86400000;
  // Division cuts toward zero, so a time before 1970 leaves a negative rest. One millisecond
  // before the epoch gives days 0 and rest -1, which becomes day -1 and rest 86399999, that is
  // 23:59:59.999 of the day before.
  if (rest < 0) rest += 86400000, --days;
  // Civil date from days since 1970-01-01 (H. Hinnant's algorithm): no
  // system call, so no platform's gmtime variant.
  days += 719468;
  // Days are now counted in blocks of 400 years, 146097 days each, with years that begin on 1
  // March. The subtraction for negative days makes the division round down. For 1970-01-01, days
  // is 719468, which gives era 4 and doe 135080.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t doe = days - era * 146097;
  // The year within the block, with the leap days taken out before dividing: (135080 - 92 + 3 - 0)
  // / 365 is 369 in the example.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  // The day within the year that starts in March, so a leap day comes last and shifts no other
  // month: 135080 - (134685 + 92 - 3) is 306.
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months from March as 0: (5 * 306 + 2) / 153 is 10, which is January. The next lines then give
  // day 306 - 306 + 1 = 1 and month 10 - 9 = 1.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t d = doy - (153 * mp + 2) / 5 + 1;
  const int64_t m = mp < 10 ? mp + 3 : mp - 9;
  // January and February still belong to the March year before, so they need one more: 369 + 1600
  // + 1 is 1970.
  const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02lld-%02lldT%02lld:%02lld:%02lld.%03lldZ",
                static_cast<long long>(y), static_cast<long long>(m), static_cast<long long>(d),
                static_cast<long long>(rest / 3600000), static_cast<long long>(rest / 60000 % 60),
                static_cast<long long>(rest / 1000 % 60), static_cast<long long>(rest % 1000));
  return text;
}

Row Header(const Table& t) {
  Row h;
  for (const auto& c : t.columns) h.push_back(c.name);
  return h;
}

namespace {

// Whether column |name| of |plugin|'s answer to |function| holds numbers, as
// docs/mproxyctl.schema.json says: the proxy's own function list (0), its
// counters (1) and its workers (2). Plug-ins' own columns stay texts.
bool IsNumberColumn(const std::string& plugin, int32_t function, const std::string& name) {
  static const std::set<std::string> kFunctions{"function_id"};
  static const std::set<std::string> kCounters{"local_req_count",   "local_res_count",  "req_count",
                                               "res_count",         "Remote_wake_times", "local_wake_times",
                                               "worker_wake_times", "readTimes"};
  static const std::set<std::string> kWorkers{"ThreadNo", "ProcessTimes", "QueLen", "FunctionNo"};
  // The names below mean something just for the proxy's own answers; another plug-in may use the
  // same column name for text.
  if (plugin != "mproxy") return false;
  // A function other than 0, 1 and 2 has no set, and its columns then stay texts.
  const std::set<std::string>* numbers = function == 0   ? &kFunctions
                                         : function == 1 ? &kCounters
                                         : function == 2 ? &kWorkers
                                                         : nullptr;
  return numbers != nullptr && numbers->count(name) > 0;
}

// |text| as a JSON integer; a text that is no integer in 64 bits (a proxy's
// fault) stays a text, so that nothing it said is lost.
Json NumberOrText(const std::string& text) {
  if (!tools::IsInteger(text)) return tools::JsonText(text);
  // strtoll and strtoull set errno on overflow but do not clear it on success, so a value left
  // from an earlier call would turn a good number into a text.
  errno = 0;
  char* end = nullptr;
  // Negative numbers are read as signed and the rest as unsigned, which covers -2^63 up to 2^64 -
  // 1. 18446744073709551615 still fits; one more sets errno and the text is kept as it came.
  if (text[0] == '-') {
    long long v = std::strtoll(text.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') return Json(static_cast<int64_t>(v));
  } else {
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') return Json(static_cast<uint64_t>(v));
  }
  return tools::JsonText(text);
}

}  // namespace

// Makes the keys of a row object unique, since a JSON object would keep one value for two columns
// of the same name. Columns a, a, a become "a", "a#2", "a#3"; a suffixed name that is itself taken
// is skipped for the next number.
std::vector<std::string> RowKeys(const Table& t) {
  std::vector<std::string> keys;
  std::set<std::string> taken;
  for (const auto& c : t.columns) {
    std::string key = tools::JsonText(c.name);
    for (int n = 2; taken.count(key) > 0; ++n) key = tools::JsonText(c.name) + "#" + std::to_string(n);
    taken.insert(key);
    keys.push_back(key);
  }
  return keys;
}

// In the array form the keys play no part and cells are told apart by position. In the object form
// a row shorter than the header simply lacks the last keys.
Json RowJson(const std::vector<std::string>& keys, const std::vector<Json>& cells, RowForm form) {
  if (form == RowForm::kArray) return Json(cells);
  Json row = Json::object();
  for (size_t c = 0; c < cells.size(); ++c) {
    // Cells beyond the header are kept under their position counted from 1: with two keys, the
    // third cell becomes "#3".
    row[c < keys.size() ? keys[c] : "#" + std::to_string(c + 1)] = cells[c];
  }
  return row;
}

// Numbers are made in the object form alone; the array form passes the cells on as the texts the
// plug-in sent.
Json AnswerJson(const std::string& plugin, int32_t function, const Table& t, RowForm form) {
  Json j = Json::object();
  j["plugin"] = tools::JsonText(plugin);
  j["function"] = function;
  j["return_code"] = t.return_code;
  Json columns = Json::array();
  for (const auto& c : t.columns) columns.push_back(tools::JsonText(c.name));
  j["columns"] = columns;
  const std::vector<std::string> keys = RowKeys(t);
  Json rows = Json::array();
  for (const Row& r : t.rows) {
    std::vector<Json> cells;
    for (size_t c = 0; c < r.size(); ++c) {
      // The bound is checked before the column is read, because a row may be wider than the
      // header; such extra cells stay texts.
      const bool number = form == RowForm::kObject && c < t.columns.size() &&
                          IsNumberColumn(plugin, function, t.columns[c].name);
      cells.push_back(number ? NumberOrText(r[c]) : Json(tools::JsonText(r[c])));
    }
    rows.push_back(RowJson(keys, cells, form));
  }
  j["rows"] = rows;
  return j;
}

// The frame that answers and failures share. Callers lay their own keys over it with update, so a
// key they repeat, or "error" when Fail sets it, replaces the value given here.
Json Session::Document(int exit_code) const {
  Json j = Json::object();
  j["schema_version"] = kSchemaVersion;
  j["command"] = command.empty() ? Json(nullptr) : Json(command);
  j["time"] = UtcNow();
  j["exit_code"] = exit_code;
  j["error"] = nullptr;
  // Until a target is resolved both identities are null, so a failure during the resolving still
  // gives a complete document.
  if (target_.app.empty()) {
    j["app"] = nullptr;
    j["server"] = nullptr;
  } else {
    j["app"] = tools::JsonText(target_.app);
    j["server"] = tools::JsonText(target_.server);
  }
  // The process that answered, where known.
  if (!target_.machine.empty()) j["machine"] = tools::JsonText(target_.machine);
  if (target_.pid > 0) j["pid"] = target_.pid;
  return j;
}

// The first failed write closes the output for good: later calls write nothing and return false,
// which a caller that prints repeatedly can take as its sign to end. The flush brings the error
// out at this call instead of at exit.
bool Session::Out(const std::string& text) {
  if (out_closed_) return false;
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    out_closed_ = true;
  }
  return !out_closed_;
}

void Session::PrintJson(const Json& doc) { Out(doc.dump() + "\n"); }

void Session::Note(const std::string& text) const {
  std::fprintf(stderr, "mproxyctl: %s\n", tools::Visible(text).c_str());
}

// CSV wins when both csv and vertical are set.
void Session::PrintTable(const Row& header, const std::vector<Row>& rows) {
  if (csv) {
    Out(tools::FormatCsv(header, rows));
  } else if (vertical) {
    std::string text;
    // The extra line break goes between records, not before the first one.
    for (size_t i = 0; i < rows.size(); ++i) text += (i ? "\n" : "") + tools::FormatRecord(header, rows[i]);
    Out(text);
  } else {
    Out(tools::FormatTable(header, rows));
  }
}

void Session::PrintAnswer(const std::string& plugin, int32_t function, const Table& t) {
  if (json) {
    Json doc = Document();
    // The answer's keys are merged into the top level of the document, beside "time" and "app",
    // not nested under a key of their own.
    doc.update(AnswerJson(plugin, function, t, row_form()));
    PrintJson(doc);
  } else if (t.columns.empty() && !csv) {
    Out("(done; the answer has no columns)\n");
  } else {
    PrintTable(Header(t), t.rows);
  }
}

// Says the failure on stderr in both modes and, with json, also as a document on stdout. It hands
// the code back so that a caller can report and return in one statement.
int Session::Fail(int code, const std::string& kind, const std::string& text,
                  const std::vector<std::string>& hints, const Json& extra) {
  Note(text);
  for (const std::string& h : hints) std::fprintf(stderr, "  %s\n", tools::Visible(h).c_str());
  if (json) {
    Json doc = Document(code);
    Json error = Json::object();
    error["kind"] = kind;
    error["message"] = tools::JsonText(text);
    Json h = Json::array();
    for (const std::string& line : hints) h.push_back(tools::JsonText(line));
    error["hints"] = h;
    doc["error"] = error;
    // The extra keys come last, at the top level next to "error", as with the "proxies" list of
    // ResolveTarget.
    doc.update(extra);
    PrintJson(doc);
  }
  return code;
}

// False means that the failure is already reported and its code is in exit_code. The cheapest way
// comes first: a chosen transport resolves for itself, two given identities need no lookup, and
// otherwise the list of pipes has to yield exactly one proxy.
bool Session::ResolveTarget(int* exit_code) {
  // Starts afresh, so that no pid, machine or guessed mark of an earlier resolving shows up in
  // this one's messages and documents.
  target_ = Target{};
  if (Transport* t = ChosenTransport()) return t->Resolve(*this, &target_, exit_code);
  // With a pid given the list is needed even when both identities are there, because Matches is
  // what checks that the three belong together.
  if (!app.empty() && !server.empty() && pid <= 0) {
    target_.app = app;
    target_.server = server;
    return true;
  }
  std::vector<tools::ProxyEntry> proxies;
  const bool listed = tools::ListProxies(&proxies);
  if (!listed) {
    // A result of 0 or more means that the listing was refused and this has been said; -1 means
    // that the platform has no listing, and the code goes on without one.
    int refused = ListingFailed(*this);
    if (refused >= 0) {
      *exit_code = refused;
      return false;
    }
    // A pid can be turned into identities only through the list, so there is no default to fall
    // back on.
    if (pid > 0) {
      *exit_code = Fail(kUsage, "cannot_list",
                        "--pid needs the list of the machine's pipes, which this platform cannot give "
                        "(Wine cannot list \\\\.\\pipe\\)",
                        {"name the process with --app NAME#ID --server NAME#ID"});
      return false;
    }
    // Nothing to choose from: the defaults, said as such when they fail.
    target_.app = app.empty() ? kDefaultApp : app;
    target_.server = server.empty() ? kDefaultServer : server;
    // Set even when one of the two was named: with --app alone, the server is still a guess.
    target_.guessed = true;
    return true;
  }
  std::vector<tools::ProxyEntry> fit;
  for (const auto& p : proxies) {
    if (Matches(p, *this)) fit.push_back(p);
  }
  if (fit.size() == 1) {
    target_.app = fit[0].app;
    target_.server = fit[0].server;
    target_.pid = fit[0].pid;
    return true;
  }
  Json extra = Json::object();
  // The document gets all the proxies found, also when the text names just those that fit, so a
  // script can choose among them.
  extra["proxies"] = ProxiesJson(proxies);
  if (fit.size() > 1) {
    std::string text = std::to_string(fit.size()) + " proxies run here";
    if (!Selection(*this).empty()) text += " with " + Selection(*this);
    *exit_code = Fail(kUsage, "ambiguous", text + "; name one with --app NAME#ID --server NAME#ID or --pid N:",
                      ProxyLines(fit), extra);
    return false;
  }
  if (proxies.empty()) {
    *exit_code = Fail(kNoProxy, "no_proxy", NoProxyText(), NoProxyHints(), extra);
    return false;
  }
  std::vector<std::string> hints{"the proxies here:"};
  for (const std::string& line : ProxyLines(proxies)) hints.push_back(line);
  *exit_code = Fail(kNoProxy, "no_proxy", "no proxy with " + Selection(*this) + " runs on this machine",
                    hints, extra);
  return false;
}

// Null means the failure has been reported and exit_code is set, either by ResolveTarget or here
// when the transport cannot open. A transport that was chosen is final: its failure does not lead
// to the local channel.
std::unique_ptr<Channel> Session::OpenChannel(int* exit_code) {
  if (!ResolveTarget(exit_code)) return nullptr;
  for (auto& t : Transports()) {
    if (!t->Chosen()) continue;
    std::string error;
    std::unique_ptr<Channel> channel = t->Open(target_, &error);
    if (channel == nullptr) *exit_code = Fail(kOther, "transport", error);
    return channel;
  }
  return std::make_unique<LocalChannel>(target_);
}

// The result is the exit code after reporting, with kOk for an answer that came. The function's
// own return code in the table is not looked at here.
int Session::Ask(Channel& channel, const std::string& plugin, int32_t function, const Fields& fields,
                 Table* answer) {
  std::string error;
  CallStatus s = channel.Call(plugin, function, fields, timeout_ms, answer, &error);
  // A channel that reaches other machines says which process answered: the
  // JSON document carries it, the plain output says it once (and again
  // when another process answers, as after a take-over during watch).
  if (channel.Answerer(&target_) && !json) {
    const std::string answerer = target_.app + " / " + target_.server + " on " + target_.machine + ", pid " +
                                 std::to_string(target_.pid);
    // During a watch the same process answers again and again, so the note is repeated just when
    // the text differs from the last one told.
    if (answerer != answerer_told_) Note("answered by " + answerer);
    answerer_told_ = answerer;
  }
  return Report(channel, s, error);
}

// The order decides who explains a failure: a requested stop first, then the channel with what it
// alone knows, then the timeout with the channel's advice, and FromStatus for the rest.
int Session::Report(const Channel& channel, CallStatus s, const std::string& error) {
  // Whatever a wait that a stop ended looks like on its channel, it is the stop.
  if (s != CallStatus::kOk && PLEXA2::StopSignal::Requested()) return Stopped(error);
  if (s != CallStatus::kOk) {
    const int own = channel.ReportFailure(*this, s, error);
    // From 0 up the channel has reported the failure itself, and a second message here would
    // double it.
    if (own >= 0) return own;
  }
  if (s == CallStatus::kTimeout) {
    return Fail(kTimeout, "timeout", error + ".",
                {channel.TimeoutAdvice() + ".",
                 "A local request whose identities differ from the proxy's own gets no answer at all: "
                 "check --app and --server against `mproxyctl ps` (the proxy cuts identities to 36 "
                 "characters)."});
  }
  return FromStatus(s, error);
}

// Turns a status into a reported failure without help from a channel, using the target resolved
// before.
int Session::FromStatus(CallStatus s, const std::string& error) {
  switch (s) {
    case CallStatus::kOk:
      return kOk;
    case CallStatus::kNoProxy: {
      // Asked before the list of proxies: a proxy that runs under another user is not missing, and
      // the advice to start one would mislead.
      const int other_users = OtherUsersProxyFailed(*this, target_.app, target_.server);
      if (other_users >= 0) return other_users;
      std::vector<std::string> hints;
      std::vector<tools::ProxyEntry> proxies;
      Json extra = Json::object();
      // An empty list and no list are different things: without a listing the code cannot say that
      // nothing runs, so it asks for the identities instead.
      if (!tools::ListProxies(&proxies)) {
        hints.push_back("this platform cannot list named pipes (Wine cannot list \\\\.\\pipe\\)" +
                        std::string(target_.guessed ? ", so the default identities were tried" : "") +
                        "; name the process with --app NAME#ID --server NAME#ID");
      } else if (proxies.empty()) {
        hints = NoProxyHints();
      } else {
        hints.push_back("the proxies here:");
        for (const std::string& line : ProxyLines(proxies)) hints.push_back(line);
        extra["proxies"] = ProxiesJson(proxies);
      }
      return Fail(kNoProxy, "no_proxy", error, hints, extra);
    }
    case CallStatus::kPermissionDenied:
      return Fail(kDenied, "permission_denied", error, PermissionHints());
    // Report answers its timeouts before it comes here, so this plain form has no advice from a
    // channel.
    case CallStatus::kTimeout:
      return Fail(kTimeout, "timeout", error);
    case CallStatus::kTooLarge:
      return Fail(kUsage, "too_large", error);
    case CallStatus::kStopped:
      return Stopped(error);
    // Leaves the switch for the common return below, which also catches a value outside the
    // enumeration.
    case CallStatus::kFailed:
      break;
  }
  return Fail(kOther, "failed", error);
}

// The codes follow the shell's rule of 128 plus the signal's number: 130 for SIGINT (2), 129 for
// SIGHUP (1), 143 for SIGTERM (15). When no signal was recorded the code is 0, and the stop is
// reported as SIGTERM with 143, so that it never looks like success.
int Session::Stopped(const std::string& error) {
  const int code = PLEXA2::StopSignal::ExitCode();
  const std::string by = code == 130 ? "Ctrl-C (SIGINT)" : code == 129 ? "SIGHUP" : "SIGTERM";
  return Fail(code != 0 ? code : 143, "stopped", "stopped by " + by + (error.empty() ? "" : " " + error));
}

int Session::FunctionFailed(const std::string& plugin, int32_t function, const Table& t) {
  // The plug-in's own words, when it sent them, make the message, and the general causes move down
  // to a hint.
  const std::string* info = t.Find("error_info");
  const std::string causes = "function " + std::to_string(function) + " of plug-in " + plugin +
                             " answered return code -1: the plug-in is unknown to the process's core, "
                             "it has no such function, or the function failed";
  std::string text = info != nullptr ? plugin + ": " + *info : causes;
  std::vector<std::string> hints;
  if (info != nullptr) {
    hints.push_back("(" + causes + ")");
  } else if (t.columns.empty()) {
    hints.push_back("(the answer carries nothing more)");
  }
  Json extra = AnswerJson(plugin, function, t, row_form());
  // Plain output with columns but no error_info: the table may hold the reason, so it is printed
  // as well, on stderr, to keep stdout for answers that succeeded. In JSON the table travels in
  // extra instead.
  if (!json && info == nullptr && !t.columns.empty()) {
    Note(text);
    for (const std::string& h : hints) std::fprintf(stderr, "  %s\n", h.c_str());
    std::fputs(tools::FormatTable(Header(t), t.rows).c_str(), stderr);
    return kFailed;
  }
  return Fail(kFailed, "function_failed", text, hints, extra);
}

}  // namespace ctl
