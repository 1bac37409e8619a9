// CThread and CEvent: runs, stops, signals, restarts and event waits.
// The same source runs on Linux and Windows.
#include <atomic>

#include "gtest/gtest.h"
#include "os/p_os.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/os_test_platform.h"

namespace PLEXA2 {
namespace {

using os_test::FunctionThread;
using os_test::kEndsWithinMs;
using os_test::Latch;

// A Wait that succeeds consumes the set state. The zero timeouts make both waits plain polls, so
// the first finds the event set and the second finds it already cleared.
TEST(EventTest, AutoResetKeepsAnEarlySetForOneWait) {
  CEvent event(false);
  event.Set();
  event.Set();  // two Sets before a Wait are one
  EXPECT_EQ(CEvent::kWaitSignalled, event.Wait(0));
  EXPECT_EQ(CEvent::kWaitTimeout, event.Wait(0));
}

TEST(EventTest, ManualResetStaysSetUntilReset) {
  CEvent event(true);
  event.Set();
  EXPECT_EQ(CEvent::kWaitSignalled, event.Wait(0));
  EXPECT_EQ(CEvent::kWaitSignalled, event.Wait(0));
  // Waits leave a manual-reset event set, as the two polls above show, so only this Reset makes
  // the next one time out.
  event.Reset();
  EXPECT_EQ(CEvent::kWaitTimeout, event.Wait(0));
}

TEST(EventTest, TimedWaitEndsWithTimeoutNotEarly) {
  CEvent event(false);
  uint32_t start = GetTimeSinceStart();
  EXPECT_EQ(CEvent::kWaitTimeout, event.Wait(50));
  // Unsigned subtraction keeps the elapsed time right even if the millisecond count wraps between
  // the two readings. The lower bound of 45 tolerates a measurement up to 5 ms short of the 50
  // asked for.
  uint32_t elapsed = GetTimeSinceStart() - start;
  EXPECT_GE(elapsed, 45u);  // a wait that returns at once is a fault
  EXPECT_LT(elapsed, kEndsWithinMs);
}

TEST(EventTest, SetFromAnotherThreadWakesAnInfiniteWait) {
  CEvent event(false);
  // The body captures the event and the latch by reference. Both are declared before the thread
  // object, so they are destroyed after it.
  Latch waiting(1);
  FunctionThread waiter([&] {
    // The latch opens just before the wait, not inside it, so Set may come first. The auto-reset
    // event keeps that early Set, and the test passes in either order.
    waiting.CountDown();
    return event.Wait(kInfinite);
  });
  ASSERT_EQ(0, waiter.Start());
  ASSERT_TRUE(waiting.WaitFor(kEndsWithinMs));
  event.Set();
  ASSERT_TRUE(waiter.WaitEnded(kEndsWithinMs));
  EXPECT_EQ(CEvent::kWaitSignalled, waiter.ExitCode());
  EXPECT_FALSE(waiter.IsTerminated());  // woken by the event, not a stop
}

// Nothing sets the event, so only the stop can end this wait. The body returns the wait's result,
// which is how kWaitStopped reaches ExitCode.
TEST(ThreadTest, StopWakesAnInfiniteEventWait) {
  CEvent never(false);
  Latch waiting(1);
  FunctionThread t([&] {
    waiting.CountDown();
    return never.Wait(kInfinite);
  });
  ASSERT_EQ(0, t.Start());
  ASSERT_TRUE(waiting.WaitFor(kEndsWithinMs));
  EXPECT_EQ(0, t.Stop(kEndsWithinMs));
  EXPECT_FALSE(t.IsRunning());
  EXPECT_TRUE(t.IsTerminated());
  EXPECT_EQ(CEvent::kWaitStopped, t.ExitCode());
}

TEST(ThreadTest, SignalFailsOneWaitAndTheThreadGoesOn) {
  CEvent event(false);
  CEvent after_signal(false);
  Latch waiting(1);
  FunctionThread t([&] {
    waiting.CountDown();
    int32_t first = event.Wait(kInfinite);  // ended by Signal, early or late
    after_signal.Set();
    int32_t second = event.Wait(kInfinite);  // ended by Set
    return first * 10 + second;
  });
  ASSERT_EQ(0, t.Start());
  ASSERT_TRUE(waiting.WaitFor(kEndsWithinMs));
  t.Signal();
  // This wait proves that the first wait in the body is over. Without it, the Set below could
  // satisfy that first wait and leave the second one with nothing to wake it.
  ASSERT_EQ(CEvent::kWaitSignalled, after_signal.Wait(kEndsWithinMs));
  EXPECT_FALSE(t.IsTerminated());
  event.Set();
  ASSERT_TRUE(t.WaitEnded(kEndsWithinMs));
  // The first result is weighted by ten, so one exit code shows both results and their order.
  EXPECT_EQ(CEvent::kWaitStopped * 10 + CEvent::kWaitSignalled, t.ExitCode());
}

TEST(ThreadTest, SecondStartDuringARunIsRefused) {
  CEvent never(false);
  std::atomic<int> runs{0};
  FunctionThread t([&] {
    ++runs;
    return never.Wait(kInfinite);
  });
  ASSERT_EQ(0, t.Start());
  EXPECT_EQ(-1, t.Start());
  EXPECT_TRUE(t.IsRunning());
  EXPECT_EQ(0, t.Stop(kEndsWithinMs));
  // Stop returned 0, so the run has ended and the count is final: the refused Start ran no second
  // body.
  EXPECT_EQ(1, runs.load());
}

TEST(ThreadTest, RestartsAfterStopWithTheStopCleared) {
  CEvent never(false);
  std::atomic<int> runs{0};
  std::atomic<bool> current_was_self{true};
  std::atomic<bool> saw_stop_at_start{false};
  CThread* self = nullptr;
  // Each run has its own latch, because the first stays open once counted down and could not show
  // that the second run began.
  Latch first_run(1), second_run(1);
  FunctionThread t([&] {
    // The two flags only ever move to their failing value, so a fault in either run is still
    // visible at the end.
    if (CThread::Current() != self) current_was_self = false;
    if (self->IsTerminated()) saw_stop_at_start = true;
    (++runs == 1 ? first_run : second_run).CountDown();
    return never.Wait(kInfinite);
  });
  // The body reads this pointer through a reference, so it must be set before the first Start.
  self = &t;
  EXPECT_EQ(nullptr, CThread::Current());  // the test's own thread is no CThread
  ASSERT_EQ(0, t.Start());
  ASSERT_TRUE(first_run.WaitFor(kEndsWithinMs));
  ASSERT_EQ(0, t.Stop(kEndsWithinMs));
  // The stop mark outlasts the run it ended; the next Start clears it.
  EXPECT_TRUE(t.IsTerminated());

  ASSERT_EQ(0, t.Start());
  EXPECT_FALSE(t.IsTerminated());
  ASSERT_TRUE(second_run.WaitFor(kEndsWithinMs));
  EXPECT_TRUE(t.IsRunning());  // the cleared stop does not end the new run
  ASSERT_EQ(0, t.Stop(kEndsWithinMs));
  EXPECT_EQ(2, runs.load());
  EXPECT_TRUE(current_was_self.load());
  EXPECT_FALSE(saw_stop_at_start.load());
}

TEST(ThreadTest, RestartsAfterRunReturnedAndKeepsEachExitCode) {
  std::atomic<int32_t> next{7};
  FunctionThread t([&] { return next.load(); });
  ASSERT_EQ(0, t.Start());
  ASSERT_TRUE(t.WaitEnded(kEndsWithinMs));
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(7, t.ExitCode());
  // Changed only after the first run has ended, so that run returns 7 and the second returns 9,
  // replacing the old exit code.
  next = 9;
  ASSERT_EQ(0, t.Start());
  ASSERT_TRUE(t.WaitEnded(kEndsWithinMs));
  EXPECT_EQ(9, t.ExitCode());
}

TEST(ThreadTest, RunOutlivingTheStopLimitStillEndsAndObjectStaysValid) {
  Latch running(1), release(1);
  FunctionThread t([&] {
    running.CountDown();
    // The time limit also lets the body end if a failed assertion leaves the test before release
    // is counted down.
    release.WaitFor(kEndsWithinMs);  // deaf to the stop: not a wait of this layer
    return 5;
  });
  ASSERT_EQ(0, t.Start());
  ASSERT_TRUE(running.WaitFor(kEndsWithinMs));
  // The body cannot finish within 10 ms, so Stop gives up with -1. The stop request stays in force
  // and the run still counts as running, which is why the Start below is refused.
  EXPECT_EQ(-1, t.Stop(10));
  EXPECT_TRUE(t.IsTerminated());
  EXPECT_TRUE(t.IsRunning());
  EXPECT_EQ(-1, t.Start());
  release.CountDown();
  ASSERT_TRUE(t.WaitEnded(kEndsWithinMs));
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(5, t.ExitCode());
  EXPECT_EQ(0, t.Stop(0));
}

TEST(ThreadTest, NeverStartedThreadIsQuiet) {
  FunctionThread t([] { return 1; });
  EXPECT_FALSE(t.IsRunning());
  EXPECT_FALSE(t.IsTerminated());
  // With no run to wait for, WaitEnded reports success at once, even with a zero timeout.
  EXPECT_TRUE(t.WaitEnded(0));
  EXPECT_EQ(0, t.Stop(0));
}

TEST(ThreadTest, StartFailsWhenTheStateCouldNotBeAllocated) {
  alloc_fail::FailNth(1, /*sticky=*/true);
  FunctionThread t([] { return 1; });  // a capture-less body needs no memory
  bool refused = alloc_fail::Failed();
  // Disarmed before any assertion, since gtest may itself allocate when it reports a failure.
  alloc_fail::Disarm();
  ASSERT_TRUE(refused) << "the constructor asked for no memory";
  // The failed allocation in the constructor shows up here as a refused Start, and Stop still
  // succeeds because nothing is running.
  EXPECT_EQ(-1, t.Start());
  EXPECT_FALSE(t.IsRunning());
  EXPECT_EQ(0, t.Stop(0));
}

}  // namespace
}  // namespace PLEXA2
