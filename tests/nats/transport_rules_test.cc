// What the host's NATS transport checks before the proxy sees a request,
// and what it does with answers and claims, on a real broker: the access
// level of the subject a request came on, the size of a request, the bytes
// held for the workers, an answer the broker would refuse, the headers that
// name the host, a claim nobody answers, and two hosts that served one
// identity while apart.
#include <gtest/gtest.h>
#include <nats/nats.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/esb.h"
#include "framework/iknown.h"
#include "framework/reference/bus.h"
#include "framework/reference/message.h"
#include "nats/bus_transport.h"
#include "nats/client.h"
#include "nats/subjects.h"
#include "tests/nats/nats_rig.h"

namespace {

using namespace std::chrono_literals;
using nats_rig::Broker;
using nats_rig::Host;
using nats_rig::TempDir;
using nats_rig::WaitUntil;
using plexa::nats::Level;
using plexa::nats::ServiceSubject;

constexpr char kApp[] = "ord#1";
constexpr char kServer[] = "gw#7";

// Counts what the bus hands it; answers each request with a packet of
// |answer_bytes| bytes when that is set, else keeps it unanswered.
class AnsweringService final : public nats_rig::MessageServiceStub {
 public:
  int32_t OnMessage(IEsbMessage* m, void*) override {
    if (plexa::reference::Message::From(m)->IntAt(esb_tag::kAck) == 2) {
      acks.fetch_add(1);
      m->Release();
      return 0;
    }
    requests.fetch_add(1);
    if (answer_bytes < 0 || bus == nullptr) {
      m->Release();
      return 0;
    }
    m->ChangeToAnswer();
    m->GetItem(esb_tag::kReturnCode)->SetInt(0, 0);
    const std::string packet(static_cast<size_t>(answer_bytes), 'x');
    m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
    if (bus->Send(m, this) != 0) m->Release();
    return 0;
  }

  plexa::reference::Bus* bus = nullptr;
  int answer_bytes = -1;
  std::atomic<int64_t> acks{0}, requests{0};
};

// One answer as a raw asker sees it.
struct Answer {
  bool arrived = false;
  int32_t return_code = 0;
  int32_t error_no = 0;  // tag 19
  std::string text;      // tag 20
  std::string app_header, server_header, pid_header;
};

class TransportRulesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override {
    if (nc_ != nullptr) natsConnection_Destroy(nc_);
    if (transport_ != nullptr) transport_->Close();
    bus_.Stop();
  }
  // A broker (with |config| lines, if any), the transport with |info|'s
  // limits, serving once registered.
  void Serve(plexa::nats::NatsHostInfo info, const std::string& config = "") {
    std::vector<std::string> extra;
    if (!config.empty()) {
      const std::string path = dir_.path() + "/broker.conf";
      std::ofstream(path) << config;
      extra = {"-c", path};
    }
    ASSERT_TRUE(broker_.Start(0, extra)) << broker_.Log();
    info.app_identity = kApp;
    info.server_identity = kServer;
    info.service_name = "mproxy";
    info.workers = 1;
    plexa::nats::NatsSettings settings;
    std::string error;
    ASSERT_TRUE(plexa::nats::ParseNatsUrls(broker_.url(), &settings, &error)) << error;
    transport_ = plexa::nats::NatsTransport::Start(bus_, factory_, settings, info,
                                                   [this](bool, const std::string& text) {
                                                     std::lock_guard<std::mutex> guard(log_lock_);
                                                     log_ += text + "\n";
                                                   },
                                                   &error);
    ASSERT_NE(transport_, nullptr) << error;
    service_.bus = &bus_;
    ASSERT_EQ(natsConnection_ConnectTo(&nc_, broker_.url().c_str()), NATS_OK);
  }
  void Register() {
    plexa::reference::Message* reg = factory_.NewMessage();
    reg->Prepare(2, 2);
    reg->GetItem(esb_tag::kRegistration)->SetString("mproxy", 2);
    reg->GetItem(esb_tag::kRegistration)->SetString(kServer, 1);
    ASSERT_EQ(bus_.Send(reg, &service_), 0);
  }
  void ServeAndRegister(plexa::nats::NatsHostInfo info, const std::string& config = "") {
    Serve(std::move(info), config);
    Register();
    ASSERT_TRUE(WaitUntil([&] { return service_.acks.load() >= 1; }, 30s));
  }
  static std::string Subject(Level level) { return ServiceSubject(kApp, kServer, "mproxy", level); }

  // Publishes |bytes| on |subject| and waits for the answer.
  Answer Ask(const std::string& subject, const std::string& bytes, std::chrono::milliseconds wait = 10s) {
    Answer a;
    natsInbox* inbox = nullptr;
    natsSubscription* sub = nullptr;
    EXPECT_EQ(natsInbox_Create(&inbox), NATS_OK);
    EXPECT_EQ(natsConnection_SubscribeSync(&sub, nc_, inbox), NATS_OK);
    EXPECT_EQ(natsConnection_PublishRequest(nc_, subject.c_str(), inbox, bytes.data(), static_cast<int>(bytes.size())),
              NATS_OK);
    natsMsg* msg = nullptr;
    if (natsSubscription_NextMsg(&msg, sub, wait.count()) == NATS_OK && !natsMsg_IsNoResponders(msg)) {
      a.arrived = true;
      auto m = plexa::reference::ParseStandalone(natsMsg_GetData(msg), natsMsg_GetDataLength(msg));
      if (m != nullptr) {
        a.return_code = m->IntAt(esb_tag::kReturnCode);
        a.error_no = m->IntAt(esb_tag::kErrorNo);
        const char* text = m->TextAt(esb_tag::kErrorText);
        a.text = text != nullptr ? text : "";
      }
      const char* value = nullptr;
      if (natsMsgHeader_Get(msg, "Plexa-App", &value) == NATS_OK) a.app_header = value;
      if (natsMsgHeader_Get(msg, "Plexa-Server", &value) == NATS_OK) a.server_header = value;
      if (natsMsgHeader_Get(msg, "Plexa-Pid", &value) == NATS_OK) a.pid_header = value;
    }
    natsMsg_Destroy(msg);
    natsSubscription_Destroy(sub);
    natsInbox_Destroy(inbox);
    return a;
  }

  std::string Log() {
    std::lock_guard<std::mutex> guard(log_lock_);
    return log_;
  }

  TempDir dir_;
  std::mutex log_lock_;
  std::string log_;  // guarded by log_lock_: the transport's status lines, one a line
  Broker broker_{dir_.path()};
  plexa::reference::MessageFactory factory_;
  plexa::reference::Bus bus_{factory_};
  AnsweringService service_;
  std::unique_ptr<plexa::nats::NatsTransport> transport_;
  natsConnection* nc_ = nullptr;
};

// The read subject reaches the proxy's functions 0, 1 and 2 and what the
// host declares read-only; anything else is answered with the level
// refusal and never reaches the proxy. The admin subject reaches all.
TEST_F(TransportRulesTest, TheReadSubjectReachesOnlyReadFunctions) {
  plexa::nats::NatsHostInfo info;
  std::string error;
  ASSERT_TRUE(info.read_only.Add("echo:0, clock:3", &error)) << error;
  service_.answer_bytes = 8;
  ServeAndRegister(info);
  static const struct {
    const char* plugin;
    int32_t function;
    bool on_read;
  } cases[] = {
      {"mproxy", 0, true},  {"mproxy", 1, true},  {"mproxy", 2, true}, {"mproxy", 100, false},
      {"mproxy", 101, false}, {"mproxy", 3, false}, {"echo", 0, true},  {"echo", 1, false},
      {"clock", 3, true},   {"clock", 0, false},  {"work", 0, false},  {"host", 1, true},
      {"host", 2, true},    {"host", 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.plugin) + " " + std::to_string(c.function));
    const int64_t before = service_.requests.load();
    const Answer read = Ask(Subject(Level::kRead), plexa::nats::RemoteRequestBytes(c.plugin, c.function, {}));
    ASSERT_TRUE(read.arrived);
    if (c.on_read) {
      EXPECT_EQ(read.return_code, 0);
      EXPECT_EQ(read.error_no, 0) << read.text;
      EXPECT_EQ(service_.requests.load(), before + 1);
    } else {
      EXPECT_EQ(read.return_code, -1);
      EXPECT_EQ(read.error_no, -1);
      EXPECT_EQ(read.text.find("function " + std::to_string(c.function) + " of " + c.plugin + " needs the admin level"),
                0u)
          << read.text;
      EXPECT_EQ(service_.requests.load(), before) << "a refused request reached the proxy";
    }
    const Answer admin = Ask(Subject(Level::kAdmin), plexa::nats::RemoteRequestBytes(c.plugin, c.function, {}));
    ASSERT_TRUE(admin.arrived);
    EXPECT_EQ(admin.error_no, 0) << admin.text;
    EXPECT_EQ(service_.requests.load(), before + (c.on_read ? 2 : 1));
  }
}

// A request over the host's limit is answered with the limit, unread; one
// at the limit goes in. Every answer names the host in its headers.
TEST_F(TransportRulesTest, AnOversizeRequestIsRefusedUnread) {
  plexa::nats::NatsHostInfo info;
  info.max_request_bytes = 2048;
  service_.answer_bytes = 8;
  ServeAndRegister(info);
  // The length's digits grow with the padding: a few rounds find 2048 bytes.
  size_t pad = 0;
  std::string at_limit = plexa::nats::RemoteRequestBytes("echo", 0, {{"pad", ""}});
  for (int round = 0; round < 8 && at_limit.size() != 2048; ++round) {
    pad = pad + 2048 - at_limit.size();
    at_limit = plexa::nats::RemoteRequestBytes("echo", 0, {{"pad", std::string(pad, 'p')}});
  }
  ASSERT_EQ(at_limit.size(), 2048u);
  const Answer taken = Ask(Subject(Level::kAdmin), at_limit);
  ASSERT_TRUE(taken.arrived);
  EXPECT_EQ(taken.error_no, 0) << taken.text;
  EXPECT_EQ(service_.requests.load(), 1);
  EXPECT_EQ(taken.app_header, "ord#1");
  EXPECT_EQ(taken.server_header, "gw#7");
  EXPECT_EQ(taken.pid_header, std::to_string(getpid()));

  const std::string over = plexa::nats::RemoteRequestBytes("echo", 0, {{"pad", std::string(2048, 'p')}});
  const Answer refused = Ask(Subject(Level::kAdmin), over);
  ASSERT_TRUE(refused.arrived);
  EXPECT_EQ(refused.return_code, -1);
  EXPECT_EQ(refused.error_no, -1);
  EXPECT_NE(refused.text.find("is over this host's limit of 2048 bytes"), std::string::npos) << refused.text;
  EXPECT_EQ(refused.app_header, "ord#1");
  EXPECT_EQ(service_.requests.load(), 1) << "the oversize request reached the proxy";
}

// Requests the proxy holds unanswered count against the queued bytes:
// beyond the bound each new one gets the busy answer at once, and an answer
// going out makes room again.
TEST_F(TransportRulesTest, QueuedBytesOverTheBoundGetTheBusyAnswer) {
  const std::string request = plexa::nats::RemoteRequestBytes("work", 0, {{"ms", "1"}});
  plexa::nats::NatsHostInfo info;
  constexpr int kHeld = 4;
  info.max_queued_bytes = static_cast<int64_t>(request.size()) * kHeld;
  ServeAndRegister(info);  // the service answers nothing: every request stays held
  natsSubscription* sub = nullptr;
  ASSERT_EQ(natsConnection_SubscribeSync(&sub, nc_, "held.*"), NATS_OK);
  for (int i = 0; i < kHeld; ++i) {
    const std::string reply = "held." + std::to_string(i);
    ASSERT_EQ(natsConnection_PublishRequest(nc_, Subject(Level::kAdmin).c_str(), reply.c_str(), request.data(),
                                            static_cast<int>(request.size())),
              NATS_OK);
  }
  ASSERT_TRUE(WaitUntil([&] { return service_.requests.load() == kHeld; }, 30s)) << service_.requests.load();
  const Answer busy = Ask(Subject(Level::kAdmin), request);
  ASSERT_TRUE(busy.arrived);
  EXPECT_EQ(busy.error_no, -1);
  EXPECT_EQ(busy.text, plexa::nats::kBusyText);
  EXPECT_EQ(service_.requests.load(), kHeld);
  natsMsg* none = nullptr;
  EXPECT_EQ(natsSubscription_NextMsg(&none, sub, 100), NATS_TIMEOUT) << "a held request was answered";
  natsSubscription_Destroy(sub);
}

// An answer over the broker's maximum payload would be refused by the
// broker and the asker would wait out its time-out: it gets an error answer
// saying so instead.
TEST_F(TransportRulesTest, AnAnswerTooLargeForTheBrokerBecomesAnErrorAnswer) {
  service_.answer_bytes = 8192;
  ServeAndRegister({}, "max_payload: 4096\n");
  const Answer a = Ask(Subject(Level::kAdmin), plexa::nats::RemoteRequestBytes("echo", 0, {}));
  ASSERT_TRUE(a.arrived) << "the asker got nothing";
  EXPECT_EQ(a.return_code, -1);
  EXPECT_EQ(a.error_no, -1);
  EXPECT_NE(a.text.find("is over the broker's maximum payload of 4096 bytes"), std::string::npos) << a.text;
  service_.answer_bytes = 100;
  const Answer small = Ask(Subject(Level::kAdmin), plexa::nats::RemoteRequestBytes("echo", 0, {}));
  ASSERT_TRUE(small.arrived);
  EXPECT_EQ(small.error_no, 0) << small.text;
}

// A claim that someone receives but nobody answers in time is no free
// subject: the transport asks again rather than serving beside a slow owner.
TEST_F(TransportRulesTest, AnUnansweredClaimIsNoFreeSubject) {
  Serve({});
  natsSubscription* silent = nullptr;
  const std::string claim = plexa::nats::ClaimSubject(kApp, kServer, "mproxy");
  ASSERT_EQ(natsConnection_SubscribeSync(&silent, nc_, claim.c_str()), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc_), NATS_OK);
  // Worker 0 registers every 500 ms until acknowledged: three claims asked.
  for (int i = 0; i < 3; ++i) {
    Register();
    natsMsg* asked = nullptr;
    ASSERT_EQ(natsSubscription_NextMsg(&asked, silent, 30000), NATS_OK);
    natsMsg_Destroy(asked);
  }
  EXPECT_NE(transport_->state(), plexa::nats::NatsTransport::State::kServing);
  EXPECT_EQ(service_.acks.load(), 0);
  natsSubscription_Destroy(silent);
  ASSERT_EQ(natsConnection_Flush(nc_), NATS_OK);
  ASSERT_TRUE(WaitUntil([&] {
    Register();
    return service_.acks.load() >= 1;
  }, 30s));
  EXPECT_EQ(transport_->state(), plexa::nats::NatsTransport::State::kServing);
}

// Discovery answers come from whoever subscribes the discovery subject:
// the tool keeps one per host, only those that are a host's object for
// the subject its identities make, none over its size, and no more hosts
// than its bound, and says what it left out.
TEST_F(TransportRulesTest, DiscoveryKeepsToItsBounds) {
  ASSERT_TRUE(broker_.Start()) << broker_.Log();
  ASSERT_EQ(natsConnection_ConnectTo(&nc_, broker_.url().c_str()), NATS_OK);
  struct Liar {
    static void Answer(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
      const char* reply = natsMsg_GetReply(msg);
      auto object = [](const std::string& server, const std::string& subject) {
        return "{\"app\":\"x#1\",\"server\":\"" + server + "\",\"service\":\"mproxy\",\"subject\":\"" + subject +
               "\",\"machine\":\"m\",\"pid\":7,\"state\":\"serving\"}";
      };
      std::vector<std::string> answers;
      for (int i = 0; i < 5; ++i) {  // five hosts, the tool takes three
        const std::string server = "h#" + std::to_string(i);
        answers.push_back(object(server, ServiceSubject("x#1", server, "mproxy", Level::kAdmin)));
      }
      answers.push_back(answers[0]);                                     // one host twice
      answers.push_back(object("other#1", "plexa.mgmt.x#1.elsewhere.mproxy.admin"));  // not its subject
      answers.push_back(std::string(5000, ' ') + answers[1]);            // over the size
      answers.push_back("not json");
      for (const std::string& a : answers) natsConnection_Publish(nc, reply, a.data(), static_cast<int>(a.size()));
      natsMsg_Destroy(msg);
    }
  };
  natsSubscription* liar = nullptr;
  ASSERT_EQ(natsConnection_Subscribe(&liar, nc_, plexa::nats::kNatsDiscoverySubject, &Liar::Answer, nullptr), NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc_), NATS_OK);
  plexa::nats::NatsClient tool;
  plexa::nats::NatsSettings settings;
  std::string error, note;
  ASSERT_TRUE(plexa::nats::ParseNatsUrls(broker_.url(), &settings, &error));
  ASSERT_EQ(tool.Connect(settings, &error), plexa::nats::NatsStatus::kOk) << error;
  plexa::nats::NatsDiscoveryBounds bounds;
  bounds.max_hosts = 3;
  tool.SetDiscoveryBounds(bounds);
  std::vector<plexa::nats::NatsHost> hosts;
  ASSERT_EQ(tool.Discover(1000, &hosts, &error, &note), plexa::nats::NatsStatus::kOk) << error;
  ASSERT_EQ(hosts.size(), 3u);
  for (const auto& h : hosts) {
    EXPECT_EQ(h.server.compare(0, 2, "h#"), 0) << h.server;
    EXPECT_FALSE(h.duplicate) << h.server;
  }
  for (const char* said : {"2 answer(s) over the limit of 3 hosts", "1 answer(s) over 4096 bytes",
                           "2 answer(s) that are no host's discovery object", "1 repeated answer(s)"}) {
    EXPECT_NE(note.find(said), std::string::npos) << said << " in: " << note;
  }
  natsSubscription_Destroy(liar);
}

// A publish or subscription the broker's permissions refuse ends the call
// at once with a refusal naming the user and the subject, never a
// time-out, and a discovery the user may not ask is no empty fleet.
TEST_F(TransportRulesTest, TheBrokersRefusalReachesTheToolAsARefusal) {
  ASSERT_TRUE(broker_.Start(0, {"-c", [&] {
    const std::string path = dir_.path() + "/users.conf";
    std::ofstream(path) << "authorization { users = [\n"
                           "  {user: reader, password: r3ad, permissions: {\n"
                           "    publish: {allow: [\"plexa.mgmt.*.*.*.read\"]},\n"
                           "    subscribe: {allow: [\"_INBOX.reader.>\"]}}}\n"
                           "] }\n";
    return path;
  }()})) << broker_.Log();
  plexa::nats::NatsClient tool;
  plexa::nats::NatsSettings settings;
  std::string error;
  ASSERT_TRUE(plexa::nats::ParseNatsUrls(broker_.url(), &settings, &error));
  settings.user = "reader";
  settings.password = "r3ad";
  ASSERT_EQ(tool.Connect(settings, &error), plexa::nats::NatsStatus::kOk) << error;
  plexa::reference::Table t;
  // Refused, not timed out: the wait would have been a minute.
  EXPECT_EQ(tool.Call({kApp, kServer, "mproxy"}, "mproxy", 100, {}, 60000, &t, &error),
            plexa::nats::NatsStatus::kRefused);
  EXPECT_NE(error.find("the broker refused user reader to publish to " + Subject(Level::kAdmin)), std::string::npos)
      << error;
  std::vector<plexa::nats::NatsHost> hosts;
  EXPECT_EQ(tool.Discover(500, &hosts, &error), plexa::nats::NatsStatus::kRefused);
  EXPECT_NE(error.find("to publish to plexa.discover"), std::string::npos) << error;
  // The read subject is allowed: nobody serves it here.
  EXPECT_EQ(tool.Call({kApp, kServer, "mproxy"}, "mproxy", 1, {}, 60000, &t, &error),
            plexa::nats::NatsStatus::kNoProxy)
      << error;
}

// A claim's owner is logged from its answer, which anyone allowed to answer
// claims may write: a newline in it cannot forge a line of the host's log.
TEST_F(TransportRulesTest, AClaimAnswerCannotForgeALogLine) {
  Serve({});
  struct Owner {
    static void Answer(natsConnection* nc, natsSubscription*, natsMsg* msg, void*) {
      const std::string object = "{\"app\":\"ord#1\",\"server\":\"gw#7\",\"service\":\"mproxy\",\"state\":\"serving\","
                                 "\"machine\":\"m\\nFORGED line\",\"pid\":9,\"instance\":\"other\"}";
      natsConnection_Publish(nc, natsMsg_GetReply(msg), object.data(), static_cast<int>(object.size()));
      natsMsg_Destroy(msg);
    }
  };
  natsSubscription* owner = nullptr;
  ASSERT_EQ(natsConnection_Subscribe(&owner, nc_, plexa::nats::ClaimSubject(kApp, kServer, "mproxy").c_str(),
                                     &Owner::Answer, nullptr),
            NATS_OK);
  ASSERT_EQ(natsConnection_Flush(nc_), NATS_OK);
  Register();
  ASSERT_TRUE(WaitUntil([&] { return Log().find("another host already serves") != std::string::npos; }, 30s)) << Log();
  EXPECT_NE(Log().find("on m\\x0AFORGED line, process 9"), std::string::npos) << Log();
  EXPECT_EQ(Log().find("\nFORGED"), std::string::npos) << Log();
  natsSubscription_Destroy(owner);
}

std::string HostAppArg() { return "app#" + std::to_string(getpid()); }

class HostRulesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    nats_rig::PrepareHostEnvironment(dir_.path());
  }
  bool WaitServing(plexa::nats::NatsClient& tool, const std::string& server) {
    return WaitUntil([&] {
      plexa::reference::Table t;
      std::string error;
      return tool.Call({HostAppArg(), server, "mproxy"}, "mproxy", 1, {}, 2000, &t, &error) ==
             plexa::nats::NatsStatus::kOk;
    }, 30s);
  }
  TempDir dir_;
};

// The proxy keeps 261 bytes of its service name: a longer one is refused at
// start rather than served cut and advertised whole.
TEST_F(HostRulesTest, AServiceNameOverTheProxysLimitIsRefusedAtStart) {
  const std::string err = dir_.path() + "/long.err";
  nats_rig::Child refused({nats_rig::HostProgram(), "--app", HostAppArg(), "--server", "len#1", "--name",
                           std::string(262, 'n')},
                          dir_.path() + "/long.out", err);
  EXPECT_EQ(refused.Wait(30s), 1);
  EXPECT_NE(nats_rig::ReadFile(err).find("the proxy takes at most 261"), std::string::npos) << nats_rig::ReadFile(err);
  Host taken(dir_.path(), "taken", {"--app", HostAppArg(), "--server", "len#2", "--name", std::string(261, 'n')});
  ASSERT_TRUE(taken.WaitLog("serving", 30s)) << taken.Log();
  EXPECT_EQ(taken.Stop(), 0) << taken.Log();
}

// mproxyctl on the read level: what the host declares read-only runs, the
// rest is refused by the host with exit 5, and the lists go on read by
// default.
TEST_F(HostRulesTest, TheToolAsksOnTheLevelItIsGiven) {
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start());
  Host host(dir_.path(), "host",
            {"--nats", broker.url(), "--app", HostAppArg(), "--server", "lvl#1", "--workers", "1", "--nats-read", "echo:0"});
  plexa::nats::NatsClient tool;
  plexa::nats::NatsSettings settings;
  std::string error;
  ASSERT_TRUE(plexa::nats::ParseNatsUrls(broker.url(), &settings, &error));
  ASSERT_EQ(tool.Connect(settings, &error), plexa::nats::NatsStatus::kOk) << error;
  ASSERT_TRUE(WaitServing(tool, "lvl#1")) << host.Log();
  const std::vector<std::string> target = {"--nats", broker.url(), "--app", HostAppArg(), "--server", "lvl#1"};
  auto ctl = [&](std::vector<std::string> args) {
    args.insert(args.begin(), target.begin(), target.end());
    return nats_rig::RunCtl(dir_.path(), args);
  };
  static const struct {
    std::vector<std::string> args;
    int code;
    const char* said;  // in standard error
  } cases[] = {
      {{"--level", "read", "call", "echo", "0", "greeting=hi"}, 0, ""},
      {{"--level", "read", "call", "clock", "0"}, 5, "function 0 of clock needs the admin level"},
      {{"--level", "read", "call", "mproxy", "101", "--force"}, 5, "function 101 of mproxy needs the admin level"},
      {{"--level", "read", "status"}, 0, ""},
      {{"--level", "read", "plugins"}, 0, ""},
      {{"call", "clock", "0"}, 0, ""},
      {{"--level", "nosuch", "status"}, 1, "--level"},
  };
  for (const auto& c : cases) {
    const nats_rig::CtlResult r = ctl(c.args);
    EXPECT_EQ(r.code, c.code) << c.args[c.args.size() > 2 ? 2 : 0] << ": " << r.err;
    EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
  }
  EXPECT_EQ(host.Stop(), 0) << host.Log();
}

// A request shaped like a registration (tags 1 = 2, 2 = 2 and 100) sent
// over the broker is a request all the same: its answer reaches the asker.
TEST_F(HostRulesTest, ARequestShapedLikeARegistrationIsAnswered) {
  Broker broker(dir_.path());
  ASSERT_TRUE(broker.Start());
  Host host(dir_.path(), "host", {"--nats", broker.url(), "--app", HostAppArg(), "--server", "reg#1", "--workers", "1"});
  plexa::nats::NatsClient tool;
  std::string error;
  plexa::nats::NatsSettings settings;
  ASSERT_TRUE(plexa::nats::ParseNatsUrls(broker.url(), &settings, &error));
  ASSERT_EQ(tool.Connect(settings, &error), plexa::nats::NatsStatus::kOk) << error;
  ASSERT_TRUE(WaitServing(tool, "reg#1")) << host.Log();

  const std::string plain = plexa::nats::RemoteRequestBytes("mproxy", 1, {});
  auto request = plexa::reference::ParseStandalone(plain.data(), static_cast<int32_t>(plain.size()));
  ASSERT_NE(request, nullptr);
  request->Prepare(2, 2);
  request->GetItem(esb_tag::kDirection)->SetInt(1, 0);
  request->GetItem(esb_tag::kRegistration)->SetString("reg#1", 1);
  request->GetItem(esb_tag::kRegistration)->SetString("mproxy", 2);
  int32_t length = 0;
  const char* bytes = request->GetBuffer(&length);
  ASSERT_NE(bytes, nullptr);
  natsConnection* nc = nullptr;
  ASSERT_EQ(natsConnection_ConnectTo(&nc, broker.url().c_str()), NATS_OK);
  natsMsg* reply = nullptr;
  const std::string subject = ServiceSubject(HostAppArg(), "reg#1", "mproxy", Level::kRead);
  ASSERT_EQ(natsConnection_Request(&reply, nc, subject.c_str(), bytes, length, 10000), NATS_OK)
      << "the answer was taken for a registration";
  auto answer = plexa::reference::ParseStandalone(natsMsg_GetData(reply), natsMsg_GetDataLength(reply));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->IntAt(esb_tag::kDirection), 2);
  EXPECT_EQ(answer->IntAt(esb_tag::kReturnCode), 0);
  natsMsg_Destroy(reply);
  natsConnection_Destroy(nc);
  EXPECT_EQ(host.Stop(), 0) << host.Log();
}

// Two hosts serving one identity on brokers that were apart (a partition)
// find each other once the brokers join: the one started first keeps the
// identity, the other yields, and requests reach the first only.
TEST_F(HostRulesTest, DuplicatesAfterAPartitionResolveToTheEarlierHost) {
  const int route_a = nats_rig::FreePort(), route_b = nats_rig::FreePort();
  const std::string routes = "nats://127.0.0.1:" + std::to_string(route_a) + ",nats://127.0.0.1:" + std::to_string(route_b);
  const std::string dir_a = dir_.path() + "/a", dir_b = dir_.path() + "/b";
  ASSERT_EQ(mkdir(dir_a.c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir_b.c_str(), 0700), 0);
  Broker a(dir_a);
  ASSERT_TRUE(a.Start(0, {"--cluster_name", "plexa", "--cluster", "nats://127.0.0.1:" + std::to_string(route_a)}));
  Broker b(dir_b);
  ASSERT_TRUE(b.Start(0, {"--cluster_name", "plexa", "--cluster", "nats://127.0.0.1:" + std::to_string(route_b)}));
  const std::vector<std::string> identity = {"--app", HostAppArg(), "--server", "dup#1", "--workers", "1"};
  auto args = [&](const std::string& url) {
    std::vector<std::string> v{"--nats", url};
    v.insert(v.end(), identity.begin(), identity.end());
    return v;
  };
  Host first(dir_.path(), "first", args(a.url()));
  ASSERT_TRUE(first.WaitLog("serving plexa.mgmt.", 30s)) << first.Log();
  // The second as on another machine, with a broker of its own.
  Host second(dir_.path(), "second", args(b.url()), {"PLEXA_PIPE_DIR=" + dir_b});
  ASSERT_TRUE(second.WaitLog("serving plexa.mgmt.", 30s)) << second.Log();

  // The partition heals: broker b comes back with a route to a.
  const int port_b = b.port();
  b.Kill();
  Broker joined(dir_b);
  ASSERT_TRUE(joined.Start(port_b, {"--cluster_name", "plexa", "--cluster",
                                    "nats://127.0.0.1:" + std::to_string(route_b), "--routes", routes}));
  ASSERT_TRUE(second.WaitLog("this one yields", 60s)) << second.Log();
  ASSERT_TRUE(first.WaitLog("it yields to this one", 60s)) << first.Log();

  plexa::nats::NatsClient tool;
  plexa::nats::NatsSettings settings;
  std::string error;
  ASSERT_TRUE(plexa::nats::ParseNatsUrls(joined.url(), &settings, &error));
  ASSERT_EQ(tool.Connect(settings, &error), plexa::nats::NatsStatus::kOk) << error;
  for (int i = 0; i < 5; ++i) {
    plexa::reference::Table t;
    plexa::nats::NatsAnswerer who;
    ASSERT_EQ(tool.Call({HostAppArg(), "dup#1", "mproxy"}, "mproxy", 1, {}, 5000, &t, &error, &who),
              plexa::nats::NatsStatus::kOk)
        << error;
    EXPECT_EQ(who.pid, first.pid());
  }
  std::vector<plexa::nats::NatsHost> hosts;
  ASSERT_EQ(tool.Discover(500, &hosts, &error), plexa::nats::NatsStatus::kOk) << error;
  int serving = 0;
  for (const auto& h : hosts) serving += h.state == "serving";
  EXPECT_EQ(serving, 1);
  EXPECT_EQ(first.Stop(), 0) << first.Log();
  EXPECT_EQ(second.Stop(), 0) << second.Log();
}

}  // namespace
