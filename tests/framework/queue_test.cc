// Bounded queues of the reference framework.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "framework/reference/reference.h"
#include "os/p_os.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/os_test_platform.h"

namespace plexa {
namespace reference {
namespace {

// Generous upper bounds only: the machines are shared and Wine is slow.
constexpr uint32_t kUpperBoundMs = 5000;

class QueueTest : public ::testing::Test {
 protected:
  MessageFactory factory_;
  Queue* queue_ = factory_.NewQueue();
  IEsbMessage* Tagged(int32_t producer, int32_t seq) {
    IEsbMessage* m = factory_.CreateMessage();
    m->GetItem(1)->SetInt(producer, 0);
    m->GetItem(2)->SetInt(seq, 0);
    return m;
  }
};

TEST_F(QueueTest, FifoAndLength) {
  ASSERT_EQ(queue_->SetMaxLength(4), 0);
  for (int32_t i = 0; i < 3; ++i) ASSERT_EQ(queue_->Push(Tagged(0, i), nullptr, 0), 0);
  EXPECT_EQ(queue_->GetLength(), 3);
  for (int32_t i = 0; i < 3; ++i) {
    IEsbMessage* m = queue_->Pop(0, 0, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetItem(2)->GetInt(0), i);
    m->Release();
  }
  EXPECT_EQ(queue_->GetLength(), 0);
  EXPECT_EQ(queue_->Pop(0, 0, 0), nullptr);
}

TEST_F(QueueTest, RefusesWhenFullButTakesNullPush) {
  ASSERT_EQ(queue_->SetMaxLength(2), 0);
  EXPECT_EQ(queue_->Push(Tagged(0, 0), nullptr, 0), 0);
  EXPECT_EQ(queue_->Push(Tagged(0, 1), nullptr, 0), 0);
  IEsbMessage* extra = Tagged(0, 2);
  EXPECT_NE(queue_->Push(extra, nullptr, 0), 0);
  extra->Release();  // the caller kept it
  EXPECT_EQ(queue_->Push(nullptr, nullptr, 0), 0);
  EXPECT_EQ(queue_->GetLength(), 2);  // null pushes do not count
  EXPECT_EQ(queue_->Refusals(), 1);
  // The null push comes first, once; then the messages in order.
  EXPECT_EQ(queue_->Pop(0, 0, 0), nullptr);
  EXPECT_EQ(queue_->PendingNulls(), 0);
  IEsbMessage* a = queue_->Pop(0, 0, 0);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->GetItem(2)->GetInt(0), 0);
  a->Release();
  EXPECT_EQ(queue_->SetMaxLength(0), -1);
}

TEST_F(QueueTest, ResizeKeepsMessagesAndRefusesToShrinkBelowThem) {
  ASSERT_EQ(queue_->SetMaxLength(3), 0);
  for (int32_t i = 0; i < 3; ++i) queue_->Push(Tagged(0, i), nullptr, 0);
  IEsbMessage* first = queue_->Pop(0, 0, 0);  // head moves
  first->Release();
  queue_->Push(Tagged(0, 3), nullptr, 0);      // wraps
  EXPECT_EQ(queue_->SetMaxLength(2), -1);
  ASSERT_EQ(queue_->SetMaxLength(8), 0);
  for (int32_t i = 1; i <= 3; ++i) {
    IEsbMessage* m = queue_->Pop(0, 0, 0);
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->GetItem(2)->GetInt(0), i);
    m->Release();
  }
}

TEST_F(QueueTest, AcceptedPushAllocatesNothing) {
  ASSERT_EQ(queue_->SetMaxLength(8), 0);
  IEsbMessage* m = Tagged(0, 0);
  alloc_fail::FailNth(SIZE_MAX);
  const int32_t rc = queue_->Push(m, nullptr, 0);
  IEsbMessage* back = queue_->Pop(0, 0, 0);
  const size_t allocations = alloc_fail::Count();
  alloc_fail::Disarm();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(back, m);
  EXPECT_EQ(allocations, 0u);
  back->Release();
}

TEST_F(QueueTest, PopTimesOut) {
  const uint32_t start = PLEXA2::GetTimeSinceStart();
  EXPECT_EQ(queue_->Pop(50, 0, 0), nullptr);
  const uint32_t elapsed = PLEXA2::GetTimeSinceStart() - start;
  EXPECT_GE(elapsed, 45u);  // the tick has 1 ms resolution
  EXPECT_LT(elapsed, kUpperBoundMs);
}

TEST_F(QueueTest, NullPushWakesAWaitingPop) {
  std::atomic<bool> returned{false};
  std::atomic<uint32_t> waited{0};
  std::thread consumer([&] {
    const uint32_t start = PLEXA2::GetTimeSinceStart();
    IEsbMessage* m = queue_->Pop(60000, 0, 0);
    waited = PLEXA2::GetTimeSinceStart() - start;
    EXPECT_EQ(m, nullptr);
    returned = true;
  });
  // Let the consumer reach its wait (not needed for correctness: a null push
  // made before the Pop is kept for it).
  std::this_thread::yield();
  EXPECT_EQ(queue_->Push(nullptr, nullptr, 0), 0);
  consumer.join();
  EXPECT_TRUE(returned);
  EXPECT_LT(waited.load(), kUpperBoundMs);
}

TEST_F(QueueTest, MessageWakesAWaitingPop) {
  IEsbMessage* got = nullptr;
  std::thread consumer([&] { got = queue_->Pop(60000, 0, 0); });
  IEsbMessage* m = Tagged(1, 1);
  ASSERT_EQ(queue_->Push(m, nullptr, 0), 0);
  consumer.join();
  EXPECT_EQ(got, m);
  if (got) got->Release();
}

TEST_F(QueueTest, ManyProducersOneConsumerLoseNothingAndKeepOrder) {
  constexpr int32_t kProducers = 4;
  constexpr int32_t kEach = 2000;
  ASSERT_EQ(queue_->SetMaxLength(64), 0);
  std::vector<std::thread> producers;
  for (int32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int32_t i = 0; i < kEach; ++i) {
        IEsbMessage* m = Tagged(p, i);
        while (queue_->Push(m, nullptr, 0) != 0) std::this_thread::yield();  // full: retry
      }
    });
  }
  std::vector<int32_t> next(kProducers, 0);
  int32_t received = 0;
  bool in_order = true;
  while (received < kProducers * kEach) {
    IEsbMessage* m = queue_->Pop(static_cast<int32_t>(kUpperBoundMs), 0, 0);
    ASSERT_NE(m, nullptr) << "lost after " << received;
    const int32_t p = m->GetItem(1)->GetInt(0);
    const int32_t seq = m->GetItem(2)->GetInt(0);
    if (seq != next[static_cast<size_t>(p)]) in_order = false;
    next[static_cast<size_t>(p)] = seq + 1;
    ++received;
    m->Release();
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(in_order);
  EXPECT_EQ(queue_->GetLength(), 0);
  EXPECT_EQ(factory_.LiveMessages(), 0);
}

TEST_F(QueueTest, SeveralConsumersEachWokenByANullPush) {
  constexpr int kConsumers = 3;
  std::atomic<int> done{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&] {
      IEsbMessage* m = queue_->Pop(60000, 0, 0);
      EXPECT_EQ(m, nullptr);
      ++done;
    });
  }
  for (int i = 0; i < kConsumers; ++i) queue_->Push(nullptr, nullptr, 0);
  for (auto& t : consumers) t.join();
  EXPECT_EQ(done.load(), kConsumers);
  EXPECT_EQ(queue_->PendingNulls(), 0);
}

// A push signals only a consumer that sleeps in the queue: with nobody
// asleep no wake-up is sent; with one asleep exactly one is, and it takes
// the message.
TEST_F(QueueTest, PushWakesOnlyASleepingConsumer) {
  ASSERT_EQ(queue_->Push(Tagged(0, 0), nullptr, 0), 0);
  EXPECT_EQ(queue_->Wakes(), 0);
  IEsbMessage* m = queue_->Pop(0, 0, 0);
  ASSERT_NE(m, nullptr);
  m->Release();

  IEsbMessage* got = nullptr;
  std::thread consumer([&] { got = queue_->Pop(60000, 0, 0); });
  ASSERT_TRUE(os_test::WaitUntil([&] { return queue_->Sleepers() == 1; }));
  IEsbMessage* sent = Tagged(0, 1);
  ASSERT_EQ(queue_->Push(sent, nullptr, 0), 0);
  consumer.join();
  EXPECT_EQ(got, sent);
  EXPECT_EQ(queue_->Wakes(), 1);
  EXPECT_EQ(queue_->Sleepers(), 0);
  if (got) got->Release();
}

// Several consumers that alternate between work, spinning and sleeping, fed
// by several producers: every message is taken exactly once and no consumer
// misses a wake-up (a missed one would leave a message behind until the
// long time-out, failing the test).
TEST_F(QueueTest, SeveralProducersAndConsumersLoseNothing) {
  constexpr int32_t kProducers = 3;
  constexpr int32_t kConsumers = 3;
  constexpr int32_t kEach = 3000;
  ASSERT_EQ(queue_->SetMaxLength(16), 0);
  std::vector<std::atomic<int32_t>> seen(kProducers * kEach);
  std::atomic<int32_t> taken{0};
  std::vector<std::thread> threads;
  for (int32_t c = 0; c < kConsumers; ++c) {
    threads.emplace_back([&] {
      for (;;) {
        IEsbMessage* m = queue_->Pop(60000, 0, 0);
        if (m == nullptr) return;  // the end
        const int32_t p = m->GetItem(1)->GetInt(0);
        const int32_t seq = m->GetItem(2)->GetInt(0);
        seen[static_cast<size_t>(p * kEach + seq)].fetch_add(1);
        taken.fetch_add(1);
        m->Release();
      }
    });
  }
  std::vector<std::thread> producers;
  for (int32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      for (int32_t i = 0; i < kEach; ++i) {
        IEsbMessage* m = Tagged(p, i);
        while (queue_->Push(m, nullptr, 0) != 0) std::this_thread::yield();  // full: retry
        // Now and then a pause long enough for the consumers to fall asleep.
        if (i % 500 == 0) os_test::WaitUntil([&] { return queue_->Sleepers() > 0; }, 1000);
      }
    });
  }
  for (auto& t : producers) t.join();
  ASSERT_TRUE(os_test::WaitUntil([&] { return taken.load() == kProducers * kEach; }, 60000));
  for (int32_t c = 0; c < kConsumers; ++c) queue_->Push(nullptr, nullptr, 0);
  for (auto& t : threads) t.join();
  int32_t wrong = 0;
  for (auto& n : seen) wrong += n.load() != 1;
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(factory_.LiveMessages(), 0);
}

// The spin's budget, driven with ticks of the test's own: 50 per mille of
// the time that passes is earned, at most 1000 ticks saved up; a grant is
// the smaller of what is asked and what is left, and spending takes it off.
TEST(SpinBudgetTest, GrantsWhatWasSavedUpAtItsRate) {
  struct Step {
    uint64_t now;
    int64_t wanted;
    int64_t spend;    // charged after the grant
    int64_t granted;  // expected
  };
  const Step steps[] = {
      {1000000, 5000, 0, 1000},    // a fresh budget holds its whole burst
      {1000000, 300, 300, 300},    // less asked than held: what was asked
      {1000000, 5000, 700, 700},   // the rest
      {1000000, 5000, 0, 0},       // spent: sleep at once
      {1004000, 5000, 0, 200},     // 4000 ticks later, 50 per mille of them
      {1003000, 5000, 0, 200},     // a clock behind the last refill earns nothing
      {1004000, 5000, 1000, 200},  // an overdraft (a spin longer than its grant)...
      {1020000, 5000, 0, 0},       // ...is paid back first: 800 owed, 800 earned
      {1022000, 5000, 0, 100},
      {9000000, 5000, 0, 1000},    // a long pause saves up no more than the burst
      {9000000, 0, 0, 0},          // nothing asked, nothing granted
  };
  SpinBudget budget(50, 1000, 1);
  int64_t spent = 0;
  for (const Step& s : steps) {
    EXPECT_EQ(budget.Grant(s.now, s.wanted), s.granted) << "at " << s.now << ", " << s.wanted << " asked";
    budget.Charge(s.spend);
    spent += s.spend;
  }
  EXPECT_EQ(budget.SpentTicks(), spent);
  SpinBudget none(0, 1000, 1);  // a share of 0 earns nothing after the first burst
  EXPECT_EQ(none.Grant(1, 5000), 1000);
  none.Charge(1000);
  EXPECT_EQ(none.Grant(1000000000, 5000), 0);
}

// At most the given number of consumers look past the short window at once;
// one that stops makes room.
TEST(SpinBudgetTest, AtMostTheLongSpinnersLookPastTheShortWindow) {
  for (int32_t most : {1, 2}) {
    SpinBudget budget(50, 1000, most);
    for (int32_t i = 0; i < most; ++i) EXPECT_TRUE(budget.EnterLong()) << most;
    EXPECT_FALSE(budget.EnterLong()) << most;
    EXPECT_FALSE(budget.EnterLong()) << most;
    EXPECT_EQ(budget.LongSpinners(), most);
    budget.LeaveLong();
    EXPECT_TRUE(budget.EnterLong()) << most;
    EXPECT_FALSE(budget.EnterLong()) << most;
  }
}

// Spins that run out make the next ones rarer: after the k-th miss in a row
// 2^k - 1 chances are skipped, at most 63; a spin that finds work makes the
// next chance spin.
TEST(SpinPaceTest, SpinsThatRunOutAreSkippedEverMoreOften) {
  SpinPace pace;
  EXPECT_TRUE(pace.ShouldSpin());
  const int32_t skipped_after_miss[] = {1, 3, 7, 15, 31, 63, 63, 63};
  for (int32_t expected : skipped_after_miss) {
    pace.RanOut();
    int32_t skipped = 0;
    while (!pace.ShouldSpin()) ++skipped;
    EXPECT_EQ(skipped, expected);
  }
  pace.Found();
  pace.RanOut();  // the first miss after work found: one skip again
  EXPECT_FALSE(pace.ShouldSpin());
  EXPECT_TRUE(pace.ShouldSpin());
}

// A consumer that has just had work spins only on what its budget grants:
// with nothing left it sleeps at once and spends nothing; with a budget it
// spends some of it before it sleeps, then skips its next chance.
TEST_F(QueueTest, SpinAfterWorkDrawsOnItsBudget) {
  for (const bool funded : {false, true}) {
    Queue q;
    SpinBudget budget(funded ? 1000 : 0, funded ? 1000000000 : 0, 1);
    q.SetSpinBudget(&budget);
    ASSERT_EQ(q.Push(Tagged(0, 0), nullptr, 0), 0);
    IEsbMessage* first = q.Pop(0, 0, 0);  // work: the next Pop may spin
    ASSERT_NE(first, nullptr);
    first->Release();
    IEsbMessage* got = nullptr;
    std::thread consumer([&] { got = q.Pop(60000, 0, 0); });
    ASSERT_TRUE(os_test::WaitUntil([&] { return q.Sleepers() == 1; }));
    EXPECT_EQ(budget.SpentTicks() > 0, funded);
    EXPECT_EQ(q.pace().Skipping() > 0, funded);  // a spin that ran out
    EXPECT_EQ(budget.LongSpinners(), 0);
    IEsbMessage* sent = Tagged(0, 1);
    ASSERT_EQ(q.Push(sent, nullptr, 0), 0);
    consumer.join();
    EXPECT_EQ(got, sent);
    if (got) got->Release();
  }
}

TEST_F(QueueTest, QueuedMessagesAreReleasedWithTheQueue) {
  {
    Queue q;
    q.Push(Tagged(0, 0), nullptr, 0);
    q.Push(Tagged(0, 1), nullptr, 0);
    EXPECT_EQ(factory_.LiveMessages(), 2);
  }
  EXPECT_EQ(factory_.LiveMessages(), 0);
}

}  // namespace
}  // namespace reference
}  // namespace plexa
