// The plug-in frame: OnEvent, start, stop and restart.
#include "tests/mproxy_plugin/plugin_frame_rig.h"

namespace plugin_frame {
namespace {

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

}  // namespace
}  // namespace plugin_frame
