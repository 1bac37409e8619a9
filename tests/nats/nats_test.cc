// The remote channel across processes over a real NATS broker: plexa-host
// processes with --nats, asked through the tool's NATS client
// (nats/client.h) as mproxyctl --nats asks them.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <nats/nats.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "framework/esb.h"
#include "framework/iknown.h"
#include "framework/reference/bus.h"
#include "framework/reference/message.h"
#include "nats/connection.h"
#include "nats/subjects.h"
#include "framework/reference/pack.h"
#include "tests/nats/client_rig.h"
#include "tests/nats/nats_rig.h"
#include "nats/bus_transport.h"
#include "nats/client.h"

namespace {

using namespace std::chrono_literals;

using nats_rig::At;
using nats_rig::Broker;
using nats_rig::Host;
using nats_rig::TempDir;
using nats_rig::WaitUntil;
using plexa::nats::NatsClient;
using plexa::nats::NatsHost;
using plexa::nats::NatsStatus;

// "管理代理忙，缓存空间已满" as its GBK bytes, and as UTF-8.
const std::string kBusyGbk =
    "\xB9\xDC\xC0\xED\xB4\xFA\xC0\xED\xC3\xA6\xA3\xAC\xBB\xBA\xB4\xE6\xBF\xD5\xBC\xE4\xD2\xD1\xC2\xFA";
const std::string kBusyUtf8 = "管理代理忙，缓存空间已满";

using nats_rig::Settings;

std::unique_ptr<NatsClient> Connect(const std::string& url) {
  auto c = std::make_unique<NatsClient>();
  std::string error;
  if (c->Connect(Settings(url), &error) != NatsStatus::kOk) {
    ADD_FAILURE() << error;
    return nullptr;
  }
  return c;
}

// Discovery until it lists |count| hosts (each pass the tool's 500 ms).
std::vector<NatsHost> DiscoverAll(NatsClient& c, size_t count, std::chrono::milliseconds limit = 30s) {
  std::vector<NatsHost> hosts;
  WaitUntil([&] {
    std::string error;
    return c.Discover(500, &hosts, &error) == NatsStatus::kOk && hosts.size() >= count;
  }, limit);
  return hosts;
}

std::string Field(const plexa::reference::Table& t, const std::string& name) {
  const std::string* v = t.Find(name);
  return v ? *v : "<none>";
}

// GET |path| from 127.0.0.1:|port| with |accept|: the whole response, head
// and body, or "" when it cannot be had.
std::string HttpGet(int port, const std::string& path, const std::string& accept) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return "";
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string response;
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: " + accept +
                              "\r\nConnection: close\r\n\r\n";
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buffer[4096];
    for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) response.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return response;
}

using nats_rig::WaitServing;

class NatsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    // Private pipes for every host this test starts (the children inherit it).
    nats_rig::PrepareHostEnvironment(dir_.path());
  }
  std::vector<std::string> HostArgs(const std::string& url, const std::string& server, int workers = 2) {
    return {"--nats", url, "--app", "app#" + std::to_string(getpid()), "--server", server, "--workers",
            std::to_string(workers)};
  }
  TempDir dir_;
};

TEST(NatsSubjectTest, EscapesWhatSubjectsCannotHold) {
  static const struct {
    const char* in;
    const char* token;
  } cases[] = {
      {"host#1", "host#1"},
      {"gw-3_a#7", "gw-3_a#7"},
      {"a.b", "a%2Eb"},
      {"*", "%2A"},
      {">", "%3E"},
      {"two words", "two%20words"},
      {"tab\there", "tab%09here"},
      {"50%", "50%25"},
      {"\xB9\xDC", "%B9%DC"},
      {"", "%"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(plexa::nats::EscapeSubjectToken(c.in), c.token) << c.in;
    std::string back;
    EXPECT_TRUE(plexa::nats::UnescapeSubjectToken(c.token, &back)) << c.token;
    EXPECT_EQ(back, c.in) << c.token;
  }
  for (const char* bad : {"", "%2", "%zz", "%41", "a.b", "a%2e"}) {
    std::string back;
    EXPECT_FALSE(plexa::nats::UnescapeSubjectToken(bad, &back)) << bad;
  }
  using plexa::nats::Level;
  EXPECT_EQ(plexa::nats::ServiceSubject("ord#1", "gw#3", "mproxy", Level::kAdmin), "plexa.mgmt.ord#1.gw#3.mproxy.admin");
  EXPECT_EQ(plexa::nats::ServiceSubject("ord#1", "gw#3", "mproxy", Level::kRead), "plexa.mgmt.ord#1.gw#3.mproxy.read");
  EXPECT_EQ(plexa::nats::ServiceSubject("x y", "a.b", "m x", Level::kRead), "plexa.mgmt.x%20y.a%2Eb.m%20x.read");
  EXPECT_EQ(plexa::nats::ClaimSubject("ord#1", "a.b", "mproxy"), "plexa.claim.ord#1.a%2Eb.mproxy");
}

TEST(NatsSettingsTest, CredentialsNeverComeFromTheUrl) {
  plexa::nats::NatsSettings s;
  std::string error;
  EXPECT_FALSE(plexa::nats::ParseNatsUrls("nats://user:secret@127.0.0.1:4222", &s, &error));
  EXPECT_NE(error.find("--nats-auth"), std::string::npos) << error;
  EXPECT_EQ(error.find("secret"), std::string::npos) << error;
  EXPECT_FALSE(plexa::nats::ParseNatsUrls("http://127.0.0.1:4222", &s, &error));
  EXPECT_FALSE(plexa::nats::ParseNatsUrls(" , ", &s, &error));
  ASSERT_TRUE(plexa::nats::ParseNatsUrls("127.0.0.1:1, tls://b:2", &s, &error)) << error;
  EXPECT_EQ(s.urls, (std::vector<std::string>{"nats://127.0.0.1:1", "tls://b:2"}));
  EXPECT_TRUE(s.secure());

  TempDir dir;
  const std::string path = dir.path() + "/auth";
  std::ofstream(path) << "# broker account\nuser = ops\npassword = p=w\n";
  chmod(path.c_str(), 0600);
  std::string warning;
  ASSERT_TRUE(plexa::nats::LoadNatsAuthFile(path, &s, &error, &warning)) << error;
  EXPECT_EQ(s.user, "ops");
  EXPECT_EQ(s.password, "p=w");
  EXPECT_TRUE(warning.empty());
  chmod(path.c_str(), 0644);
  ASSERT_TRUE(plexa::nats::LoadNatsAuthFile(path, &s, &error, &warning));
  EXPECT_NE(warning.find("other users"), std::string::npos);
  std::ofstream(path) << "user = ops\npasword = hunter2\n";
  EXPECT_FALSE(plexa::nats::LoadNatsAuthFile(path, &s, &error, &warning));
  EXPECT_EQ(error.find("hunter2"), std::string::npos) << "a secret in an error text: " << error;
  std::ofstream(path) << "user = ops\ntoken = t\npassword = x\n";
  EXPECT_FALSE(plexa::nats::LoadNatsAuthFile(path, &s, &error, &warning));
}

TEST(NatsSettingsTest, BusyTextDecodesFromGbk) {
  EXPECT_EQ(plexa::nats::GbkToUtf8(kBusyGbk), kBusyUtf8);
  EXPECT_EQ(plexa::nats::GbkToUtf8("ok \xFF"), "ok \\xFF");
}

// Three hosts on a cluster of three, each host and each tool on another
// member, so that requests and answers cross routes as between machines.
TEST_F(NatsTest, ThreeHostsAcrossAClusterAnswerOnlyTheirAskers) {
  nats_rig::Cluster cluster(dir_.path());
  ASSERT_TRUE(cluster.Start()) << "the three brokers did not form their routes";
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < 3; ++i) {
    hosts.push_back(std::make_unique<Host>(dir_.path(), "host" + std::to_string(i),
                                           HostArgs(cluster.node(i).url(), "svr#" + std::to_string(i))));
    ASSERT_TRUE(hosts.back()->started());
  }
  auto tool = Connect(cluster.node(1).url());
  ASSERT_NE(tool, nullptr);
  std::vector<NatsHost> found = DiscoverAll(*tool, 3);
  ASSERT_EQ(found.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const NatsHost& h = found[static_cast<size_t>(i)];
    EXPECT_EQ(h.server, "svr#" + std::to_string(i));
    EXPECT_EQ(h.app, "app#" + std::to_string(getpid()));
    EXPECT_EQ(h.service, "mproxy");
    EXPECT_EQ(h.subject, "plexa.mgmt.app#" + std::to_string(getpid()) + ".svr#" + std::to_string(i) + ".mproxy.admin");
    EXPECT_EQ(h.read_subject, "plexa.mgmt.app#" + std::to_string(getpid()) + ".svr#" + std::to_string(i) + ".mproxy.read");
    EXPECT_EQ(h.pid, hosts[static_cast<size_t>(i)]->pid());
    EXPECT_EQ(h.workers, 2);
    EXPECT_FALSE(h.machine.empty());
    EXPECT_FALSE(h.duplicate);
  }
  for (int i = 0; i < 3; ++i) {
    const std::string server = "svr#" + std::to_string(i);
    auto asker = Connect(cluster.node((i + 2) % 3).url());
    ASSERT_NE(asker, nullptr);
    ASSERT_TRUE(WaitServing(*asker, server)) << hosts[static_cast<size_t>(i)]->Log();
    plexa::reference::Table t;
    std::string error;
    ASSERT_EQ(asker->Call(At(server), "mproxy", 0, {}, 5000, &t, &error), NatsStatus::kOk) << error;
    EXPECT_EQ(t.return_code, 0);
    EXPECT_GE(t.rows.size(), 5u) << "the proxy's five functions";
    ASSERT_EQ(asker->Call(At(server), "echo", 0, {{"greeting", "hello " + server}}, 5000, &t, &error),
              NatsStatus::kOk) << error;
    EXPECT_EQ(Field(t, "greeting"), "hello " + server);
    ASSERT_EQ(asker->Call(At(server), "mproxy", 1, {}, 5000, &t, &error), NatsStatus::kOk) << error;
    EXPECT_GE(std::atoi(Field(t, "req_count").c_str()), 3) << "status counts the remote requests";
    // An unknown plug-in: the answer's return code -1, not a failure of the channel.
    ASSERT_EQ(asker->Call(At(server), "nosuch", 0, {}, 5000, &t, &error), NatsStatus::kOk) << error;
    EXPECT_EQ(t.return_code, -1);
  }
  // 8 tools at once, each on some member, each asking every host: every
  // answer carries the asker's own nonce, and only that.
  constexpr int kTools = 8, kCalls = 30;
  std::atomic<int> wrong{0}, failed{0}, ok{0};
  std::vector<std::thread> tools;
  for (int k = 0; k < kTools; ++k) {
    tools.emplace_back([&, k] {
      auto c = std::make_unique<NatsClient>();
      std::string error;
      if (c->Connect(Settings(cluster.node(k % 3).url()), &error) != NatsStatus::kOk) {
        failed += kCalls;
        return;
      }
      for (int n = 0; n < kCalls; ++n) {
        const std::string server = "svr#" + std::to_string((k + n) % 3);
        const std::string nonce = "tool" + std::to_string(k) + "-" + std::to_string(n);
        plexa::reference::Table t;
        if (c->Call(At(server), "echo", 0, {{"nonce", nonce}}, 10000, &t, &error) != NatsStatus::kOk) {
          ++failed;
        } else if (Field(t, "nonce") != nonce) {
          ++wrong;
        } else {
          ++ok;
        }
      }
    });
  }
  for (auto& t : tools) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(ok.load(), kTools * kCalls);
  // And 8 mproxyctl processes at once, each on another member.
  std::vector<nats_rig::CtlResult> results(kTools);
  std::vector<std::thread> runs;
  for (int k = 0; k < kTools; ++k) {
    runs.emplace_back([&, k] {
      results[static_cast<size_t>(k)] = nats_rig::RunCtl(
          dir_.path(), {"--nats", cluster.node(k % 3).url(), "--server", "svr#" + std::to_string(k % 3), "--json",
                        "call", "echo", "0", "nonce=ctl-" + std::to_string(k)});
    });
  }
  for (auto& r : runs) r.join();
  for (int k = 0; k < kTools; ++k) {
    const nats_rig::CtlResult& r = results[static_cast<size_t>(k)];
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_NE(r.out.find("\"ctl-" + std::to_string(k) + "\""), std::string::npos) << r.out;
    for (int other = 0; other < kTools; ++other) {
      if (other != k) {
        EXPECT_EQ(r.out.find("\"ctl-" + std::to_string(other) + "\""), std::string::npos) << r.out;
      }
    }
  }
  for (auto& h : hosts) EXPECT_EQ(h->Stop(), 0) << h->Log();
}

// Raw requests on the proxy's subject, each with its own reply subject, to
// see every answer as it comes (the tool's client waits for one at a time).
struct Flood {
  std::mutex lock;
  std::map<std::string, int> answers;  // reply subject -> answers seen
  std::map<std::string, std::string> texts;  // reply subject -> tag 20
  std::atomic<int> count{0};
};

void OnFloodAnswer(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  auto* f = static_cast<Flood*>(closure);
  auto m = plexa::reference::ParseStandalone(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  std::lock_guard<std::mutex> guard(f->lock);
  ++f->answers[natsMsg_GetSubject(msg)];
  if (m != nullptr && m->HasValueAt(esb_tag::kErrorText)) f->texts[natsMsg_GetSubject(msg)] = m->TextAt(esb_tag::kErrorText);
  natsMsg_Destroy(msg);
  ++f->count;
}

TEST_F(NatsTest, FullQueuesGiveTheBusyAnswerOnceToEachAsker) {
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start());
  Host host(dir_.path(), "host", HostArgs(broker.url(), "busy#1", 1));
  auto tool = Connect(broker.url());
  ASSERT_NE(tool, nullptr);
  ASSERT_TRUE(WaitServing(*tool, "busy#1")) << host.Log();

  natsConnection* nc = nullptr;
  natsOptions* opts = nullptr;
  natsOptions_Create(&opts);
  natsOptions_SetURL(opts, broker.url().c_str());
  natsOptions_SetSendAsap(opts, true);
  ASSERT_EQ(natsConnection_Connect(&nc, opts), NATS_OK);
  natsOptions_Destroy(opts);
  Flood flood;
  natsSubscription* sub = nullptr;
  ASSERT_EQ(natsConnection_Subscribe(&sub, nc, "flood.>", &OnFloodAnswer, &flood), NATS_OK);
  natsSubscription_SetPendingLimits(sub, -1, -1);
  ASSERT_EQ(natsConnection_Flush(nc), NATS_OK);
  // The one worker works 3 s on the first request; 512 more fill its
  // queue, and the rest must get the busy answer at once.
  const std::string work = plexa::nats::RemoteRequestBytes("work", 0, {{"ms", "5000"}});
  const std::string subject =
      plexa::nats::ServiceSubject(At("busy#1").app, "busy#1", "mproxy", plexa::nats::Level::kAdmin);
  ASSERT_EQ(natsConnection_PublishRequest(nc, subject.c_str(), "flood.work", work.data(),
                                          static_cast<int>(work.size())), NATS_OK);
  constexpr int kEchoes = 600;
  const std::string echo = plexa::nats::RemoteRequestBytes("echo", 0, {});
  for (int i = 0; i < kEchoes; ++i) {
    const std::string reply = "flood.echo." + std::to_string(i);
    ASSERT_EQ(natsConnection_PublishRequest(nc, subject.c_str(), reply.c_str(), echo.data(),
                                            static_cast<int>(echo.size())), NATS_OK);
  }
  // Once the busy answers are back the queue is full, for the 5 s of the
  // work: mproxyctl shows the busy answer decoded.
  ASSERT_TRUE(WaitUntil([&] { return flood.count.load() >= kEchoes - 513; }, 60s)) << flood.count.load();
  nats_rig::CtlResult busy_ctl =
      nats_rig::RunCtl(dir_.path(), {"--nats", broker.url(), "--server", "busy#1", "status"});
  if (busy_ctl.code == 0) {
    // Only when the tool came too late, on a loaded machine: the work was
    // done and the queue drained before its request arrived.
    EXPECT_TRUE(WaitUntil([&] {
      std::lock_guard<std::mutex> guard(flood.lock);
      return flood.answers.count("flood.work") == 1;
    }, 30s)) << "mproxyctl got an answer while the queue was full";
  } else {
    EXPECT_EQ(busy_ctl.code, 4) << busy_ctl.err;
    EXPECT_NE(busy_ctl.err.find("busy: " + kBusyUtf8), std::string::npos) << busy_ctl.err;
  }
  ASSERT_TRUE(WaitUntil([&] { return flood.count.load() >= kEchoes + 1; }, 60s)) << flood.count.load();
  natsConnection_Flush(nc);
  natsSubscription_Destroy(sub);
  natsConnection_Destroy(nc);
  std::lock_guard<std::mutex> guard(flood.lock);
  EXPECT_EQ(flood.answers.size(), static_cast<size_t>(kEchoes + 1)) << "every asker has an answer";
  EXPECT_EQ(flood.texts.count("flood.work"), 0u) << "the work request was served";
  for (const auto& a : flood.answers) EXPECT_EQ(a.second, 1) << a.first << " answered more than once";
  size_t busy = 0;
  for (const auto& t : flood.texts) {
    EXPECT_EQ(t.second, kBusyGbk) << t.first;
    ++busy;
  }
  // The queue holds 512: 512 echoes when the worker took the work request
  // first, 511 or 512 when it took it only once the queue was full.
  EXPECT_GE(busy, static_cast<size_t>(kEchoes - 513));
  EXPECT_LE(busy, static_cast<size_t>(kEchoes - 511));
  EXPECT_EQ(host.Stop(), 0) << host.Log();
}

TEST_F(NatsTest, AHostStartedBeforeItsBrokerServesOnceTheBrokerComes) {
  const int port = nats_rig::FreePort();
  const std::string url = "nats://127.0.0.1:" + std::to_string(port);
  Host host(dir_.path(), "host", HostArgs(url, "late#1"));
  ASSERT_TRUE(host.WaitLog("waiting for the broker", 30s)) << host.Log();
  ASSERT_TRUE(host.WaitLog("serving: application", 30s)) << "the local channel serves meanwhile\n" << host.Log();
  EXPECT_TRUE(host.Running());
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start(port));
  auto tool = Connect(broker.url());
  ASSERT_NE(tool, nullptr);
  EXPECT_TRUE(WaitServing(*tool, "late#1")) << host.Log();
  EXPECT_NE(host.Log().find("serving plexa.mgmt." + At("late#1").app + ".late#1.mproxy.admin"), std::string::npos)
      << host.Log();
  EXPECT_EQ(host.Stop(), 0) << host.Log();
}

TEST_F(NatsTest, BrokerKilledAndRestartedUnderLoad) {
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start());
  Host host(dir_.path(), "host", HostArgs(broker.url(), "load#1", 4));
  {
    auto tool = Connect(broker.url());
    ASSERT_NE(tool, nullptr);
    ASSERT_TRUE(WaitServing(*tool, "load#1")) << host.Log();
  }
  // Four askers, each reconnecting as a fresh tool would, until told to end.
  // The broker comes back on the same port, so its URL stays.
  const std::string url = broker.url();
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, wrong{0}, unclear{0}, clean_failures{0};
  std::atomic<int> ok_after_restart{0};
  std::atomic<bool> restarted{false};
  std::vector<std::thread> askers;
  for (int k = 0; k < 4; ++k) {
    askers.emplace_back([&, k] {
      std::unique_ptr<NatsClient> c;
      for (int n = 0; !stop.load(); ++n) {
        std::string error;
        if (c == nullptr) {
          c = std::make_unique<NatsClient>();
          if (c->Connect(Settings(url), &error) != NatsStatus::kOk) {
            EXPECT_NE(error.find("cannot reach the broker"), std::string::npos) << error;
            ++clean_failures;
            c.reset();
            std::this_thread::sleep_for(50ms);
            continue;
          }
        }
        const std::string nonce = std::to_string(k) + ":" + std::to_string(n);
        plexa::reference::Table t;
        NatsStatus s = c->Call(At("load#1"), "echo", 0, {{"nonce", nonce}}, 1000, &t, &error);
        if (s == NatsStatus::kOk) {
          (Field(t, "nonce") == nonce ? ok : wrong)++;
          if (restarted.load()) ++ok_after_restart;
        } else if (s == NatsStatus::kBroker || s == NatsStatus::kTimeout || s == NatsStatus::kNoProxy ||
                   s == NatsStatus::kFailed) {
          EXPECT_FALSE(error.empty());
          ++clean_failures;
          c.reset();
        } else {
          ++unclear;
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] { return ok.load() >= 200; }, 60s));
  broker.Kill();
  ASSERT_TRUE(host.WaitLog("lost the broker", 30s)) << host.Log();
  ASSERT_TRUE(WaitUntil([&] { return clean_failures.load() >= 4; }, 30s));
  ASSERT_TRUE(broker.Restart());
  restarted = true;
  EXPECT_TRUE(host.WaitLog("reconnected to the broker", 30s)) << host.Log();
  EXPECT_TRUE(WaitUntil([&] { return ok_after_restart.load() >= 200; }, 60s)) << host.Log();
  stop = true;
  for (auto& a : askers) a.join();
  EXPECT_EQ(wrong.load(), 0) << "an answer reached the wrong asker";
  EXPECT_EQ(unclear.load(), 0);
  EXPECT_TRUE(host.Running());
  EXPECT_EQ(host.Stop(), 0) << host.Log();
}

TEST_F(NatsTest, ABrokerWithUsersServesOnlyToolsWithCredentials) {
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start(0, {"--user", "ops", "--pass", "s3cret-pw"}));
  Host host(dir_.path(), "host", HostArgs(broker.url(), "auth#1"),
            {"PLEXA_NATS_USER=ops", "PLEXA_NATS_PASSWORD=s3cret-pw"});
  NatsClient anonymous;
  std::string error;
  EXPECT_EQ(anonymous.Connect(Settings(broker.url()), &error), NatsStatus::kBroker);
  EXPECT_NE(error.find("refused the credentials"), std::string::npos) << error;

  const std::string auth = dir_.path() + "/auth";
  std::ofstream(auth) << "user = ops\npassword = s3cret-pw\n";
  chmod(auth.c_str(), 0600);
  plexa::nats::NatsSettings s = Settings(broker.url());
  std::string warning;
  ASSERT_TRUE(plexa::nats::LoadNatsAuthFile(auth, &s, &error, &warning)) << error;
  NatsClient known;
  ASSERT_EQ(known.Connect(s, &error), NatsStatus::kOk) << error;
  EXPECT_TRUE(WaitServing(known, "auth#1")) << host.Log();
  EXPECT_EQ(host.Log().find("s3cret-pw"), std::string::npos) << "the password reached the log";
  EXPECT_EQ(host.Stop(), 0) << host.Log();
}

// tls:// with a private CA given in the auth file: host and tool verify
// the broker's certificate; without the CA the tool refuses the broker.
TEST_F(NatsTest, TlsBrokerWithAPrivateCa) {
  const std::string d = dir_.path();
  const std::string make_cert = "openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/key.pem -out " + d +
                                "/cert.pem -days 1 -subj /CN=localhost -addext subjectAltName=IP:127.0.0.1 "
                                ">/dev/null 2>&1";
  ASSERT_EQ(std::system(make_cert.c_str()), 0) << "openssl could not make a certificate";
  Broker broker(d);
  ASSERT_TRUE(broker.Start(0, {"--tls", "--tlscert", d + "/cert.pem", "--tlskey", d + "/key.pem"}));
  const std::string url = "tls://127.0.0.1:" + std::to_string(broker.port());
  const std::string auth = d + "/tls-auth";
  std::ofstream(auth) << "ca = " << d << "/cert.pem\n";
  chmod(auth.c_str(), 0600);
  Host host(d, "host", {"--nats", url, "--nats-auth", auth, "--server", "tls#1", "--workers", "1"});
  nats_rig::CtlResult r;
  ASSERT_TRUE(WaitUntil([&] {
    r = nats_rig::RunCtl(d, {"--nats", url, "--nats-auth", auth, "--server", "tls#1", "status"});
    return r.code == 0;
  }, 30s)) << r.err << host.Log();
  r = nats_rig::RunCtl(d, {"--nats", url, "--server", "tls#1", "status"});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("cannot reach the broker"), std::string::npos) << r.err;
  EXPECT_EQ(host.Stop(), 0) << host.Log();
}

TEST_F(NatsTest, ASecondHostForTheSameIdentityRefusesTheSubjectUntilTheFirstHasGone) {
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start());
  auto first = std::make_unique<Host>(dir_.path(), "first", HostArgs(broker.url(), "twin#1"));
  auto tool = Connect(broker.url());
  ASSERT_NE(tool, nullptr);
  ASSERT_TRUE(WaitServing(*tool, "twin#1")) << first->Log();
  // The same identities, as on another machine: its local pipe elsewhere.
  const std::string elsewhere = dir_.path() + "/second-machine";
  ASSERT_EQ(mkdir(elsewhere.c_str(), 0700), 0);
  Host second(dir_.path(), "second", HostArgs(broker.url(), "twin#1", 1), {"PLEXA_PIPE_DIR=" + elsewhere});
  ASSERT_TRUE(second.WaitLog("another host already serves plexa.mgmt." + At("twin#1").app + ".twin#1.mproxy.admin", 30s))
      << second.Log();
  std::vector<NatsHost> found = DiscoverAll(*tool, 2);
  ASSERT_EQ(found.size(), 2u);
  std::set<std::string> states;
  for (const NatsHost& h : found) {
    EXPECT_TRUE(h.duplicate);
    states.insert(h.state);
  }
  EXPECT_EQ(states, (std::set<std::string>{"serving", "refused"}));
  // Requests reach the first host only.
  plexa::reference::Table t;
  std::string error;
  for (int i = 0; i < 10; ++i) {
    ASSERT_EQ(tool->Call(At("twin#1"), "clock", 0, {}, 5000, &t, &error), NatsStatus::kOk) << error;
    EXPECT_EQ(Field(t, "pid"), std::to_string(first->pid()));
  }
  // metrics reports the identity once, from the host that serves it.
  {
    const std::vector<std::string> no_pipes = {"PLEXA_PIPE_DIR=" + dir_.path() + "/no-such-dir"};
    nats_rig::CtlResult r = nats_rig::RunCtl(dir_.path(), {"--nats", broker.url(), "metrics"}, no_pipes);
    EXPECT_EQ(r.code, 0) << r.err;
    size_t up_lines = 0;
    for (size_t at = 0; (at = r.out.find("\nmproxy_up{", at)) != std::string::npos; ++at) ++up_lines;
    EXPECT_EQ(up_lines, 1u) << r.out;
    const std::string served = "mproxy_up{app=\"app#" + std::to_string(getpid()) + "\",server=\"twin#1\"} 1\n";
    EXPECT_NE(r.out.find("\n" + served), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("pid=\"" + std::to_string(second.pid()) + "\""), std::string::npos) << r.out;
  }
  EXPECT_EQ(first->Stop(), 0);
  first.reset();
  ASSERT_TRUE(second.WaitLog("is free now", 30s)) << second.Log();
  ASSERT_TRUE(WaitServing(*tool, "twin#1")) << second.Log();
  ASSERT_EQ(tool->Call(At("twin#1"), "clock", 0, {}, 5000, &t, &error), NatsStatus::kOk) << error;
  EXPECT_EQ(Field(t, "pid"), std::to_string(second.pid()));
  EXPECT_EQ(second.Stop(), 0) << second.Log();
}

// ---- the host's transport in this process, on a real broker ----

// A message service that counts what the bus hands it: acknowledgements
// and everything else.
class CountingService final : public nats_rig::MessageServiceStub {
 public:
  int32_t OnMessage(IEsbMessage* m, void*) override {
    (plexa::reference::Message::From(m)->IntAt(esb_tag::kAck) == 2 ? acks : others).fetch_add(1);
    m->Release();
    return 0;
  }

  std::atomic<int64_t> acks{0}, others{0};
};

// A bus with the NATS transport on a broker of its own, a counting service,
// and a plain NATS connection to ask through.
class NatsTransportTest : public NatsTest {
 protected:
  void SetUp() override {
    NatsTest::SetUp();
    ASSERT_TRUE(broker_.Start());
    std::string error;
    plexa::nats::NatsHostInfo info;
    info.app_identity = "app#t";
    info.server_identity = kServer;
    info.service_name = "mproxy";
    info.workers = 1;
    transport_ = plexa::nats::NatsTransport::Start(bus_, factory_, Settings(broker_.url()),
                                                   info, nullptr, &error);
    ASSERT_NE(transport_, nullptr) << error;
    ASSERT_EQ(natsConnection_ConnectTo(&nc_, broker_.url().c_str()), NATS_OK);
  }
  void TearDown() override {
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
    if (transport_ != nullptr) transport_->Close();
    bus_.Stop();
  }
  // What the proxy's worker 0 sends at each start of its run.
  void Register() {
    plexa::reference::Message* reg = factory_.NewMessage();
    reg->Prepare(2, 2);
    reg->GetItem(esb_tag::kRegistration)->SetString("mproxy", 2);
    reg->GetItem(esb_tag::kRegistration)->SetString(kServer, 1);
    ASSERT_EQ(bus_.Send(reg, &service_), 0);
  }
  bool WaitAcks(int64_t n) { return WaitUntil([&] { return service_.acks.load() >= n; }, 30s); }
  // Publishes |bytes| on the service subject with a reply subject.
  void Publish(const std::string& bytes, const std::string& reply = "_INBOX.test.1") {
    ASSERT_EQ(natsConnection_PublishRequest(nc_, Subject().c_str(),
                                            reply.c_str(), bytes.data(), static_cast<int>(bytes.size())),
              NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(nc_, 10000), NATS_OK);
  }
  std::string Request() {
    return plexa::nats::RemoteRequestBytes("mproxy", 1, {});
  }
  static std::string Subject() {
    return plexa::nats::ServiceSubject("app#t", kServer, "mproxy", plexa::nats::Level::kAdmin);
  }

  static constexpr char kServer[] = "gw#7";
  Broker broker_{dir_.path()};
  plexa::reference::MessageFactory factory_;
  plexa::reference::Bus bus_{factory_};
  CountingService service_;
  std::unique_ptr<plexa::nats::NatsTransport> transport_;
  natsConnection* nc_ = nullptr;
};

// A restarted proxy registers again through a transport that already
// serves its subject: that registration is acknowledged again, or worker 0
// would go on registering for good.
TEST_F(NatsTransportTest, ARegistrationAgainWhileServingIsAcknowledgedAgain) {
  Register();
  ASSERT_TRUE(WaitAcks(1));
  EXPECT_EQ(transport_->state(), plexa::nats::NatsTransport::State::kServing);
  for (int64_t run = 2; run <= 3; ++run) {
    Register();
    ASSERT_TRUE(WaitAcks(run)) << "registration of run " << run << " not acknowledged";
  }
  ASSERT_TRUE(bus_.WaitIdle(10000));
  EXPECT_EQ(service_.acks.load(), 3);
  EXPECT_EQ(service_.others.load(), 0);
}

// Only the bus acknowledges: a network message that carries tag 5 = 2 is
// dropped and never reaches the service, while a request behind it does.
TEST_F(NatsTransportTest, AnAcknowledgementFromTheNetworkIsDropped) {
  Register();
  ASSERT_TRUE(WaitAcks(1));
  plexa::reference::Message* forged = factory_.NewMessage();
  forged->Prepare(3, 1);
  forged->GetItem(esb_tag::kAck)->SetInt(2, 0);
  int32_t length = 0;
  const char* bytes = forged->GetBuffer(&length);
  ASSERT_NE(bytes, nullptr);
  const std::string forged_bytes(bytes, static_cast<size_t>(length));
  forged->Release();
  Publish(forged_bytes);
  Publish(Request());  // the same subscription delivers in order
  ASSERT_TRUE(WaitUntil([&] { return service_.others.load() >= 1; }, 30s));
  ASSERT_TRUE(bus_.WaitIdle(10000));
  EXPECT_EQ(service_.acks.load(), 1) << "the forged acknowledgement reached the service";
  EXPECT_EQ(service_.others.load(), 1);
  EXPECT_EQ(transport_->dropped(), 1);
  EXPECT_EQ(transport_->requests_in(), 1);
}

void CountDelivery(natsConnection*, natsSubscription*, natsMsg* msg, void* closure) {
  static_cast<std::atomic<int64_t>*>(closure)->fetch_add(1);
  natsMsg_Destroy(msg);
}

// A second subscriber of the service subject (a stranger, or a stale
// connection the broker keeps after a partition) joins no queue group of
// the host's: it cannot take a share of the requests; the host gets every
// one of them.
TEST_F(NatsTransportTest, ASecondSubscriberTakesNoShareOfTheRequests) {
  Register();
  ASSERT_TRUE(WaitAcks(1));
  for (const char* queue : {static_cast<const char*>(nullptr), "plexa"}) {
    SCOPED_TRACE(queue ? queue : "no queue group");
    const int64_t before = service_.others.load();
    std::atomic<int64_t> second{0};
    natsSubscription* sub = nullptr;
    ASSERT_EQ(queue ? natsConnection_QueueSubscribe(&sub, nc_, Subject().c_str(), queue, &CountDelivery, &second)
                    : natsConnection_Subscribe(&sub, nc_, Subject().c_str(), &CountDelivery, &second),
              NATS_OK);
    ASSERT_EQ(natsConnection_FlushTimeout(nc_, 10000), NATS_OK);
    constexpr int64_t kRequests = 200;
    for (int64_t i = 0; i < kRequests; ++i) Publish(Request(), "_INBOX.test." + std::to_string(i));
    ASSERT_TRUE(WaitUntil([&] { return service_.others.load() - before >= kRequests; }, 30s))
        << service_.others.load() - before;
    ASSERT_TRUE(bus_.WaitIdle(10000));
    EXPECT_EQ(service_.others.load() - before, kRequests);
    natsSubscription_Unsubscribe(sub);
    natsSubscription_Destroy(sub);
  }
}

// Ctrl-C and SIGTERM end mproxyctl's wait for an answer over the broker at
// once (130, 143), where the slow function would answer (exit 0) if waited for.
TEST_F(NatsTest, MproxyctlStopsWaitingAtOnce) {
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start());
  auto tool = Connect(broker.url());
  ASSERT_NE(tool, nullptr);
  const struct {
    int sig;
    int code;
    const char* server;  // a host of each case's own: its threads show this case's call only
  } cases[] = {{SIGINT, 130, "slow#1"}, {SIGTERM, 143, "slow#2"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sig);
    Host host(dir_.path(), c.server, HostArgs(broker.url(), c.server, 2));
    ASSERT_TRUE(WaitServing(*tool, c.server)) << host.Log();
    const std::string out = dir_.path() + "/call.out", err = dir_.path() + "/call.err";
    // A loaded machine may show the call in the function only near the end
    // of its 10 s: the answer then beats the signal, the stop is not tried,
    // and the call is made again.
    int code = 0;
    for (int attempt = 1; attempt <= 3 && code == 0; ++attempt) {
      // Both identities: the request goes straight to the host's subject.
      nats_rig::Child call({nats_rig::CtlProgram(), "--nats", broker.url(), "--app", At(c.server).app, "--server",
                            c.server, "call", "work", "0", "ms=10000", "--timeout", "60000"},
                           out, err);
      ASSERT_TRUE(call.started());
      // The call is in the slow function once a worker shows it: the tool is
      // then waiting for the answer.
      ASSERT_TRUE(nats_rig::WaitUntil([&] {
        nats_rig::CtlResult r = nats_rig::RunCtl(
            dir_.path(), {"--nats", broker.url(), "--app", At(c.server).app, "--server", c.server, "threads"});
        return r.out.find("work") != std::string::npos;
      }, 30s));
      call.Signal(c.sig == SIGINT);
      code = call.Wait(30s);
    }
    EXPECT_EQ(code, c.code) << "(0: the answer came first in all 3 attempts) " << nats_rig::ReadFile(err);
    EXPECT_NE(nats_rig::ReadFile(err).find("stopped by"), std::string::npos) << nats_rig::ReadFile(err);
    EXPECT_EQ(host.Stop(), 0) << host.Log();
  }
}

// mproxyctl --nats as an operator runs it.
TEST_F(NatsTest, MproxyctlAsksHostsThroughTheBroker) {
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start());
  Host a(dir_.path(), "a", HostArgs(broker.url(), "gw#1"));
  Host b(dir_.path(), "b", HostArgs(broker.url(), "gw#2"));
  auto tool = Connect(broker.url());
  ASSERT_NE(tool, nullptr);
  ASSERT_TRUE(WaitServing(*tool, "gw#1") && WaitServing(*tool, "gw#2")) << a.Log() << b.Log();
  using nats_rig::RunCtl;
  const std::string& d = dir_.path();
  nats_rig::CtlResult r = RunCtl(d, {"--nats", broker.url(), "ps"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("gw#1"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("gw#2"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(std::to_string(b.pid())), std::string::npos) << r.out;
  r = RunCtl(d, {"--nats", broker.url(), "--json", "ps"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"server\":\"gw#2\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"duplicate\":false"), std::string::npos) << r.out;
  r = RunCtl(d, {"--server", "gw#2", "status"}, {"PLEXA_NATS_URL=" + broker.url()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("req_count"), std::string::npos) << r.out;
  // The plain output names the process that answered too, on standard
  // error so that the table stays what scripts read.
  EXPECT_NE(r.err.find("answered by " + At("gw#2").app + " / gw#2 on "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(", pid " + std::to_string(b.pid()) + "\n"), std::string::npos) << r.err;
  r = RunCtl(d, {"--nats", broker.url(), "--server", "gw#1", "--json", "call", "echo", "0", "greeting=hi there"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\"hi there\""), std::string::npos) << r.out;
  {
    // Given the server alone, the document still names the process that answered.
    const nlohmann::json doc = nlohmann::json::parse(r.out, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc.value("app", ""), At("gw#1").app) << r.out;
    EXPECT_EQ(doc.value("server", ""), "gw#1") << r.out;
    EXPECT_EQ(doc.value("pid", int64_t{0}), a.pid()) << r.out;
    EXPECT_FALSE(doc.value("machine", "").empty()) << r.out;
  }
  // Both identities name the process: another application's server of the
  // same name is nobody here, never gw#1's host.
  r = RunCtl(d, {"--nats", broker.url(), "--app", "other#9", "--server", "gw#1", "status"});
  EXPECT_EQ(r.code, 2) << r.err;
  r = RunCtl(d, {"--nats", broker.url(), "--app", "other#9", "status"});
  EXPECT_EQ(r.code, 2) << r.err;
  // Two hosts fit: refused with both named, never one of them guessed.
  r = RunCtl(d, {"--nats", broker.url(), "--app", At("gw#1").app, "status"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("--server gw#1"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--server gw#2"), std::string::npos) << r.err;
  r = RunCtl(d, {"--nats", broker.url(), "--server", "gw#1", "call", "nosuch", "0"});
  EXPECT_EQ(r.code, 4) << r.err;
  r = RunCtl(d, {"--nats", broker.url(), "--server", "gw#9", "status"});
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("no host with server gw#9 serves mproxy"), std::string::npos) << r.err;
  r = RunCtl(d, {"--nats", broker.url(), "--server", "gw#1", "output"});
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_NE(r.err.find("local only"), std::string::npos) << r.err;
  // A process id names a local process: refused, not ignored.
  for (const char* command : {"status", "metrics"}) {
    r = RunCtl(d, {"--nats", broker.url(), "--pid", std::to_string(b.pid()), command});
    EXPECT_EQ(r.code, 1) << command << ": " << r.err;
    EXPECT_NE(r.err.find("--pid names a process on this machine"), std::string::npos) << r.err;
  }
  r = RunCtl(d, {"--nats", "nats://127.0.0.1:" + std::to_string(nats_rig::FreePort()), "status"});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("cannot reach the broker"), std::string::npos) << r.err;
  r = RunCtl(d, {"--nats", "nats://ops:pw@127.0.0.1:4222", "status"});
  EXPECT_EQ(r.code, 1) << "credentials on the command line are refused: " << r.err;
  EXPECT_EQ(a.Stop(), 0) << a.Log();
  EXPECT_EQ(b.Stop(), 0) << b.Log();

  Broker guarded(dir_.path() + "/guarded");
  std::filesystem::create_directories(dir_.path() + "/guarded");
  ASSERT_TRUE(guarded.Start(0, {"--user", "ops", "--pass", "s3cret-pw"}));
  r = RunCtl(d, {"--nats", guarded.url(), "ps"});
  EXPECT_EQ(r.code, 5) << r.err;
  EXPECT_NE(r.err.find("refused the credentials"), std::string::npos) << r.err;
  const std::string auth = d + "/ctl-auth";
  std::ofstream(auth) << "user = ops\npassword = s3cret-pw\n";
  chmod(auth.c_str(), 0600);
  r = RunCtl(d, {"--nats", guarded.url(), "--nats-auth", auth, "ps"});
  EXPECT_EQ(r.code, 0) << r.err;
}

// 100 host processes with one worker each on one broker: discovery lists
// every one within its 500 ms window, and each answers status.
// `metrics` over NATS: every host that answers discovery, labelled as its
// discovery answer names it, through the remote path only (the tool is
// given no pipes of its own); or the one --server names.
TEST_F(NatsTest, MetricsOfTheHostsDiscoveryFindsComeOverTheBroker) {
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start());
  const std::string other = "other#" + std::to_string(getpid());
  Host a(dir_.path(), "a", HostArgs(broker.url(), "m#1", 2));
  Host b(dir_.path(), "b", {"--nats", broker.url(), "--app", other, "--server", "m#2", "--workers", "3"});
  auto tool = Connect(broker.url());
  ASSERT_NE(tool, nullptr);
  ASSERT_TRUE(WaitServing(*tool, "m#1") && WaitServing(*tool, At("m#2", other))) << a.Log() << b.Log();
  const std::string& d = dir_.path();
  const std::string app = "app#" + std::to_string(getpid());
  const std::vector<std::string> no_pipes = {"PLEXA_PIPE_DIR=" + d + "/no-such-dir"};
  auto has = [](const nats_rig::CtlResult& r, const std::string& line) {
    return r.out.find("\n" + line + "\n") != std::string::npos;
  };

  nats_rig::CtlResult r = nats_rig::RunCtl(d, {"--nats", broker.url(), "metrics"}, no_pipes);
  EXPECT_EQ(r.code, 0) << r.err;
  for (const std::string& line : std::vector<std::string>
       {"mproxy_up{app=\"" + app + "\",server=\"m#1\"} 1", "mproxy_up{app=\"" + other + "\",server=\"m#2\"} 1",
        "mproxy_workers{app=\"" + app + "\",server=\"m#1\"} 2",
        "mproxy_workers{app=\"" + other + "\",server=\"m#2\"} 3", "# TYPE mproxy_remote_requests counter",
        "# TYPE mproxy_worker_queue_length gauge", "# EOF"}) {
    EXPECT_TRUE(has(r, line)) << line << "\n" << r.out;
  }
  // Each answer came from a worker: the remote counters count the asking.
  EXPECT_NE(r.out.find("mproxy_remote_requests_total{app=\"" + other + "\",server=\"m#2\"} "), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("mproxy_worker_messages_total{app=\"" + other + "\",server=\"m#2\",worker=\"2\"} "),
            std::string::npos)
      << r.out;

  // One named host, in the older text format, which promtool reads.
  r = nats_rig::RunCtl(d, {"--nats", broker.url(), "--server", "m#2", "metrics", "--format", "prometheus"}, no_pipes);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(has(r, "mproxy_up{app=\"" + other + "\",server=\"m#2\"} 1")) << r.out;
  EXPECT_EQ(r.out.find("server=\"m#1\""), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("# EOF"), std::string::npos) << r.out;
  {
    const std::string file = d + "/prometheus.txt";
    std::ofstream(file) << r.out;
    EXPECT_EQ(std::system(("promtool check metrics < " + file + " >/dev/null 2>&1").c_str()), 0) << r.out;
  }

  // serve-metrics over the broker: every scrape discovers the fleet again.
  {
    const std::string out = d + "/serve-metrics.out";
    nats_rig::Child exporter({nats_rig::CtlProgram(), "--nats", broker.url(), "serve-metrics", "--listen",
                              "127.0.0.1:0"},
                             out, d + "/serve-metrics.err", no_pipes);
    ASSERT_TRUE(exporter.started());
    int port = 0;
    ASSERT_TRUE(WaitUntil([&] {
      const std::string text = nats_rig::ReadFile(out);
      const size_t at = text.find("http://127.0.0.1:");
      if (at == std::string::npos) return false;
      port = std::atoi(text.c_str() + at + std::strlen("http://127.0.0.1:"));
      return port > 0;
    }, 30s)) << nats_rig::ReadFile(out) << nats_rig::ReadFile(d + "/serve-metrics.err");
    const std::string scraped = HttpGet(port, "/metrics", "application/openmetrics-text;version=1.0.0");
    EXPECT_NE(scraped.find("Content-Type: application/openmetrics-text; version=1.0.0"), std::string::npos)
        << scraped;
    for (const std::string& line : {"mproxy_up{app=\"" + app + "\",server=\"m#1\"} 1",
                                    "mproxy_up{app=\"" + other + "\",server=\"m#2\"} 1", std::string("# EOF")}) {
      EXPECT_NE(scraped.find("\n" + line), std::string::npos) << line << "\n" << scraped;
    }
    // Its clean end at SIGTERM is held by the local metrics test
    // (ctl.metrics_prometheus), on the same code.
    exporter.Kill();
    exporter.Wait(10s);
  }

  // A host nobody serves: down, exit 2, the document all the same.
  r = nats_rig::RunCtl(d, {"--nats", broker.url(), "--server", "m#9", "--timeout", "2000", "metrics"}, no_pipes);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_TRUE(has(r, "mproxy_up{app=\"\",server=\"m#9\"} 0")) << r.out;
  EXPECT_NE(r.err.find("did not answer"), std::string::npos) << r.err;
  // No host of that service: said so.
  r = nats_rig::RunCtl(d, {"--nats", broker.url(), "--name", "nosuch", "metrics"}, no_pipes);
  EXPECT_EQ(r.code, 2) << r.err;
  EXPECT_NE(r.err.find("no host serving nosuch answered discovery"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("plexa-host &"), std::string::npos) << r.err;
  EXPECT_EQ(a.Stop(), 0) << a.Log();
  EXPECT_EQ(b.Stop(), 0) << b.Log();
}

TEST_F(NatsTest, AHundredHostsAnswerDiscoveryAndStatus) {
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start());
  constexpr int kHosts = 100;
  std::vector<std::unique_ptr<Host>> hosts;
  for (int i = 0; i < kHosts; ++i) {
    hosts.push_back(std::make_unique<Host>(dir_.path(), "h" + std::to_string(i),
                                           HostArgs(broker.url(), "fleet#" + std::to_string(i), 1)));
    ASSERT_TRUE(hosts.back()->started());
  }
  auto tool = Connect(broker.url());
  ASSERT_NE(tool, nullptr);
  // The hosts need a while to start on a small machine; then one window of
  // 500 ms must hold them all. The waits end well inside the test's time
  // limit, so that a shortfall is reported with the hosts it concerns.
  std::vector<NatsHost> found = DiscoverAll(*tool, kHosts, 50s);
  std::set<std::string> servers;
  for (const NatsHost& h : found) {
    servers.insert(h.server);
    EXPECT_FALSE(h.duplicate) << h.server;
    EXPECT_EQ(h.workers, 1);
  }
  std::string missing;
  for (int i = 0; i < kHosts; ++i) {
    const std::string server = "fleet#" + std::to_string(i);
    if (servers.count(server) == 0) missing += " " + server;
  }
  ASSERT_EQ(found.size(), static_cast<size_t>(kHosts)) << "not in one discovery window:" << missing;
  EXPECT_EQ(servers.size(), static_cast<size_t>(kHosts));
  const auto deadline = std::chrono::steady_clock::now() + 50s;
  for (int i = 0; i < kHosts; ++i) {
    const auto left = std::max<std::chrono::milliseconds>(
        2s, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()));
    EXPECT_TRUE(WaitServing(*tool, "fleet#" + std::to_string(i), left)) << hosts[static_cast<size_t>(i)]->Log();
  }
  for (auto& h : hosts) h->Signal(SIGTERM);
  for (auto& h : hosts) EXPECT_EQ(h->Stop(), 0) << h->Log();
}

}  // namespace
