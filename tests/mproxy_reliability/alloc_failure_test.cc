// Allocation failure over whole cycles: the Nth allocation fails, for every
// N until a cycle needs no failure at all, on each thread that allocates
// for the proxy (the host's thread through construction, wiring and Init;
// the local thread through request handling; the pipe thread through its
// set-up and reads), and queue creation refused by the factory for each
// queue in turn. Nothing may crash or hang; what could not be made is
// passed over, and requests that cannot be served get the busy answer or
// no answer, never a wrong or a second one.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "mproxy/remote/remote_thread.h"
#include "tests/mproxy_reliability/rel_rig.h"
#include "tests/support/alloc_fail.h"

namespace rel {
namespace {

constexpr size_t kMaxCycles = 5000;
constexpr int32_t kWorkers = 2;

// An event whose system object could not be made: the OS layer then
// reports every wait as failed.
bool EventCannotWait(CMProxy* proxy) {
  return proxy->registration_event_ != nullptr &&
         proxy->registration_event_->Wait(0) == PLEXA2::CEvent::kWaitFailed;
}

// What the cycle should see of one remote request, from the parts that
// exist: the queue the intake chooses (the first existing one, all being
// empty) and whether a running worker serves it.
enum class RemoteOutcome { kAnswer, kBusy, kNoneOrAny };

RemoteOutcome ExpectedRemote(CMProxy* proxy, bool started) {
  int32_t chosen = -1;
  for (int32_t n = 0; n < proxy->worker_count_; ++n) {
    if (proxy->worker_queues_[n] != nullptr) {
      chosen = n;
      break;
    }
  }
  if (chosen < 0) return RemoteOutcome::kBusy;
  CRemoteThread* worker = proxy->workers_[chosen];
  if (started && worker != nullptr && worker->IsRunning()) return RemoteOutcome::kAnswer;
  return RemoteOutcome::kNoneOrAny;
}

// Sends one remote and one local request through a built system, checks
// what the parts that exist let it expect, stops and waits.
void RunCycle(System* s, bool started) {
  CMProxy* proxy = s->proxy;
  RemoteCollector remote(s->pack);
  const std::string remote_id = RequestId("remote", 1);
  IEsbMessage* request =
      s->RemoteRequest(kEcho, RequestPacket(s->pack, kEcho, 1, {{"req_id", remote_id}}));
  ASSERT_NE(request, nullptr);
  ASSERT_GT(s->bus->Request(proxy, request, remote.Callback()), 0);
  switch (ExpectedRemote(proxy, started)) {
    case RemoteOutcome::kAnswer:
      EXPECT_TRUE(remote.WaitTotal(1));
      EXPECT_EQ(remote.CountFor(remote_id), 1);
      break;
    case RemoteOutcome::kBusy:
      EXPECT_TRUE(remote.WaitTotal(1));
      EXPECT_EQ(remote.Busy(), 1);
      break;
    case RemoteOutcome::kNoneOrAny:
      EXPECT_TRUE(s->bus->WaitIdle(kEndsWithinMs));
      break;
  }

  const bool local_parts = proxy->pipe_thread_ != nullptr && proxy->local_thread_ != nullptr &&
                           proxy->local_queue_ != nullptr;
  if (started && local_parts) {
    // The pipe thread serves once it reads; it ends at once only when its
    // own set-up fails, which nothing here makes fail.
    ASSERT_TRUE(WaitUntil([&] {
      return proxy->readTimes.load() >= 1 || !proxy->pipe_thread_->IsRunning();
    }));
    if (proxy->readTimes.load() >= 1 && proxy->local_thread_->IsRunning()) {
      Tool tool(s, UniqueClientNo());
      ASSERT_TRUE(tool.Open());
      const std::string id = tool.Send();
      ASSERT_FALSE(id.empty());
      EXPECT_TRUE(tool.WaitAnswers(1));
      EXPECT_EQ(tool.CountFor(id), 1);
      EXPECT_EQ(tool.Strangers(), 0);
      tool.Close();
    }
  }

  EXPECT_TRUE(s->StopAndWait()) << "a thread of the proxy outlived the stop";
  EXPECT_LE(remote.MaxPerId(), 1);
}

// The host's thread: construction, wiring and Init with the Nth allocation
// failing, then a whole start-request-stop cycle.
TEST(AllocationFailure, HostThreadCycleSurvivesEveryFailedAllocation) {
  size_t n = 1;
  for (; n <= kMaxCycles; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    System* s = System::Make(kWorkers);
    bool initialised = false;
    bool failed = false;
    {
      alloc_fail::Scope armed(n);
      initialised = s->Build();
      failed = alloc_fail::Failed();
    }
    if (s->proxy == nullptr) continue;  // no instance: the host has nothing to run
    const bool attached = s->Attach();
    bool started = false;
    if (attached) {
      EXPECT_EQ(s->Start(), initialised ? 0 : -1);
      started = initialised;
    }
    RunCycle(s, started);
    if (HasFatalFailure() || HasFailure()) return;
    if (!failed) break;  // this cycle needed no failure: every earlier point was tried
  }
  EXPECT_LT(n, kMaxCycles) << "the cycle never completed without a failed allocation";
  RecordProperty("host_thread_failure_points", static_cast<int>(n - 1));
}

// Worker 0 with an event object whose system part could not be made (every
// wait fails at once): it counts as no event, so worker 0 registers once
// and serves, rather than sending registrations without pause.
TEST(AllocationFailure, RegistrationEventThatCannotWaitLetsWorkerZeroServe) {
  // The last allocation of Init is the event's system part.
  size_t total = 0;
  {
    System* probe = System::Make(1);
    alloc_fail::Scope counting(kMaxCycles * 100);
    ASSERT_TRUE(probe->Build());
    total = alloc_fail::Count();
  }
  System* s = System::Make(1);
  {
    alloc_fail::Scope armed(total);
    ASSERT_TRUE(s->Build());
  }
  ASSERT_TRUE(EventCannotWait(s->proxy));
  ASSERT_TRUE(s->Attach());
  ASSERT_EQ(s->Start(), 0);
  RemoteCollector remote(s->pack);
  IEsbMessage* request =
      s->RemoteRequest(kEcho, RequestPacket(s->pack, kEcho, 1, {{"req_id", "r-1"}}));
  ASSERT_GT(s->bus->Request(s->proxy, request, remote.Callback()), 0);
  EXPECT_TRUE(remote.WaitTotal(1)) << "queue 0 was never served";
  EXPECT_LE(s->bus->Registrations(), 2) << "registrations sent without pause";
  EXPECT_TRUE(s->StopAndWait());
}

// The local thread's allocations: _HandleReq on the test thread (a real
// path: the local thread runs exactly this), armed to fail the Nth.
TEST(AllocationFailure, LocalRequestHandlingSurvivesEveryFailedAllocation) {
  System* s = System::Make(1);
  ASSERT_TRUE(s->Build());
  ASSERT_TRUE(s->Attach());
  size_t n = 1;
  for (; n <= kMaxCycles; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    Tool tool(s, UniqueClientNo());
    ASSERT_TRUE(tool.Open());
    auto parse = [&](const std::string& id) {
      const std::string bytes = s->LocalRequestBytes(
          tool.client_no(), kEcho, RequestPacket(s->pack, kEcho, 1, {{"req_id", id}}));
      return s->factory.ParseMessage(bytes.data(), static_cast<int32_t>(bytes.size()));
    };
    const std::string first = RequestId(tool.owner(), 1);
    IEsbMessage* message = parse(first);
    ASSERT_NE(message, nullptr);
    const int32_t answered_before = s->proxy->local_res_count.load();
    int32_t result = 0;
    bool failed = false;
    {
      alloc_fail::Scope armed(n);
      result = s->proxy->local_thread_->_HandleReq(message);
      failed = alloc_fail::Failed();
    }
    // Every result the design gives for a request that cannot be served,
    // and an answer exactly when the result says so.
    EXPECT_TRUE(result == 0 || result == -1 || result == -2 || result == -3 || result == -6)
        << result;
    if (result == 0) {
      EXPECT_TRUE(tool.WaitAnswers(1));
      EXPECT_EQ(tool.CountFor(first), 1);
    }
    if (result == -6) {
      EXPECT_TRUE(s->log.Contains(28000, ""));
    }
    EXPECT_EQ(s->proxy->local_res_count.load() - answered_before, result == 0 ? 1 : 0);

    // Disarmed, the same tool is answered: the cache was left consistent.
    const std::string second = RequestId(tool.owner(), 2);
    message = parse(second);
    ASSERT_NE(message, nullptr);
    EXPECT_EQ(s->proxy->local_thread_->_HandleReq(message), 0);
    EXPECT_TRUE(tool.WaitAnswers(result == 0 ? 2 : 1));
    EXPECT_EQ(tool.CountFor(second), 1);
    EXPECT_EQ(tool.CountFor(first), result == 0 ? 1 : 0);
    EXPECT_EQ(tool.Strangers(), 0);
    tool.Close();
    if (HasFailure()) return;
    if (!failed) break;
  }
  EXPECT_LT(n, kMaxCycles);
  // Every reader, writer and message went back.
  EXPECT_EQ(s->pack.PackersOut(), 0);
  EXPECT_EQ(s->pack.UnPackersOut(), 0);
  EXPECT_EQ(s->pack.UnfreedBuffers(), 0);
  EXPECT_EQ(s->factory.LiveMessages(), 0);
  RecordProperty("local_thread_failure_points", static_cast<int>(n - 1));
}

// The pipe thread's own run, armed on its own thread from its first step:
// the server pipe object, its set-up, the receive buffer and the reads.
class ArmedReceiveThread : public CReceiveThread {
 public:
  ArmedReceiveThread(CMProxy* proxy, size_t n) : CReceiveThread(proxy), n_(n) {}
  ~ArmedReceiveThread() override = default;
  int32_t Run() override {
    alloc_fail::FailNth(n_);
    int32_t result = -1;
    try {
      result = CReceiveThread::Run();
    } catch (...) {
      // Unarmed, this exception would end the host process.
      threw.store(true);
    }
    failed.store(alloc_fail::Failed());
    alloc_fail::Disarm();
    return result;
  }
  std::atomic<bool> threw{false};
  std::atomic<bool> failed{false};

 private:
  const size_t n_;
};

TEST(AllocationFailure, PipeThreadRunSurvivesEveryFailedAllocation) {
  size_t n = 1;
  for (; n <= kMaxCycles; ++n) {
    SCOPED_TRACE("failing allocation " + std::to_string(n));
    System* s = System::Make(1);
    ASSERT_TRUE(s->Build());
    ASSERT_TRUE(s->Attach());
    delete s->proxy->pipe_thread_;  // never started
    auto* armed = new ArmedReceiveThread(s->proxy, n);
    s->proxy->pipe_thread_ = armed;
    const size_t failures_before = alloc_fail::FailuresTotal();
    ASSERT_EQ(s->Start(), 0);
    ASSERT_TRUE(WaitUntil([&] { return s->proxy->readTimes.load() >= 1 || !armed->IsRunning(); }));
    Tool tool(s, UniqueClientNo());
    ASSERT_TRUE(tool.Open());
    std::string id;
    if (armed->IsRunning()) {
      id = tool.Send();
      // The request is queued, or lost to the failure (a failed read or
      // parse, or a connection the layer could not keep): no answer then,
      // and nothing tells; the pipe thread goes on either way.
      // Waits for the answer, or until the armed thread met its failure.
      WaitUntil([&] {
        return tool.Answers() >= 1 || !armed->IsRunning() ||
               alloc_fail::FailuresTotal() != failures_before;
      });
    }
    tool.Close();
    EXPECT_TRUE(s->StopAndWait());
    EXPECT_FALSE(armed->threw.load()) << "an exception left the pipe thread's body";
    EXPECT_LE(tool.MaxPerId(), 1);
    if (!armed->failed.load()) {
      EXPECT_FALSE(id.empty());
      EXPECT_EQ(tool.CountFor(id), 1) << "a run without failure answers";
      break;
    }
    if (HasFailure()) return;
  }
  EXPECT_LT(n, kMaxCycles);
  RecordProperty("pipe_thread_failure_points", static_cast<int>(n - 1));
}

// A factory that refuses exactly one queue (by creation index) and hands
// everything else to the reference factory.
class RefusingFactory : public IEsbMessageFactory {
 public:
  RefusingFactory(plexa::reference::MessageFactory& inner, int32_t refuse)
      : inner_(inner), refuse_(refuse) {}
  int32_t QueryInterface(const char* id, IKnown** out) override {
    return inner_.QueryInterface(id, out);
  }
  int32_t AddRef() override { return inner_.AddRef(); }
  int32_t Release() override { return inner_.Release(); }
  IEsbQueue* CreateQueue() override {
    return calls_++ == refuse_ ? nullptr : inner_.CreateQueue();
  }
  IEsbMessage* CreateMessage() override { return inner_.CreateMessage(); }
  IEsbMessage* ParseMessage(const void* bytes, int32_t length) override {
    return inner_.ParseMessage(bytes, length);
  }

 private:
  plexa::reference::MessageFactory& inner_;
  const int32_t refuse_;
  int32_t calls_ = 0;  // Init runs on one thread
};

// Two workers: queues 0 and 1 are the worker queues, 2 the local queue.
TEST(AllocationFailure, RefusedQueueCreationIsPassedOverForEachQueue) {
  struct Case {
    int32_t refuse;  // creation index refused; -1: every queue (limit 0)
    bool remote_answered;
    bool local_answered;
  };
  const Case cases[] = {
      {-1, false, false},  // no queue at all: busy answer, no local channel
      {0, true, true},     // no worker 0: queue 1 serves
      {1, true, true},
      {2, true, false},    // no local queue: neither local thread serves
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("refused queue " + std::to_string(c.refuse));
    System* s = System::Make(kWorkers);
    RefusingFactory* refusing = nullptr;
    if (c.refuse < 0) {
      s->factory.SetQueueLimit(0);
    } else {
      refusing = new RefusingFactory(s->factory, c.refuse);  // leaked with the system
      s->factory_override = refusing;
    }
    ASSERT_TRUE(s->Build());
    ASSERT_TRUE(s->Attach());
    ASSERT_EQ(s->Start(), 0);

    RemoteCollector remote(s->pack);
    IEsbMessage* request =
        s->RemoteRequest(kEcho, RequestPacket(s->pack, kEcho, 1, {{"req_id", "q-1"}}));
    ASSERT_GT(s->bus->Request(s->proxy, request, remote.Callback()), 0);
    ASSERT_TRUE(remote.WaitTotal(1));
    EXPECT_EQ(remote.CountFor("q-1"), c.remote_answered ? 1 : 0);
    EXPECT_EQ(remote.Busy(), c.remote_answered ? 0 : 1);

    // The status function shows both worker numbers, the missing as zeros.
    RemoteCollector status(s->pack);
    IEsbMessage* query = s->RemoteRequest(kSelf, RequestPacket(s->pack, kSelf, 2, {}));
    if (c.remote_answered) {
      IEsbMessage* answer = s->bus->RequestAndWait(s->proxy, query, kEndsWithinMs);
      ASSERT_NE(answer, nullptr);
      plexa::reference::Item* packet = plexa::reference::Message::From(answer)->FindItem(esb_tag::kPacket);
      ASSERT_NE(packet, nullptr);
      plexa::reference::Table table = plexa::reference::ReadTable(s->pack, packet->raw());
      EXPECT_EQ(table.rows.size(), static_cast<size_t>(kWorkers));
      answer->Release();
    } else {
      query->Release();
    }

    if (c.local_answered) {
      ASSERT_TRUE(s->WaitPipeServing());
      Tool tool(s, UniqueClientNo());
      ASSERT_TRUE(tool.Open());
      const std::string id = tool.Send();
      EXPECT_TRUE(tool.WaitAnswers(1));
      EXPECT_EQ(tool.CountFor(id), 1);
      tool.Close();
    } else {
      EXPECT_EQ(s->proxy->readTimes.load(), 0);
    }
    EXPECT_TRUE(s->StopAndWait());
  }
}

}  // namespace
}  // namespace rel
