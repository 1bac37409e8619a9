// The plug-in frame: the instance and its facets,
// QueryInterface routing, wiring and configuration, Init, start, stop,
// restart and every "allocated without throwing" path.
//
// Every proxy a test makes is torn down by DestroyProxy, which stops every
// thread and waits for it to end before anything is freed.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/reference/reference.h"
#include "framework/plugin.h"
#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "mproxy/manage/mproxy_mng.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/plugin/mproxy_ioc.h"
#include "mproxy/remote/remote_thread.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/mocks.h"
#include "tests/support/os_test_platform.h"

// The exported functions, linked into this program from the proxy's static
// library (the module itself is tested by plugin_load_tests).
extern "C" int32_t GetMProxyInfo(int32_t flag, PluginInfo* info);
extern "C" IKnown* GetMProxyInstance();
extern "C" int32_t MProxyInit(IKnown* instance, void* reserved);
extern "C" const char* GetMProxyDependSvr(void* reserved);

namespace {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::IsNull;
using ::testing::NiceMock;
using ::testing::Return;

constexpr size_t kCountOnly = static_cast<size_t>(-1);  // arms without ever failing

// ---- test doubles -------------------------------------------------------

// A configuration node whose lookups never allocate (so it can be read while
// the allocation-failure injector is armed).
class FakeNode : public IConfigNode {
 public:
  int32_t QueryInterface(const char*, IKnown** out) override {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override {
    ++releases;
    return --refs;
  }
  IConfigNode* GetChild(const char* name) override {
    if (name == nullptr) return nullptr;
    for (auto& c : children)
      if (c.first == name) return c.second.get();
    return nullptr;
  }
  const char* GetAttribute(const char* name) override {
    if (name == nullptr) return nullptr;
    for (auto& a : attributes)
      if (a.first == name) return a.second.c_str();
    return nullptr;
  }
  FakeNode& Child(const std::string& name) {
    for (auto& c : children)
      if (c.first == name) return *c.second;
    children.emplace_back(name, std::make_unique<FakeNode>());
    return *children.back().second;
  }
  FakeNode& Set(const std::string& name, const std::string& value) {
    for (auto& a : attributes)
      if (a.first == name) {
        a.second = value;
        return *this;
      }
    attributes.emplace_back(name, value);
    return *this;
  }

  std::atomic<int32_t> refs{0};
  std::atomic<int32_t> releases{0};
  std::vector<std::pair<std::string, std::unique_ptr<FakeNode>>> children;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// A bounded-wait queue that records what it is asked. Pop waits at most its
// time-out (a negative one is bounded to 1 s here) for an entry; a pushed
// null is taken like any entry and wakes the popping thread.
class SimpleQueue : public IEsbQueue {
 public:
  int32_t SetMaxLength(int32_t length) override {
    max_length = length;
    ++set_max_calls;
    return 0;
  }
  int32_t Push(IEsbMessage* message, void*, int32_t) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(message);
      ++pushes;
      if (message == nullptr) ++null_pushes;
    }
    cv_.notify_all();
    if (on_push) on_push(message);
    return 0;
  }
  IEsbMessage* Pop(int32_t timeout_ms, int32_t, int32_t) override {
    if (pops.fetch_add(1) == 0 && on_first_pop) on_first_pop();
    std::unique_lock<std::mutex> lock(mu_);
    const int32_t wait = timeout_ms < 0 ? 1000 : timeout_ms;
    cv_.wait_for(lock, std::chrono::milliseconds(wait), [&] { return !items_.empty(); });
    if (items_.empty()) return nullptr;
    IEsbMessage* message = items_.front();
    items_.pop_front();
    return message;
  }
  int32_t GetLength() override {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int32_t>(items_.size());
  }

  std::function<void(IEsbMessage*)> on_push;  // host thread (set before use)
  std::function<void()> on_first_pop;         // popping thread (set before start)
  std::atomic<int32_t> max_length{0};
  std::atomic<int32_t> set_max_calls{0};
  std::atomic<int32_t> pushes{0};
  std::atomic<int32_t> null_pushes{0};
  std::atomic<int32_t> pops{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<IEsbMessage*> items_;
};

// Hands out queue i at its i-th CreateQueue (null past the list or where
// listed in null_at); CreateMessage counts and gives null. Never allocates
// in CreateQueue, so Init can run under the injector.
class FakeFactory : public IEsbMessageFactory {
 public:
  explicit FakeFactory(int count = mproxy::kMaxWorkers + 1) {
    for (int i = 0; i < count; ++i) {
      owned.push_back(std::make_unique<SimpleQueue>());
      handout.push_back(owned.back().get());
    }
  }
  int32_t QueryInterface(const char*, IKnown** out) override {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  int32_t AddRef() override { return 0; }
  int32_t Release() override { return 0; }
  IEsbQueue* CreateQueue() override {
    const int i = create_queue_calls++;
    if (null_at.find(i) != null_at.end()) return nullptr;
    return i < static_cast<int>(handout.size()) ? handout[i] : nullptr;
  }
  IEsbMessage* CreateMessage() override {
    ++create_message_calls;
    return nullptr;
  }
  IEsbMessage* ParseMessage(const void*, int32_t) override { return nullptr; }

  SimpleQueue& q(int i) { return *owned[i]; }

  std::vector<std::unique_ptr<SimpleQueue>> owned;
  std::vector<IEsbQueue*> handout;
  std::set<int> null_at;
  std::atomic<int> create_queue_calls{0};
  std::atomic<int> create_message_calls{0};
};

// ---- teardown -----------------------------------------------------------

template <class T>
void FreeObject(T* object) {
  if (object == nullptr) return;
  object->~T();
  ::operator delete(object);
}

void StopAndWait(PLEXA2::CThread* thread) {
  if (thread == nullptr) return;
  thread->Stop(0);
  EXPECT_TRUE(thread->WaitEnded(os_test::kEndsWithinMs)) << "a proxy thread did not end";
}

// Stops every thread of |proxy|, waits for each to end, then frees what the
// proxy made (the product never destroys its instance; tests do, to stay
// leak-free under LeakSanitizer).
void DestroyProxy(CMProxy* proxy) {
  if (proxy == nullptr) return;
  for (CRemoteThread* worker : proxy->workers_) StopAndWait(worker);
  StopAndWait(proxy->local_thread_);
  StopAndWait(proxy->pipe_thread_);
  for (CRemoteThread*& worker : proxy->workers_) {
    delete worker;
    worker = nullptr;
  }
  delete proxy->pipe_thread_;
  delete proxy->local_thread_;
  delete proxy->registration_event_;
  delete proxy->server_pipe_;
  for (auto& entry : proxy->client_pipes_) delete entry.second;
  proxy->client_pipes_.clear();
  if (proxy->manager_ != nullptr) {
    for (auto& entry : proxy->manager_->Table()) delete entry.second;
    FreeObject(proxy->manager_);
  }
  FreeObject(proxy->ioc_);
  FreeObject(proxy);
}

// ---- a host-like rig --------------------------------------------------------

struct Rig {
  Rig() : proxy(CreateMProxyInstance()) {
    os_test::EnsurePipeTestDir();
    EXPECT_NE(nullptr, proxy);
    EXPECT_NE(nullptr, proxy->ioc_);
    EXPECT_NE(nullptr, proxy->manager_);
  }
  ~Rig() { DestroyProxy(proxy); }

  IIoC* ioc() { return proxy->ioc_; }
  IManager* mng() { return proxy->manager_; }

  void WireServices(bool with_core = true, bool with_pack = true, bool with_factory = true,
                    bool with_log = true) {
    if (with_core) ioc()->SetDependService(plexa_id::kCore, &core);
    if (with_pack) ioc()->SetDependService(plexa_id::kPackService, &pack);
    if (with_factory) ioc()->SetDependService(plexa_id::kMessageFactory, factory_iface);
    if (with_log) ioc()->SetDependService(plexa_id::kLog, &log);
  }
  void SetThreadNum(const char* value) { plugin.Child("args").Set("thread_num", value); }
  // A pub node with identities unique to this process and call, so that
  // the pipe thread's server pipe never meets another test's.
  void WirePub() {
    FakeNode pub;
    pub.Child("AppInfo")
        .Set("AppName", os_test::PipeName("pf"))
        .Set("AppID", "1")
        .Set("SvrName", "s")
        .Set("SvrID", "2");
    EXPECT_EQ(1, ioc()->SetConfig("pub", &pub));
  }
  // Services, "plugin" (with |workers| as thread_num) and "pub"; then Init.
  void InitWith(const char* workers) {
    WireServices();
    if (workers != nullptr) SetThreadNum(workers);
    ASSERT_EQ(1, ioc()->SetConfig("plugin", &plugin));
    WirePub();
    ASSERT_EQ(0, proxy->Init());
  }

  plexa::reference::Core core;
  plexa::reference::PackService pack;
  plexa::reference::Log log;
  FakeFactory factory;
  IEsbMessageFactory* factory_iface = &factory;
  FakeNode plugin;
  CMProxy* proxy;
};

using os_test::WaitUntil;

// The progress callback is a plain function: it forwards to a hook.
std::function<void(int32_t)> g_progress_hook;
std::atomic<int> g_progress_calls{0};
std::atomic<int32_t> g_progress_value{0};
void Progress(int32_t value) {
  ++g_progress_calls;
  g_progress_value = value;
  if (g_progress_hook) g_progress_hook(value);
}
void ResetProgress() {
  g_progress_hook = nullptr;
  g_progress_calls = 0;
  g_progress_value = 0;
}

std::string Repeat(size_t n, char c) { return std::string(n, c); }

// =========================================================================
// QueryInterface routing, one table of cases
// =========================================================================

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

IKnown* const kSentinel = reinterpret_cast<IKnown*>(static_cast<uintptr_t>(0x1));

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

// =========================================================================
// Wiring: SetConfig and SetDependService
// =========================================================================

struct IdentityCase {
  const char* what;
  std::string first, second, expected;
};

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

void ExpectTerminatedWithin36(const char (&field)[mproxy::kIdentityFieldSize]) {
  EXPECT_LE(std::strlen(field), 36u);
  EXPECT_EQ('\0', field[36]);
}

TEST(PluginWiring, PubGivesBothIdentitiesWithEveryTruncation) {
  for (const IdentityCase& c : IdentityCases()) {
    SCOPED_TRACE(c.what);
    {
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
    std::memset(out, 'x', sizeof out);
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
  ASSERT_EQ(1, rig.ioc()->SetConfig("pub", &good));

  const char* attributes[] = {"AppName", "AppID", "SvrName", "SvrID"};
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
  no_app_info.Child("Other").Set("AppName", "Z");
  EXPECT_EQ(0, rig.ioc()->SetConfig("pub", &no_app_info));
  EXPECT_STREQ("A#1", rig.proxy->app_identity_);
  EXPECT_STREQ("S#2", rig.proxy->server_identity_);

  // A later complete pub replaces both.
  FakeNode again;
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
  EXPECT_EQ(1, first.refs.load());
  EXPECT_EQ(0, first.releases.load());
  EXPECT_EQ(&second, rig.proxy->plugin_config_);
}

TEST(PluginWiring, OtherKeysAndNullArgumentsTakeNothing) {
  Rig rig;
  FakeNode node;
  node.Child("AppInfo").Set("AppName", "A").Set("AppID", "1").Set("SvrName", "S").Set("SvrID", "2");
  const char* keys[] = {"Plugin", "PLUGIN", "plugin ", "Pub", "PUB", "pub ", "", "other", nullptr};
  for (const char* key : keys) {
    SCOPED_TRACE(key ? key : "null key");
    EXPECT_EQ(0, rig.ioc()->SetConfig(key, &node));
  }
  EXPECT_EQ(0, node.refs.load());
  EXPECT_EQ(nullptr, rig.proxy->plugin_config_);
  EXPECT_STREQ("", rig.proxy->app_identity_);
  EXPECT_STREQ("", rig.proxy->server_identity_);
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
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kCore, &rig.core));
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kPackService, &rig.pack));
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kMessageFactory, &rig.factory));
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kLog, &rig.log));
  EXPECT_EQ(&rig.core, rig.proxy->core_);
  EXPECT_EQ(&rig.pack, rig.proxy->pack_service_);
  EXPECT_EQ(&rig.factory, rig.proxy->message_factory_);
  EXPECT_EQ(&rig.log, rig.proxy->log_);
  EXPECT_EQ(0, rig.core.RefCount());  // no reference taken

  const char* others[] = {"com.korvane.plexa.P2CORE", "com.korvane.plexa.p2core ", "mproxy",
                          plexa_id::kMessageService, plexa_id::kIoC, "", nullptr};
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
  EXPECT_EQ(0, rig.core.RefCount());
  EXPECT_EQ(0, core2.RefCount());

  // A null service is stored like any other value.
  EXPECT_EQ(0, ioc->SetDependService(plexa_id::kCore, nullptr));
  EXPECT_EQ(nullptr, rig.proxy->core_);
}

// =========================================================================
// Init
// =========================================================================

struct CountCase {
  const char* text;
  int32_t workers;
};

const CountCase kCountCases[] = {
    {nullptr, 1},       {"", 1},           {"1", 1},          {"2", 2},
    {"4", 4},           {"20", 20},        {"21", 1},         {"0", 1},
    {"-3", 1},          {"-0", 1},         {"+4", 4},         {"  4", 4},
    {"\t\n\v\f\r 4", 4}, {" \t+7", 7},     {"3abc", 3},       {"3 4", 3},
    {"5.9", 5},         {"7 ", 7},         {"abc", 1},        {"a3", 1},
    {"+", 1},           {"-", 1},          {" ", 1},          {"+-3", 1},
    {"- 3", 1},         {"0x10", 1},       {"1e3", 1},        {"000000000000000000007", 7},
    {"2147483647", 1},  {"2147483648", 1}, {"4294967299", 1}, {"18446744073709551619", 1},
    {"99999999999999999999999999", 1},     {"-2147483649", 1}, {"-99999999999", 1},
};

TEST(PluginInit, ParseWorkerCountTable) {
  for (const CountCase& c : kCountCases) {
    SCOPED_TRACE(c.text ? "\"" + std::string(c.text) + "\"" : "null");
    EXPECT_EQ(c.workers, ParseWorkerCount(c.text));
  }
}

void ExpectWorkers(Rig& rig, int32_t count) {
  EXPECT_EQ(count, rig.proxy->worker_count_);
  EXPECT_EQ(count + 1, rig.factory.create_queue_calls.load());
  for (int32_t n = 0; n < mproxy::kMaxWorkers; ++n) {
    SCOPED_TRACE("worker " + std::to_string(n));
    if (n < count) {
      ASSERT_NE(nullptr, rig.proxy->workers_[n]);
      EXPECT_EQ(n, rig.proxy->workers_[n]->threadNo);
      EXPECT_EQ(rig.proxy, rig.proxy->workers_[n]->proxy);
      EXPECT_EQ(&rig.factory.q(n), rig.proxy->worker_queues_[n]);
      EXPECT_EQ(512, rig.factory.q(n).max_length.load());
      EXPECT_FALSE(rig.proxy->workers_[n]->IsRunning());
    } else {
      EXPECT_EQ(nullptr, rig.proxy->workers_[n]);
      EXPECT_EQ(nullptr, rig.proxy->worker_queues_[n]);
    }
  }
  EXPECT_EQ(&rig.factory.q(count), rig.proxy->local_queue_);
  EXPECT_EQ(512, rig.factory.q(count).max_length.load());
  ASSERT_NE(nullptr, rig.proxy->pipe_thread_);
  ASSERT_NE(nullptr, rig.proxy->local_thread_);
  ASSERT_NE(nullptr, rig.proxy->registration_event_);
  EXPECT_FALSE(rig.proxy->pipe_thread_->IsRunning());
  EXPECT_FALSE(rig.proxy->local_thread_->IsRunning());
  // The event starts unset.
  EXPECT_EQ(PLEXA2::CEvent::kWaitTimeout, rig.proxy->registration_event_->Wait(0));
  EXPECT_TRUE(rig.proxy->initialised_);
}

TEST(PluginInit, ThreadNumTableThroughInit) {
  for (const CountCase& c : kCountCases) {
    SCOPED_TRACE(c.text ? "\"" + std::string(c.text) + "\"" : "null (args without thread_num)");
    Rig rig;
    rig.WireServices();
    if (c.text != nullptr)
      rig.SetThreadNum(c.text);
    else
      rig.plugin.Child("args");  // an "args" child without the attribute
    ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
    EXPECT_EQ(0, rig.proxy->Init());
    ExpectWorkers(rig, c.workers);
  }
}

TEST(PluginInit, WithoutArgsChildOneWorker) {
  Rig rig;
  rig.WireServices();
  rig.plugin.Child("other").Set("thread_num", "5");
  ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
  EXPECT_EQ(0, MProxyInit(rig.proxy, nullptr));
  ExpectWorkers(rig, 1);
}

TEST(PluginInit, WithoutLogSucceeds) {
  Rig rig;
  rig.WireServices(true, true, true, false);
  ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
  EXPECT_EQ(0, rig.proxy->Init());
  ExpectWorkers(rig, 1);
}

void ExpectNothingCreated(Rig& rig) {
  EXPECT_EQ(0, rig.factory.create_queue_calls.load());
  EXPECT_EQ(0, rig.proxy->worker_count_);
  for (int n = 0; n < mproxy::kMaxWorkers; ++n) {
    EXPECT_EQ(nullptr, rig.proxy->workers_[n]);
    EXPECT_EQ(nullptr, rig.proxy->worker_queues_[n]);
  }
  EXPECT_EQ(nullptr, rig.proxy->pipe_thread_);
  EXPECT_EQ(nullptr, rig.proxy->local_thread_);
  EXPECT_EQ(nullptr, rig.proxy->local_queue_);
  EXPECT_EQ(nullptr, rig.proxy->registration_event_);
  EXPECT_FALSE(rig.proxy->initialised_);
}

TEST(PluginInit, FailsWithoutEachRequiredPart) {
  struct Missing {
    const char* what;
    bool core, pack, factory, plugin;
  };
  const Missing cases[] = {
      {"core", false, true, true, true},
      {"packet service", true, false, true, true},
      {"message factory", true, true, false, true},
      {"plugin node", true, true, true, false},
      {"everything", false, false, false, false},
  };
  for (const Missing& m : cases) {
    SCOPED_TRACE(std::string("without ") + m.what);
    Rig rig;
    rig.WireServices(m.core, m.pack, m.factory, true);
    rig.SetThreadNum("3");
    if (m.plugin) {
      ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
    }
    rig.WirePub();
    EXPECT_EQ(-1, rig.proxy->Init());
    EXPECT_EQ(-1, MProxyInit(rig.proxy, nullptr));
    ExpectNothingCreated(rig);
    ResetProgress();
    EXPECT_EQ(-1, rig.mng()->OnEvent(1, 0, 0, &Progress));
    EXPECT_EQ(0, g_progress_calls.load());
    // The factory (when given) was never asked: nothing created.
    if (m.factory) {
      EXPECT_EQ(0, rig.factory.create_queue_calls.load());
    }
  }
}

TEST(PluginInit, NullRequiredServiceFails) {
  Rig rig;
  rig.WireServices();
  rig.ioc()->SetDependService(plexa_id::kMessageFactory, nullptr);
  ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
  EXPECT_EQ(-1, rig.proxy->Init());
  ExpectNothingCreated(rig);
}

TEST(PluginInit, CreateQueueThenSetMaxLengthInOrder) {
  mocks::MockFactory factory;
  mocks::MockQueue queues[4];
  Rig rig;
  rig.factory_iface = &factory;
  rig.WireServices();
  rig.SetThreadNum("3");
  ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
  {
    InSequence in_order;
    for (auto& q : queues) {
      EXPECT_CALL(factory, CreateQueue()).WillOnce(Return(&q));
      EXPECT_CALL(q, SetMaxLength(512)).WillOnce(Return(0));
    }
  }
  EXPECT_EQ(0, rig.proxy->Init());
  for (int n = 0; n < 3; ++n) {
    EXPECT_EQ(&queues[n], rig.proxy->worker_queues_[n]);
    EXPECT_NE(nullptr, rig.proxy->workers_[n]);
  }
  EXPECT_EQ(&queues[3], rig.proxy->local_queue_);
  ::testing::Mock::VerifyAndClearExpectations(&factory);
  // The threads never ran: no Pop or Push is asked of the mocks later.
}

TEST(PluginInit, NullQueueForOneWorkerLeavesThatNumberEmpty) {
  Rig rig;
  rig.factory.null_at = {1};
  rig.InitWith("3");
  CMProxy* p = rig.proxy;
  EXPECT_EQ(3, p->worker_count_);
  EXPECT_EQ(4, rig.factory.create_queue_calls.load());
  EXPECT_EQ(&rig.factory.q(0), p->worker_queues_[0]);
  EXPECT_EQ(nullptr, p->worker_queues_[1]);
  EXPECT_EQ(nullptr, p->workers_[1]);
  EXPECT_EQ(&rig.factory.q(2), p->worker_queues_[2]);
  EXPECT_NE(nullptr, p->workers_[0]);
  EXPECT_NE(nullptr, p->workers_[2]);
  EXPECT_EQ(0, rig.factory.q(1).set_max_calls.load());  // never handed out
  EXPECT_EQ(&rig.factory.q(3), p->local_queue_);

  // Start and stop pass over the empty number.
  EXPECT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
  EXPECT_TRUE(WaitUntil([&] { return p->workers_[2]->IsRunning(); }));
  EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, nullptr));
  EXPECT_EQ(1, rig.factory.q(0).null_pushes.load());
  EXPECT_EQ(0, rig.factory.q(1).null_pushes.load());
  EXPECT_EQ(1, rig.factory.q(2).null_pushes.load());
  EXPECT_EQ(1, rig.factory.q(3).null_pushes.load());
  EXPECT_TRUE(p->workers_[0]->WaitEnded(os_test::kEndsWithinMs));
  EXPECT_TRUE(p->workers_[2]->WaitEnded(os_test::kEndsWithinMs));
}

TEST(PluginInit, NullLocalQueue) {
  Rig rig;
  rig.factory.null_at = {2};
  rig.InitWith("2");
  EXPECT_EQ(nullptr, rig.proxy->local_queue_);
  EXPECT_NE(nullptr, rig.proxy->workers_[1]);
  EXPECT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
  // Without their queue the pipe and local threads end at once.
  EXPECT_TRUE(rig.proxy->local_thread_->WaitEnded(os_test::kEndsWithinMs));
  EXPECT_TRUE(rig.proxy->pipe_thread_->WaitEnded(os_test::kEndsWithinMs));
  EXPECT_EQ(-1, rig.proxy->local_thread_->ExitCode());
  EXPECT_EQ(-1, rig.proxy->pipe_thread_->ExitCode());
  EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, nullptr));
}

// Decision (mproxy.cc): a second Init after a successful one changes nothing.
TEST(PluginInit, SecondInitCreatesNothing) {
  Rig rig;
  rig.InitWith("2");
  CMProxy* p = rig.proxy;
  const int calls = rig.factory.create_queue_calls.load();
  CRemoteThread* w0 = p->workers_[0];
  CReceiveThread* pipe = p->pipe_thread_;
  CLocalThread* local = p->local_thread_;
  PLEXA2::CEvent* event = p->registration_event_;
  IEsbQueue* local_queue = p->local_queue_;
  rig.SetThreadNum("5");
  EXPECT_EQ(0, p->Init());
  EXPECT_EQ(0, MProxyInit(p, nullptr));
  EXPECT_EQ(calls, rig.factory.create_queue_calls.load());
  EXPECT_EQ(2, p->worker_count_);
  EXPECT_EQ(w0, p->workers_[0]);
  EXPECT_EQ(nullptr, p->workers_[2]);
  EXPECT_EQ(pipe, p->pipe_thread_);
  EXPECT_EQ(local, p->local_thread_);
  EXPECT_EQ(event, p->registration_event_);
  EXPECT_EQ(local_queue, p->local_queue_);
}

TEST(PluginInit, FailingInitAfterSuccessKeepsTheFlag) {
  Rig rig;
  rig.InitWith("1");
  rig.ioc()->SetDependService(plexa_id::kCore, nullptr);
  EXPECT_EQ(-1, rig.proxy->Init());
  EXPECT_TRUE(rig.proxy->initialised_);
  EXPECT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
  EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, nullptr));
}

// =========================================================================
// OnEvent: start and stop
// =========================================================================

TEST(PluginEvents, OtherTypesDoNothing) {
  Rig rig;
  rig.InitWith("2");
  ResetProgress();
  for (int32_t type : {0, 3, -1, 100}) {
    EXPECT_EQ(0, rig.mng()->OnEvent(type, 0, 0, &Progress));
  }
  EXPECT_EQ(0, g_progress_calls.load());
  EXPECT_FALSE(rig.proxy->workers_[0]->IsRunning());
  EXPECT_FALSE(rig.proxy->pipe_thread_->IsRunning());
  EXPECT_FALSE(rig.proxy->local_thread_->IsRunning());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, rig.factory.q(i).pushes.load());
  // Nor do they before Init.
  Rig fresh;
  EXPECT_EQ(0, fresh.mng()->OnEvent(0, 0, 0, &Progress));
  EXPECT_EQ(0, fresh.mng()->OnEvent(3, 0, 0, &Progress));
  EXPECT_EQ(0, g_progress_calls.load());
}

TEST(PluginEvents, StartBeforeInitRefuses) {
  Rig rig;
  rig.WireServices();
  ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
  ResetProgress();
  EXPECT_EQ(-1, rig.mng()->OnEvent(1, 0, 0, &Progress));
  EXPECT_EQ(0, g_progress_calls.load());
  EXPECT_EQ(0, rig.factory.create_queue_calls.load());
}

TEST(PluginEvents, StopBeforeInitOnlyCallsTheCallback) {
  Rig rig;
  rig.WireServices();
  ResetProgress();
  EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, &Progress));
  EXPECT_EQ(1, g_progress_calls.load());
  EXPECT_EQ(5000, g_progress_value.load());
  EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, nullptr));
  EXPECT_EQ(1, g_progress_calls.load());
  EXPECT_EQ(0, rig.factory.create_queue_calls.load());
  for (int i = 0; i < 3; ++i) EXPECT_EQ(0, rig.factory.q(i).pushes.load());
  EXPECT_FALSE(rig.proxy->initialised_);
}

// Start order: workers 0..n-1, then the pipe thread, then the local thread.
// Seen from each thread's first take: every thread started before it is
// already running then.
TEST(PluginEvents, StartOrderWorkersThenPipeThenLocal) {
  Rig rig;
  rig.InitWith("3");
  CMProxy* p = rig.proxy;
  std::mutex mu;
  std::vector<std::vector<bool>> seen(4);  // per queue: running state of w0,w1,w2,pipe
  auto snapshot = [p] {
    return std::vector<bool>{p->workers_[0]->IsRunning(), p->workers_[1]->IsRunning(),
                             p->workers_[2]->IsRunning(), p->pipe_thread_->IsRunning()};
  };
  for (int i = 0; i < 4; ++i) {
    rig.factory.q(i).on_first_pop = [&, i] {
      std::lock_guard<std::mutex> lock(mu);
      seen[i] = snapshot();
    };
  }
  // Worker 0 takes only once its registration is acknowledged: acknowledge
  // in advance (a set before the wait is not lost).
  p->registration_event_->Set();
  ResetProgress();
  EXPECT_EQ(0, rig.mng()->OnEvent(1, 0, 0, &Progress));
  EXPECT_EQ(0, g_progress_calls.load());  // the start does not call it
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    for (auto& s : seen)
      if (s.empty()) return false;
    return true;
  }));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(seen[1][0]);                               // worker 1: worker 0 started
  EXPECT_TRUE(seen[2][0] && seen[2][1]);                 // worker 2: workers 0, 1 started
  EXPECT_EQ((std::vector<bool>{true, true, true, true}), seen[3]);  // local: all others
  EXPECT_TRUE(p->local_thread_->IsRunning());
}

struct Terminated {
  bool w0, w1, local, pipe;
  bool operator==(const Terminated& o) const {
    return w0 == o.w0 && w1 == o.w1 && local == o.local && pipe == o.pipe;
  }
};
std::ostream& operator<<(std::ostream& os, const Terminated& t) {
  return os << "{w0 " << t.w0 << ", w1 " << t.w1 << ", local " << t.local << ", pipe " << t.pipe
            << "}";
}

// The stop order with 2 workers, seen through the wake-up pushes into mock
// queues: at each push, which threads already report IsTerminated().
TEST(PluginEvents, StopOrderSeenThroughWakeUpPushes) {
  // The mocks outlive the rig, whose teardown waits for the threads.
  mocks::MockFactory factory;
  NiceMock<mocks::MockQueue> q0, q1, local;
  Rig rig;
  rig.factory_iface = &factory;
  for (auto* q : {&q0, &q1, &local}) {
    ON_CALL(*q, Pop(_, _, _)).WillByDefault(Invoke([](int32_t, int32_t, int32_t) -> IEsbMessage* {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      return nullptr;
    }));
    ON_CALL(*q, SetMaxLength(_)).WillByDefault(Return(0));
  }
  EXPECT_CALL(factory, CreateQueue())
      .WillOnce(Return(&q0))
      .WillOnce(Return(&q1))
      .WillOnce(Return(&local));
  EXPECT_CALL(factory, CreateMessage()).WillRepeatedly(Return(nullptr));
  rig.InitWith("2");
  CMProxy* p = rig.proxy;
  auto state = [p] {
    return Terminated{p->workers_[0]->IsTerminated(), p->workers_[1]->IsTerminated(),
                      p->local_thread_->IsTerminated(), p->pipe_thread_->IsTerminated()};
  };
  std::vector<std::pair<std::string, Terminated>> log;
  {
    InSequence in_order;
    EXPECT_CALL(q0, Push(IsNull(), IsNull(), 0)).WillOnce(Invoke([&](IEsbMessage*, void*, int32_t) {
      log.emplace_back("push q0", state());
      return 0;
    }));
    EXPECT_CALL(q1, Push(IsNull(), IsNull(), 0)).WillOnce(Invoke([&](IEsbMessage*, void*, int32_t) {
      log.emplace_back("push q1", state());
      return 0;
    }));
    EXPECT_CALL(local, Push(IsNull(), IsNull(), 0))
        .WillOnce(Invoke([&](IEsbMessage*, void*, int32_t) {
          log.emplace_back("push local", state());
          return 0;
        }));
  }
  ASSERT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
  ResetProgress();
  g_progress_hook = [&](int32_t value) {
    log.emplace_back("progress " + std::to_string(value), state());
  };
  EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, &Progress));
  ResetProgress();
  const std::vector<std::pair<std::string, Terminated>> expected = {
      {"progress 5000", {false, false, false, false}},
      {"push q0", {false, false, false, false}},
      {"push q1", {true, false, false, false}},
      {"push local", {true, true, false, false}},
  };
  EXPECT_EQ(expected, log);
  EXPECT_EQ((Terminated{true, true, true, true}), state());
  for (CRemoteThread* w : {p->workers_[0], p->workers_[1]})
    EXPECT_TRUE(w->WaitEnded(os_test::kEndsWithinMs));
  EXPECT_TRUE(p->local_thread_->WaitEnded(os_test::kEndsWithinMs));
  EXPECT_TRUE(p->pipe_thread_->WaitEnded(os_test::kEndsWithinMs));
}

// The exact stop order including the stops and their limit, through
// subclasses of the thread classes that record their (virtual) Stop.
std::mutex g_order_mu;
std::vector<std::string> g_order;
void Record(const std::string& what) {
  std::lock_guard<std::mutex> lock(g_order_mu);
  g_order.push_back(what);
}

class RecordingWorker : public CRemoteThread {
 public:
  RecordingWorker(CMProxy* proxy, int32_t n) : CRemoteThread(proxy, n) {}
  int32_t Stop(uint32_t limit) override {
    Record("stop worker " + std::to_string(threadNo) + " " + std::to_string(limit));
    return CRemoteThread::Stop(limit);
  }
};
class RecordingPipe : public CReceiveThread {
 public:
  using CReceiveThread::CReceiveThread;
  int32_t Stop(uint32_t limit) override {
    Record("stop pipe " + std::to_string(limit));
    return CReceiveThread::Stop(limit);
  }
};
class RecordingLocal : public CLocalThread {
 public:
  using CLocalThread::CLocalThread;
  int32_t Stop(uint32_t limit) override {
    Record("stop local " + std::to_string(limit));
    return CLocalThread::Stop(limit);
  }
};

void InstallRecorders(Rig& rig) {
  CMProxy* p = rig.proxy;
  for (int n = 0; n < p->worker_count_; ++n) {
    delete p->workers_[n];
    p->workers_[n] = new RecordingWorker(p, n);
    rig.factory.q(n).on_push = [n](IEsbMessage* m) {
      Record("push queue " + std::to_string(n) + (m == nullptr ? " null" : " message"));
    };
  }
  delete p->pipe_thread_;
  p->pipe_thread_ = new RecordingPipe(p);
  delete p->local_thread_;
  p->local_thread_ = new RecordingLocal(p);
  rig.factory.q(p->worker_count_).on_push = [](IEsbMessage* m) {
    Record(std::string("push local") + (m == nullptr ? " null" : " message"));
  };
  std::lock_guard<std::mutex> lock(g_order_mu);
  g_order.clear();
}

std::vector<std::string> TakeOrder() {
  std::lock_guard<std::mutex> lock(g_order_mu);
  return std::move(g_order);
}

TEST(PluginEvents, ExactStopOrderWithTwoWorkers) {
  for (bool with_callback : {true, false}) {
    SCOPED_TRACE(with_callback ? "with a callback" : "with a null callback");
    Rig rig;
    rig.InitWith("2");
    InstallRecorders(rig);
    ASSERT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
    ResetProgress();
    g_progress_hook = [](int32_t value) { Record("progress " + std::to_string(value)); };
    EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, with_callback ? &Progress : nullptr));
    ResetProgress();
    std::vector<std::string> expected = {
        "push queue 0 null", "stop worker 0 10", "push queue 1 null", "stop worker 1 10",
        "push local null",   "stop local 10",    "stop pipe 10"};
    if (with_callback) expected.insert(expected.begin(), "progress 5000");
    EXPECT_EQ(expected, TakeOrder());
    // Every thread ends (DestroyProxy waits too, but the stop is what ends them).
    for (int n = 0; n < 2; ++n)
      EXPECT_TRUE(rig.proxy->workers_[n]->WaitEnded(os_test::kEndsWithinMs));
    EXPECT_TRUE(rig.proxy->local_thread_->WaitEnded(os_test::kEndsWithinMs));
    EXPECT_TRUE(rig.proxy->pipe_thread_->WaitEnded(os_test::kEndsWithinMs));
  }
}

// Restart: after OnEvent(2), OnEvent(1) runs every thread anew; a second
// OnEvent(1) while running starts nothing twice. Worker 0 registers once per
// run here (the event is set before each run), and each registration asks
// the factory for a message: the count of CreateMessage tells the runs.
TEST(PluginEvents, RestartAfterStopAndNoDoubleStart) {
  Rig rig;
  NiceMock<mocks::MockSender> sender;
  rig.proxy->SetSender(&sender);
  rig.InitWith("2");
  CMProxy* p = rig.proxy;
  std::vector<PLEXA2::CThread*> all = {p->workers_[0], p->workers_[1], p->pipe_thread_,
                                       p->local_thread_};
  auto all_running = [&] {
    for (auto* t : all)
      if (!t->IsRunning()) return false;
    return true;
  };

  p->registration_event_->Set();
  ASSERT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return rig.factory.create_message_calls.load() == 1; }));
  ASSERT_TRUE(WaitUntil([&] { return p->readTimes.load() >= 1; }));
  EXPECT_TRUE(all_running());
  const int32_t reads = p->readTimes.load();
  const int32_t local_pops = rig.factory.q(2).pops.load();

  // A second start while running: nothing starts twice. A second run of
  // worker 0 would register at once, and a second pipe thread would fail its
  // pipe and end the first run's reads; wait for a later take of the local
  // queue (every 200 ms) to see the threads go on as they were.
  EXPECT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
  const int32_t pops_before = rig.factory.q(2).pops.load();
  ASSERT_TRUE(WaitUntil([&] { return rig.factory.q(2).pops.load() >= pops_before + 2; }));
  EXPECT_EQ(1, rig.factory.create_message_calls.load());
  EXPECT_EQ(reads, p->readTimes.load());
  EXPECT_TRUE(all_running());

  // Stop: every thread ends.
  EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, nullptr));
  for (auto* t : all) EXPECT_TRUE(t->WaitEnded(os_test::kEndsWithinMs));

  // Start again: each thread runs anew.
  p->registration_event_->Set();
  ASSERT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
  EXPECT_TRUE(WaitUntil([&] { return rig.factory.create_message_calls.load() == 2; }));
  EXPECT_TRUE(WaitUntil([&] { return p->readTimes.load() > reads; }));
  EXPECT_TRUE(WaitUntil([&] { return rig.factory.q(2).pops.load() > local_pops; }));
  EXPECT_TRUE(all_running());
  for (auto* t : all) EXPECT_FALSE(t->IsTerminated());

  EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, nullptr));
  for (auto* t : all) EXPECT_TRUE(t->WaitEnded(os_test::kEndsWithinMs));
  EXPECT_EQ(2, rig.factory.create_message_calls.load());
}

// A queue whose take, made on a thread whose stop was asked, is held at a
// gate until the test opens it: a run that outlives the 10 ms its Stop waits.
class LingeringQueue : public SimpleQueue {
 public:
  IEsbMessage* Pop(int32_t timeout_ms, int32_t r1, int32_t r2) override {
    IEsbMessage* message = SimpleQueue::Pop(timeout_ms, r1, r2);
    PLEXA2::CThread* self = PLEXA2::CThread::Current();
    if (self != nullptr && self->IsTerminated()) {
      std::unique_lock<std::mutex> lock(gate_mu_);
      ++lingered_;
      gate_cv_.wait(lock, [this] { return open_; });
    }
    return message;
  }
  int Lingered() {
    std::lock_guard<std::mutex> lock(gate_mu_);
    return lingered_;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(gate_mu_);
    open_ = true;
    gate_cv_.notify_all();
  }

 private:
  std::mutex gate_mu_;
  std::condition_variable gate_cv_;
  int lingered_ = 0;
  bool open_ = false;
};

// A restart right after a stop, while the local thread's run is still
// ending: the start waits (bounded) for that run to end and starts the
// thread anew, instead of leaving it stopped for good.
TEST(PluginEvents, RestartWhileARunIsStillEnding) {
  LingeringQueue local;
  Rig rig;
  rig.factory.handout[1] = &local;  // worker queue 0, then this local queue
  rig.InitWith("1");
  CMProxy* p = rig.proxy;
  ASSERT_EQ(&local, p->local_queue_);
  p->registration_event_->Set();
  ASSERT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return local.pops.load() >= 1; }));

  EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, nullptr));
  ASSERT_TRUE(WaitUntil([&] { return local.Lingered() >= 1; }));
  EXPECT_TRUE(p->local_thread_->IsRunning());  // still ending, held at the gate
  // The gate opens once the start has reached the threads after the workers
  // and the pipe thread, that is while it waits for the local thread's run.
  std::thread opener([&] {
    WaitUntil([&] { return p->pipe_thread_->IsRunning() && !p->pipe_thread_->IsTerminated(); });
    local.Open();
  });
  p->registration_event_->Set();
  EXPECT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
  opener.join();
  std::vector<PLEXA2::CThread*> all = {p->workers_[0], p->pipe_thread_, p->local_thread_};
  for (auto* t : all) {
    EXPECT_TRUE(t->IsRunning());
    EXPECT_FALSE(t->IsTerminated());  // a new run, not the ending one
  }
  const int pops = local.pops.load();
  EXPECT_TRUE(WaitUntil([&] { return local.pops.load() > pops; }));
  EXPECT_TRUE(p->local_thread_->IsRunning());
  EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, nullptr));
  for (auto* t : all) EXPECT_TRUE(t->WaitEnded(os_test::kEndsWithinMs));
}

// =========================================================================
// Allocation without throwing
// =========================================================================

TEST(PluginAllocation, NoMemoryForTheInstance) {
  alloc_fail::FailNth(1);
  CMProxy* proxy = CreateMProxyInstance();
  const bool failed = alloc_fail::Failed();
  alloc_fail::Disarm();
  EXPECT_TRUE(failed);
  EXPECT_EQ(nullptr, proxy);
  DestroyProxy(proxy);
}

// Fails each allocation Init makes in turn (2 workers): Init still gives 0,
// the entry that could not be had stays empty, and start and stop pass over
// it. Each of the five entries is seen empty at least once.
TEST(PluginAllocation, EveryInitAllocationMayFail) {
  size_t total = 0;
  {
    Rig rig;
    rig.WireServices();
    rig.SetThreadNum("2");
    ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
    alloc_fail::FailNth(kCountOnly);
    ASSERT_EQ(0, rig.proxy->Init());
    total = alloc_fail::Count();
    alloc_fail::Disarm();
  }
  ASSERT_GE(total, 5u);
  bool missing_worker0 = false, missing_worker1 = false, missing_pipe = false,
       missing_local = false, missing_event = false;
  for (size_t n = 1; n <= total; ++n) {
    SCOPED_TRACE("allocation " + std::to_string(n) + " of " + std::to_string(total) + " fails");
    Rig rig;
    rig.WireServices();
    rig.SetThreadNum("2");
    ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
    rig.WirePub();
    alloc_fail::FailNth(n);
    const int32_t result = rig.proxy->Init();
    const bool failed = alloc_fail::Failed();
    alloc_fail::Disarm();
    EXPECT_EQ(0, result);
    EXPECT_TRUE(failed);
    CMProxy* p = rig.proxy;
    EXPECT_EQ(2, p->worker_count_);
    EXPECT_TRUE(p->initialised_);
    missing_worker0 |= p->workers_[0] == nullptr;
    missing_worker1 |= p->workers_[1] == nullptr;
    missing_pipe |= p->pipe_thread_ == nullptr;
    missing_local |= p->local_thread_ == nullptr;
    missing_event |= p->registration_event_ == nullptr;
    ResetProgress();
    EXPECT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
    EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, &Progress));
    EXPECT_EQ(1, g_progress_calls.load());
    // The queues are there whatever failed: each got its wake-up.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(1, rig.factory.q(i).null_pushes.load());
  }
  EXPECT_TRUE(missing_worker0);
  EXPECT_TRUE(missing_worker1);
  EXPECT_TRUE(missing_pipe);
  EXPECT_TRUE(missing_local);
  EXPECT_TRUE(missing_event);
}

// With no memory at all on the host's thread, nothing leaves an exported
// function or a facet operation as an exception, and Init still succeeds
// with every thread and the event missing.
TEST(PluginAllocation, NothingThrowsWithoutAnyMemory) {
  Rig rig;
  rig.WireServices();
  rig.SetThreadNum("3");
  FakeNode pub;
  pub.Child("AppInfo").Set("AppName", "A").Set("AppID", "1").Set("SvrName", "S").Set("SvrID", "2");
  bool threw = false;
  int32_t init = 99, start = 99, stop = 99, other = 99, plugin = 99, pub_result = 99, info = 99;
  IKnown* out = nullptr;
  IKnown* instance = kSentinel;
  ResetProgress();
  alloc_fail::FailNth(1, /*sticky=*/true);
  try {
    plugin = rig.ioc()->SetConfig("plugin", &rig.plugin);
    pub_result = rig.ioc()->SetConfig("pub", &pub);
    rig.ioc()->SetDependService(plexa_id::kLog, &rig.log);
    rig.proxy->QueryInterface(plexa_id::kManager, &out);
    rig.ioc()->QueryInterface("mproxy", &out);
    rig.mng()->QueryInterface(plexa_id::kIoC, &out);
    init = MProxyInit(rig.proxy, nullptr);
    start = rig.mng()->OnEvent(1, 0, 0, nullptr);
    other = rig.mng()->OnEvent(3, 0, 0, nullptr);
    stop = rig.mng()->OnEvent(2, 0, 0, &Progress);
    PluginInfo record{};
    info = GetMProxyInfo(0, &record);
    GetMProxyDependSvr(nullptr);
    (void)instance;
  } catch (...) {
    threw = true;
  }
  alloc_fail::Disarm();
  EXPECT_FALSE(threw);
  EXPECT_EQ(1, plugin);
  EXPECT_EQ(1, pub_result);
  EXPECT_EQ(0, init);
  EXPECT_EQ(0, start);
  EXPECT_EQ(0, other);
  EXPECT_EQ(0, stop);
  EXPECT_EQ(1, info);
  EXPECT_EQ(1, g_progress_calls.load());
  CMProxy* p = rig.proxy;
  EXPECT_EQ(3, p->worker_count_);
  for (int n = 0; n < 3; ++n) {
    EXPECT_NE(nullptr, p->worker_queues_[n]);  // the factory gives them without allocating
    EXPECT_EQ(nullptr, p->workers_[n]);
  }
  EXPECT_EQ(nullptr, p->pipe_thread_);
  EXPECT_EQ(nullptr, p->local_thread_);
  EXPECT_EQ(nullptr, p->registration_event_);
  EXPECT_NE(nullptr, p->local_queue_);
}

}  // namespace
