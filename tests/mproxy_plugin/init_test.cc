// The plug-in frame: Init, the worker count, the parts it makes, and what
// it needs wired first.
#include "tests/mproxy_plugin/plugin_frame_rig.h"

namespace plugin_frame {
namespace {

// A null text stands for an absent attribute. The table is run twice, once straight through
// ParseWorkerCount and once through a whole Init.
struct CountCase {
  const char* text;
  int32_t workers;
};

// Leading white space and one plus sign are skipped, then digits are read up to the first other
// character: "5.9" gives 5, and "0x10" reads as 0. No digits, or a number outside 1 to 20, gives
// 1. The long numbers guard against wrap-around: 4294967299 is 2^32 + 3 and 18446744073709551619
// is 2^64 + 3, so a value cut to 32 or 64 bits would wrongly give 3 workers.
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
    // A std::string must not be built from a null pointer, so the null case gets its own label.
    SCOPED_TRACE(c.text ? "\"" + std::string(c.text) + "\"" : "null");
    EXPECT_EQ(c.workers, ParseWorkerCount(c.text));
  }
}

// Holds for a factory that refuses no queue. Queues are made in worker order with the local one
// last: for a count of 2 there are 3 calls, q(0) and q(1) go to the workers and q(2) is the local
// queue.
void ExpectWorkers(Rig& rig, int32_t count) {
  EXPECT_EQ(count, rig.proxy->worker_count_);
  EXPECT_EQ(count + 1, rig.factory.create_queue_calls.load());
  for (int32_t n = 0; n < mproxy::kMaxWorkers; ++n) {
    SCOPED_TRACE("worker " + std::to_string(n));
    if (n < count) {
      // A failed ASSERT leaves only this helper, not the calling test, but it keeps the lines
      // below from using a null worker.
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
    // SetConfig answers 1 when it accepts a node, whereas Init answers 0 on success.
    ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
    EXPECT_EQ(0, rig.proxy->Init());
    ExpectWorkers(rig, c.workers);
  }
}

TEST(PluginInit, WithoutArgsChildOneWorker) {
  Rig rig;
  rig.WireServices();
  // A thread number outside the "args" child must be ignored; if it were read, 5 workers would
  // appear instead of 1.
  rig.plugin.Child("other").Set("thread_num", "5");
  ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
  EXPECT_EQ(0, MProxyInit(rig.proxy, nullptr));
  ExpectWorkers(rig, 1);
}

TEST(PluginInit, WithoutLogSucceeds) {
  Rig rig;
  // The flags stand for core, packet service, factory and log, in that order. The log is the one
  // Init can do without.
  rig.WireServices(true, true, true, false);
  ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
  EXPECT_EQ(0, rig.proxy->Init());
  ExpectWorkers(rig, 1);
}

// A refused Init must find out what is missing before it makes anything, so that no half-built set
// of queues and threads is left behind.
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
    // True means the part is supplied; each of the first four rows leaves out exactly one.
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
    // Asking again through the exported function gives the same refusal, since the first failure
    // set no flag.
    EXPECT_EQ(-1, MProxyInit(rig.proxy, nullptr));
    ExpectNothingCreated(rig);
    // The progress counter is global and shared by the cases, so it is cleared before each start
    // event. The refused start must not report any progress.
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
  // Overwrites the factory wired just above, so a service set to null counts as missing.
  rig.ioc()->SetDependService(plexa_id::kMessageFactory, nullptr);
  ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
  EXPECT_EQ(-1, rig.proxy->Init());
  ExpectNothingCreated(rig);
}

TEST(PluginInit, CreateQueueThenSetMaxLengthInOrder) {
  mocks::MockFactory factory;
  // Three workers and the local queue make four. The mocks are declared before the rig and are
  // therefore destroyed after it, so the proxy never outlives its queues.
  mocks::MockQueue queues[4];
  Rig rig;
  // Must be set before WireServices, which hands this pointer to the proxy.
  rig.factory_iface = &factory;
  rig.WireServices();
  rig.SetThreadNum("3");
  ASSERT_EQ(1, rig.ioc()->SetConfig("plugin", &rig.plugin));
  {
    // One sequence covers the factory and all queues: each queue gets its limit of 512 before the
    // next one is asked for.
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
  // Calls are numbered from 0, so this refuses the queue of worker 1. The refused call still
  // counts, which is why worker 2 gets q(2) and the local queue is q(3).
  rig.factory.null_at = {1};
  rig.InitWith("3");
  CMProxy* p = rig.proxy;
  // The count stays 3 although only two workers exist, so code that walks the workers must check
  // each entry for null.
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
  // Worker 2 lies beyond the gap, so its running shows that start did not end at the empty number.
  EXPECT_TRUE(WaitUntil([&] { return p->workers_[2]->IsRunning(); }));
  EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, nullptr));
  // Stop pushes one null message into each queue that exists, the local one included, to wake its
  // thread and let it end.
  EXPECT_EQ(1, rig.factory.q(0).null_pushes.load());
  EXPECT_EQ(0, rig.factory.q(1).null_pushes.load());
  EXPECT_EQ(1, rig.factory.q(2).null_pushes.load());
  EXPECT_EQ(1, rig.factory.q(3).null_pushes.load());
  EXPECT_TRUE(p->workers_[0]->WaitEnded(os_test::kEndsWithinMs));
  EXPECT_TRUE(p->workers_[2]->WaitEnded(os_test::kEndsWithinMs));
}

TEST(PluginInit, NullLocalQueue) {
  Rig rig;
  // With two workers, calls 0 and 1 make their queues and call 2 the local one. Init still
  // succeeds without it.
  rig.factory.null_at = {2};
  rig.InitWith("2");
  EXPECT_EQ(nullptr, rig.proxy->local_queue_);
  EXPECT_NE(nullptr, rig.proxy->workers_[1]);
  EXPECT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
  // Without their queue the pipe and local threads end at once.
  EXPECT_TRUE(rig.proxy->local_thread_->WaitEnded(os_test::kEndsWithinMs));
  EXPECT_TRUE(rig.proxy->pipe_thread_->WaitEnded(os_test::kEndsWithinMs));
  // Both threads report -1 as their exit code when they find no queue; the stop event below must
  // still answer 0 after they have ended.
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
  // Changed between the two calls to show that the number is not read again: the count stays 2 and
  // worker 2 stays null.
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
  // The required services are checked before the initialised flag, so this answers -1 where a
  // plain second Init answers 0. The parts made earlier are kept, and start and stop still work.
  EXPECT_EQ(-1, rig.proxy->Init());
  EXPECT_TRUE(rig.proxy->initialised_);
  EXPECT_EQ(0, rig.mng()->OnEvent(1, 0, 0, nullptr));
  EXPECT_EQ(0, rig.mng()->OnEvent(2, 0, 0, nullptr));
}

}  // namespace
}  // namespace plugin_frame
