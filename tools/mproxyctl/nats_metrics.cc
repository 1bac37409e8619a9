// The metrics source over NATS; see nats_metrics.h.
#include "tools/mproxyctl/nats_metrics.h"

#include <cstdio>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace ctl {

namespace {

// Turns broker discovery into metrics targets and asks those targets over one shared client.
// Targets runs discovery and sorts the hosts into those to ask and those standing by; AskAll then
// sends the requests for a target list in one batch, and CallOne sends a single one. Calls may
// overlap: they hold connection_lock_ shared, while a discovery that finds the connection down
// holds it alone. The last note and the standby list have mutexes of their own.
class NatsMetricsSource final : public tools::MetricsSource {
 public:
  NatsMetricsSource(plexa::nats::NatsClient* client, std::string service, std::string app, std::string server,
                    uint32_t window_ms)
      : client_(client), service_(std::move(service)), app_(std::move(app)), server_(std::move(server)),
        window_ms_(window_ms) {}

  bool Targets(std::vector<tools::MetricsTarget>* targets, std::string* error) override {
    std::vector<plexa::nats::NatsHost> hosts;
    // Cleared before discovery, so a failed call leaves no targets of an earlier one behind.
    targets->clear();
    // A broker that is gone answers nothing: Discover says so (kBroker),
    // which is no empty fleet. With the connection down Discover may make
    // it anew: no ask may use it meanwhile.
    std::shared_lock<std::shared_mutex> shared(connection_lock_, std::defer_lock);
    std::unique_lock<std::shared_mutex> alone(connection_lock_, std::defer_lock);
    client_->Connected() ? shared.lock() : alone.lock();
    std::string note;
    if (client_->Discover(window_ms_, &hosts, error, &note) != plexa::nats::NatsStatus::kOk) return false;
    {
      // What the bounds kept out is said once until it changes, not at every scrape.
      std::lock_guard<std::mutex> guard(note_lock_);
      if (note != last_note_ && !note.empty()) std::fprintf(stderr, "mproxyctl: discovery: %s\n", note.c_str());
      // An empty note is stored too: a limit that goes away and later returns with the same text
      // is printed again.
      last_note_ = note;
    }
    const double now = static_cast<double>(std::time(nullptr));
    std::vector<tools::MetricsTarget> standing_by;
    for (const plexa::nats::NatsHost& h : hosts) {
      if (h.service != service_ || (!app_.empty() && h.app != app_) || (!server_.empty() && h.server != server_)) {
        continue;
      }
      tools::MetricsTarget t = tools::TargetNamed(h.app, h.server);
      t.machine = h.machine;
      t.pid = h.pid;
      // Start time is now less the uptime, cut to whole seconds: now 1000 and an uptime of 2500 ms
      // give 997.5, stored as 997.
      t.start_time_s = static_cast<double>(static_cast<long long>(now - static_cast<double>(h.uptime_ms) / 1000));
      t.module_version = h.module_version;
      // A duplicate that does not serve refuses the subject: the one
      // serving answers for it.
      if (h.state == "serving") {
        targets->push_back(t);
      } else if (h.duplicate) {
        // A host that is neither serving nor a duplicate goes into neither list.
        standing_by.push_back(t);
      }
    }
    {
      std::lock_guard<std::mutex> guard(standing_by_lock_);
      // Replaced as a whole after each successful discovery; a failed one returns earlier and
      // leaves the previous list in place.
      standing_by_ = std::move(standing_by);
    }
    // A server asked for by name stays a target even when no serving host matched, so its absence
    // shows as a failed ask instead of an empty list. A filter on the application alone adds
    // nothing.
    if (targets->empty() && !server_.empty()) targets->push_back(tools::TargetNamed(app_, server_));
    return true;
  }

  void AskAll(const std::vector<tools::MetricsTarget>& targets, uint32_t budget_ms,
              std::vector<tools::ProxyMetrics>* out) override {
    std::vector<plexa::nats::NatsAsk> asks;
    for (const tools::MetricsTarget& t : targets) {
      // Two asks for each target, function 1 and then 2; the reading of the replies below depends
      // on this order.
      for (int32_t function : {1, 2}) asks.push_back({{t.app, t.server, service_}, "mproxy", function});
    }
    std::vector<plexa::nats::NatsReply> replies;
    {
      // Held for the whole batch: other asks may run beside it, but a discovery that needs the
      // lock alone waits until the batch ends.
      std::shared_lock<std::shared_mutex> shared(connection_lock_);
      client_->CallAll(asks, budget_ms, &replies);
    }
    out->clear();
    for (size_t i = 0; i < targets.size(); ++i) {
      tools::ProxyMetrics p = tools::MetricsOf(targets[i]);
      // Replies are matched by position, so there must be one for each ask, in the same order: the
      // target at index 3 has its status at 6 and its threads at 7.
      plexa::nats::NatsReply& status = replies[2 * i];
      plexa::nats::NatsReply& threads = replies[2 * i + 1];
      p.status = std::move(status.answer);
      p.threads = std::move(threads.answer);
      // Both answers are moved in whether or not their calls succeeded; the two success flags and
      // error texts passed here tell which of them count.
      tools::SettleProxyMetrics(&p, status.status == plexa::nats::NatsStatus::kOk, status.error,
                                threads.status == plexa::nats::NatsStatus::kOk, threads.error);
      out->push_back(std::move(p));
    }
  }

  bool CallOne(const tools::MetricsTarget& target, const std::string& plugin, int32_t function, uint32_t budget_ms,
               plexa::reference::Table* answer, std::string* error) override {
    std::shared_lock<std::shared_mutex> shared(connection_lock_);
    return client_->Call({target.app, target.server, service_}, plugin, function, {}, budget_ms, answer, error) ==
           plexa::nats::NatsStatus::kOk;
  }

  std::vector<tools::MetricsTarget> StandingBy() override {
    std::lock_guard<std::mutex> guard(standing_by_lock_);
    return standing_by_;
  }

  bool Reachable(std::string* why) override {
    // Waits while a discovery holds the lock alone, so the state is not read in the middle of a
    // reconnect.
    std::shared_lock<std::shared_mutex> shared(connection_lock_);
    if (client_->Connected()) return true;
    *why = "the broker connection is down (reconnecting, or closed)";
    return false;
  }

  bool SlowTargets() const override { return true; }

  std::string NoTargets() const override {
    return "no host serving " + service_ + (app_.empty() ? "" : " for " + app_) + " answered discovery within " +
           std::to_string(window_ms_) + " ms";
  }
  std::string NoTargetsHint() const override {
    return "`mproxyctl --nats URL ps` lists the hosts the broker reaches; a longer --window MS waits longer";
  }

 private:
  // Not kept alive from here: this source must not be used once the transport has reset its client
  // in Shutdown.
  plexa::nats::NatsClient* const client_;  // owned by the transport
  std::shared_mutex connection_lock_;       // held alone while the connection may be made anew
  const std::string service_, app_, server_;
  const uint32_t window_ms_;
  std::mutex note_lock_;
  std::string last_note_;  // guarded by note_lock_
  std::mutex standing_by_lock_;  // guards standing_by_
  std::vector<tools::MetricsTarget> standing_by_;
};

}  // namespace

std::unique_ptr<tools::MetricsSource> NewNatsMetricsSource(plexa::nats::NatsClient* client, std::string service,
                                                           std::string app, std::string server,
                                                           uint32_t window_ms) {
  return std::make_unique<NatsMetricsSource>(client, std::move(service), std::move(app), std::move(server),
                                             window_ms);
}

}  // namespace ctl
