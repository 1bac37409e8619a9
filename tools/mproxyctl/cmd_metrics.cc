// `metrics` and `serve-metrics`: the counters and worker states of every
// proxy the tool can reach (this machine's over their pipes, or the chosen
// transport's, e.g. every host answering discovery over NATS), in the
// OpenMetrics text format (tools/mproxyctl/lib/metrics.h names the families),
// printed once or served over HTTP for Prometheus to scrape (metrics_http.h).
#include <cstdio>
#include <string>
#include <vector>

#include "tools/mproxyctl/lib/metrics.h"
#include "tools/mproxyctl/ctl.h"
#include "tools/mproxyctl/metrics_http.h"

namespace ctl {

namespace {

// Where the metrics come from: the chosen transport's proxies, else those
// of this machine (with --pid, or both identities, the one they name; else
// every proxy here that matches the identities given). Null with the
// failure reported, e.g. when --pid names none.
std::unique_ptr<tools::MetricsSource> Source(Session& session, int* code) {
  if (Transport* transport = ChosenTransport()) return transport->Metrics(session, code);
  std::string app = session.app, server = session.server;
  if (session.pid > 0) {  // its identities are found once, at start
    if (!session.ResolveTarget(code)) return nullptr;
    app = session.target().app;
    server = session.target().server;
  }
  return std::make_unique<tools::LocalMetricsSource>(app, server);
}

// Notes on standard error which proxies did not answer; true when any did.
bool NoteAnswers(const Session& session, const std::vector<tools::ProxyMetrics>& proxies) {
  bool any = false;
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
    auto source = Source(session, &code);
    if (source == nullptr) return code;
    tools::MetricsCollector collector(std::move(source), session.timeout_ms);
    const auto proxies = collector.Collect();
    if (proxies.empty()) {
      return session.Fail(kNoProxy, "no_proxy", collector.source().NoTargets(), {collector.source().NoTargetsHint()});
    }
    const auto format = format_ == "prometheus" ? tools::MetricsFormat::kPrometheus : tools::MetricsFormat::kOpenMetrics;
    const std::string text = tools::FormatMetrics(proxies, format);
    const bool any = NoteAnswers(session, proxies);
    code = any ? kOk : kNoProxy;
    if (session.json) {
      Json doc = session.Document(code);
      Json list = Json::array();
      for (const auto& p : proxies) {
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

class ServeMetricsCommand final : public Command {
 public:
  CLI::App* Add(CLI::App& app) override {
    CLI::App* cmd = app.add_subcommand(
        "serve-metrics", "serve `metrics` over HTTP at /metrics for Prometheus, until Ctrl-C");
    cmd->add_option("--listen", listen_, "HOST:PORT to listen on; port 0 takes a free one")
        ->type_name("HOST:PORT")
        ->capture_default_str();
    cmd->footer(
        "Each scrape asks every proxy that runs here then (with --nats: every host that answers discovery),\n"
        "or the one --app/--server/--pid name.\n"
        "The server has no authentication: keep it on a loopback address or behind a firewall.");
    return cmd;
  }

  int Run(Session& session) override {
    std::string host, error;
    int port = 0;
    int code = kOk;
    if (!ParseListen(listen_, &host, &port, &error)) return session.Fail(kUsage, "usage", error);
    if (!mproxyctl::MetricsHttpAvailable()) {
      mproxyctl::ServeMetricsHttp(host, port, {}, {}, &error);
      return session.Fail(kOther, "failed", error);
    }
    auto source = Source(session, &code);
    if (source == nullptr) return code;
    tools::MetricsCollector collector(std::move(source), session.timeout_ms);
    auto render = [&collector](tools::MetricsFormat format) { return tools::FormatMetrics(collector.Collect(), format); };
    auto listening = [&](int bound) {
      const std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
      const std::string url = "http://" + shown + ":" + std::to_string(bound) + "/metrics";
      if (session.json) {
        Json doc = session.Document(kOk);
        doc["listening"] = url;
        session.PrintJson(doc);
      } else {
        session.Out("mproxyctl: serving metrics on " + url + " (Ctrl-C ends)\n");
      }
    };
    if (!mproxyctl::ServeMetricsHttp(host, port, render, listening, &error)) {
      return session.Fail(kOther, "failed", error);
    }
    return kOk;
  }

 private:
  // Splits "HOST:PORT" (port 0 to 65535; HOST may be "[::1]").
  static bool ParseListen(const std::string& text, std::string* host, int* port, std::string* error) {
    const size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size() || text.size() - colon - 1 > 5 ||
        text.find_first_not_of("0123456789", colon + 1) != std::string::npos) {
      *error = "--listen needs HOST:PORT, as 127.0.0.1:9464, not " + text;
      return false;
    }
    const int p = std::stoi(text.substr(colon + 1));
    if (p > 65535) {
      *error = "--listen: port " + std::to_string(p) + " is beyond 65535";
      return false;
    }
    std::string h = text.substr(0, colon);
    if (h.size() > 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    *host = h;
    *port = p;
    return true;
  }

  std::string listen_ = "127.0.0.1:9464";
};

const RegisterCommand<MetricsCommand> kMetrics(60);
const RegisterCommand<ServeMetricsCommand> kServeMetrics(61);

}  // namespace

}  // namespace ctl
