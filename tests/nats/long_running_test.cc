// The tool and the host over a broker that goes away, refuses them, or
// loses a host in the middle of a call: real nats-server brokers and
// plexa-host processes, asked through mproxyctl and the tool's client.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "nats/client.h"
#include "nats/connection.h"
#include "nats/subjects.h"
#include "tests/nats/client_rig.h"
#include "tests/nats/nats_rig.h"

namespace {

using namespace std::chrono_literals;

using nats_rig::At;
using nats_rig::Broker;
using nats_rig::Child;
using nats_rig::CtlResult;
using nats_rig::Host;
using nats_rig::ReadFile;
using nats_rig::RunCtl;
using nats_rig::TempDir;
using nats_rig::WaitUntil;
using plexa::nats::NatsClient;
using plexa::nats::NatsHost;
using plexa::nats::NatsStatus;

using nats_rig::Settings;

using nats_rig::WaitServing;

size_t CountOf(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
  return n;
}

// The lines of |text| that hold |part|.
size_t LinesWith(const std::string& text, const std::string& part) {
  size_t n = 0, start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    if (text.substr(start, end - start).find(part) != std::string::npos) ++n;
  }
  return n;
}

// GET /metrics from 127.0.0.1:|port|: the body, or "" when it cannot be had.
std::string Scrape(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  const size_t body = response.find("\r\n\r\n");
  return body == std::string::npos ? "" : response.substr(body + 4);
}

// Whether |metrics| says that |server| is up.
bool ShowsUp(const std::string& metrics, const std::string& server) {
  std::istringstream lines(metrics);
  for (std::string line; std::getline(lines, line);) {
    if (line.compare(0, 10, "mproxy_up{") == 0 && line.find("server=\"" + server + "\"") != std::string::npos &&
        line.size() > 2 && line.compare(line.size() - 2, 2, " 1") == 0) {
      return true;
    }
  }
  return false;
}

// A broker configuration with one user in its authorization block.
void WriteUsersConfig(const std::string& path, const std::string& user, const std::string& password) {
  std::ofstream(path) << "authorization {\n  users = [\n    {user: \"" << user << "\", password: \"" << password
                      << "\"}\n  ]\n}\n";
}

class NatsLongRunningTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    nats_rig::PrepareHostEnvironment(dir_.path());
  }
  std::vector<std::string> HostArgs(const std::string& url, const std::string& server, int workers = 2,
                                    const std::string& app = "") {
    return {"--nats", url, "--app", app.empty() ? "app#" + std::to_string(getpid()) : app, "--server", server,
            "--workers", std::to_string(workers)};
  }
  const std::string& d() const { return dir_.path(); }
  TempDir dir_;
};

// `watch` and `serve-metrics` over NATS, and the tool's client when told to
// keep reconnecting: the broker killed and started again on its port, and
// all come back without a restart of their own; while it is away the
// client fails at once.
TEST_F(NatsLongRunningTest, WatchAndTheLongRunningClientSurviveABrokerRestart) {
  Broker broker(d());
  ASSERT_TRUE(broker.Start());
  Host host(d(), "host", HostArgs(broker.url(), "wr#1"));
  NatsClient tool;
  tool.KeepReconnecting(true);
  std::string error;
  ASSERT_EQ(tool.Connect(Settings(broker.url()), &error), NatsStatus::kOk) << error;
  ASSERT_TRUE(WaitServing(tool, "wr#1")) << host.Log();

  const std::string out = d() + "/watch.out";
  Child watch({nats_rig::CtlProgram(), "--nats", broker.url(), "--server", "wr#1", "--timeout", "2000", "--json",
               "watch", "--interval", "200"},
              out, d() + "/watch.err");
  ASSERT_TRUE(watch.started());
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find("\"stale\":false") != std::string::npos; }, 30s))
      << ReadFile(out) << ReadFile(d() + "/watch.err");
  const std::string exporter_out = d() + "/serve-metrics.out";
  Child exporter({nats_rig::CtlProgram(), "--nats", broker.url(), "--timeout", "2000", "serve-metrics", "--listen",
                  "127.0.0.1:0"},
                 exporter_out, d() + "/serve-metrics.err");
  int port = 0;
  ASSERT_TRUE(WaitUntil([&] {
    const std::string text = ReadFile(exporter_out);
    const size_t at = text.find("http://127.0.0.1:");
    if (at != std::string::npos) port = std::atoi(text.c_str() + at + std::strlen("http://127.0.0.1:"));
    return port > 0;
  }, 30s)) << ReadFile(d() + "/serve-metrics.err");
  ASSERT_TRUE(WaitUntil([&] { return ShowsUp(Scrape(port), "wr#1"); }, 30s)) << Scrape(port);

  broker.Kill();
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find("\"stale\":true") != std::string::npos; }, 30s))
      << ReadFile(out);
  ASSERT_TRUE(WaitUntil([&] { return !tool.Connected(); }, 30s));
  plexa::reference::Table t;
  EXPECT_EQ(tool.Call(At("wr#1"), "mproxy", 1, {}, 30000, &t, &error), NatsStatus::kBroker);
  EXPECT_NE(error.find("reconnecting"), std::string::npos) << error;
  std::vector<NatsHost> hosts;
  EXPECT_EQ(tool.Discover(500, &hosts, &error), NatsStatus::kBroker) << "an outage is no empty fleet";

  ASSERT_TRUE(broker.Restart());
  EXPECT_TRUE(WaitUntil([&] {
    const std::string text = ReadFile(out);
    return text.find("\"stale\":false", text.rfind("\"stale\":true")) != std::string::npos;
  }, 60s)) << "watch stayed stale\n" << ReadFile(out).substr(ReadFile(out).size() > 2000 ? ReadFile(out).size() - 2000 : 0);
  EXPECT_TRUE(WaitServing(tool, "wr#1", 60s)) << host.Log();
  EXPECT_TRUE(WaitUntil([&] { return ShowsUp(Scrape(port), "wr#1"); }, 60s))
      << "the exporter lost the fleet\n" << Scrape(port) << ReadFile(d() + "/serve-metrics.err");
  EXPECT_TRUE(exporter.Running());
  exporter.Signal();
  exporter.Wait(30s);
  EXPECT_TRUE(watch.Running());
  watch.Signal();
  watch.Wait(30s);
  EXPECT_EQ(host.Stop(), 0) << host.Log();
}

// watch --count N: the exit code is the last refresh's; the host gone
// after the first answer leaves the last two refreshes without answer.
TEST_F(NatsLongRunningTest, WatchCountFailsWhenItsLastRefreshFailed) {
  Broker broker(d());
  ASSERT_TRUE(broker.Start());
  Host host(d(), "host", HostArgs(broker.url(), "wc#1"));
  NatsClient tool;
  std::string error;
  ASSERT_EQ(tool.Connect(Settings(broker.url()), &error), NatsStatus::kOk) << error;
  ASSERT_TRUE(WaitServing(tool, "wc#1")) << host.Log();
  const std::string out = d() + "/watch.out";
  Child watch({nats_rig::CtlProgram(), "--nats", broker.url(), "--server", "wc#1", "--timeout", "2000", "--json",
               "watch", "--count", "3", "--interval", "3000"},
              out, d() + "/watch.err");
  ASSERT_TRUE(WaitUntil([&] { return ReadFile(out).find("\"stale\":false") != std::string::npos; }, 30s))
      << ReadFile(d() + "/watch.err");
  host.Signal(SIGKILL);
  ASSERT_TRUE(WaitUntil([&] { return !host.Running(); }, 30s));
  EXPECT_EQ(watch.Wait(60s), 2) << ReadFile(out) << ReadFile(d() + "/watch.err");
  const std::string text = ReadFile(out);
  EXPECT_EQ(CountOf(text, "\"stale\":false"), 1u) << text;
  EXPECT_NE(text.find("\"stale\":true"), std::string::npos) << text;
  EXPECT_NE(ReadFile(d() + "/watch.err").find("the last refresh failed"), std::string::npos);
}

// ps with --app / --server, over the broker and on the hosts' own machine,
// and the one uptime format of both.
TEST_F(NatsLongRunningTest, PsFiltersByIdentitiesOverTheBrokerAndLocally) {
  Broker broker(d());
  ASSERT_TRUE(broker.Start());
  const std::string alpha = "alpha#" + std::to_string(getpid()), beta = "beta#" + std::to_string(getpid());
  Host one(d(), "one", HostArgs(broker.url(), "pf#1", 1, alpha));
  Host two(d(), "two", HostArgs(broker.url(), "pf#2", 1, beta));
  Host three(d(), "three", HostArgs(broker.url(), "pf#3", 1, alpha));
  NatsClient tool;
  std::string error;
  ASSERT_EQ(tool.Connect(Settings(broker.url()), &error), NatsStatus::kOk) << error;
  for (const auto& host : {At("pf#1", alpha), At("pf#2", beta), At("pf#3", alpha)}) {
    ASSERT_TRUE(WaitServing(tool, host)) << host.server;
  }
  ASSERT_TRUE(WaitUntil([&] {
    const CtlResult r = RunCtl(d(), {"ps"});
    return LinesWith(r.out, "pf#") == 3;
  }, 30s)) << "the local pipes";

  static const struct {
    std::vector<std::string> filter;
    std::vector<std::string> listed;
  } cases[] = {
      {{}, {"pf#1", "pf#2", "pf#3"}},
      {{"--app", "alpha#"}, {"pf#1", "pf#3"}},
      {{"--server", "pf#2"}, {"pf#2"}},
      {{"--app", "alpha#", "--server", "pf#3"}, {"pf#3"}},
      {{"--app", "alpha#", "--server", "pf#2"}, {}},
      {{"--app", "nosuch#9"}, {}},
  };
  const std::regex uptime("\\b[0-9]{2}:[0-9]{2}:[0-9]{2}\\b");
  for (const bool remote : {true, false}) {
    for (const auto& c : cases) {
      std::vector<std::string> args;
      if (remote) args = {"--nats", broker.url()};
      for (const std::string& a : c.filter) args.push_back(a == "alpha#" ? alpha : a);
      args.push_back("ps");
      const CtlResult r = RunCtl(d(), args);
      std::string label = remote ? "over NATS:" : "locally:";
      for (const std::string& a : c.filter) label += " " + a;
      EXPECT_EQ(r.code, 0) << label << "\n" << r.err;
      // A host's row is the line with its process id.
      size_t rows = 0;
      for (const Host* h : {&one, &two, &three}) rows += LinesWith(r.out, " " + std::to_string(h->pid()) + " ");
      EXPECT_EQ(rows, c.listed.size()) << label << "\n" << r.out;
      for (const std::string& server : c.listed) {
        EXPECT_NE(r.out.find(server), std::string::npos) << label << "\n" << r.out;
      }
      if (!c.listed.empty()) {
        EXPECT_TRUE(std::regex_search(r.out, uptime)) << label << ": uptime as HH:MM:SS\n" << r.out;
      }
    }
  }
  for (const bool remote : {true, false}) {
    std::vector<std::string> args;
    if (remote) args = {"--nats", broker.url()};
    const CtlResult r = RunCtl(d(), [&] {
      args.insert(args.end(), {"--server", "pf#2", "--json", "ps"});
      return args;
    }());
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"uptime_s\":"), std::string::npos) << r.out;
    EXPECT_EQ(CountOf(r.out, "\"server\":\"pf#"), 1u) << r.out;
  }
  EXPECT_EQ(one.Stop(), 0);
  EXPECT_EQ(two.Stop(), 0);
  EXPECT_EQ(three.Stop(), 0);
}

// A host killed while a call of the tool runs in it: the tool says the host
// has gone, and that the function may have run, instead of waiting out its
// time-out to blame a slow function.
TEST_F(NatsLongRunningTest, AHostKilledWithACallInHandIsReportedGone) {
  Broker broker(d());
  ASSERT_TRUE(broker.Start());
  Host host(d(), "host", HostArgs(broker.url(), "kh#1", 2));
  NatsClient tool;
  std::string error;
  ASSERT_EQ(tool.Connect(Settings(broker.url()), &error), NatsStatus::kOk) << error;
  ASSERT_TRUE(WaitServing(tool, "kh#1")) << host.Log();
  CtlResult r;
  std::thread call([&] {
    r = RunCtl(d(), {"--nats", broker.url(), "--server", "kh#1", "--timeout", "45000", "call", "work", "0",
                     "ms=10000"});
  });
  // The threads function shows a worker in the work plug-in: the call is in hand.
  const bool in_hand = WaitUntil([&] {
    plexa::reference::Table t;
    std::string e;
    if (tool.Call(At("kh#1"), "mproxy", 2, {}, 2000, &t, &e) != NatsStatus::kOk) return false;
    for (size_t row = 0; row < t.rows.size(); ++row) {
      const std::string* plugin = t.Find("PluginId", row);
      if (plugin != nullptr && *plugin == "work") return true;
    }
    return false;
  }, 30s);
  host.Signal(SIGKILL);
  call.join();
  ASSERT_TRUE(in_hand) << host.Log();
  EXPECT_EQ(r.code, 3) << r.err;
  EXPECT_NE(r.err.find("has gone from the broker with the request in hand"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("may or may not have run"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("may take longer"), std::string::npos) << r.err;
  // The next call finds nobody at once.
  r = RunCtl(d(), {"--nats", broker.url(), "--server", "kh#1", "status"});
  EXPECT_EQ(r.code, 2) << r.err;
}

// A broker with users (an authorization block) refusing a host: one
// outcome whatever the run, the same line with credentials from the
// environment or from --nats-auth; the host serves its local channel, asks
// again and again with a back-off and says so once; once the broker knows
// the user, the host serves on it.
TEST_F(NatsLongRunningTest, AHostRefusedByTheBrokerKeepsItsLocalChannelAndRetries) {
  const std::string wrong_file = d() + "/wrong-auth";
  std::ofstream(wrong_file) << "user = ops\npassword = not-the-password\n";
  chmod(wrong_file.c_str(), 0600);
  const std::string stranger_file = d() + "/stranger-auth";
  std::ofstream(stranger_file) << "user = stranger\npassword = pw-of-stranger\n";
  chmod(stranger_file.c_str(), 0600);
  static const struct {
    const char* name;
    std::vector<std::string> extra_args;
    std::vector<std::string> env;
    const char* line;
  } kCases[] = {
      {"none", {}, {}, "refused the credentials: none were given"},
      {"env", {}, {"PLEXA_NATS_USER=ops", "PLEXA_NATS_PASSWORD=not-the-password"},
       "refused the credentials for user ops"},
      {"file", {"--nats-auth", "@wrong"}, {}, "refused the credentials for user ops"},
      {"stranger", {"--nats-auth", "@stranger"}, {}, "refused the credentials for user stranger"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string dir = d() + "/" + c.name;
    std::filesystem::create_directories(dir);
    const std::string config = dir + "/broker.conf";
    WriteUsersConfig(config, "ops", "s3cret-pw");
    Broker broker(dir);
    ASSERT_TRUE(broker.Start(0, {"-c", config}));
    const std::string server = std::string("cr-") + c.name + "#1";
    std::vector<std::string> args = HostArgs(broker.url(), server, 1);
    for (const std::string& a : c.extra_args) {
      args.push_back(a == "@wrong" ? wrong_file : a == "@stranger" ? stranger_file : a);
    }
    Host host(dir, "host", args, c.env);
    ASSERT_TRUE(host.WaitLog(c.line, 30s)) << host.Log();
    // Three more refusals seen by the broker: the host asked again, and
    // said so only once.
    ASSERT_TRUE(WaitUntil([&] { return CountOf(broker.Log(), "authentication error") >= 4; }, 60s))
        << broker.Log();
    EXPECT_TRUE(host.Running()) << host.Log();
    const std::string log = host.Log();
    EXPECT_EQ(CountOf(log, c.line), 1u) << log;
    EXPECT_EQ(log.find("Connection Closed"), std::string::npos) << log;
    EXPECT_EQ(log.find("not-the-password"), std::string::npos) << "a secret in the log";
    EXPECT_EQ(log.find("pw-of-stranger"), std::string::npos) << "a secret in the log";
    const CtlResult local = RunCtl(dir, {"--server", server, "status"});
    EXPECT_EQ(local.code, 0) << "the local channel serves meanwhile: " << local.err;

    if (std::string(c.name) == "env") {
      // The operator gives the host's user its password on the broker.
      WriteUsersConfig(config, "ops", "not-the-password");
      ASSERT_TRUE(broker.Restart());
      EXPECT_TRUE(host.WaitLog("serving plexa.mgmt." + At(server).app + "." + server + ".mproxy.admin", 60s))
          << host.Log();
      plexa::nats::NatsSettings s = Settings(broker.url());
      s.user = "ops";
      s.password = "not-the-password";
      NatsClient tool;
      std::string error;
      ASSERT_EQ(tool.Connect(s, &error), NatsStatus::kOk) << error;
      EXPECT_TRUE(WaitServing(tool, server)) << host.Log();
      EXPECT_EQ(CountOf(host.Log(), c.line), 1u) << host.Log();
    }
    EXPECT_EQ(host.Stop(), 0) << host.Log();
  }
}

// Claim requests on a subject, counted as the broker delivers them.
void CountMessage(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  ++*static_cast<std::atomic<int>*>(closure);
  natsMsg_Destroy(msg);
}

// A second host for a served identity asks for the subject at each of its
// proxy's registrations (twice a second); it logs its refusal when it
// begins and its take-over when it ends, not at every answer.
TEST_F(NatsLongRunningTest, ARefusedDuplicateLogsTheRefusalOnce) {
  Broker broker(d());
  ASSERT_TRUE(broker.Start());
  auto first = std::make_unique<Host>(d(), "first", HostArgs(broker.url(), "dup#1"));
  NatsClient tool;
  std::string error;
  ASSERT_EQ(tool.Connect(Settings(broker.url()), &error), NatsStatus::kOk) << error;
  ASSERT_TRUE(WaitServing(tool, "dup#1")) << first->Log();

  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, broker.url().c_str()), NATS_OK);
  std::atomic<int> claims{0};
  natsSubscription* sub = nullptr;
  ASSERT_EQ(natsConnection_Subscribe(&sub, nc, plexa::nats::ClaimSubject(At("dup#1").app, "dup#1", "mproxy").c_str(), &CountMessage,
                                     &claims),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);

  // The same identities, as on another machine: its local pipe elsewhere.
  const std::string elsewhere = d() + "/second-machine";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  Host second(d(), "second", HostArgs(broker.url(), "dup#1", 1), {"PLEXA_PIPE_DIR=" + elsewhere});
  const std::string refusal = "another host already serves plexa.mgmt." + At("dup#1").app + ".dup#1.mproxy.admin";
  ASSERT_TRUE(second.WaitLog(refusal, 30s)) << second.Log();
  // Twenty claims asked and answered: about ten seconds of refusals.
  ASSERT_TRUE(WaitUntil([&] { return claims.load() >= 20; }, 60s)) << claims.load();
  EXPECT_EQ(CountOf(second.Log(), refusal), 1u) << second.Log();
  // A subscriber that never answers keeps a claim from being free: it goes first.
  natsSubscription_Destroy(sub);
  sub = nullptr;
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);

  EXPECT_EQ(first->Stop(), 0);
  first.reset();
  ASSERT_TRUE(second.WaitLog("is free now", 30s)) << second.Log();
  ASSERT_TRUE(WaitServing(tool, "dup#1")) << second.Log();
  const std::string log = second.Log();
  EXPECT_EQ(CountOf(log, refusal), 1u) << log;
  EXPECT_EQ(CountOf(log, "is free now"), 1u) << log;
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  EXPECT_EQ(second.Stop(), 0) << second.Log();
}

}  // namespace
