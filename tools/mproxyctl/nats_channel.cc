// --nats URL: the proxies' remote channel through a NATS broker
// (nats/client.h), for every command that talks to a proxy.
// `ps` lists the hosts that answer discovery, `metrics` asks each of them;
// `output` is local only.
//
// Exit codes over NATS: 2 nobody serves the subject, 3 no answer in time (or
// the host went away with the request in hand), 4 return code -1 or the busy
// answer (its GBK text shown decoded), 5 the broker cannot be reached,
// refuses the credentials or was lost.
//
// `watch` and `serve-metrics` keep their connection through broker
// restarts; the one-shot commands fail at once when the broker is gone.
#include <algorithm>
#include <cstdlib>

#include "nats/client.h"
#include "os/p_proc.h"
#include "tools/mproxyctl/ctl.h"
#include "tools/mproxyctl/nats_metrics.h"
#include "tools/mproxyctl/proxies.h"

namespace ctl {

namespace {

constexpr char kDefaultServer[] = "host#1";
constexpr int kInterrupted = 130;  // as a shell reports a program ended by Ctrl-C

// The commands that run until stopped: their connection outlives the broker.
bool LongRunning(const std::string& command) { return command == "watch" || command == "serve-metrics"; }

bool Matches(const plexa::nats::NatsHost& h, const std::string& app, const std::string& server) {
  return (app.empty() || h.app == app) && (server.empty() || h.server == server);
}

class NatsChannel final : public Channel {
 public:
  NatsChannel(std::unique_ptr<plexa::nats::NatsClient> client, std::string server, std::string name)
      : client_(std::move(client)), server_(std::move(server)), name_(std::move(name)) {}

  CallStatus Call(const std::string& plugin, int32_t function, const Fields& fields, uint32_t timeout_ms,
                  Table* answer, std::string* error) override {
    last_ = client_->Call(server_, name_, plugin, function, fields, timeout_ms, answer, error);
    switch (last_) {
      case plexa::nats::NatsStatus::kOk: return CallStatus::kOk;
      case plexa::nats::NatsStatus::kNoProxy: return CallStatus::kNoProxy;
      case plexa::nats::NatsStatus::kTimeout:
      case plexa::nats::NatsStatus::kHostGone: return CallStatus::kTimeout;
      default: return CallStatus::kFailed;
    }
  }

  std::string TimeoutAdvice() const override {
    return "no answer came back in time: the function may take longer (--timeout MS), or the host is "
           "stalled or overloaded; over NATS a request that timed out may still run";
  }

  int ReportFailure(Session& session, CallStatus, const std::string& error) const override {
    switch (last_) {
      case plexa::nats::NatsStatus::kNoProxy:
        return session.Fail(kNoProxy, "no_proxy", error);
      case plexa::nats::NatsStatus::kTimeout:
        return session.Fail(kTimeout, "timeout", error);
      case plexa::nats::NatsStatus::kHostGone:
        return session.Fail(kTimeout, "timeout", error,
                            {"`mproxyctl --nats URL ps` shows whether the host is back; whether the function "
                             "ran can only be told by what it does"});
      case plexa::nats::NatsStatus::kStopped:
        return session.Fail(kInterrupted, "failed", error);
      case plexa::nats::NatsStatus::kBusy:
        return session.Fail(kFailed, "busy", "busy: " + error,
                            {"the proxy's queues are full; ask again later"});
      case plexa::nats::NatsStatus::kErrorAnswer:
        return session.Fail(kFailed, "error_answer", "the proxy answered with an error: " + error);
      case plexa::nats::NatsStatus::kBroker:
        return session.Fail(kDenied, "broker", error);
      default:
        return session.Fail(kOther, "failed", error);
    }
  }

 private:
  std::unique_ptr<plexa::nats::NatsClient> client_;
  const std::string server_, name_;
  plexa::nats::NatsStatus last_ = plexa::nats::NatsStatus::kOk;
};

class NatsTransport final : public Transport {
 public:
  void AddOptions(CLI::App& app) override {
    app.add_option("--nats", urls_,
                   "ask over the NATS broker(s) at URL[,URL...] instead of the local pipe (default "
                   "PLEXA_NATS_URL); `output` is local only")
        ->type_name("URL");
    app.add_option("--nats-auth", auth_file_,
                   "broker credentials: user/password or token, and ca (default PLEXA_NATS_USER, "
                   "PLEXA_NATS_PASSWORD, PLEXA_NATS_TOKEN)")
        ->type_name("FILE");
    app.add_option("--name", name_, "over NATS: the proxy's service name (default mproxy)");
    app.add_option("--window", window_ms_, "ps and metrics over NATS: how long discovery answers are collected (default 500)")
        ->check(CLI::Range(1u, 60000u))
        ->type_name("MS");
  }

  bool Chosen() const override {
    if (!urls_.empty()) return true;
    const char* env = std::getenv("PLEXA_NATS_URL");
    return env != nullptr && *env != '\0';
  }

  // Connects once per invocation; kOk or the exit code, reported.
  int Connect(Session& session) {
    if (client_ != nullptr) return kOk;
    plexa::nats::NatsSettings settings;
    std::string error, warning;
    if (!plexa::nats::NatsToolSettings(urls_, auth_file_, &settings, &error, &warning)) {
      return session.Fail(kUsage, "usage", error);
    }
    if (!warning.empty()) session.Note(warning);
    auto client = std::make_unique<plexa::nats::NatsClient>();
    client->KeepReconnecting(LongRunning(session.command));
    client->SetStopCheck([] { return PLEXA2::StopSignal::Requested(); });
    if (client->Connect(settings, &error) != plexa::nats::NatsStatus::kOk) return session.Fail(kDenied, "broker", error);
    client_ = std::move(client);
    return kOk;
  }

  // A process id names a process of this machine; the broker's hosts may be
  // on any: over NATS the server identity names the process.
  static int RefusePid(Session& session) {
    return session.Fail(kUsage, "usage",
                        "--pid names a process on this machine and does not apply over NATS: name the process "
                        "with --server NAME#ID",
                        {"mproxyctl --nats URL ps lists the hosts with their server identities"});
  }

  bool Resolve(Session& session, Target* target, int* exit_code) override {
    if (session.command == "output") {
      *exit_code = session.Fail(kUsage, "local_only",
                                "`output` is local only: it redirects the process's standard output into a "
                                "pipe on the process's own machine; run it there without --nats");
      return false;
    }
    if (session.pid > 0) {
      *exit_code = RefusePid(session);
      return false;
    }
    *exit_code = Connect(session);
    if (*exit_code != kOk) return false;
    target->app = session.app;
    target->server = session.server;
    if (target->server.empty()) {
      // The only serving host discovery finds, else the default.
      std::vector<plexa::nats::NatsHost> hosts;
      std::string error;
      client_->Discover(window_ms_, &hosts, &error);
      std::vector<const plexa::nats::NatsHost*> fit;
      for (const plexa::nats::NatsHost& h : hosts) {
        if (h.service == name_ && h.state == "serving" && (session.app.empty() || h.app == session.app)) {
          fit.push_back(&h);
        }
      }
      target->server = fit.size() == 1 ? fit[0]->server : kDefaultServer;
      target->guessed = fit.size() != 1;
      if (fit.size() == 1 && target->app.empty()) target->app = fit[0]->app;
    }
    return true;
  }

  std::unique_ptr<Channel> Open(const Target& target, std::string* error) override {
    if (client_ == nullptr) {
      *error = "no broker connection";
      return nullptr;
    }
    return std::make_unique<NatsChannel>(std::move(client_), target.server, name_);
  }

  std::unique_ptr<tools::MetricsSource> Metrics(Session& session, int* exit_code) override {
    if (session.pid > 0) {
      *exit_code = RefusePid(session);
      return nullptr;
    }
    *exit_code = Connect(session);
    if (*exit_code != kOk) return nullptr;
    return NewNatsMetricsSource(client_.get(), name_, session.app, session.server, window_ms_);
  }

  int Ps(Session& session) override {
    int code = Connect(session);
    if (code != kOk) return code;
    std::vector<plexa::nats::NatsHost> hosts;
    std::string error;
    if (client_->Discover(window_ms_, &hosts, &error) != plexa::nats::NatsStatus::kOk) {
      return session.Fail(kDenied, "broker", error);
    }
    // Duplicates are flagged over the whole answer, before the filter.
    hosts.erase(std::remove_if(hosts.begin(), hosts.end(),
                               [&](const plexa::nats::NatsHost& h) { return !Matches(h, session.app, session.server); }),
                hosts.end());
    const std::string filtered = FilterText(session);
    if (session.json) {
      Json doc = session.Document();
      doc["window_ms"] = window_ms_;
      Json list = Json::array();
      for (const plexa::nats::NatsHost& h : hosts) {
        Json one = Json::object();
        one["server"] = tools::JsonText(h.server);
        one["service"] = tools::JsonText(h.service);
        one["app"] = tools::JsonText(h.app);
        one["subject"] = tools::JsonText(h.subject);
        one["machine"] = tools::JsonText(h.machine);
        one["pid"] = h.pid;
        one["workers"] = h.workers;
        one["uptime_ms"] = h.uptime_ms;
        one["uptime_s"] = h.uptime_ms / 1000;
        one["state"] = h.state;
        one["duplicate"] = h.duplicate;
        list.push_back(one);
      }
      doc["hosts"] = list;
      session.PrintJson(doc);
      return kOk;
    }
    if (hosts.empty() && !session.csv) {
      session.Out("no host" + filtered + " answered discovery within " + std::to_string(window_ms_) + " ms\n");
      return kOk;
    }
    std::vector<Row> rows;
    bool duplicates = false;
    for (const plexa::nats::NatsHost& h : hosts) {
      duplicates |= h.duplicate;
      rows.push_back({h.server, h.service, h.app, h.machine, std::to_string(h.pid), std::to_string(h.workers),
                      Uptime(static_cast<double>(h.uptime_ms) / 1000), h.state, h.duplicate ? "DUPLICATE" : "-"});
    }
    session.PrintTable({"SERVER", "SERVICE", "APPLICATION", "MACHINE", "PID", "WORKERS", "UPTIME", "STATE", "DUP"},
                       rows);
    if (duplicates && !session.csv) {
      session.Note("DUPLICATE: more than one host answers for that server and service; the one serving has the "
                   "subject, the others refuse it until it has gone");
    }
    return kOk;
  }

 private:
  static std::string FilterText(const Session& session) {
    std::string text;
    if (!session.app.empty()) text += " of application " + session.app;
    if (!session.server.empty()) text += std::string(text.empty() ? "" : " and") + " with server " + session.server;
    return text;
  }

  std::string urls_, auth_file_;
  std::string name_ = "mproxy";
  uint32_t window_ms_ = 500;
  std::unique_ptr<plexa::nats::NatsClient> client_;
};

const RegisterTransport<NatsTransport> kNats;

}  // namespace

}  // namespace ctl
