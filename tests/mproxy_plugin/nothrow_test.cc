// The plug-in frame: allocation without throwing; every path of the frame
// survives a failed allocation.
#include "tests/mproxy_plugin/plugin_frame_rig.h"

namespace plugin_frame {
namespace {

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
}  // namespace plugin_frame
