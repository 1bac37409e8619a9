// The plug-in frame: wiring through SetConfig and SetDependService.
#include "tests/mproxy_plugin/plugin_frame_rig.h"

namespace plugin_frame {
namespace {

// One row of the table shared by the two truncation tests; what labels a failing row through
// SCOPED_TRACE.
struct IdentityCase {
  const char* what;
  std::string first, second, expected;
};

// Each expected text is first, then '#', then second, cut to 36 characters. With 20 and 20 the
// joined text has 41, so 20 + 1 + 15 remain and the second value loses five. The rows sit on both
// sides of each boundary, so a limit that is off by one fails at least one of them.
std::vector<IdentityCase> IdentityCases() {
  return {
      {"short", "A", "1", "A#1"},
      {"20+20: cut inside the second value", Repeat(20, 'n'), Repeat(20, 'i'),
       Repeat(20, 'n') + "#" + Repeat(15, 'i')},
      {"exactly 36 comes out whole", Repeat(17, 'n'), Repeat(18, 'i'),
       Repeat(17, 'n') + "#" + Repeat(18, 'i')},
      {"37 loses its last character", Repeat(18, 'n'), Repeat(18, 'i'),
       Repeat(18, 'n') + "#" + Repeat(17, 'i')},
      {"first value of 40: cut inside it, no '#'", Repeat(40, 'n'), "1", Repeat(36, 'n')},
      {"first value of 36: the '#' is cut", Repeat(36, 'n'), "1", Repeat(36, 'n')},
      {"first value of 35: only the '#'", Repeat(35, 'n'), "12", Repeat(35, 'n') + "#"},
      {"empty values", "", "", "#"},
      {"empty first, long second", "", Repeat(40, 'i'), "#" + Repeat(35, 'i')},
  };
}

// Taking the array by reference keeps its size in the type, so a plain pointer does not compile
// here. Byte 36 is checked for short texts too: after "A#1" it must still be zero, not a leftover.
void ExpectTerminatedWithin36(const char (&field)[mproxy::kIdentityFieldSize]) {
  EXPECT_LE(std::strlen(field), 36u);
  EXPECT_EQ('\0', field[36]);
}

TEST(PluginWiring, PubGivesBothIdentitiesWithEveryTruncation) {
  for (const IdentityCase& c : IdentityCases()) {
    SCOPED_TRACE(c.what);
    {
      // A new Rig for each half keeps an identity from an earlier row from passing as this one's
      // result. The row's values go into one pair while the other pair stays short and fixed,
      // which shows that a cut in one field does not disturb its neighbour.
      Rig rig;
      FakeNode pub;
      pub.Child("AppInfo").Set("AppName", c.first).Set("AppID", c.second).Set("SvrName", "S").Set(
          "SvrID", "2");
      EXPECT_EQ(1, rig.ioc()->SetConfig("pub", &pub));
      EXPECT_EQ(c.expected, rig.proxy->app_identity_);
      EXPECT_STREQ("S#2", rig.proxy->server_identity_);
      ExpectTerminatedWithin36(rig.proxy->app_identity_);
      EXPECT_EQ(0, pub.refs.load());  // "pub" is read, not kept
    }
    {
      Rig rig;
      FakeNode pub;
      pub.Child("AppInfo").Set("AppName", "A").Set("AppID", "1").Set("SvrName", c.first).Set(
          "SvrID", c.second);
      EXPECT_EQ(1, rig.ioc()->SetConfig("pub", &pub));
      EXPECT_STREQ("A#1", rig.proxy->app_identity_);
      EXPECT_EQ(c.expected, rig.proxy->server_identity_);
      ExpectTerminatedWithin36(rig.proxy->server_identity_);
    }
  }
}

TEST(PluginWiring, FormatIdentityCutsAtTheLimit) {
  for (const IdentityCase& c : IdentityCases()) {
    SCOPED_TRACE(c.what);
    char out[mproxy::kIdentityFieldSize];
    // With no zero byte left in the buffer, the comparison below can succeed only if
    // FormatIdentity writes the terminator itself.
    std::memset(out, 'x', sizeof out);
    // The limit is a different constant from the one that sizes the array, so a change to either
    // must keep the limit within the array.
    FormatIdentity(out, mproxy::kIdentityFormatSize, c.first.c_str(), c.second.c_str());
    EXPECT_EQ(c.expected, out);
  }
}

TEST(PluginWiring, IncompletePubKeepsTheIdentities) {
  Rig rig;
  EXPECT_STREQ("", rig.proxy->app_identity_);  // never received a complete pub
  EXPECT_STREQ("", rig.proxy->server_identity_);
  FakeNode good;
  good.Child("AppInfo").Set("AppName", "A").Set("AppID", "1").Set("SvrName", "S").Set("SvrID", "2");
  // The loop below compares against these identities, so a failure here ends the test.
  ASSERT_EQ(1, rig.ioc()->SetConfig("pub", &good));

  const char* attributes[] = {"AppName", "AppID", "SvrName", "SvrID"};
  // Both identities are compared in each round because the update is all or nothing. Without
  // "SvrID" the application pair is complete, yet it must stay "A#1" and not become "Z#Z".
  for (const char* missing : attributes) {
    SCOPED_TRACE(std::string("without ") + missing);
    FakeNode pub;
    FakeNode& info = pub.Child("AppInfo");
    for (const char* a : attributes)
      if (std::strcmp(a, missing) != 0) info.Set(a, "Z");
    EXPECT_EQ(0, rig.ioc()->SetConfig("pub", &pub));
    EXPECT_STREQ("A#1", rig.proxy->app_identity_);
    EXPECT_STREQ("S#2", rig.proxy->server_identity_);
  }
  FakeNode no_app_info;
  // An attribute under a child of another name must not be found.
  no_app_info.Child("Other").Set("AppName", "Z");
  EXPECT_EQ(0, rig.ioc()->SetConfig("pub", &no_app_info));
  EXPECT_STREQ("A#1", rig.proxy->app_identity_);
  EXPECT_STREQ("S#2", rig.proxy->server_identity_);

  // A later complete pub replaces both.
  FakeNode again;
  // All four values differ from the first pub, so a part left over from it would show.
  again.Child("AppInfo").Set("AppName", "B").Set("AppID", "3").Set("SvrName", "T").Set("SvrID", "4");
  EXPECT_EQ(1, rig.ioc()->SetConfig("pub", &again));
  EXPECT_STREQ("B#3", rig.proxy->app_identity_);
  EXPECT_STREQ("T#4", rig.proxy->server_identity_);
}

TEST(PluginWiring, PluginNodeTakesOneReferenceAndIsReplacedWithoutRelease) {
  Rig rig;
  FakeNode first, second;
  EXPECT_EQ(1, rig.ioc()->SetConfig("plugin", &first));
  EXPECT_EQ(1, first.refs.load());
  EXPECT_EQ(&first, rig.proxy->plugin_config_);
  EXPECT_EQ(1, rig.ioc()->SetConfig("plugin", &second));
  EXPECT_EQ(1, second.refs.load());
  // The replaced node still holds its one reference: the count stays at 1 and no release was
  // recorded, so SetConfig does not hand the old node back.
  EXPECT_EQ(1, first.refs.load());
  EXPECT_EQ(0, first.releases.load());
  EXPECT_EQ(&second, rig.proxy->plugin_config_);
}

TEST(PluginWiring, OtherKeysAndNullArgumentsTakeNothing) {
  Rig rig;
  FakeNode node;
  // The node would be accepted as a complete "pub", so the zeros below can come only from the key.
  node.Child("AppInfo").Set("AppName", "A").Set("AppID", "1").Set("SvrName", "S").Set("SvrID", "2");
  // Keys match exactly: a change of case or a trailing space makes a different key.
  const char* keys[] = {"Plugin", "PLUGIN", "plugin ", "Pub", "PUB", "pub ", "", "other", nullptr};
  for (const char* key : keys) {
    SCOPED_TRACE(key ? key : "null key");
    EXPECT_EQ(0, rig.ioc()->SetConfig(key, &node));
  }
  EXPECT_EQ(0, node.refs.load());
  EXPECT_EQ(nullptr, rig.proxy->plugin_config_);
  EXPECT_STREQ("", rig.proxy->app_identity_);
  EXPECT_STREQ("", rig.proxy->server_identity_);
  // Here the keys are right and only the node is null; the result is 0 again and plugin_config_
  // stays null.
  EXPECT_EQ(0, rig.ioc()->SetConfig("plugin", nullptr));
  EXPECT_EQ(0, rig.ioc()->SetConfig("pub", nullptr));
  EXPECT_EQ(nullptr, rig.proxy->plugin_config_);
}

TEST(PluginWiring, FourServicesStoredOthersIgnoredLastCounts) {
  Rig rig;
  plexa::reference::Core core2;
  FakeFactory factory2(0);
  plexa::reference::Log log2;
  plexa::reference::PackService pack2;
  IIoC* ioc = rig.ioc();
  // SetDependService gives 0 for stored and ignored services alike, so only the proxy's pointers
  // tell the two apart.
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kCore, &rig.core));
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kPackService, &rig.pack));
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kMessageFactory, &rig.factory));
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kLog, &rig.log));
  EXPECT_EQ(&rig.core, rig.proxy->core_);
  EXPECT_EQ(&rig.pack, rig.proxy->pack_service_);
  EXPECT_EQ(&rig.factory, rig.proxy->message_factory_);
  EXPECT_EQ(&rig.log, rig.proxy->log_);
  EXPECT_EQ(0, rig.core.RefCount());  // no reference taken

  // Besides near misses and a null id, the list has two ids from plexa_id that the proxy does not
  // store.
  const char* others[] = {"com.korvane.plexa.P2CORE", "com.korvane.plexa.p2core ", "mproxy",
                          plexa_id::kMessageService, plexa_id::kIoC, "", nullptr};
  // core2 is not yet stored anywhere, so a wrongly accepted id would change one of the pointers
  // compared next.
  for (const char* id : others) EXPECT_EQ(0, ioc->SetDependService(id, &core2));
  EXPECT_EQ(&rig.core, rig.proxy->core_);
  EXPECT_EQ(&rig.pack, rig.proxy->pack_service_);
  EXPECT_EQ(&rig.factory, rig.proxy->message_factory_);
  EXPECT_EQ(&rig.log, rig.proxy->log_);

  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kCore, &core2));
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kPackService, &pack2));
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kMessageFactory, &factory2));
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kLog, &log2));
  EXPECT_EQ(&core2, rig.proxy->core_);
  EXPECT_EQ(&pack2, rig.proxy->pack_service_);
  EXPECT_EQ(&factory2, rig.proxy->message_factory_);
  EXPECT_EQ(&log2, rig.proxy->log_);
  // Neither the replaced core nor its successor gained a reference. The proxy only borrows its
  // services, so whoever passes them in must keep them alive while it uses them.
  EXPECT_EQ(0, rig.core.RefCount());
  EXPECT_EQ(0, core2.RefCount());

  // A null service is stored like any other value.
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kCore, nullptr));
  // Null overwrites core2 here, unlike a null id, which leaves the stored services as they were.
  EXPECT_EQ(nullptr, rig.proxy->core_);
}

}  // namespace
}  // namespace plugin_frame
