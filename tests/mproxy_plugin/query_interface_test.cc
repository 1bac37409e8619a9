// The plug-in frame: QueryInterface routing of the instance and its
// facets, one table of cases.
#include "tests/mproxy_plugin/plugin_frame_rig.h"

namespace plugin_frame {
namespace {

enum Answer { kNone, kInstance, kIocFacet, kManagerFacet };

struct QiCase {
  const char* identifier;
  Answer from_message_service;
  Answer from_ioc;
  Answer from_manager;
};

const QiCase kQiCases[] = {
    {"mproxy", kInstance, kInstance, kInstance},
    {"com.korvane.plexa.messageservice", kInstance, kNone, kNone},
    {"com.korvane.plexa.IoC", kIocFacet, kIocFacet, kIocFacet},
    {"com.korvane.plexa.Manager", kManagerFacet, kManagerFacet, kManagerFacet},
    // letter-case variants
    {"MPROXY", kNone, kNone, kNone},
    {"Mproxy", kNone, kNone, kNone},
    {"com.korvane.plexa.MessageService", kNone, kNone, kNone},
    {"COM.KORVANE.PLEXA.MESSAGESERVICE", kNone, kNone, kNone},
    {"com.korvane.plexa.ioc", kNone, kNone, kNone},
    {"com.korvane.plexa.IOC", kNone, kNone, kNone},
    {"com.korvane.plexa.manager", kNone, kNone, kNone},
    {"Com.korvane.plexa.Manager", kNone, kNone, kNone},
    // empty and other texts, prefixes and extensions
    {"", kNone, kNone, kNone},
    {"other", kNone, kNone, kNone},
    {"mproxy ", kNone, kNone, kNone},
    {" mproxy", kNone, kNone, kNone},
    {"mprox", kNone, kNone, kNone},
    {"com.korvane.plexa.", kNone, kNone, kNone},
    {"com.korvane.plexa.IoC2", kNone, kNone, kNone},
    {"com.korvane.plexa.Manage", kNone, kNone, kNone},
    {"com.korvane.plexa.p2core", kNone, kNone, kNone},
    {"com.korvane.plexa.esbmessagefactory", kNone, kNone, kNone},
    // null identifier: answered as any other text
    {nullptr, kNone, kNone, kNone},
};


// What |answer| means for |proxy| (null when the facet is missing).
IKnown* Expected(CMProxy* proxy, Answer answer) {
  switch (answer) {
    case kInstance:
      return proxy;
    case kIocFacet:
      return proxy->ioc_;
    case kManagerFacet:
      return proxy->manager_;
    case kNone:
      break;
  }
  return nullptr;
}

// Runs the whole table on every present facet of |proxy|.
void CheckRouting(CMProxy* proxy) {
  struct Facet {
    const char* name;
    IKnown* facet;
    Answer QiCase::*column;
  };
  const Facet facets[] = {
      {"message-service", proxy, &QiCase::from_message_service},
      {"IoC", proxy->ioc_, &QiCase::from_ioc},
      {"manager", proxy->manager_, &QiCase::from_manager},
  };
  for (const Facet& f : facets) {
    if (f.facet == nullptr) continue;
    for (const QiCase& c : kQiCases) {
      SCOPED_TRACE(std::string("facet ") + f.name + ", identifier " +
                   (c.identifier ? "\"" + std::string(c.identifier) + "\"" : "null"));
      IKnown* want = Expected(proxy, c.*f.column);
      IKnown* out = kSentinel;
      EXPECT_EQ(want != nullptr ? 1 : 0, f.facet->QueryInterface(c.identifier, &out));
      EXPECT_EQ(want, out);
      // null out: nothing written, result 0
      EXPECT_EQ(0, f.facet->QueryInterface(c.identifier, nullptr));
    }
  }
}

TEST(PluginIdentity, QueryInterfaceRoutingTable) {
  Rig rig;
  CheckRouting(rig.proxy);
}

TEST(PluginIdentity, InstanceIsItsOwnMessageServiceFacet) {
  Rig rig;
  IKnown* out = nullptr;
  ASSERT_EQ(1, rig.proxy->QueryInterface(plexa_id::kMessageService, &out));
  EXPECT_EQ(static_cast<IMessageService*>(rig.proxy), static_cast<IMessageService*>(out));
}

// A facet for which no memory could be had: its identifier gives null and 0
// from every facet that exists; the rest of the table still holds.
TEST(PluginIdentity, MissingFacetAnswersAsAnyOtherText) {
  alloc_fail::FailNth(kCountOnly);
  CMProxy* counted = CreateMProxyInstance();
  const size_t total = alloc_fail::Count();
  alloc_fail::Disarm();
  ASSERT_NE(nullptr, counted);
  DestroyProxy(counted);
  ASSERT_GE(total, 3u);  // the instance, the manager facet (and its table), the IoC facet

  bool saw_no_manager = false, saw_no_ioc = false;
  for (size_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " fails");
    alloc_fail::FailNth(n);
    CMProxy* proxy = CreateMProxyInstance();
    alloc_fail::Disarm();
    if (n == 1) {  // the instance itself
      EXPECT_EQ(nullptr, proxy);
      continue;
    }
    ASSERT_NE(nullptr, proxy);
    if (proxy->manager_ == nullptr) saw_no_manager = true;
    if (proxy->ioc_ == nullptr) saw_no_ioc = true;
    CheckRouting(proxy);  // Expected() gives null for the missing facet
    // The missing facet's identifier, asked explicitly of each present facet.
    IKnown* present[] = {proxy, proxy->ioc_, proxy->manager_};
    for (IKnown* facet : present) {
      if (facet == nullptr) continue;
      IKnown* out = kSentinel;
      if (proxy->ioc_ == nullptr) {
        EXPECT_EQ(0, facet->QueryInterface(plexa_id::kIoC, &out));
        EXPECT_EQ(nullptr, out);
      }
      out = kSentinel;
      if (proxy->manager_ == nullptr) {
        EXPECT_EQ(0, facet->QueryInterface(plexa_id::kManager, &out));
        EXPECT_EQ(nullptr, out);
      }
    }
    DestroyProxy(proxy);
  }
  EXPECT_TRUE(saw_no_manager);
  EXPECT_TRUE(saw_no_ioc);
}

TEST(PluginIdentity, AddRefAndReleaseAreConstants) {
  Rig rig;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(0, rig.proxy->AddRef());
    EXPECT_EQ(0, rig.proxy->Release());
    EXPECT_EQ(0, rig.ioc()->AddRef());
    EXPECT_EQ(0, rig.ioc()->Release());
    EXPECT_EQ(1, rig.mng()->AddRef());
    EXPECT_EQ(1, rig.mng()->Release());
  }
  for (int i = 0; i < 5; ++i) EXPECT_EQ(0, rig.proxy->Release());
  for (int i = 0; i < 5; ++i) EXPECT_EQ(1, rig.mng()->Release());
}

TEST(PluginIdentity, MessageServiceSimpleOperations) {
  Rig rig;
  CMProxy* p = rig.proxy;
  EXPECT_EQ(7, p->GetKind());
  EXPECT_EQ(0, p->Reserved1());
  EXPECT_EQ(0, p->Reserved2());

  NiceMock<mocks::MockSender> a, b;
  EXPECT_EQ(nullptr, p->sender_.load());
  EXPECT_EQ(0, p->SetSender(&a));
  EXPECT_EQ(&a, p->sender_.load());
  EXPECT_EQ(0, p->ResetSender(&b));
  EXPECT_EQ(&b, p->sender_.load());
  EXPECT_EQ(0, p->ClearSender());
  EXPECT_EQ(nullptr, p->sender_.load());

  char* name = p->GetName();
  EXPECT_STREQ("", name);
  p->SetName("abc");
  EXPECT_EQ(name, p->GetName());
  EXPECT_STREQ("abc", p->GetName());
  p->SetName(nullptr);
  EXPECT_STREQ("abc", p->GetName());
  const std::string exact = Repeat(261, 'n');
  p->SetName(exact.c_str());
  EXPECT_EQ(exact, p->GetName());
  // Decision (mproxy.h): a longer name keeps its first 261 characters.
  p->SetName(Repeat(300, 'm').c_str());
  EXPECT_EQ(Repeat(261, 'm'), p->GetName());
  EXPECT_EQ(name, p->GetName());
  p->SetName("");
  EXPECT_STREQ("", p->GetName());
}

TEST(PluginIdentity, MProxyInitWithNullInstanceFails) {
  EXPECT_EQ(-1, MProxyInit(nullptr, nullptr));
}

TEST(PluginIdentity, InfoAndDependency) {
  PluginInfo info{};
  EXPECT_EQ(1, GetMProxyInfo(0, &info));
  EXPECT_STREQ("mproxy", info.serviceId);
  EXPECT_EQ(20080302, info.version);
  EXPECT_EQ(&MProxyInit, info.initFunc);
  EXPECT_EQ(&GetMProxyInstance, info.instanceFunc);
  EXPECT_EQ(&GetMProxyDependSvr, info.dependFunc);
  ASSERT_NE(nullptr, info.buildTime);
  EXPECT_EQ(20u, std::strlen(info.buildTime));
  EXPECT_EQ(1, GetMProxyInfo(0, nullptr));
  PluginInfo untouched{};
  EXPECT_EQ(0, GetMProxyInfo(1, &untouched));
  EXPECT_EQ(0, GetMProxyInfo(-1, &untouched));
  EXPECT_EQ(nullptr, untouched.serviceId);
  EXPECT_STREQ("com.korvane.plexa.p2core", GetMProxyDependSvr(nullptr));
  int dummy = 0;
  EXPECT_STREQ("com.korvane.plexa.p2core", GetMProxyDependSvr(&dummy));
}

// The only test of this program that calls GetMProxyInstance: its first call
// fails for want of memory and remembers nothing; the next callers, eight at
// once, all get the same instance.
TEST(PluginIdentity, GetMProxyInstanceRetriesAfterNoMemoryAndIsOne) {
  alloc_fail::FailNth(1);
  IKnown* first = GetMProxyInstance();
  const bool failed = alloc_fail::Failed();
  alloc_fail::Disarm();
  if (first != nullptr && !failed) GTEST_SKIP() << "instance already made in this process";
  EXPECT_EQ(nullptr, first);

  std::vector<IKnown*> got(8, nullptr);
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 8) std::this_thread::yield();
      got[i] = GetMProxyInstance();
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_NE(nullptr, got[0]);
  for (IKnown* g : got) EXPECT_EQ(got[0], g);
  EXPECT_EQ(got[0], GetMProxyInstance());
  // The instance is never destroyed; it stays reachable through the module's
  // remembered pointer.
}

}  // namespace
}  // namespace plugin_frame
