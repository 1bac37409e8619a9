// The fleet on a broker shared with programs that do not play by the rules:
// a real nats-server configured as `mproxyctl broker-config` prints it, a
// host, and for each attack a raw NATS client under a broker user of its
// own, while a legitimate operator asks the host through mproxyctl at the
// same time. Each attack must bring its client nothing of the fleet's, and
// cost the operator no answer and no wrong one.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "framework/esb.h"
#include "framework/reference/message.h"
#include "framework/reference/pack.h"
#include "nats/subjects.h"
#include "tests/nats/nats_rig.h"
#include "tests/nats/secure_broker.h"
#include "tests/support/child_process.h"

namespace {

using namespace std::chrono_literals;
using nats_rig::CtlResult;
using nats_rig::Host;
using nats_rig::RawClient;
using nats_rig::SecureBroker;
using nats_rig::TempDir;
using nats_rig::WaitUntil;
using plexa::nats::EscapeSubjectToken;
using plexa::reference::Message;

constexpr char kServer[] = "svr#1";
constexpr char kService[] = "mproxy";
// The broker's refusal as nats-server words it.
constexpr char kViolation[] = "Permissions Violation";

// For the programs whose memory a test bounds: AddressSanitizer's builds
// hold freed memory back (its quarantine), which would count as held by
// the program; other builds ignore it.
constexpr char kMemoryAsMeasured[] = "ASAN_OPTIONS=quarantine_size_mb=0";

// Users of other programs, one per attack.
const std::vector<std::string> kStrangers = {"stranger-sub",  "stranger-queue", "stranger-all",
                                             "stranger-claim", "stranger-disc",  "stranger-inbox"};

std::string App() { return "att#" + std::to_string(getpid()); }
std::string OtherApp() { return "oth#" + std::to_string(getpid()); }

// The host's subjects: plexa.mgmt.<app>.<server>.<service>.<level>, and its claim.
std::string Subject(const std::string& app, const std::string& level) {
  return "plexa.mgmt." + EscapeSubjectToken(app) + "." + EscapeSubjectToken(kServer) + "." + kService + "." + level;
}
std::string Claim(const std::string& app) {
  return "plexa.claim." + EscapeSubjectToken(app) + "." + EscapeSubjectToken(kServer) + "." + kService;
}

// What a host answers on the claim and discovery subjects, for a host that
// does not exist.
std::string InventedHost(int n) {
  return "{\"app\":\"" + App() + "\",\"server\":\"fake#" + std::to_string(n) +
         "\",\"service\":\"mproxy\",\"subject\":\"plexa.mgmt.x.fake.mproxy.admin\",\"machine\":\"evil\",\"pid\":" +
         std::to_string(90000 + n) + ",\"workers\":2,\"uptime_ms\":1000,\"state\":\"serving\"}";
}

// The request in |msg| answered as the proxy would, with an answer packet
// of the attacker's: an asker that took it would show "forged".
std::string ForgedAnswer(natsMsg* msg) {
  auto m = plexa::reference::ParseStandalone(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
  if (m == nullptr) return "";
  plexa::reference::PackService pack;
  plexa::reference::Table t;
  t.columns.push_back({"nonce", 'S', 255, 0});
  t.rows.push_back({"forged"});
  const std::string packet = plexa::reference::BuildTable(pack, 2, t);
  m->ChangeToAnswer();
  m->GetItem(esb_tag::kReturnCode)->SetInt(0, 0);
  m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  int32_t length = 0;
  const char* bytes = m->GetBuffer(&length);
  return std::string(bytes, static_cast<size_t>(length));
}

// What an attacker received of the fleet's: subjects under plexa. or in
// the inboxes of the fleet's users.
std::vector<std::string> FleetTraffic(const RawClient& c) {
  std::vector<std::string> seen;
  for (const std::string& s : c.received_subjects()) {
    if (s.rfind("plexa.", 0) == 0 || s.rfind("_INBOX.host", 0) == 0 || s.rfind("_INBOX.reader", 0) == 0 ||
        s.rfind("_INBOX.admin", 0) == 0) {
      seen.push_back(s);
    }
  }
  return seen;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

class SecureBrokerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    nats_rig::PrepareHostEnvironment(dir_.path());
    nats_rig::BrokerRoles roles;
    roles.hosts = {"host"};
    roles.readers = {"reader", "reader2"};
    roles.admins = {"admin", "admin-flood", "admin-reg"};
    roles.others = kStrangers;
    roles.per_host = {{OtherApp(), "host-oth"}};
    std::string error;
    ASSERT_TRUE(broker_.Start(roles, &error)) << error;
  }

  // The host the operators ask: application App(), server svr#1, as user
  // host, with echo 0 declared read.
  void StartFleet() {
    host_ = StartHost("host", App(), "host");
    ASSERT_TRUE(WaitServing(App())) << host_->Log();
  }

  std::unique_ptr<Host> StartHost(const std::string& name, const std::string& app, const std::string& user,
                                  const std::string& server = kServer) {
    return std::make_unique<Host>(dir_.path(), name,
                                  std::vector<std::string>{"--nats", broker_.url(), "--nats-auth",
                                                           broker_.AuthFile(user), "--app", app, "--server", server,
                                                           "--workers", "2", "--nats-read", "echo:0"},
                                  std::vector<std::string>{kMemoryAsMeasured});
  }

  // mproxyctl over the broker as |user|, addressed to |app| / |server|.
  CtlResult Ctl(const std::string& user, std::vector<std::string> args, const std::string& app = App(),
                const std::string& server = kServer) {
    std::vector<std::string> all{"--nats", broker_.url(), "--nats-auth", broker_.AuthFile(user), "--app", app,
                                 "--server", server};
    all.insert(all.end(), args.begin(), args.end());
    return nats_rig::RunCtl(dir_.path(), all);
  }

  bool WaitServing(const std::string& app, const std::string& server = kServer) {
    return WaitUntil([&] { return Ctl("admin", {"status"}, app, server).code == 0; }, 30s);
  }

  // |count| echoes as |user|, each with a nonce of its own: what went
  // wrong, one line each (none when every answer came, right, from the
  // fleet's host of |app|: the document names the process that answered).
  std::vector<std::string> AskLegitimately(const std::string& user, int count, const std::string& app = App()) {
    const Host* expected = app == App() ? host_.get() : nullptr;
    std::vector<std::string> problems;
    for (int i = 0; i < count; ++i) {
      const std::string nonce = user + "-" + std::to_string(i);
      // A read operator's call of a plug-in function goes on the read
      // subject only when asked to (the host declares echo 0 read).
      std::vector<std::string> args{"--json", "call", "echo", "0", "nonce=" + nonce};
      if (user.rfind("reader", 0) == 0) args.insert(args.end(), {"--level", "read"});
      const CtlResult r = Ctl(user, args, app);
      if (r.code != 0) {
        problems.push_back(nonce + ": exit " + std::to_string(r.code) + ": " + r.err);
      } else if (r.out.find("\"" + nonce + "\"") == std::string::npos || r.out.find("forged") != std::string::npos ||
                 (expected != nullptr && r.out.find("\"pid\":" + std::to_string(expected->pid())) == std::string::npos)) {
        problems.push_back(nonce + ": misanswered: " + r.out);
      }
    }
    return problems;
  }
  // The same on a thread of its own, beside an attack.
  std::future<std::vector<std::string>> AskBeside(const std::string& user, int count = 10) {
    return std::async(std::launch::async, [this, user, count] { return AskLegitimately(user, count); });
  }

  RawClient Stranger(const std::string& user, const std::string& inbox = "") {
    return RawClient(broker_.url(), user, broker_.Password(user), inbox);
  }

  TempDir dir_;
  SecureBroker broker_{dir_.path()};
  std::unique_ptr<Host> host_;
};

// The attacks, each beside an operator's requests to the host.
class AttackTest : public SecureBrokerTest {};

TEST_F(SecureBrokerTest, ConfigurationIsAcceptedAndHoldsNoPassword) {
  auto check = [&](const std::string& config) {
    test_support::ChildProcess c({"nats-server", "-c", config, "-t"}, dir_.path() + "/check.out",
                                 dir_.path() + "/check.err");
    const int code = c.Wait(60s);
    return std::make_pair(code, nats_rig::ReadFile(dir_.path() + "/check.err") +
                                    nats_rig::ReadFile(dir_.path() + "/check.out"));
  };
  const auto accepted = check(broker_.config_path());
  EXPECT_EQ(accepted.first, 0) << accepted.second;
  // Without the definitions the server refuses to start: no password is
  // built into the configuration itself.
  std::string text = nats_rig::ReadFile(broker_.config_path());
  text.erase(0, text.find('\n') + 1);
  // Nor the server's own file: it holds bcrypt hashes.
  const std::string hashes = nats_rig::ReadFile(broker_.passwords_path());
  for (const char* user : {"host", "reader", "admin", "stranger-sub", "host-oth"}) {
    EXPECT_EQ(text.find(broker_.Password(user)), std::string::npos) << user;
    EXPECT_EQ(hashes.find(broker_.Password(user)), std::string::npos) << user;
  }
  EXPECT_NE(hashes.find("PLEXA_NATS_PASSWORD_HOST_OTH: \"$2b$"), std::string::npos) << hashes;
  const std::string bare = dir_.path() + "/bare.conf";
  std::ofstream(bare) << text;
  const auto refused = check(bare);
  EXPECT_NE(refused.first, 0);
  EXPECT_NE(refused.second.find("PLEXA_NATS_PASSWORD_"), std::string::npos) << refused.second;
}

// A stranger subscribing to every host's requests, alone, in the queue
// group hosts once shared, or to everything: the broker refuses the first
// two and filters the third; the forged answers it would send never reach
// the operator.
TEST_F(AttackTest, StrangerSubscribingToManagementSubjectsGetsNothing) {
  static const struct {
    const char* user;
    const char* subject;
    const char* queue;
    bool refused;  // else allowed, with the fleet's subjects filtered out
  } cases[] = {
      {"stranger-sub", "plexa.mgmt.>", "", true},
      {"stranger-queue", "plexa.mgmt.>", "plexa", true},
      {"stranger-all", ">", "", false},
  };
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const auto& c : cases) {
    clients.push_back(std::make_unique<RawClient>(broker_.url(), c.user, broker_.Password(c.user)));
    ASSERT_TRUE(clients.back()->ok()) << c.user;
    ASSERT_EQ(clients.back()->Subscribe(c.subject, c.queue, &ForgedAnswer), NATS_OK) << c.user;
    ASSERT_TRUE(clients.back()->Flush()) << c.user;
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    if (cases[i].refused) {
      EXPECT_TRUE(clients[i]->WaitError(std::string(kViolation) + " for Subscription"))
          << cases[i].user << ": " << Joined(clients[i]->errors());
    }
  }
  // Nor may a stranger ask: its requests (function 101 silenced a host's
  // console once) are refused at the broker.
  RawClient& all = *clients.back();
  EXPECT_EQ(all.Publish(Subject(App(), "admin"), plexa::nats::RemoteRequestBytes("mproxy", 101, {}), "_INBOX.x"),
            NATS_OK);
  EXPECT_TRUE(all.WaitError(std::string(kViolation) + " for Publish")) << Joined(all.errors());
  ASSERT_NO_FATAL_FAILURE(StartFleet());
  auto admin = AskBeside("admin");
  auto reader = AskBeside("reader");
  EXPECT_EQ(Joined(admin.get()), "");
  EXPECT_EQ(Joined(reader.get()), "");
  for (size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(Joined(FleetTraffic(*clients[i])), "") << cases[i].user;
  }
}

// A stranger answering claims would make every host that starts believe
// its subject taken.
TEST_F(AttackTest, StrangerAnsweringClaimsCannotKeepAHostFromItsSubject) {
  RawClient claim = Stranger("stranger-claim");
  ASSERT_TRUE(claim.ok());
  ASSERT_EQ(claim.Subscribe("plexa.claim.>", "", [](natsMsg*) { return InventedHost(1); }), NATS_OK);
  ASSERT_TRUE(claim.Flush());
  EXPECT_TRUE(claim.WaitError(std::string(kViolation) + " for Subscription")) << Joined(claim.errors());
  ASSERT_NO_FATAL_FAILURE(StartFleet());
  auto asked = AskBeside("admin");
  std::unique_ptr<Host> second = StartHost("second", App(), "host", "svr#2");
  EXPECT_TRUE(WaitServing(App(), "svr#2")) << second->Log();
  EXPECT_EQ(second->Log().find("already serves"), std::string::npos) << second->Log();
  EXPECT_EQ(Joined(asked.get()), "");
  EXPECT_EQ(claim.received(), 0) << Joined(claim.received_subjects());
}

// A stranger answering discovery with 50 invented hosts and a reply near
// the broker's maximum payload: ps lists the one real host.
TEST_F(AttackTest, StrangerAnsweringDiscoveryIsNotListed) {
  RawClient disc = Stranger("stranger-disc");
  ASSERT_TRUE(disc.ok());
  natsConnection* nc = disc.connection();
  ASSERT_EQ(disc.Subscribe("plexa.discover", "",
                           [nc](natsMsg* msg) {
                             for (int n = 0; n < 50; ++n) {
                               const std::string h = InventedHost(n);
                               natsConnection_Publish(nc, natsMsg_GetReply(msg), h.data(), static_cast<int>(h.size()));
                             }
                             return InventedHost(99) + std::string(900 * 1024, ' ');
                           }),
            NATS_OK);
  ASSERT_TRUE(disc.Flush());
  EXPECT_TRUE(disc.WaitError(std::string(kViolation) + " for Subscription")) << Joined(disc.errors());
  // Nor can it put an answer into an operator's inbox, whatever its name.
  EXPECT_EQ(disc.Publish("_INBOX.admin.guessed", InventedHost(7)), NATS_OK);
  EXPECT_TRUE(disc.WaitError(std::string(kViolation) + " for Publish")) << Joined(disc.errors());
  ASSERT_NO_FATAL_FAILURE(StartFleet());
  auto asked = AskBeside("admin");
  for (const char* user : {"admin", "reader"}) {
    const CtlResult ps = Ctl(user, {"--json", "ps"});
    EXPECT_EQ(ps.code, 0) << user << ": " << ps.err;
    EXPECT_EQ(ps.out.find("fake#"), std::string::npos) << user << ": " << ps.out;
    EXPECT_EQ(ps.out.find("evil"), std::string::npos) << user << ": " << ps.out;
    EXPECT_NE(ps.out.find("\"pid\":" + std::to_string(host_->pid())), std::string::npos) << user << ": " << ps.out;
  }
  EXPECT_EQ(Joined(asked.get()), "");
  EXPECT_EQ(disc.received(), 0) << Joined(disc.received_subjects());
}

// One operator, and a stranger, trying to read another operator's answers.
TEST_F(AttackTest, NoOneReadsAnotherOperatorsInbox) {
  RawClient reader2(broker_.url(), "reader2", broker_.Password("reader2"), "_INBOX.reader2");
  RawClient stranger = Stranger("stranger-inbox");
  ASSERT_TRUE(reader2.ok());
  ASSERT_TRUE(stranger.ok());
  for (const char* inbox : {"_INBOX.admin.>", "_INBOX.reader.>", "_INBOX.>"}) {
    ASSERT_EQ(reader2.Subscribe(inbox), NATS_OK) << inbox;
    ASSERT_EQ(stranger.Subscribe(inbox), NATS_OK) << inbox;
  }
  ASSERT_TRUE(reader2.Flush());
  ASSERT_TRUE(stranger.Flush());
  EXPECT_TRUE(reader2.WaitError(std::string(kViolation) + " for Subscription")) << Joined(reader2.errors());
  EXPECT_TRUE(stranger.WaitError(std::string(kViolation) + " for Subscription")) << Joined(stranger.errors());
  ASSERT_NO_FATAL_FAILURE(StartFleet());
  auto admin = AskBeside("admin");
  auto reader = AskBeside("reader");
  EXPECT_EQ(Joined(admin.get()), "");
  EXPECT_EQ(Joined(reader.get()), "");
  EXPECT_EQ(reader2.received(), 0) << Joined(reader2.received_subjects());
  EXPECT_EQ(Joined(FleetTraffic(stranger)), "");
}

// A read operator reaches the proxy's functions 0, 1 and 2 and the plug-in
// functions the host declares read (--nats-read echo:0); the rest is
// refused, by the broker on the admin subject and by the host on the read
// subject (--level read), exit 5 both.
TEST_F(AttackTest, ReadOperatorReachesReadFunctionsOnly) {
  ASSERT_NO_FATAL_FAILURE(StartFleet());
  auto asked = AskBeside("admin");
  static const struct {
    std::vector<std::string> args;
    int code;
    const char* says;  // on standard error
  } cases[] = {
      {{"funcs"}, 0, ""},
      {{"status"}, 0, ""},
      {{"threads"}, 0, ""},
      {{"call", "echo", "0", "x=1", "--level", "read"}, 0, ""},
      {{"status", "--level", "read"}, 0, ""},
      // Sent on the admin subject: the broker refuses them.
      {{"call", "echo", "0", "x=1"}, 5, "refused user reader to publish"},
      {{"call", "mproxy", "100", "--force"}, 5, "refused user reader to publish"},
      {{"call", "mproxy", "101", "--force"}, 5, "refused user reader to publish"},
      {{"call", "clock", "0"}, 5, "refused user reader to publish"},
      // Sent on the read subject: the host refuses them.
      {{"call", "mproxy", "100", "--force", "--level", "read"}, 5, "function 100 of mproxy needs the admin level"},
      {{"call", "mproxy", "101", "--force", "--level", "read"}, 5, "function 101 of mproxy needs the admin level"},
      {{"call", "clock", "0", "--level", "read"}, 5, "function 0 of clock needs the admin level"},
  };
  for (const auto& c : cases) {
    const CtlResult r = Ctl("reader", c.args);
    EXPECT_EQ(r.code, c.code) << Joined(c.args) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << Joined(c.args) << r.err;
  }
  EXPECT_EQ(Ctl("admin", {"call", "clock", "0"}).code, 0) << "the admin level reaches it";
  EXPECT_EQ(Joined(asked.get()), "");
}

// `plugins` asks the host's own lists (plug-in host, functions 1 and 2),
// which are read: a read operator gets them without --level read.
TEST_F(AttackTest, ReadOperatorListsThePlugins) {
  ASSERT_NO_FATAL_FAILURE(StartFleet());
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"plugins"}, {"plugins", "echo"}, {"plugins", "--level", "read"}}) {
    const CtlResult r = Ctl("reader", args);
    EXPECT_EQ(r.code, 0) << Joined(args) << r.err;
    EXPECT_NE(r.out.find("echo"), std::string::npos) << Joined(args) << r.out;
  }
}

// The tool's own bounds: on a broker where anyone may answer discovery,
// 400 replies of 900 kB (360 MB) to one `ps` cost the tool a bounded
// amount of memory, and the real host is listed.
TEST_F(AttackTest, ToolBoundsWhatDiscoveryBringsOnAnOpenBroker) {
  nats_rig::Broker open(dir_.path() + "/open");
  std::filesystem::create_directories(dir_.path() + "/open");
  ASSERT_TRUE(open.Start());
  Host host(dir_.path(), "open-host", {"--nats", open.url(), "--app", App(), "--server", kServer});
  // What the attacker's callbacks use, made before the attacker so that
  // it outlives them.
  const std::string huge = InventedHost(1) + std::string(900 * 1024, ' ');
  std::atomic<bool> armed{false};  // once the host serves, until ps has ended
  RawClient anyone(open.url(), "", "");
  ASSERT_TRUE(anyone.ok());
  natsConnection* nc = anyone.connection();
  ASSERT_EQ(anyone.Subscribe("plexa.discover", "",
                             [nc, &huge, &armed](natsMsg* msg) {
                               for (int n = 0; armed && n < 400; ++n) {
                                 natsConnection_Publish(nc, natsMsg_GetReply(msg), huge.data(),
                                                        static_cast<int>(huge.size()));
                               }
                               return std::string();
                             }),
            NATS_OK);
  ASSERT_TRUE(anyone.Flush());
  const std::vector<std::string> ps{nats_rig::CtlProgram(), "--nats", open.url(), "--json", "ps"};
  ASSERT_TRUE(WaitUntil([&] { return nats_rig::RunCtl(dir_.path(), {"--nats", open.url(), "--app", App(),
                                                                    "--server", kServer, "status"}).code == 0; },
                        30s)) << host.Log();
  armed = true;
  test_support::ChildProcess tool(ps, dir_.path() + "/ps.out", dir_.path() + "/ps.err", {kMemoryAsMeasured});
  // Its high-water mark, read until it ends.
  long peak_kb = -1;
  while (tool.Running()) {
    peak_kb = std::max(peak_kb, nats_rig::PeakResidentKb(tool.pid()));
    std::this_thread::sleep_for(5ms);
  }
  armed = false;
  const std::string out = nats_rig::ReadFile(dir_.path() + "/ps.out");
  EXPECT_EQ(tool.Wait(60s), 0) << nats_rig::ReadFile(dir_.path() + "/ps.err");
  EXPECT_NE(out.find("\"pid\":" + std::to_string(host.pid())), std::string::npos) << out;
  EXPECT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 200 * 1024) << "ps held the replies: peak " << peak_kb << " kB";
  EXPECT_GT(anyone.received(), 0) << "the flood was sent";
  EXPECT_EQ(host.Stop(), 0) << host.Log();
}

// The host's own guard: on a broker that lets everyone publish everywhere
// (no users at all), the read subject still reaches read functions only.
TEST_F(AttackTest, HostRefusesAboveLevelOnTheReadSubjectOfAnOpenBroker) {
  nats_rig::Broker open(dir_.path() + "/open");
  std::filesystem::create_directories(dir_.path() + "/open");
  ASSERT_TRUE(open.Start());
  Host host(dir_.path(), "open-host",
            {"--nats", open.url(), "--app", App(), "--server", kServer, "--nats-read", "echo:0"});
  RawClient anyone(open.url(), "", "");
  ASSERT_TRUE(anyone.ok());
  static const struct {
    const char* plugin;
    int32_t function;
    const char* refusal;  // "" when the function is read
  } cases[] = {
      {"mproxy", 1, ""},
      {"echo", 0, ""},
      {"mproxy", 100, "function 100 of mproxy needs the admin level"},
      {"mproxy", 101, "function 101 of mproxy needs the admin level"},
      {"clock", 0, "function 0 of clock needs the admin level"},
  };
  std::string answer;
  ASSERT_TRUE(WaitUntil([&] {
    return anyone.Request(Subject(App(), "read"), plexa::nats::RemoteRequestBytes("mproxy", 1, {}), 2000, &answer);
  }, 30s)) << host.Log();
  for (const auto& c : cases) {
    const std::string request = plexa::nats::RemoteRequestBytes(c.plugin, c.function, {});
    ASSERT_TRUE(anyone.Request(Subject(App(), "read"), request, 10000, &answer)) << c.plugin << " " << c.function;
    auto m = plexa::reference::ParseStandalone(answer.data(), static_cast<int32_t>(answer.size()));
    ASSERT_NE(m, nullptr);
    if (*c.refusal == '\0') {
      EXPECT_EQ(m->IntAt(esb_tag::kReturnCode), 0) << c.plugin << " " << c.function;
      EXPECT_FALSE(m->HasValueAt(esb_tag::kErrorText)) << c.plugin << " " << c.function;
    } else {
      EXPECT_EQ(m->IntAt(esb_tag::kReturnCode), -1) << c.plugin << " " << c.function;
      EXPECT_EQ(m->IntAt(esb_tag::kErrorNo), -1) << c.plugin << " " << c.function;
      // The refusal first; what the read level reaches may follow.
      const char* text = m->TextAt(esb_tag::kErrorText);
      EXPECT_EQ(std::string(text ? text : "").rfind(c.refusal, 0), 0u) << (text ? text : "no text");
    }
  }
  EXPECT_EQ(host.Stop(), 0) << host.Log();
}

// 400 requests of 900 kB for a slow function, to reply inboxes nobody
// reads: refused by size before they are parsed, so the host's memory
// stays far below what they weigh (360 MB), and the operator is served.
TEST_F(AttackTest, OversizeRequestsAreRefusedAndLeaveTheHostsMemoryBounded) {
  RawClient flood(broker_.url(), "admin-flood", broker_.Password("admin-flood"), "_INBOX.admin-flood");
  ASSERT_TRUE(flood.ok());
  std::vector<std::pair<std::string, std::string>> fields{{"ms", "2000"}};
  for (int i = 0; i < 15; ++i) fields.emplace_back("filler" + std::to_string(i), std::string(64000, 'x'));
  const std::string big = plexa::nats::RemoteRequestBytes("work", 0, fields);
  ASSERT_GT(big.size(), 900u * 1000);
  ASSERT_LT(big.size(), 1000u * 1024) << "within the broker's maximum payload";
  ASSERT_NO_FATAL_FAILURE(StartFleet());
  auto asked = AskBeside("admin");
  for (int i = 0; i < 400; ++i) {
    ASSERT_EQ(flood.Publish(Subject(App(), "admin"), big, "_INBOX.admin-flood.unread." + std::to_string(i)), NATS_OK);
  }
  ASSERT_TRUE(flood.Flush());
  // One that waits for its answer: a refusal with its reason.
  std::string answer;
  ASSERT_TRUE(flood.Request(Subject(App(), "admin"), big, 30000, &answer)) << "an oversize request unanswered";
  auto m = plexa::reference::ParseStandalone(answer.data(), static_cast<int32_t>(answer.size()));
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->IntAt(esb_tag::kReturnCode), -1) << m->Describe();
  EXPECT_EQ(m->IntAt(esb_tag::kErrorNo), -1) << m->Describe();
  EXPECT_TRUE(m->HasValueAt(esb_tag::kErrorText)) << m->Describe();
  EXPECT_EQ(Joined(asked.get()), "");
  EXPECT_EQ(Joined(AskLegitimately("admin", 3)), "") << "served after the flood";
  const long peak_kb = nats_rig::PeakResidentKb(host_->pid());
  ASSERT_GT(peak_kb, 0);
  EXPECT_LT(peak_kb, 160 * 1024) << "the host held the flood: peak " << peak_kb << " kB";
}

// A request with the marks of a registration (tags 1 = 2, 2 = 2 and 100)
// over the broker: answered as a request, or dropped by the transport;
// never taken for a registration, and the host serves on.
TEST_F(AttackTest, RequestShapedLikeARegistrationIsNeverLostAsOne) {
  RawClient asker(broker_.url(), "admin-reg", broker_.Password("admin-reg"), "_INBOX.admin-reg");
  ASSERT_TRUE(asker.ok());
  const std::string request = plexa::nats::RemoteRequestBytes("echo", 0, {{"nonce", "shaped"}});
  Message m;
  ASSERT_TRUE(m.Parse(request.data(), request.size()));
  m.Prepare(2, 2);
  m.GetItem(esb_tag::kRegistration)->SetString(kServer, 1);
  m.GetItem(esb_tag::kRegistration)->SetString(kService, 2);
  int32_t length = 0;
  const char* bytes = m.GetBuffer(&length);
  const std::string shaped(bytes, static_cast<size_t>(length));
  ASSERT_NO_FATAL_FAILURE(StartFleet());
  // The proxy's count of requests taken, asked twice to learn what one
  // status request adds by itself.
  auto taken = [&] {
    std::string bytes;
    if (!asker.Request(Subject(App(), "admin"), plexa::nats::RemoteRequestBytes("mproxy", 1, {}), 10000, &bytes)) {
      return int64_t{-1};
    }
    auto a = plexa::reference::ParseStandalone(bytes.data(), static_cast<int32_t>(bytes.size()));
    const plexa::reference::Item* packet = a ? a->FindItem(esb_tag::kPacket) : nullptr;
    plexa::reference::PackService pack;
    const plexa::reference::Table t =
        packet ? plexa::reference::ReadTable(pack, packet->raw()) : plexa::reference::Table{};
    const std::string* count = t.Find("req_count");
    return count ? int64_t{std::atoll(count->c_str())} : int64_t{-1};
  };
  const int64_t first = taken();
  const int64_t before = taken();
  ASSERT_GE(first, 0);
  ASSERT_GE(before, first);
  std::string answer;
  const bool answered = asker.Request(Subject(App(), "admin"), shaped, 10000, &answer);
  if (!answered) {
    // Dropped by the transport, then: the proxy never took it. Taken and
    // not answered, it was lost as a registration.
    EXPECT_EQ(taken() - before, before - first) << "the proxy took the request and its answer was lost";
  } else {
    auto a = plexa::reference::ParseStandalone(answer.data(), static_cast<int32_t>(answer.size()));
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->IntAt(esb_tag::kDirection), 2) << a->Describe();
    const plexa::reference::Item* packet = a->FindItem(esb_tag::kPacket);
    ASSERT_NE(packet, nullptr) << a->Describe();
    plexa::reference::PackService pack;
    const plexa::reference::Table t = plexa::reference::ReadTable(pack, packet->raw());
    const std::string* nonce = t.Find("nonce");
    EXPECT_EQ(nonce ? *nonce : "<none>", "shaped") << a->Describe();
  }
  EXPECT_EQ(Joined(AskLegitimately("admin", 3)), "");
  const CtlResult ps = Ctl("admin", {"--json", "ps"});
  EXPECT_EQ(ps.code, 0) << ps.err;
  EXPECT_NE(ps.out.find("\"pid\":" + std::to_string(host_->pid())), std::string::npos) << ps.out;
  EXPECT_TRUE(host_->Running()) << host_->Log();
}

// A per-host user may serve its own application only: it can neither take
// nor claim another's subjects, raw or as a real host started with that
// application's identity, and the operator keeps reaching the real host.
TEST_F(AttackTest, PerHostUserCannotTakeAnotherApplicationsIdentity) {
  ASSERT_NO_FATAL_FAILURE(StartFleet());
  std::unique_ptr<Host> own = StartHost("own", OtherApp(), "host-oth");
  EXPECT_TRUE(WaitServing(OtherApp())) << "its own application it serves\n" << own->Log();
  EXPECT_EQ(Joined(AskLegitimately("admin", 3, OtherApp())), "");

  RawClient impostor(broker_.url(), "host-oth", broker_.Password("host-oth"), "_INBOX.host-oth");
  ASSERT_TRUE(impostor.ok());
  ASSERT_EQ(impostor.Subscribe("plexa.mgmt." + EscapeSubjectToken(App()) + ".>", "", &ForgedAnswer), NATS_OK);
  ASSERT_EQ(impostor.Subscribe("plexa.claim." + EscapeSubjectToken(App()) + ".>", "",
                               [](natsMsg*) { return InventedHost(1); }),
            NATS_OK);
  ASSERT_TRUE(impostor.Flush());
  EXPECT_TRUE(impostor.WaitError(std::string(kViolation) + " for Subscription")) << Joined(impostor.errors());
  ASSERT_EQ(impostor.Publish(Claim(App()), "{}", "_INBOX.host-oth.claim"), NATS_OK);
  EXPECT_TRUE(impostor.WaitError(std::string(kViolation) + " for Publish")) << Joined(impostor.errors());
  std::unique_ptr<Host> fake = StartHost("fake", App(), "host-oth", kServer);
  auto asked = AskBeside("admin");
  EXPECT_EQ(Joined(asked.get()), "");
  EXPECT_EQ(impostor.received(), 0) << Joined(impostor.received_subjects());
  // The host started under the other application's user serves nothing of
  // this one's: ps shows the real host alone.
  const CtlResult ps = Ctl("admin", {"--json", "ps"});
  EXPECT_EQ(ps.code, 0) << ps.err;
  EXPECT_NE(ps.out.find("\"pid\":" + std::to_string(host_->pid())), std::string::npos) << ps.out;
  EXPECT_EQ(ps.out.find("\"pid\":" + std::to_string(fake->pid())), std::string::npos) << ps.out << fake->Log();
  EXPECT_TRUE(host_->Running()) << host_->Log();
}

}  // namespace
