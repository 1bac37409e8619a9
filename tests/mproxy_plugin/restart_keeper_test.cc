// The restart keeper: a restart that finds a run still ending hands that
// thread to the keeper, which looks every 20 ms and starts it at the first
// look after the run has ended; a stop cancels what it still holds. The
// restart's own wait is shortened and the keeper's pause replaced through
// the proxy's seams, so that each look is a step the test gives.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "mproxy/manage/mproxy_mng.h"
#include "tests/mproxy_remote/remote_fixture.h"
#include "tests/support/os_test_platform.h"

namespace {

using os_test::WaitUntil;
using remote_test::HostedProxy;

// The real local queue, whose Pop, once armed, holds the thread asked to
// stop until the test opens the gate: its run is "still ending" meanwhile.
class LingeringQueue : public IEsbQueue {
 public:
  explicit LingeringQueue(IEsbQueue* real) : real_(real) {}
  int32_t SetMaxLength(int32_t length) override { return real_->SetMaxLength(length); }
  int32_t Push(IEsbMessage* message, void* from, int32_t flags) override {
    return real_->Push(message, from, flags);
  }
  IEsbMessage* Pop(int32_t timeout_ms, int32_t r1, int32_t r2) override {
    IEsbMessage* message = real_->Pop(timeout_ms, r1, r2);
    pops.fetch_add(1);
    PLEXA2::CThread* self = PLEXA2::CThread::Current();
    if (self == nullptr || !armed_.load()) return message;
    // The stop pushes its wake-up before it asks the thread to stop: a Pop
    // that the wake-up ended waits for the request, or the run would end
    // without coming back here.
    if (message == nullptr) os_test::WaitUntil([&] { return self->IsTerminated(); });
    if (self->IsTerminated()) {
      std::unique_lock<std::mutex> lock(mu_);
      ++lingered_;
      cv_.notify_all();
      cv_.wait(lock, [this] { return open_; });
    }
    return message;
  }
  int32_t GetLength() override { return real_->GetLength(); }
  bool WaitLingered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(os_test::kEndsWithinMs), [this] { return lingered_ > 0; });
  }
  void Arm() { armed_.store(true); }
  void Open() {
    armed_.store(false);
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  std::atomic<int> pops{0};

 private:
  IEsbQueue* const real_;
  std::atomic<bool> armed_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int lingered_ = 0;
  bool open_ = false;
};

// The keeper's pause, one step at a time: each pause records its length and
// waits until the test releases it.
struct KeeperSteps {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint32_t> pauses;
  size_t released = 0;

  bool WaitPauses(size_t n) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::milliseconds(os_test::kEndsWithinMs), [&] { return pauses.size() >= n; });
  }
  void Release(size_t n) {
    std::lock_guard<std::mutex> lock(mu);
    released = n;
    cv.notify_all();
  }
  std::vector<uint32_t> Pauses() {
    std::lock_guard<std::mutex> lock(mu);
    return pauses;
  }
};
KeeperSteps* g_steps = nullptr;

int32_t SteppedPause(PLEXA2::CEvent*, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(g_steps->mu);
  g_steps->pauses.push_back(timeout_ms);
  const size_t mine = g_steps->pauses.size();
  g_steps->cv.notify_all();
  g_steps->cv.wait(lock, [&] { return g_steps->released >= mine; });
  return PLEXA2::CEvent::kWaitTimeout;
}

// A started proxy whose local thread's run is still ending after a stop,
// and a restart that handed it to the keeper, the keeper paused after its
// first look.
class RestartKeeperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_steps = &steps_;
    os_test::EnsurePipeTestDir();
    // Identities of this process alone: the pipe thread's server pipe
    // never meets another test's.
    host_.pub_node->Child("AppInfo").SetAttribute("AppName", os_test::PipeName("keeper"));
    ASSERT_EQ(1, host_.proxy->ioc_->SetConfig("pub", host_.pub_node.get()));
    ASSERT_EQ(0, host_.proxy->Init());
    local_ = std::make_unique<LingeringQueue>(host_.proxy->local_queue_);
    host_.proxy->local_queue_ = local_.get();
    host_.proxy->SetRestartWait(0);
    host_.proxy->SetKeeperPause(&SteppedPause);
    host_.proxy->registration_event_->Set();
    ASSERT_EQ(0, Manager()->OnEvent(1, 0, 0, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return local_->pops.load() >= 1; }));
    local_->Arm();
    ASSERT_EQ(0, Manager()->OnEvent(2, 0, 0, nullptr));
    ASSERT_TRUE(local_->WaitLingered());
    // Only the local thread is still ending: the keeper holds it alone.
    ASSERT_TRUE(host_.proxy->workers_[0]->WaitEnded(os_test::kEndsWithinMs));
    ASSERT_TRUE(host_.proxy->pipe_thread_->WaitEnded(os_test::kEndsWithinMs));
    host_.proxy->registration_event_->Set();
    ASSERT_EQ(0, Manager()->OnEvent(1, 0, 0, nullptr));
    ASSERT_NE(nullptr, host_.proxy->KeeperThread());
    ASSERT_TRUE(steps_.WaitPauses(1));
    ASSERT_TRUE(Local()->IsRunning());
    ASSERT_TRUE(Local()->IsTerminated()) << "the ending run, not a new one";
  }
  void TearDown() override {
    if (local_ == nullptr) return;
    local_->Open();
    steps_.Release(1000);
    Manager()->OnEvent(2, 0, 0, nullptr);
    if (PLEXA2::CThread* keeper = host_.proxy->KeeperThread()) {
      EXPECT_TRUE(keeper->WaitEnded(os_test::kEndsWithinMs));
    }
    EXPECT_TRUE(Local()->WaitEnded(os_test::kEndsWithinMs));
  }
  IManager* Manager() { return host_.proxy->manager_; }
  PLEXA2::CThread* Local() { return host_.proxy->local_thread_; }
  void EndTheEndingRun() {
    local_->Open();
    ASSERT_TRUE(Local()->WaitEnded(os_test::kEndsWithinMs));
  }

  KeeperSteps steps_;
  std::unique_ptr<LingeringQueue> local_;  // outlives the proxy's last stop
  HostedProxy host_{1};
};

TEST_F(RestartKeeperTest, StartsTheThreadAtItsFirstLookAfterTheRunEnded) {
  EndTheEndingRun();
  steps_.Release(1);
  ASSERT_TRUE(WaitUntil([&] { return Local()->IsRunning() && !Local()->IsTerminated(); }));
  ASSERT_TRUE(host_.proxy->KeeperThread()->WaitEnded(os_test::kEndsWithinMs));
  // One pause of 20 ms between the look that found the run going and the
  // look that started the thread; none after.
  EXPECT_EQ(std::vector<uint32_t>{20}, steps_.Pauses());
  const int pops = local_->pops.load();
  EXPECT_TRUE(WaitUntil([&] { return local_->pops.load() > pops; })) << "the new run serves";
}

TEST_F(RestartKeeperTest, AStopAfterTheRestartCancelsThePendingStart) {
  ASSERT_EQ(0, Manager()->OnEvent(2, 0, 0, nullptr));
  EndTheEndingRun();
  steps_.Release(1000);
  ASSERT_TRUE(host_.proxy->KeeperThread()->WaitEnded(os_test::kEndsWithinMs));
  EXPECT_FALSE(Local()->IsRunning()) << "the keeper started a stopped thread";
  EXPECT_LE(steps_.Pauses().size(), 1u);
}

}  // namespace
