// `serve`: the console, a read-only page in the browser over the same
// collection as `metrics` (this machine's proxies, or the fleet with --nats):
// the fleet as one table with the request and answer rates of the last
// minutes, and each process with its counters as rates, its workers, its
// plug-ins and its function list.
//
// One collection per tick, whatever the number of pages open: a thread asks
// every known proxy (functions 1 and 2 of "mproxy"), keeps the rates of the
// last minutes, and builds the fleet's document once; pages poll it at their
// own pace. A process page also asks, at most every few seconds and for
// every viewer at once, function 0 of "mproxy" and function 2 of "host" (the
// plug-ins and their functions). Nothing else is ever called.
//
// A host's row: serving while it answers; duplicate while it stands by
// because another process serves its identities (over NATS, the
// subject's claim refused it); stale once it stops answering; gone after
// --gone-after seconds without an answer (or once no longer found), and
// dropped after --retention.
//
// Access: loopback by default, and then only for requests whose Host names a
// loopback address (a page of another site cannot reach it through a name it
// controls). Listening on any other address needs --public and a token
// (--token-file or PLEXA_CONSOLE_TOKEN), asked of every request and compared
// in constant time; the token is never printed.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tools/mproxyctl/console/console_assets.h"
#include "tools/mproxyctl/ctl.h"
#include "tools/mproxyctl/lib/metrics.h"
#include "tools/mproxyctl/lib/platform.h"
#include "tools/mproxyctl/lib/rates.h"
#include "tools/mproxyctl/metrics_http.h"

namespace ctl {

namespace {

using Steady = std::chrono::steady_clock;

constexpr char kCookie[] = "mproxy_console";
// What a token may hold: it travels unchanged in a query, a cookie and a header.
constexpr char kTokenCharacters[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._~-";
constexpr uint32_t kDetailsRefreshMs = 10000;  // function list and plug-ins change rarely
constexpr uint32_t kDetailsWantedMs = 30000;   // how long a process page's interest lasts

int64_t WallMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Equal texts, in a time that depends on |secret|'s length alone.
bool SameSecret(const std::string& given, const std::string& secret) {
  unsigned diff = given.size() == secret.size() ? 0u : 1u;
  for (size_t i = 0; i < secret.size(); ++i) {
    const unsigned char g = i < given.size() ? static_cast<unsigned char>(given[i]) : 0;
    diff |= g ^ static_cast<unsigned char>(secret[i]);
  }
  return diff == 0 && !secret.empty();
}

bool IsLoopbackName(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

// The host part of a Host header ("127.0.0.1:8080", "[::1]:80", "localhost").
std::string HostOfHeader(const std::string& header) {
  if (!header.empty() && header.front() == '[') {
    const size_t close = header.find(']');
    return close == std::string::npos ? header : header.substr(1, close - 1);
  }
  return header.substr(0, header.find(':'));
}

std::string CookieValue(const std::string& cookies, const std::string& name) {
  std::istringstream in(cookies);
  std::string part;
  while (std::getline(in, part, ';')) {
    const size_t start = part.find_first_not_of(' ');
    if (start == std::string::npos) continue;
    part = part.substr(start);
    if (part.compare(0, name.size() + 1, name + "=") == 0) return part.substr(name.size() + 1);
  }
  return "";
}

Json TableJson(const Table& t) {
  Json columns = Json::array();
  for (const auto& c : t.columns) columns.push_back(tools::JsonText(c.name));
  Json rows = Json::array();
  for (const auto& r : t.rows) {
    Json row = Json::array();
    for (const auto& cell : r) row.push_back(tools::JsonText(cell));
    rows.push_back(row);
  }
  return {{"columns", columns}, {"rows", rows}};
}

// The integer columns of a status answer (one row), by name.
std::map<std::string, int32_t> Counters(const Table& status) {
  std::map<std::string, int32_t> out;
  if (status.rows.empty()) return out;
  for (size_t c = 0; c < status.columns.size() && c < status.rows[0].size(); ++c) {
    int32_t v = 0;
    if (tools::ParseCounter(status.rows[0][c], &v)) out[status.columns[c].name] = v;
  }
  return out;
}

struct ConsoleOptions {
  uint32_t tick_ms = 2000;
  uint32_t budget_ms = 2000;
  uint32_t gone_after_s = 30;
  uint32_t retention_s = 600;
  uint32_t history_s = 600;
  std::string channel;  // "local" or "nats"
};

// One process as the console knows it.
struct HostRow {
  int64_t id = 0;
  tools::MetricsTarget target;
  tools::ProxyMetrics last;
  std::string state = "stale";
  Steady::time_point first_seen, last_up, last_known;
  bool ever_up = false;
  bool known = true;  // the collector still lists it
  bool standing_by = false;  // found, not serving: another process has its identities
  // Rates per tick: wall time (ms) and per column (null: no rate that tick).
  struct Point {
    int64_t t_ms;
    std::map<std::string, double> rates;  // absent: no rate
  };
  std::deque<Point> history;
  std::map<std::string, int32_t> counters;  // the latest answer's
  Steady::time_point counters_at;
  // The process page's figures, asked while someone looks at it.
  Steady::time_point details_wanted, details_at;
  bool details_fetched = false;
  Json functions, plugins;
};

class Console {
 public:
  Console(tools::MetricsCollector* collector, ConsoleOptions options)
      : collector_(collector), options_(std::move(options)) {}

  // Collects every tick until the stop signal; |refresh| finds the proxies
  // at each tick as well (cheap on the local channel).
  void Run(bool refresh) {
    while (!tools::StopSignal::Requested()) {
      const auto started = Steady::now();
      Tick(refresh);
      const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - started).count();
      const int64_t left = static_cast<int64_t>(options_.tick_ms) - spent;
      if (tools::StopSignal::WaitFor(static_cast<uint32_t>(std::max<int64_t>(left, 50)))) break;
    }
  }

  std::string FleetDocument() {
    std::lock_guard<std::mutex> guard(lock_);
    return fleet_;
  }

  // The process page of row |id|; false when no such row is kept.
  bool ProcessDocument(int64_t id, std::string* out) {
    std::lock_guard<std::mutex> guard(lock_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return false;
    HostRow& row = it->second;
    row.details_wanted = Steady::now();
    Json doc = RowJson(row, 0);
    doc["tick_ms"] = options_.tick_ms;
    doc["now_ms"] = WallMs();
    Json series = Json::object();
    for (const auto& column : row.counters) series[tools::JsonText(column.first)] = Series(row, column.first);
    doc["rates"] = series;
    doc["status"] = TableJson(row.last.status);
    doc["workers"] = TableJson(row.last.threads);
    if (row.standing_by) {  // its identities would reach the process that serves them
      const Json not_asked = {{"error", "not asked: this process stands by while another serves its identities"}};
      doc["details_ready"] = true;
      doc["functions"] = doc["plugins"] = not_asked;
    } else {
      doc["details_ready"] = row.details_fetched;
      doc["functions"] = row.functions;
      doc["plugins"] = row.plugins;
    }
    *out = doc.dump();
    return true;
  }

 private:
  void Tick(bool refresh) {
    const tools::Collection c = collector_->Collect(options_.budget_ms, refresh);
    const std::vector<tools::MetricsTarget> known = collector_->Known();
    const std::vector<tools::MetricsTarget> standing_by = collector_->source().StandingBy();
    const auto now = Steady::now();
    const int64_t wall = WallMs();
    std::vector<std::pair<int64_t, tools::MetricsTarget>> wanted;
    {
      std::lock_guard<std::mutex> guard(lock_);
      for (auto& r : rows_) r.second.known = r.second.standing_by = false;
      for (const tools::MetricsTarget& t : known) RowOf(t, now).known = true;
      for (const tools::MetricsTarget& t : standing_by) {
        HostRow& row = RowOf(t, now);
        row.known = row.standing_by = true;
      }
      if (c.ok) {
        for (const tools::ProxyMetrics& p : c.proxies) Record(RowOf(TargetOf(p), now), p, now, wall);
      } else {
        // Nobody could be asked (the broker is away): no row answered.
        for (auto& r : rows_) Unanswered(r.second, c.error, wall);
      }
      Settle(now);
      fleet_ = BuildFleet(c, wall);
      for (auto& r : rows_) {
        HostRow& row = r.second;
        // A process standing by is never asked: its identities reach the one serving.
        if (row.state != "gone" && !row.standing_by && now - row.details_wanted < std::chrono::milliseconds(kDetailsWantedMs) &&
            (!row.details_fetched || now - row.details_at > std::chrono::milliseconds(kDetailsRefreshMs))) {
          wanted.push_back({row.id, row.target});
        }
      }
    }
    for (const auto& w : wanted) FetchDetails(w.first, w.second);
  }

  static tools::MetricsTarget TargetOf(const tools::ProxyMetrics& p) {
    tools::MetricsTarget t = tools::TargetNamed(p.app, p.server);
    t.machine = p.machine;
    t.pid = p.pid;
    t.start_time_s = p.start_time_s;
    t.module_version = p.module_version;
    return t;
  }

  HostRow& RowOf(const tools::MetricsTarget& t, Steady::time_point now) {
    for (auto& r : rows_) {
      const tools::MetricsTarget& k = r.second.target;
      if (k.app == t.app && k.server == t.server && k.machine == t.machine && k.pid == t.pid) {
        r.second.last_known = now;
        return r.second;
      }
    }
    HostRow& row = rows_[next_id_];
    row.id = next_id_++;
    row.target = t;
    row.first_seen = row.last_known = now;
    return row;
  }

  // The answer of one tick, and the rates since the one before.
  void Record(HostRow& row, const tools::ProxyMetrics& p, Steady::time_point now, int64_t wall) {
    row.last = p;
    row.known = true;
    if (p.start_time_s > 0) row.target.start_time_s = p.start_time_s;
    HostRow::Point point{wall, {}};
    if (p.up) {
      row.ever_up = true;
      row.last_up = now;
      const std::map<std::string, int32_t> counters = Counters(p.status);
      const double dt = std::chrono::duration<double>(now - row.counters_at).count();
      for (const auto& c : counters) {
        auto before = row.counters.find(c.first);
        if (before == row.counters.end() || dt <= 0) continue;
        const tools::CounterStep s = tools::Step(before->second, c.second);
        if (s.kind != tools::CounterStep::kReset) point.rates[c.first] = s.increase / dt;
      }
      row.counters = counters;
      row.counters_at = now;
    }
    row.history.push_back(std::move(point));
    TrimHistory(row, wall);
  }

  void Unanswered(HostRow& row, const std::string& why, int64_t wall) {
    row.last.up = false;
    row.last.error = why;
    row.history.push_back({wall, {}});
    TrimHistory(row, wall);
  }

  void TrimHistory(HostRow& row, int64_t wall) const {
    while (!row.history.empty() && row.history.front().t_ms < wall - int64_t{options_.history_s} * 1000) {
      row.history.pop_front();
    }
  }

  void Settle(Steady::time_point now) {
    const auto gone_after = std::chrono::seconds(options_.gone_after_s);
    std::map<std::pair<std::string, std::string>, int> serving;
    for (auto it = rows_.begin(); it != rows_.end();) {
      HostRow& row = it->second;
      const Steady::time_point since = row.ever_up ? row.last_up : row.first_seen;
      if (row.standing_by && !row.last.up) {
        row.state = "duplicate";
        row.last.error = "another process has these identities and serves them; this one stands by";
      } else if (row.known && row.last.up) {
        row.state = ++serving[{row.target.app, row.target.server}] > 1 ? "duplicate" : "serving";
      } else if (row.known && now - since < gone_after) {
        row.state = "stale";
      } else {
        row.state = "gone";
      }
      const bool expired = !row.known && now - std::max(since, row.last_known) > std::chrono::seconds(options_.retention_s);
      it = expired ? rows_.erase(it) : std::next(it);
    }
  }

  Json Series(const HostRow& row, const std::vector<std::string>& columns, int64_t since_ms) const {
    Json points = Json::array();
    for (const HostRow::Point& p : row.history) {
      if (p.t_ms < since_ms) continue;
      bool any = false;
      double sum = 0;
      for (const std::string& c : columns) {
        auto r = p.rates.find(c);
        if (r == p.rates.end()) continue;
        any = true;
        sum += r->second;
      }
      points.push_back({p.t_ms, any ? Json(sum) : Json(nullptr)});
    }
    return points;
  }
  Json Series(const HostRow& row, const std::string& column) const { return Series(row, {column}, 0); }

  Json RowJson(const HostRow& row, int64_t since_ms) const {
    const tools::MetricsTarget& t = row.target;
    Json j = Json::object();
    j["id"] = row.id;
    j["app"] = tools::JsonText(t.app);
    j["server"] = tools::JsonText(t.server);
    j["machine"] = tools::JsonText(t.machine);
    j["pid"] = t.pid;
    j["start_ms"] = t.start_time_s > 0 ? Json(static_cast<int64_t>(t.start_time_s * 1000)) : Json(nullptr);
    j["module_version"] = tools::JsonText(t.module_version);
    j["workers"] = row.last.up ? Json(row.last.threads.rows.size()) : Json(nullptr);
    j["state"] = row.state;
    j["error"] = row.last.up ? Json(nullptr) : Json(tools::JsonText(row.last.error));
    const auto since_up = row.ever_up ? Json(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 Steady::now() - row.last_up).count())
                                      : Json(nullptr);
    j["since_answer_ms"] = since_up;
    if (since_ms >= 0) {
      j["requests"] = Series(row, {"local_req_count", "req_count"}, since_ms);
      j["answers"] = Series(row, {"local_res_count", "res_count"}, since_ms);
    }
    return j;
  }

  std::string BuildFleet(const tools::Collection& c, int64_t wall) const {
    Json doc = Json::object();
    doc["channel"] = options_.channel;
    doc["tick_ms"] = options_.tick_ms;
    doc["now_ms"] = wall;
    doc["gone_after_s"] = options_.gone_after_s;
    doc["ok"] = c.ok;
    doc["error"] = c.ok ? Json(nullptr) : Json(tools::JsonText(c.error));
    doc["collection_s"] = c.stats.collection_seconds;
    Json hosts = Json::array();
    // The fleet's plots show the last five minutes.
    for (const auto& r : rows_) hosts.push_back(RowJson(r.second, wall - 300 * 1000));
    doc["hosts"] = hosts;
    return doc.dump();
  }

  // Function 0 of the proxy and the host's plug-ins with their functions,
  // asked outside the lock (a slow host holds no page).
  void FetchDetails(int64_t id, const tools::MetricsTarget& target) {
    auto ask = [&](const char* plugin, int32_t function) {
      Table answer;
      std::string error;
      if (!collector_->source().CallOne(target, plugin, function, options_.budget_ms, &answer, &error)) {
        return Json({{"error", tools::JsonText(error)}});
      }
      if (answer.return_code != 0) {
        const std::string* info = answer.Find("error_info");
        return Json({{"error", tools::JsonText(info != nullptr ? *info : "return code " +
                                                                          std::to_string(answer.return_code))}});
      }
      return TableJson(answer);
    };
    Json functions = ask("mproxy", 0);
    Json plugins = ask("host", 2);
    std::lock_guard<std::mutex> guard(lock_);
    auto it = rows_.find(id);
    if (it == rows_.end()) return;
    it->second.functions = std::move(functions);
    it->second.plugins = std::move(plugins);
    it->second.details_fetched = true;
    it->second.details_at = Steady::now();
  }

  tools::MetricsCollector* const collector_;
  const ConsoleOptions options_;
  std::mutex lock_;  // guards what follows
  std::map<int64_t, HostRow> rows_;
  int64_t next_id_ = 1;
  std::string fleet_ = "{\"hosts\":[],\"ok\":true,\"error\":null,\"starting\":true}";
};

// Who may read the pages, and the pages themselves.
class ConsoleSite {
 public:
  ConsoleSite(Console* console, std::string token, bool loopback_only)
      : console_(console), token_(std::move(token)), loopback_only_(loopback_only) {}

  mproxyctl::HttpAnswer Answer(const mproxyctl::HttpGet& get) {
    if (loopback_only_ && !IsLoopbackName(HostOfHeader(get.host))) {
      return Secured({403, "the console answers only requests to a loopback address\n"});
    }
    if (!token_.empty()) {
      auto given = get.params.find("token");
      if (get.path == "/" && given != get.params.end() && SameSecret(given->second, token_)) {
        // The token moves into a cookie, out of the address bar.
        mproxyctl::HttpAnswer a{303, "", "text/plain; charset=utf-8"};
        a.headers.push_back({"Location", "/"});
        a.headers.push_back({"Set-Cookie", std::string(kCookie) + "=" + token_ +
                                               "; Path=/; HttpOnly; SameSite=Strict"});
        return Secured(a);
      }
      if (!Authorized(get)) {
        mproxyctl::HttpAnswer a{401, "this console needs its token: open /?token=TOKEN once, or send "
                                     "Authorization: Bearer TOKEN\n"};
        a.headers.push_back({"WWW-Authenticate", "Bearer"});
        return Secured(a);
      }
    }
    return Secured(Page(get));
  }

 private:
  bool Authorized(const mproxyctl::HttpGet& get) const {
    const std::string bearer = "Bearer ";
    if (get.authorization.compare(0, bearer.size(), bearer) == 0 &&
        SameSecret(get.authorization.substr(bearer.size()), token_)) {
      return true;
    }
    return SameSecret(CookieValue(get.cookie, kCookie), token_);
  }

  mproxyctl::HttpAnswer Page(const mproxyctl::HttpGet& get) {
    if (get.path == "/api/fleet") return {200, console_->FleetDocument(), "application/json"};
    if (get.path == "/api/process") {
      auto id = get.params.find("id");
      char* end = nullptr;
      const long long n = id == get.params.end() ? 0 : std::strtoll(id->second.c_str(), &end, 10);
      std::string doc;
      if (end == nullptr || *end != '\0' || !console_->ProcessDocument(n, &doc)) {
        return {404, "{\"error\":\"no such process is kept\"}", "application/json"};
      }
      return {200, doc, "application/json"};
    }
    const std::string name = get.path == "/" ? "/index.html" : get.path;
    for (const ConsoleAsset* a = kConsoleAssets; a->path != nullptr; ++a) {
      if (name == a->path) return {200, std::string(a->data, a->size), a->content_type};
    }
    return {404, "no such page: " + get.path + "\n"};
  }

  // No script but the console's own, no framing, no guessing of types.
  static mproxyctl::HttpAnswer Secured(mproxyctl::HttpAnswer a) {
    a.headers.push_back({"Content-Security-Policy",
                         "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
                         "connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'"});
    a.headers.push_back({"X-Content-Type-Options", "nosniff"});
    a.headers.push_back({"Referrer-Policy", "no-referrer"});
    a.headers.push_back({"Cache-Control", "no-store"});
    return a;
  }

  Console* const console_;
  const std::string token_;
  const bool loopback_only_;
};

class ServeCommand final : public Command {
 public:
  CLI::App* Add(CLI::App& app) override {
    CLI::App* cmd = app.add_subcommand(
        "serve", "the console: the fleet and each process, live, in the browser (read-only), until Ctrl-C");
    cmd->add_option("--listen", listen_, "HOST:PORT to listen on; port 0 takes a free one")
        ->type_name("HOST:PORT")
        ->capture_default_str();
    cmd->add_flag("--public", public_,
                  "allow an address beyond loopback; needs a token (--token-file or PLEXA_CONSOLE_TOKEN)");
    cmd->add_option("--token-file", token_file_, "the token every request must bring (its first line)")
        ->type_name("FILE");
    cmd->add_option("--tick", tick_ms_, "how often the proxies are asked, for every page at once (default 2000)")
        ->type_name("MS")
        ->check(CLI::Range(200u, 600000u));
    cmd->add_option("--gone-after", gone_after_s_, "a host without an answer this long is gone (default 30)")
        ->type_name("S")
        ->check(CLI::Range(1u, 86400u));
    cmd->add_option("--retention", retention_s_, "how long a gone host stays listed (default 600)")
        ->type_name("S")
        ->check(CLI::Range(0u, 604800u));
    cmd->add_option("--refresh", refresh_s_, "with --nats: how often discovery runs, in the background (default 10)")
        ->type_name("S")
        ->check(CLI::Range(1u, 3600u));
    cmd->footer(
        "Open the address it prints. The page asks only functions 0, 1 and 2 of the proxy and the host's\n"
        "plug-in list; one collection per tick serves every open page. Loopback only unless --public,\n"
        "which needs a token: open http://HOST:PORT/?token=TOKEN once (it becomes a cookie), or send\n"
        "Authorization: Bearer TOKEN.\n"
        "Example: mproxyctl --nats nats://127.0.0.1:4222 serve --listen 127.0.0.1:9465");
    return cmd;
  }

  int Run(Session& session) override {
    std::string host, error, token;
    int port = 0;
    int code = kOk;
    if (!ParseListenAddress(listen_, &host, &port, &error)) return session.Fail(kUsage, "usage", error);
    if (!ReadToken(&token, &error)) return session.Fail(kUsage, "usage", error);
    const bool loopback = IsLoopbackName(host);
    if (!loopback && !public_) {
      return session.Fail(kUsage, "usage", host + " reaches beyond this machine: add --public and a token",
                          {"--token-file FILE (its first line) or PLEXA_CONSOLE_TOKEN; or listen on 127.0.0.1"});
    }
    if (public_ && (token.size() < 16 || token.find_first_not_of(kTokenCharacters) != std::string::npos)) {
      return session.Fail(kUsage, "usage",
                          "--public needs a token of at least 16 letters, digits, '.', '_', '~' or '-' "
                          "(--token-file FILE or PLEXA_CONSOLE_TOKEN)",
                          {"openssl rand -hex 32 makes one"});
    }
    if (!mproxyctl::MetricsHttpAvailable()) {
      mproxyctl::ServeMetricsHttp(host, port, {}, {}, &error);
      return session.Fail(kOther, "failed", error);
    }
    tools::CollectorOptions collector_options;
    collector_options.retention_s = retention_s_;
    const auto collector = CollectorFor(session, &code, std::move(collector_options));
    if (collector == nullptr) return code;
    const bool background = collector->source().SlowTargets();
    ConsoleOptions options;
    options.tick_ms = tick_ms_;
    options.budget_ms = std::min(session.timeout_ms, tick_ms_);
    options.gone_after_s = gone_after_s_;
    options.retention_s = retention_s_;
    options.channel = background ? "nats" : "local";
    Console console(collector.get(), options);
    ConsoleSite site(&console, token, !public_);
    return Serve(session, host, port, background, collector.get(), &console, &site);
  }

 private:
  bool ReadToken(std::string* token, std::string* error) const {
    if (!token_file_.empty()) {
      std::ifstream in(token_file_);
      if (!in || !std::getline(in, *token)) {
        *error = "cannot read the token from " + token_file_;
        return false;
      }
      if (!token->empty() && token->back() == '\r') token->pop_back();
      return true;
    }
    const char* env = std::getenv("PLEXA_CONSOLE_TOKEN");
    *token = env != nullptr ? env : "";
    return true;
  }

  int Serve(Session& session, const std::string& host, int port, bool background,
            tools::MetricsCollector* collector, Console* console, ConsoleSite* site) {
    auto handle = [site](const mproxyctl::HttpGet& get) { return site->Answer(get); };
    auto listening = [&](int bound) {
      const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      const std::string url = "http://" + shown + ":" + std::to_string(bound) + "/";
      if (session.json) {
        Json doc = session.Document(kOk);
        doc["listening"] = url;
        doc["token_required"] = public_;
        session.PrintJson(doc);
      } else {
        session.Out("mproxyctl: the console is on " + url + (public_ ? " (token required)" : "") +
                    " (Ctrl-C ends)\n");
      }
    };
    // Discovery takes its window: it runs in the background, at its pace.
    std::thread refresher;
    if (background) {
      refresher = std::thread([collector, this] {
        while (!tools::StopSignal::Requested()) {
          const bool ok = collector->Refresh();
          if (tools::StopSignal::WaitFor(ok ? refresh_s_ * 1000 : 1000)) break;
        }
      });
    }
    std::thread ticker([console, background] { console->Run(!background); });
    std::string error;
    const bool served = mproxyctl::ServeMetricsHttp(host, port, handle, listening, &error);
    tools::StopSignal::Request();
    ticker.join();
    if (refresher.joinable()) refresher.join();
    if (!served) return session.Fail(kOther, "failed", error);
    return kOk;
  }

  std::string listen_ = "127.0.0.1:9465";
  bool public_ = false;
  std::string token_file_;
  uint32_t tick_ms_ = 2000;
  uint32_t gone_after_s_ = 30;
  uint32_t retention_s_ = 600;
  uint32_t refresh_s_ = 10;
};

const RegisterCommand<ServeCommand> kServe(62);

}  // namespace

}  // namespace ctl
