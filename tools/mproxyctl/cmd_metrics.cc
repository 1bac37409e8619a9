// `metrics` and `serve-metrics`: the counters and worker states of every
// proxy the tool can reach (this machine's over their pipes, or the chosen
// transport's, e.g. every host answering discovery over NATS), in the
// OpenMetrics text format (tools/mproxyctl/lib/metrics.h names the families),
// printed once or served over HTTP for Prometheus to scrape (metrics_http.h):
// the whole fleet as one document, or one document per host for Prometheus's
// HTTP service discovery (the multi-target pattern).
#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tools/mproxyctl/lib/metrics.h"
#include "tools/mproxyctl/lib/platform.h"
#include "tools/mproxyctl/ctl.h"
#include "tools/mproxyctl/metrics_http.h"

#ifndef MPROXY_VERSION
// Collects proxy metrics through one MetricsCollector and either prints them once or answers HTTP
// requests from it. CollectorFor picks the source and wraps it; MetricsCommand collects, formats
// and exits, while ServeMetricsCommand keeps the collector alive behind a MetricsSite that maps
// each path to an answer. Sources with slow discovery are refreshed by a background thread, the
// others at the start of each request. The site and that thread share the collector, so the thread
// is joined before the collector goes away.
#define MPROXY_VERSION "unknown"
#endif

namespace ctl {

// Where the metrics come from: the chosen transport's proxies, else those
// of this machine (with --pid, or both identities, the one they name; else
// every proxy here that matches the identities given). Null with the
// failure reported, e.g. when --pid names none.
std::unique_ptr<tools::MetricsSource> MetricsSourceFor(Session& session, int* code) {
  // A chosen transport decides alone: the identities and the pid below are looked at only for this
  // machine's proxies.
  if (Transport* transport = ChosenTransport()) return transport->Metrics(session, code);
  std::string app = session.app, server = session.server;
  if (session.pid > 0) {  // its identities are found once, at start
    // On failure |code| holds the exit code, which the commands return as it is when they get a
    // null collector.
    if (!session.ResolveTarget(code)) return nullptr;
    app = session.target().app;
    server = session.target().server;
  }
  return std::make_unique<tools::LocalMetricsSource>(app, server);
}

std::unique_ptr<tools::MetricsCollector> CollectorFor(Session& session, int* code, tools::CollectorOptions options) {
  auto source = MetricsSourceFor(session, code);
  if (source == nullptr) return nullptr;
  // The session's time-out replaces whatever the caller put in |options|; the retention and static
  // targets pass through.
  options.timeout_ms = session.timeout_ms;
  return std::make_unique<tools::MetricsCollector>(std::move(source), std::move(options));
}

namespace {

// |exporter| is borrowed, not copied: the stats must live until FormatMetrics has returned.
tools::FormatOptions Formatting(const tools::ExporterStats* exporter = nullptr) {
  tools::FormatOptions options;
  options.tool_version = MPROXY_VERSION;
  options.exporter = exporter;
  return options;
}

// Notes on standard error which proxies did not answer; true when any did.
bool NoteAnswers(const Session& session, const std::vector<tools::ProxyMetrics>& proxies) {
  bool any = false;
  // The loop does not stop at the first proxy that answers, so every silent one gets its note.
  for (const auto& p : proxies) {
    if (!p.up) session.Note(p.app + " / " + p.server + " did not answer (mproxy_up 0): " + p.error);
    any = any || p.up;
  }
  return any;
}

class MetricsCommand final : public Command {
 public:
  CLI::App* Add(CLI::App& app) override {
    CLI::App* cmd = app.add_subcommand(
        "metrics", "the counters and worker states of every proxy the tool can reach, in the OpenMetrics text format");
    cmd->add_option("--format", format_, "openmetrics (default) or prometheus (the text format 0.0.4)")
        ->check(CLI::IsMember({"openmetrics", "prometheus"}));
    cmd->footer("Example: mproxyctl metrics --format=prometheus | promtool check metrics");
    return cmd;
  }

  int Run(Session& session) override {
    int code = kOk;
    const auto collector = CollectorFor(session, &code);
    if (collector == nullptr) return code;
    const tools::Collection collection = collector->Collect(session.timeout_ms, true);
    // Tested before the empty list, so that a failed collection is not reported as a fleet without
    // proxies.
    if (!collection.ok) return session.Fail(kDenied, "broker", collection.error);
    const auto& proxies = collection.proxies;
    if (proxies.empty()) {
      return session.Fail(kNoProxy, "no_proxy", collector->source().NoTargets(), {collector->source().NoTargetsHint()});
    }
    // The option's check admits two values, so whatever is not "prometheus" here is "openmetrics".
    const auto format = format_ == "prometheus" ? tools::MetricsFormat::kPrometheus : tools::MetricsFormat::kOpenMetrics;
    const std::string text = tools::FormatMetrics(proxies, format, Formatting());
    const bool any = NoteAnswers(session, proxies);
    // Silent proxies alone still give a document, but the exit code is kNoProxy. It is settled
    // before the JSON is built because session.Document takes it.
    code = any ? kOk : kNoProxy;
    if (session.json) {
      Json doc = session.Document(code);
      Json list = Json::array();
      for (const auto& p : proxies) {
        // Each target carries all four members; "error" is null for a proxy that is up, so a
        // reader need not test for its presence.
        list.push_back({{"app", tools::JsonText(p.app)},
                        {"server", tools::JsonText(p.server)},
                        {"up", p.up},
                        {"error", p.up ? Json(nullptr) : Json(tools::JsonText(p.error))}});
      }
      doc["targets"] = list;
      doc["content_type"] = tools::MetricsContentType(format);
      doc["metrics"] = text;
      session.PrintJson(doc);
    } else {
      session.Out(text);
    }
    return code;
  }

 private:
  std::string format_ = "openmetrics";
};

// What serve-metrics answers: the whole fleet at /metrics, one host at
// /metrics?server=S[&app=A], the hosts for Prometheus's HTTP service
// discovery at /sd, the exporter's own figures at /exporter.
class MetricsSite {
 public:
  // The collector is borrowed and must outlive the site.
  MetricsSite(tools::MetricsCollector* collector, bool refresh_each_scrape, uint32_t timeout_ms)
      : collector_(collector), refresh_each_scrape_(refresh_each_scrape), timeout_ms_(timeout_ms) {}

  // Chooses the page by exact path. |listening| is the exporter's own address, which /sd falls
  // back on when the request names no host.
  mproxyctl::HttpAnswer Answer(const mproxyctl::HttpGet& get, const std::string& listening) {
    const tools::MetricsFormat format = tools::MetricsFormatForAccept(get.accept);
    // Finding the proxies is cheap here (no discovery window): every page
    // sees them as they are now.
    if (refresh_each_scrape_ && get.path != "/") collector_->Refresh();
    if (get.path == "/metrics") {
      auto server = get.params.find("server");
      // Only "server" selects a single host: /metrics?app=A without it gives the whole fleet.
      if (server == get.params.end()) return Fleet(format, Budget(get), false);
      auto app = get.params.find("app");
      // A missing "app" becomes an empty string, the same form a static target without an
      // application takes.
      return Host(app == get.params.end() ? std::string() : app->second, server->second, format, Budget(get));
    }
    if (get.path == "/exporter") return Fleet(format, Budget(get), true);
    if (get.path == "/sd") return Discovery(get.host.empty() ? listening : get.host);
    if (get.path == "/") {
      return {200,
              "mproxyctl serve-metrics\n"
              "  /metrics                      every host in one document\n"
              "  /metrics?server=S[&app=A]     one host (per-host targets)\n"
              "  /sd                           the hosts for Prometheus http_sd_configs\n"
              "  /exporter                     the exporter's own figures\n"};
    }
    return {404, "no such page: " + get.path + " (see /)\n"};
  }

 private:
  // The time the hosts get: the scrape's own time-out less a margin for
  // the answer to travel, at most --timeout.
  uint32_t Budget(const mproxyctl::HttpGet& get) const {
    // Without a scrape time-out in the request, the hosts get the full --timeout.
    if (get.scrape_timeout_s <= 0) return timeout_ms_;
    const double ms = get.scrape_timeout_s * 1000;
    // The margin is a tenth of the scrape's time-out, but at least 250 ms: 10 s leaves 9000 ms, 1
    // s leaves 750 ms. For 0.2 s the difference is -50, and the floor of 50 keeps a negative
    // number out of the unsigned cast below.
    const double budget = std::max(50.0, ms - std::max(250.0, ms / 10));
    // With a --timeout of 5000, the 9000 ms of a 10 s scrape are cut to 5000. A --timeout under 50
    // also wins over the floor.
    return std::min<uint32_t>(timeout_ms_, static_cast<uint32_t>(budget));
  }

  // An error status makes Prometheus count the scrape as failed, where an empty 200 would look
  // like a fleet with no hosts.
  static mproxyctl::HttpAnswer Unavailable(const std::string& why) {
    return {503, "the fleet cannot be known now: " + why + "\n"};
  }

  static mproxyctl::HttpAnswer Document(const std::vector<tools::ProxyMetrics>& proxies, tools::MetricsFormat format,
                                        const tools::ExporterStats* stats) {
    // The body and the content type come from the same |format|, so the two cannot disagree.
    return {200, tools::FormatMetrics(proxies, format, Formatting(stats)), tools::MetricsContentType(format)};
  }

  mproxyctl::HttpAnswer Fleet(tools::MetricsFormat format, uint32_t budget_ms, bool exporter_only) {
    const tools::Collection c = collector_->Collect(budget_ms, false);
    if (!c.ok) return Unavailable(c.error);
    // The stats come out of a collection, so /exporter runs one too and then leaves the proxies
    // out of the document.
    if (exporter_only) return Document({}, format, &c.stats);
    return Document(c.proxies, format, &c.stats);
  }

  // A host that did not answer fails its scrape, so that Prometheus's up
  // for its target is the host's.
  mproxyctl::HttpAnswer Host(const std::string& app, const std::string& server, tools::MetricsFormat format,
                             uint32_t budget_ms) {
    // An unknown host is 404, a failed collection 503, and a known host of which no process
    // answers is also 503, with the reasons as the body.
    const tools::Collection c = collector_->CollectOne(app, server, budget_ms);
    if (!c.known) return {404, c.error + "; /sd lists the hosts there are\n"};
    if (!c.ok) return Unavailable(c.error);
    std::string why;
    for (const tools::ProxyMetrics& p : c.proxies) {
      // One answering process is enough: the whole list is then formatted, the silent ones
      // included, and the reasons gathered so far are dropped.
      if (p.up) return Document(c.proxies, format, nullptr);
      why += p.app + " / " + p.server + " did not answer: " + p.error + "\n";
    }
    return {503, why};
  }

  // Builds the JSON list that Prometheus's HTTP service discovery reads. Each entry has the
  // exporter's own address as its target; the labels tell the hosts apart.
  mproxyctl::HttpAnswer Discovery(const std::string& address) {
    const std::vector<tools::MetricsTarget> known = collector_->Known();
    // Counted in a pass of its own, because the first entry's "instance" already depends on
    // whether a later target has the same server name.
    std::map<std::string, int> servers;
    for (const tools::MetricsTarget& t : known) ++servers[t.server];
    Json list = Json::array();
    std::map<std::pair<std::string, std::string>, bool> listed;
    for (const tools::MetricsTarget& t : known) {
      // operator[] adds a false entry on the first look, so the first target of a pair passes and
      // later ones are skipped.
      if (listed[{t.app, t.server}]) continue;  // one target answers for every process of the identities
      listed[{t.app, t.server}] = true;
      Json labels = Json::object();
      // Prometheus turns a __param_ label into a URL parameter: server "main" is scraped as
      // /metrics?server=main, which Answer sends to Host.
      labels["__param_server"] = tools::JsonText(t.server);
      if (!t.app.empty()) labels["__param_app"] = tools::JsonText(t.app);
      // The short name serves while it is unique. With "main" known under applications a and b,
      // the instances are "a/main" and "b/main", so their series do not collide.
      labels["instance"] = tools::JsonText(servers[t.server] > 1 ? t.app + "/" + t.server : t.server);
      // Prometheus drops __meta_ labels after relabelling; a scrape configuration that wants them
      // on the series has to copy them.
      labels["__meta_mproxy_app"] = tools::JsonText(t.app);
      labels["__meta_mproxy_server"] = tools::JsonText(t.server);
      labels["__meta_mproxy_machine"] = tools::JsonText(t.machine);
      // Written as text because service discovery accepts only strings as label values.
      labels["__meta_mproxy_pid"] = std::to_string(t.pid);
      list.push_back({{"targets", Json::array({address})}, {"labels", labels}});
    }
    return {200, list.dump() + "\n", "application/json"};
  }

  tools::MetricsCollector* const collector_;
  const bool refresh_each_scrape_;
  const uint32_t timeout_ms_;
};

// Runs the HTTP server until it is stopped. Run checks the address first, then builds the
// collector, the site and, for slow sources, the refresher thread; it blocks in ServeMetricsHttp
// and afterwards stops the thread before its locals are destroyed.
class ServeMetricsCommand final : public Command {
 public:
  CLI::App* Add(CLI::App& app) override {
    CLI::App* cmd = app.add_subcommand(
        "serve-metrics", "serve `metrics` over HTTP for Prometheus, whole or per host, until Ctrl-C");
    cmd->add_option("--listen", listen_, "HOST:PORT to listen on; port 0 takes a free one")
        ->type_name("HOST:PORT")
        ->capture_default_str();
    cmd->add_option("--retention", retention_s_,
                    "how long a host no longer found stays listed, as down (default 300)")
        ->type_name("S")
        ->check(CLI::Range(0u, 604800u));
    cmd->add_option("--refresh", refresh_s_, "with --nats: how often discovery runs, in the background (default 10)")
        ->type_name("S")
        ->check(CLI::Range(1u, 3600u));
    cmd->add_option("--target", targets_, "a host always listed and asked, found or not (repeatable)")
        ->type_name("[APP/]SERVER");
    cmd->footer(
        "GET /metrics: every host in one document (with --nats: those discovery finds, refreshed in the\n"
        "background, and those found before, for the retention); /metrics?server=S[&app=A]: that host\n"
        "alone, HTTP 503 when it does not answer; /sd: the hosts for Prometheus's http_sd_configs;\n"
        "/exporter: the exporter's own figures. A scrape gives the hosts its own time-out\n"
        "(X-Prometheus-Scrape-Timeout-Seconds) less a margin, at most --timeout; a broker that is gone\n"
        "is HTTP 503, never an empty fleet.\n"
        "The server has no authentication: keep it on a loopback address or behind a firewall.");
    return cmd;
  }

  int Run(Session& session) override {
    std::string host, error;
    int port = 0;
    int code = kOk;
    if (!ParseListenAddress(listen_, &host, &port, &error)) return session.Fail(kUsage, "usage", error);
    if (!mproxyctl::MetricsHttpAvailable()) {
      // No server starts on this path; the call supplies the reason in |error|.
      mproxyctl::ServeMetricsHttp(host, port, {}, {}, &error);
      return session.Fail(kOther, "failed", error);
    }
    tools::CollectorOptions options;
    options.retention_s = retention_s_;
    for (const std::string& t : targets_) {
      // Splits at the first slash: "ord/main" is application "ord" and server "main", while "main"
      // alone has an empty application.
      const size_t slash = t.find('/');
      options.static_targets.push_back(slash == std::string::npos ? tools::TargetNamed("", t)
                                                                  : tools::TargetNamed(t.substr(0, slash),
                                                                                       t.substr(slash + 1)));
    }
    const auto collector = CollectorFor(session, &code, std::move(options));
    if (collector == nullptr) return code;
    // Settles who refreshes: the thread below for slow sources, otherwise the site on each
    // request.
    const bool background = collector->source().SlowTargets();
    MetricsSite site(collector.get(), !background, session.timeout_ms);
    // |handle| reads this by reference and |listening| fills it, since with port 0 the real port
    // is known only once the socket is bound.
    std::string address;
    auto handle = [&site, &address](const mproxyctl::HttpGet& get) { return site.Answer(get, address); };
    auto listening = [&](int bound) {
      // An IPv6 host needs its brackets back, as parsing took them off: "::1" and 9464 become
      // "[::1]:9464".
      const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      address = shown + ":" + std::to_string(bound);
      const std::string url = "http://" + address + "/metrics";
      if (session.json) {
        Json doc = session.Document(kOk);
        doc["listening"] = url;
        doc["service_discovery"] = "http://" + address + "/sd";
        session.PrintJson(doc);
      } else {
        session.Out("mproxyctl: serving metrics on " + url + ", service discovery on http://" + address +
                    "/sd (Ctrl-C ends)\n");
      }
    };
    // Discovery takes its window: run it at a pace in the background (sooner
    // again after a failure), so that no scrape waits for it.
    std::thread refresher;
    if (background) {
      refresher = std::thread([&collector, this] {
        while (!tools::StopSignal::Requested()) {
          const bool ok = collector->Refresh();
          // With the default of 10 this waits 10000 ms after a success and 1000 ms after a
          // failure. A true result ends the loop, so a stop need not sit out the interval.
          if (tools::StopSignal::WaitFor(ok ? refresh_s_ * 1000 : 1000)) break;
        }
      });
    }
    const bool served = mproxyctl::ServeMetricsHttp(host, port, handle, listening, &error);
    // Needed also when the server could not listen: no signal came then, and without this request
    // the refresher would loop on and the join would never return.
    tools::StopSignal::Request();
    // The thread uses |collector| and this object, so it must end before Run returns; destroying a
    // std::thread that is still joinable would also terminate the program. It is not joinable when
    // no refresher was started.
    if (refresher.joinable()) refresher.join();
    if (!served) return session.Fail(kOther, "failed", error);
    return kOk;
  }

 private:
  std::string listen_ = "127.0.0.1:9464";
  uint32_t retention_s_ = 300;
  // In seconds; its upper bound of 3600 gives 3600000 ms, well within 32 bits.
  uint32_t refresh_s_ = 10;
  std::vector<std::string> targets_;
};

const RegisterCommand<MetricsCommand> kMetrics(60);
const RegisterCommand<ServeMetricsCommand> kServeMetrics(61);

}  // namespace

// Splits "HOST:PORT" (port 0 to 65535; HOST may be "[::1]").
bool ParseListenAddress(const std::string& text, std::string* host, int* port, std::string* error) {
  const size_t colon = text.rfind(':');
  // Refuses an empty host, an empty port, more than five characters after the colon and anything
  // but digits there, so std::stoi below gets a number it can hold. "main:94a" and ":9464" both
  // end here.
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon - 1 > 5 ||
      text.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
    *error = "--listen needs HOST:PORT, as 127.0.0.1:9464, not " + text;
    return false;
  }
  const int p = std::stoi(text.substr(colon + 1));
  // Five digits still allow up to 99999, hence this second bound; no lower one is needed, as a
  // minus sign has already been refused.
  if (p > 65535) {
    *error = "--listen: port " + std::to_string(p) + " is beyond 65535";
    return false;
  }
  std::string h = text.substr(0, colon);
  // Brackets go only when something stands between them: "[::1]" becomes "::1", while "[]" is kept
  // as typed.
  if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  *host = h;
  *port = p;
  return true;
}

}  // namespace ctl
