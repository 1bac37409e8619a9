// The one wiring of a hosted plug-in (HostedPlugin) on the proxy: every
// step in the host's order, and a failed step named, with the later steps
// refused.
#include "framework/reference/hosted_plugin.h"

#include <string>

#include "tests/mproxy_plugin/plugin_frame_rig.h"

namespace plugin_frame {
namespace {

using plexa::reference::HostedPlugin;
using plexa::reference::PluginServices;

// A "pub" node with identities unique to this process and call.
void FillPub(FakeNode& pub) {
  // Wire fails on a pub node that has no "AppInfo" child. The server name and number are joined by
  // the proxy, so "s" and "2" here read back as "s#2" in the wiring test below.
  pub.Child("AppInfo")
      .Set("AppName", os_test::PipeName("hp"))
      .Set("AppID", "1")
      .Set("SvrName", "s")
      .Set("SvrID", "2");
}

// The services are plain pointers into rig and pub, and the proxy keeps those same addresses once
// wired, so both objects must live as long as the proxy uses them. The sender and attach members
// stay at their defaults for a test to fill in.
PluginServices AllServices(Rig& rig, FakeNode& pub) {
  PluginServices s;
  s.core = &rig.core;
  s.pack = &rig.pack;
  s.factory = rig.factory_iface;
  s.log = &rig.log;
  s.plugin = &rig.plugin;
  s.pub = &pub;
  s.name = "hosted";
  return s;
}

// Leaves the record pointer untouched and returns 0, which Link must take as "no plug-in here".
int32_t InfoOfNothing(int32_t, PluginInfo*) { return 0; }

// Takes what the proxy sends (its registrations) and gives it back.
class ReleasingSender : public IMessageSender {
 public:
  int32_t Send(IEsbMessage* message, IKnown*) override {
    message->Release();
    return 0;
  }
};

bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(HostedPlugin, WiresInitsStartsAndStopsTheProxyInTheHostsOrder) {
  Rig rig;
  rig.SetThreadNum("2");
  FakeNode pub;
  FillPub(pub);
  ReleasingSender sender;
  PluginServices services = AllServices(rig, pub);
  services.sender = &sender;
  HostedPlugin hosted;
  // The rig has already made the proxy, so Adopt takes the place of loading a module. MProxyInit
  // is kept for the Init step.
  ASSERT_TRUE(hosted.Adopt(rig.proxy, &MProxyInit)) << hosted.error();
  EXPECT_EQ(hosted.service(), static_cast<IMessageService*>(rig.proxy));
  EXPECT_EQ(hosted.ioc(), rig.ioc());
  EXPECT_EQ(hosted.manager(), rig.mng());

  ASSERT_TRUE(hosted.Wire(services)) << hosted.error();
  // Addresses are compared, which shows that the proxy holds the objects it was given.
  EXPECT_EQ(rig.proxy->core_, &rig.core);
  EXPECT_EQ(rig.proxy->pack_service_, &rig.pack);
  EXPECT_EQ(rig.proxy->message_factory_, rig.factory_iface);
  EXPECT_EQ(rig.proxy->log_, &rig.log);
  EXPECT_EQ(rig.proxy->plugin_config_, &rig.plugin);
  EXPECT_EQ(rig.proxy->sender_.load(), &sender);
  EXPECT_STREQ(rig.proxy->GetName(), "hosted");
  EXPECT_EQ(std::string(rig.proxy->server_identity_), "s#2");

  ASSERT_TRUE(hosted.Init()) << hosted.error();
  // Two workers come from the thread number set on the plugin node before Wire. Init only makes
  // them; none may run until Start.
  EXPECT_EQ(rig.proxy->worker_count_, 2);
  EXPECT_FALSE(rig.proxy->workers_[0]->IsRunning());
  ASSERT_TRUE(hosted.Start()) << hosted.error();
  // A thread begins to run some time after Start returns, hence the wait with a limit. Worker 1 is
  // the last of the two.
  EXPECT_TRUE(WaitUntil([&] { return rig.proxy->workers_[1]->IsRunning(); }, os_test::kEndsWithinMs));
  EXPECT_EQ(hosted.Stop(nullptr), 0);
  EXPECT_TRUE(rig.proxy->workers_[1]->WaitEnded(os_test::kEndsWithinMs));
  EXPECT_TRUE(hosted.error().empty()) << hosted.error();
}

// Each way a step fails: what error() says, and that no later step runs.
TEST(HostedPlugin, AFailedStepIsNamedAndTheStepsAfterItRefuse) {
  struct Case {
    const char* what;
    // Each step gets its own fresh rig and host, and must return false through its last call.
    std::function<bool(HostedPlugin&, Rig&)> step;  // the step that fails
    // Only a part of the message, since the full text can hold parts that vary, such as the module
    // name made by PipeName.
    const char* error;
  };
  // Captured by reference in one of the steps, so it has to be declared outside the table and
  // outlive the loop.
  FakeNode not_a_plugin;  // an IKnown that answers no facet
  const Case cases[] = {
      {"a module that is not there",
       [](HostedPlugin& h, Rig&) { return h.Load(os_test::PipeName("no-such-module"), "GetMProxyInfo"); },
       "cannot load "},
      {"no info function", [](HostedPlugin& h, Rig&) { return h.Link(nullptr); }, "no info function"},
      {"an info function that gives no record",
       [](HostedPlugin& h, Rig&) { return h.Link(&InfoOfNothing); }, "is not a plexa plug-in"},
      {"no instance", [](HostedPlugin& h, Rig&) { return h.Adopt(nullptr, &MProxyInit); }, "gave no instance"},
      {"an instance without facets",
       [&not_a_plugin](HostedPlugin& h, Rig&) { return h.Adopt(&not_a_plugin, &MProxyInit); }, "lacks a facet"},
      {"a pub node without AppInfo",
       [](HostedPlugin& h, Rig& rig) {
         FakeNode empty_pub;
         PluginServices s = AllServices(rig, empty_pub);
         // Adopt has to succeed for && to reach Wire; were Adopt the one to fail, the error text
         // would not match.
         return h.Adopt(rig.proxy, &MProxyInit) && h.Wire(s);
       },
       "refused its \"pub\" configuration"},
      {"a bus that refuses it",
       [](HostedPlugin& h, Rig& rig) {
         FakeNode pub;
         // The pub node is complete here, so that only the -1 from attach can make Wire fail.
         FillPub(pub);
         PluginServices s = AllServices(rig, pub);
         s.attach = [](IMessageService*) { return -1; };
         return h.Adopt(rig.proxy, &MProxyInit) && h.Wire(s);
       },
       "the bus refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Rig rig;
    HostedPlugin hosted;
    EXPECT_FALSE(c.step(hosted, rig));
    EXPECT_TRUE(Contains(hosted.error(), c.error)) << hosted.error();
    // Copied before Init is called, because Init replaces the error with a new text that quotes
    // this one in brackets.
    const std::string first = hosted.error();
    FakeNode pub;
    FillPub(pub);
    EXPECT_FALSE(hosted.Init());
    EXPECT_TRUE(Contains(hosted.error(), "cannot initialise the plug-in: an earlier step failed (" + first))
        << hosted.error();
    EXPECT_FALSE(hosted.Start());
    // No step got as far as the proxy's Init, so the worker may be null and is tested before it is
    // used.
    EXPECT_FALSE(rig.proxy->workers_[0] != nullptr && rig.proxy->workers_[0]->IsRunning());
  }
}

TEST(HostedPlugin, StepsOutOfOrderAreRefused) {
  Rig rig;
  HostedPlugin hosted;
  EXPECT_FALSE(hosted.Wire(PluginServices()));
  EXPECT_EQ(hosted.error(), "cannot wire the plug-in: the step before it has not run");
  EXPECT_EQ(hosted.Stop(nullptr), -1);  // no manager facet yet
  // A new host is needed: the first one has already failed, and its next error would read "an
  // earlier step failed" instead of "the step before it has not run".
  HostedPlugin adopted;
  ASSERT_TRUE(adopted.Adopt(rig.proxy, &MProxyInit));
  EXPECT_FALSE(adopted.Init());
  EXPECT_EQ(adopted.error(), "cannot initialise the plug-in: the step before it has not run");
  EXPECT_FALSE(adopted.Start());
  // Zero workers prove that the refused Init never got through to the proxy.
  EXPECT_EQ(rig.proxy->worker_count_, 0);
}

// Wired without services, the proxy's own Init fails: that is the step
// named.
TEST(HostedPlugin, AnInitThatFailsIsNamed) {
  Rig rig;
  HostedPlugin hosted;
  ASSERT_TRUE(hosted.Adopt(rig.proxy, &MProxyInit));
  // Wire accepts the lack of a pub node, unlike a pub node without "AppInfo". The missing core,
  // packet service, factory and plugin node only show when the proxy's Init returns -1.
  ASSERT_TRUE(hosted.Wire(PluginServices()));
  EXPECT_FALSE(hosted.Init());
  EXPECT_EQ(hosted.error(), "the plug-in's init failed");
  EXPECT_FALSE(hosted.Start());
}

}  // namespace
}  // namespace plugin_frame
