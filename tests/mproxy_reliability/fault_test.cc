// Faults a running proxy must survive: tools that die or never read, full
// queues on both channels, a stop before the registration is acknowledged.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "mproxy/remote/remote_thread.h"
#include "tests/mproxy_reliability/rel_rig.h"

namespace rel {
namespace {

constexpr int32_t kCapacity = 512;

// A tool dies while its request is being handled (its answer pipe already
// connected): the answer is lost (-4), the pipe is dropped by the next
// heartbeat pass, and the proxy goes on serving, the same client number too.
TEST(Faults, ToolThatDiesAfterItsRequestIsDroppedAndTheProxyLives) {
  System* s = System::Running(1);
  const int32_t dying_no = UniqueClientNo();
  const int32_t live_no = UniqueClientNo();
  ASSERT_LT(dying_no, live_no);  // the heartbeat pass reaches the dying one first
  auto dying = std::make_unique<Tool>(s, dying_no);
  Tool live(s, live_no);
  ASSERT_TRUE(dying->Open());
  ASSERT_TRUE(live.Open());
  ASSERT_FALSE(live.Send().empty());
  ASSERT_TRUE(live.WaitAnswers(1));

  ASSERT_FALSE(dying->Send({{"gate", "1"}}).empty());
  ASSERT_TRUE(s->echo.gate.WaitEntered(1));  // its answer pipe is connected now
  const int32_t answered_before = s->proxy->local_res_count.load();
  dying.reset();  // the tool is gone
  s->echo.gate.Open();

  // The proxy lives: the other tool is answered at once.
  const std::string after = live.Send();
  ASSERT_TRUE(live.WaitAnswers(2));
  EXPECT_EQ(live.CountFor(after), 1);
  // The lost answer was counted as made.
  EXPECT_EQ(s->proxy->local_res_count.load() - answered_before, 2);

  // The next heartbeat pass drops the dead pipe (it comes before the live
  // one) and reaches the live tool.
  AdvanceTestTick(mproxy::kHeartbeatIntervalMs + 1);
  ASSERT_TRUE(live.WaitHeartbeats(1));
  // The same client number, served anew, is connected again and answered.
  Tool reborn(s, dying_no);
  ASSERT_TRUE(reborn.Open());
  const std::string again = reborn.Send();
  ASSERT_TRUE(reborn.WaitAnswers(1));
  EXPECT_EQ(reborn.CountFor(again), 1);
  EXPECT_EQ(reborn.Answers(), 1);  // the lost answer never turns up late
  EXPECT_EQ(live.Strangers() + reborn.Strangers(), 0);
  EXPECT_TRUE(s->StopAndWait());
}

// A tool that never reads its answer pipe costs the local thread at most
// the OS layer's write bound: other tools are still answered.
TEST(Faults, ToolThatNeverReadsDoesNotFreezeTheLocalThread) {
  System* s = System::Running(1);
  Tool lazy(s, UniqueClientNo());
  Tool active(s, UniqueClientNo());
  ASSERT_TRUE(lazy.Open(/*serve=*/false));
  ASSERT_TRUE(active.Open());
  // Answers far larger than any socket buffer: the first write must wait
  // for a reader that never comes.
  constexpr int kLazyRequests = 3;
  for (int i = 0; i < kLazyRequests; ++i) {
    ASSERT_FALSE(lazy.Send({{"pad", std::to_string(4 << 20)}}).empty());
  }
  const std::string id = active.Send();
  ASSERT_FALSE(id.empty());
  // Generous: every lazy write may take the whole write bound.
  EXPECT_TRUE(active.WaitAnswers(1, kLazyRequests * PLEXA2::kPipeWriteTimeoutMs + kEndsWithinMs));
  EXPECT_EQ(active.CountFor(id), 1);
  // All four are handled and their answers made; the lazy ones are lost
  // (the pipe thread takes the two tools' connections in turn, so the
  // active request may come before the later lazy ones).
  EXPECT_TRUE(WaitUntil([&] { return s->proxy->local_res_count.load() == kLazyRequests + 1; },
                        kLazyRequests * PLEXA2::kPipeWriteTimeoutMs + kEndsWithinMs));
  // And later requests do not wait on the lazy tool any more.
  const std::string later = active.Send();
  EXPECT_TRUE(active.WaitAnswers(2));
  EXPECT_EQ(active.CountFor(later), 1);
  EXPECT_TRUE(s->StopAndWait());
}

// The remote queue full: one worker held before serving (no acknowledgement
// yet) takes 512 requests into its queue; the rest get the busy answer at
// once. When the acknowledgement comes, every accepted request is answered
// exactly once, and the counters count exactly those.
TEST(Faults, FullRemoteQueueAnswersBusyAndLosesNothingAccepted) {
  System* s = System::Make(1);
  s->bus->SetAutoAck(false);
  ASSERT_TRUE(s->Build());
  ASSERT_TRUE(s->Attach());
  ASSERT_EQ(s->Start(), 0);
  ASSERT_TRUE(s->bus->WaitRegistrations(1, kEndsWithinMs));

  constexpr int kExtra = 40;
  RemoteCollector remote(s->pack);
  for (int i = 0; i < kCapacity + kExtra; ++i) {
    IEsbMessage* request = s->RemoteRequest(
        kEcho, RequestPacket(s->pack, kEcho, 1, {{"req_id", RequestId("r", i)}}));
    ASSERT_GT(s->bus->Request(s->proxy, request, remote.Callback()), 0);
  }
  ASSERT_TRUE(remote.WaitTotal(kExtra));
  ASSERT_TRUE(s->bus->WaitIdle(kEndsWithinMs));
  EXPECT_EQ(remote.Busy(), kExtra);
  EXPECT_EQ(remote.Answered(), 0);
  EXPECT_EQ(s->proxy->worker_queues_[0]->GetLength(), kCapacity);

  // The acknowledgement lets worker 0 serve.
  IEsbMessage* ack = s->factory.CreateMessage();
  ack->GetItem(esb_tag::kDirection)->SetInt(2, 0);
  ack->GetItem(esb_tag::kAck)->SetInt(2, 0);
  ASSERT_EQ(s->bus->Deliver(s->proxy, ack), 0);
  ASSERT_TRUE(remote.WaitTotal(kCapacity + kExtra));
  EXPECT_EQ(remote.Answered(), kCapacity);
  EXPECT_EQ(remote.MaxPerId(), 1);
  for (int i = 0; i < kCapacity; ++i) EXPECT_EQ(remote.CountFor(RequestId("r", i)), 1) << i;
  EXPECT_EQ(s->proxy->req_count.load(), kCapacity);  // busy answers are not counted
  EXPECT_EQ(s->proxy->res_count.load(), kCapacity);
  EXPECT_EQ(s->proxy->Remote_wake_times.load(), kCapacity);
  EXPECT_TRUE(s->StopAndWait());
  EXPECT_EQ(s->factory.LiveMessages(), 0);
}

// The local queue full: the local thread held in the plug-in, the pipe
// thread queues 512 more and drops the rest (counted in local_req_count);
// released, the local thread answers exactly the accepted ones, once.
TEST(Faults, FullLocalQueueDropsTheRestAndLosesNothingAccepted) {
  System* s = System::Running(1);
  Tool tool(s, UniqueClientNo());
  ASSERT_TRUE(tool.Open());
  const std::string held = tool.Send({{"gate", "1"}});
  ASSERT_TRUE(s->echo.gate.WaitEntered(1));
  constexpr int kExtra = 30;
  std::vector<std::string> ids;
  for (int i = 0; i < kCapacity + kExtra; ++i) {
    ids.push_back(tool.Send());
    ASSERT_FALSE(ids.back().empty());
  }
  // One request is read at a time, in the order written over one connection.
  ASSERT_TRUE(WaitUntil([&] { return s->proxy->local_req_count.load() == 1 + kCapacity + kExtra; }));
  EXPECT_EQ(s->proxy->local_queue_->GetLength(), kCapacity);
  s->echo.gate.Open();
  ASSERT_TRUE(tool.WaitAnswers(1 + kCapacity));
  ASSERT_TRUE(WaitUntil([&] { return s->proxy->local_queue_->GetLength() == 0; }));
  EXPECT_TRUE(s->StopAndWait());
  EXPECT_EQ(tool.Answers(), 1 + kCapacity);
  EXPECT_EQ(tool.CountFor(held), 1);
  for (int i = 0; i < kCapacity + kExtra; ++i) {
    EXPECT_EQ(tool.CountFor(ids[i]), i < kCapacity ? 1 : 0) << i;
  }
  EXPECT_EQ(tool.MaxPerId(), 1);
  EXPECT_EQ(s->proxy->local_res_count.load(), 1 + kCapacity);
  EXPECT_EQ(s->proxy->worker_wake_times.load(), 1 + kCapacity);
}

// A stop before the registration was acknowledged: worker 0 ends, with the
// bus never acknowledging and with no bus at all.
TEST(Faults, StopBeforeTheRegistrationIsAcknowledgedEndsWorkerZero) {
  for (bool with_bus : {true, false}) {
    SCOPED_TRACE(with_bus ? "unacknowledged" : "no sender");
    System* s = System::Make(2);
    s->bus->SetAutoAck(false);
    ASSERT_TRUE(s->Build());
    ASSERT_TRUE(s->Attach());
    if (!with_bus) s->bus->Detach(s->proxy);
    ASSERT_EQ(s->Start(), 0);
    if (with_bus) {
      ASSERT_TRUE(s->bus->WaitRegistrations(2, kEndsWithinMs));  // it is retrying
    }
    ASSERT_TRUE(s->proxy->workers_[0]->IsRunning());
    EXPECT_TRUE(s->StopAndWait());
    EXPECT_FALSE(s->proxy->workers_[0]->IsRunning());
  }
}

}  // namespace
}  // namespace rel
