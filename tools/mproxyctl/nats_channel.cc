// --nats URL: the proxies' remote channel through a NATS broker
// (nats/client.h), for every command that talks to a proxy.
// `ps` lists the hosts that answer discovery, `metrics` asks each of them;
// `output` is local only.
//
// A request names both identities: given both, the subject is made from
// them; otherwise discovery finds the one serving host that fits, and more
// than one is refused (exit 1, the candidates listed), never guessed.
//
// Exit codes over NATS: 1 the choice is ambiguous, 2 nobody serves the
// subject, 3 no answer in time (or the host went away with the request in
// hand), 4 return code -1 or the busy answer (its GBK text shown decoded),
// 5 the broker cannot be reached, refuses the credentials, refused the
// publish or subscription (its permissions), the host refused the function
// for the level asked, or the connection was lost.
//
// `watch` and `serve-metrics` keep their connection through broker
// restarts; the one-shot commands fail at once when the broker is gone.
#include <algorithm>
#include <cstdlib>

#include "nats/client.h"
#include "nats/connection.h"
#include "os/p_proc.h"
#include "tools/mproxyctl/ctl.h"
#include "tools/mproxyctl/nats_metrics.h"
#include "tools/mproxyctl/proxies.h"

namespace ctl {

namespace {

constexpr int kInterrupted = 130;  // as a shell reports a program ended by Ctrl-C
// What the exit waits at most for the NATS library to let go of its last connection.
constexpr int64_t kLibraryCloseWaitMs = 2000;

// The commands that run until stopped: their connection outlives the broker.
bool LongRunning(const std::string& command) {
  return command == "watch" || command == "serve-metrics" || command == "serve";
}

bool Matches(const plexa::nats::NatsHost& h, const std::string& app, const std::string& server) {
  return (app.empty() || h.app == app) && (server.empty() || h.server == server);
}

class NatsChannel final : public Channel {
 public:
  NatsChannel(std::unique_ptr<plexa::nats::NatsClient> client, plexa::nats::NatsTarget target)
      : client_(std::move(client)), target_(std::move(target)) {}

  CallStatus Call(const std::string& plugin, int32_t function, const Fields& fields, uint32_t timeout_ms,
                  Table* answer, std::string* error) override {
    answerer_ = plexa::nats::NatsAnswerer{};
    last_ = client_->Call(target_, plugin, function, fields, timeout_ms, answer, error, &answerer_);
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
      case plexa::nats::NatsStatus::kRefused:
        return session.Fail(kDenied, "refused", error,
                            {"the read level reaches functions 0, 1 and 2 of mproxy and of host and what the host "
                             "declares with --nats-read; --level read asks on the read subject; other functions "
                             "need admin credentials (docs/security.md)"});
      default:
        return session.Fail(kOther, "failed", error);
    }
  }

  bool Answerer(Target* target) const override {
    if (answerer_.pid <= 0) return false;
    target->app = answerer_.app;
    target->server = answerer_.server;
    target->machine = answerer_.machine;
    target->pid = answerer_.pid;
    return true;
  }

 private:
  std::unique_ptr<plexa::nats::NatsClient> client_;
  const plexa::nats::NatsTarget target_;
  plexa::nats::NatsStatus last_ = plexa::nats::NatsStatus::kOk;
  plexa::nats::NatsAnswerer answerer_;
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
    app.add_option("--level", level_,
                   "over NATS: the access level asked on: admin (default; the lists of the proxy and of the host, "
                   "functions 0, 1 and 2 of each, go on read) or read (everything on read, for read-only credentials)")
        ->check(CLI::IsMember({"read", "admin"}))
        ->type_name("LEVEL");
    app.add_option("--max-hosts", max_hosts_, "over NATS: the most hosts discovery lists (default 10000)")
        ->check(CLI::Range(int64_t{1}, int64_t{1000000}))
        ->type_name("N");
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
    client->SetReadLevel(level_ == "read");
    plexa::nats::NatsDiscoveryBounds bounds;
    bounds.max_hosts = max_hosts_;
    client->SetDiscoveryBounds(bounds);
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
    if (!target->app.empty() && !target->server.empty()) return true;
    // One identity or none: the one serving host that fits, never a default.
    std::vector<plexa::nats::NatsHost> hosts;
    std::string error, note;
    const plexa::nats::NatsStatus found = client_->Discover(window_ms_, &hosts, &error, &note);
    if (found != plexa::nats::NatsStatus::kOk) {
      *exit_code = session.Fail(kDenied, found == plexa::nats::NatsStatus::kRefused ? "refused" : "broker", error);
      return false;
    }
    if (!note.empty()) session.Note("discovery: " + note);
    std::vector<const plexa::nats::NatsHost*> fit;
    for (int round = 0; round < 2 && fit.empty(); ++round) {
      // A host that answered too late for one window (a loaded machine) is
      // given a second before it is called absent.
      if (round > 0 && client_->Discover(window_ms_, &hosts, &error, &note) != plexa::nats::NatsStatus::kOk) break;
      for (const plexa::nats::NatsHost& h : hosts) {
        if (h.service == name_ && h.state == "serving" && Matches(h, session.app, session.server)) fit.push_back(&h);
      }
    }
    if (fit.size() == 1) {
      target->app = fit[0]->app;
      target->server = fit[0]->server;
      target->machine = fit[0]->machine;
      target->pid = fit[0]->pid;
      return true;
    }
    std::vector<std::string> lines;
    for (const plexa::nats::NatsHost* h : fit) {
      lines.push_back("--app " + h->app + " --server " + h->server + "   (" + h->machine + ", pid " +
                      std::to_string(h->pid) + ")");
    }
    const std::string which = FilterText(session);
    if (fit.size() > 1) {
      *exit_code = session.Fail(kUsage, "ambiguous",
                                std::to_string(fit.size()) + " hosts" + which + " serve " + name_ +
                                    " on the broker; name one with --app NAME#ID --server NAME#ID:",
                                lines);
    } else {
      *exit_code = session.Fail(kNoProxy, "no_proxy",
                                "no host" + which + " serves " + name_ + " on the broker (discovery, twice " +
                                    std::to_string(window_ms_) + " ms)",
                                {"`mproxyctl --nats URL ps` lists the hosts the broker reaches"});
    }
    return false;
  }

  std::unique_ptr<Channel> Open(const Target& target, std::string* error) override {
    if (client_ == nullptr) {
      *error = "no broker connection";
      return nullptr;
    }
    return std::make_unique<NatsChannel>(std::move(client_), plexa::nats::NatsTarget{target.app, target.server, name_});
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

  void Shutdown() override {
    // The connection closes here, while the program still stands, not among
    // the static destructors at its exit; then the library's threads end.
    if (client_ == nullptr) return;
    client_.reset();
    plexa::nats::CloseNatsLibrary(kLibraryCloseWaitMs);
  }

  int Ps(Session& session) override {
    int code = Connect(session);
    if (code != kOk) return code;
    std::vector<plexa::nats::NatsHost> hosts;
    std::string error, note;
    const plexa::nats::NatsStatus found = client_->Discover(window_ms_, &hosts, &error, &note);
    if (found != plexa::nats::NatsStatus::kOk) {
      return session.Fail(kDenied, found == plexa::nats::NatsStatus::kRefused ? "refused" : "broker", error);
    }
    if (!note.empty()) session.Note("discovery: " + note);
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
      session.Note("DUPLICATE: more than one host answers for that application, server and service; the one serving has the "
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
  std::string level_ = "admin";
  int64_t max_hosts_ = 10000;
  uint32_t window_ms_ = 500;
  std::unique_ptr<plexa::nats::NatsClient> client_;
};

const RegisterTransport<NatsTransport> kNats;

}  // namespace

}  // namespace ctl
