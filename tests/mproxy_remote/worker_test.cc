// The workers at run time: requests end to end through the reference framework's
// bus and core, the registration loop of worker 0 and its acknowledgement,
// the stop, and what other threads may do while workers answer (replace the
// sender, read the status).
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/mproxy_remote/remote_fixture.h"
#include "tests/support/os_test_platform.h"

namespace {

using os_test::Latch;
using remote_test::AnswerTable;
using remote_test::HostedProxy;
using remote_test::kBoundMs;
using remote_test::kBusyBytes;
using remote_test::kEchoFunction;
using remote_test::kFailingFunction;
using remote_test::kSamplePlugin;
using remote_test::Message;
using remote_test::TextAt;

Message* NewAck(plexa::reference::MessageFactory& factory) {
  Message* ack = factory.NewMessage();
  ack->GetItem(esb_tag::kAck)->SetInt(2, 0);
  return ack;
}

std::string EchoOf(IPackService& pack, Message* answer) {
  plexa::reference::Table table = AnswerTable(pack, answer);
  const std::string* echo = table.Find("echo");
  return echo != nullptr ? *echo : std::string("<none>");
}

// Answers that the bus routes back to Request callbacks, in arrival order.
class AnswerLog {
 public:
  plexa::reference::Bus::AnswerCallback Callback(int id) {
    return [this, id](IEsbMessage* answer) {
      std::lock_guard<std::mutex> lock(mu_);
      entries_.push_back({id, Message::From(answer)});
      cv_.notify_all();
    };
  }
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kBoundMs), [&] { return entries_.size() >= count; });
  }
  struct Entry {
    int id;
    Message* answer;  // owned by the log
  };
  std::vector<Entry> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Entry> out;
    out.swap(entries_);
    return out;
  }
  ~AnswerLog() {
    for (Entry& e : entries_) e.answer->Release();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_;
};

// ---- end to end through the bus ----

class RemoteEndToEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(0, bus_.Attach(host_.proxy));
    ASSERT_EQ(0, host_.proxy->Init());
    host_.StartWorkers();
    ASSERT_TRUE(bus_.WaitRegistrations(1, kBoundMs));
  }
  void TearDown() override {
    // The workers end before the bus goes: they hold it as their sender.
    EXPECT_TRUE(host_.StopWorkers());
    bus_.Stop();
  }

  HostedProxy host_{3};
  plexa::reference::Bus bus_{*host_.factory};
};

TEST_F(RemoteEndToEndTest, RegistrationNamesTheServiceAndTheServer) {
  EXPECT_EQ("mproxy_svc", bus_.LastServiceName());
  EXPECT_EQ("svr#2", bus_.LastServerIdentity());
}

TEST_F(RemoteEndToEndTest, SucceedingFunctionAnswersWithZero) {
  IEsbMessage* answer =
      bus_.RequestAndWait(host_.proxy, host_.NewRequest(kSamplePlugin, kEchoFunction, "ping"), kBoundMs);
  ASSERT_NE(nullptr, answer);
  Message* a = Message::From(answer);
  EXPECT_EQ(2, a->IntAt(esb_tag::kDirection));
  ASSERT_TRUE(a->HasValueAt(esb_tag::kReturnCode));
  EXPECT_EQ(0, a->IntAt(esb_tag::kReturnCode));
  plexa::reference::Table table = AnswerTable(*host_.pack, a);
  ASSERT_TRUE(table.ok);
  EXPECT_EQ(0, table.return_code);
  ASSERT_NE(nullptr, table.Find("echo"));
  EXPECT_EQ("ping", *table.Find("echo"));
  EXPECT_EQ(1, host_.sample->calls.load());
  answer->Release();
  EXPECT_EQ(1, host_.proxy->req_count.load());
  EXPECT_EQ(1, host_.proxy->res_count.load());
  EXPECT_EQ(1, host_.proxy->Remote_wake_times.load());
}

TEST_F(RemoteEndToEndTest, FailingFunctionAnswersWithMinusOneAndNoErrorItems) {
  IEsbMessage* answer =
      bus_.RequestAndWait(host_.proxy, host_.NewRequest(kSamplePlugin, kFailingFunction), kBoundMs);
  ASSERT_NE(nullptr, answer);
  Message* a = Message::From(answer);
  EXPECT_EQ(-1, a->IntAt(esb_tag::kReturnCode));
  EXPECT_FALSE(a->HasValueAt(esb_tag::kErrorNo));
  EXPECT_FALSE(a->HasValueAt(esb_tag::kErrorText));
  plexa::reference::Table table = AnswerTable(*host_.pack, a);
  ASSERT_TRUE(table.ok);
  EXPECT_EQ(-1, table.return_code);
  ASSERT_NE(nullptr, table.Find("partial"));
  EXPECT_EQ("written", *table.Find("partial"));
  answer->Release();
}

TEST_F(RemoteEndToEndTest, ConcurrentRequestsAreAllAnsweredAndCounted) {
  AnswerLog log;
  const int kRequests = 200;
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_GT(bus_.Request(host_.proxy, host_.NewRequest(kSamplePlugin, kEchoFunction, std::to_string(i)),
                           log.Callback(i)),
              0);
  }
  ASSERT_TRUE(log.WaitFor(kRequests));
  std::vector<AnswerLog::Entry> entries = log.Take();
  std::vector<bool> seen(kRequests, false);
  for (AnswerLog::Entry& e : entries) {
    EXPECT_EQ(std::to_string(e.id), EchoOf(*host_.pack, e.answer));
    seen[e.id] = true;
    e.answer->Release();
  }
  EXPECT_EQ(std::vector<bool>(kRequests, true), seen);
  EXPECT_EQ(kRequests, host_.proxy->res_count.load());
  int32_t taken = 0;
  for (int n = 0; n < 3; ++n) taken += host_.proxy->workers_[n]->GetProcessTimes();
  EXPECT_EQ(kRequests, taken);
}

// ---- worker 0 and the acknowledgement ----

TEST(RemoteRegistrationTest, UnacknowledgedWorkerLetsQueueZeroFillThenServesAllInOrder) {
  HostedProxy host(1);
  plexa::reference::Bus bus(*host.factory);
  bus.SetAutoAck(false);
  ASSERT_EQ(0, bus.Attach(host.proxy));
  ASSERT_EQ(0, host.proxy->Init());
  host.StartWorkers();
  ASSERT_TRUE(bus.WaitRegistrations(1, kBoundMs));

  AnswerLog log;
  const int kQueued = 512, kBusy = 3;
  for (int i = 0; i < kQueued + kBusy; ++i) {
    ASSERT_GT(bus.Request(host.proxy, host.NewRequest(kSamplePlugin, kEchoFunction, std::to_string(i)),
                          log.Callback(i)),
              0);
  }
  ASSERT_TRUE(bus.WaitIdle(kBoundMs));
  // Nothing was taken: the requests wait in queue 0, the rest were refused.
  EXPECT_EQ(kQueued, host.Queue(0)->GetLength());
  EXPECT_EQ(0, host.sample->calls.load());
  EXPECT_EQ(0, host.proxy->workers_[0]->GetProcessTimes());
  ASSERT_TRUE(log.WaitFor(kBusy));
  std::vector<AnswerLog::Entry> busy = log.Take();
  ASSERT_EQ(static_cast<size_t>(kBusy), busy.size());
  for (int i = 0; i < kBusy; ++i) {
    EXPECT_EQ(kQueued + i, busy[i].id);
    EXPECT_EQ(-1, busy[i].answer->IntAt(esb_tag::kReturnCode));
    EXPECT_EQ(-1, busy[i].answer->IntAt(esb_tag::kErrorNo));
    EXPECT_EQ(kBusyBytes, TextAt(busy[i].answer, esb_tag::kErrorText));
    busy[i].answer->Release();
  }

  ASSERT_EQ(0, bus.Deliver(host.proxy, NewAck(*host.factory)));
  ASSERT_TRUE(log.WaitFor(kQueued));
  std::vector<AnswerLog::Entry> served = log.Take();
  ASSERT_EQ(static_cast<size_t>(kQueued), served.size());
  for (int i = 0; i < kQueued; ++i) {
    EXPECT_EQ(i, served[i].id) << "answers out of order";
    EXPECT_EQ(0, served[i].answer->IntAt(esb_tag::kReturnCode));
    EXPECT_EQ(std::to_string(i), EchoOf(*host.pack, served[i].answer));
    served[i].answer->Release();
  }
  EXPECT_EQ(kQueued, host.proxy->workers_[0]->GetProcessTimes());
  EXPECT_TRUE(host.StopWorkers());
  bus.Stop();
}

// How the acknowledgement gets ahead of worker 0's first wait.
enum class EarlyAck { kInsideSend, kBeforeStart };

void PrintTo(EarlyAck way, std::ostream* os) { *os << (way == EarlyAck::kInsideSend ? "InsideSend" : "BeforeStart"); }

class RemoteEarlyAckTest : public ::testing::TestWithParam<EarlyAck> {};

TEST_P(RemoteEarlyAckTest, LetsExactlyOneRegistrationOut) {
  HostedProxy host(1);
  ASSERT_EQ(0, host.proxy->Init());
  if (GetParam() == EarlyAck::kInsideSend) {
    host.sender->AckInline(host.proxy);  // set before Send returns
  } else {
    ASSERT_EQ(0, host.proxy->OnMessage(NewAck(*host.factory), nullptr));
  }
  host.UseSender();
  // Queued before the start: the worker can answer it only once its
  // registration has ended. Had the early set been lost, a second
  // registration would come 500 ms later, before this answer.
  ASSERT_EQ(0, host.proxy->OnMessage(host.NewRequest(kSamplePlugin, kEchoFunction, "x"), nullptr));
  host.StartWorkers();
  ASSERT_TRUE(host.sender->WaitKept(1));
  EXPECT_TRUE(host.StopWorkers());
  EXPECT_EQ(1, host.sender->Registrations());
  for (Message* m : host.sender->Take()) {
    EXPECT_EQ("x", EchoOf(*host.pack, m));
    m->Release();
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, RemoteEarlyAckTest, ::testing::Values(EarlyAck::kInsideSend, EarlyAck::kBeforeStart),
                         [](const ::testing::TestParamInfo<EarlyAck>& info) {
                           return std::string(info.param == EarlyAck::kInsideSend ? "InsideSend"
                                                                                  : "BeforeStart");
                         });

TEST(RemoteRegistrationTest, WithoutSenderWorkerZeroKeepsTryingAndBuildsNothing) {
  HostedProxy host(1);
  ASSERT_EQ(0, host.proxy->Init());
  ASSERT_EQ(0, host.proxy->OnMessage(host.NewRequest(kSamplePlugin, kEchoFunction, "late"), nullptr));
  const int64_t made_by_test = host.factory->CreateMessageCalls();
  host.StartWorkers();
  // The sender comes after the start: only a worker that goes on trying
  // registers now, and the senderless tries built no message.
  host.sender->AckInline(host.proxy);
  host.UseSender();
  ASSERT_TRUE(host.sender->WaitKept(1));
  EXPECT_EQ(1, host.sender->Registrations());
  // One registration and one acknowledgement (made by the test's sender).
  EXPECT_EQ(made_by_test + 2, host.factory->CreateMessageCalls());
  EXPECT_TRUE(host.StopWorkers());
  for (Message* m : host.sender->Take()) m->Release();
}

TEST(RemoteStopTest, WorkerZeroEndsOnAStopBeforeAnyAcknowledgement) {
  HostedProxy host(2);
  ASSERT_EQ(0, host.proxy->Init());
  host.UseSender();  // takes registrations, never acknowledges
  host.StartWorkers();
  ASSERT_TRUE(host.sender->WaitRegistrations(1));
  host.proxy->StopThreads(nullptr);
  EXPECT_TRUE(host.proxy->workers_[0]->WaitEnded(kBoundMs));
  EXPECT_TRUE(host.proxy->workers_[1]->WaitEnded(kBoundMs));
  EXPECT_EQ(0, host.proxy->workers_[0]->ExitCode());
}

TEST(RemoteStopTest, RestartedWorkerZeroRegistersAgainAndServes) {
  HostedProxy host(1);
  ASSERT_EQ(0, host.proxy->Init());
  host.UseSender();
  host.StartWorkers();
  ASSERT_TRUE(host.sender->WaitRegistrations(1));
  ASSERT_TRUE(host.StopWorkers());
  const int64_t before = host.sender->Registrations();
  host.sender->AckInline(host.proxy);
  ASSERT_EQ(0, host.proxy->OnMessage(host.NewRequest(kSamplePlugin, kEchoFunction, "again"), nullptr));
  host.StartWorkers();
  ASSERT_TRUE(host.sender->WaitKept(1));
  EXPECT_EQ(before + 1, host.sender->Registrations());
  EXPECT_TRUE(host.StopWorkers());
  for (Message* m : host.sender->Take()) m->Release();
}

// A worker queue whose first Pop throws: the worker's run ends on the
// exception (its second line of defence catches it).
class ThrowingOnceQueue : public IEsbQueue {
 public:
  explicit ThrowingOnceQueue(IEsbQueue* real) : real_(real) {}
  int32_t SetMaxLength(int32_t length) override { return real_->SetMaxLength(length); }
  int32_t Push(IEsbMessage* message, void* from, int32_t flags) override {
    return real_->Push(message, from, flags);
  }
  IEsbMessage* Pop(int32_t timeout_ms, int32_t r1, int32_t r2) override {
    if (!thrown_.exchange(true)) throw std::runtime_error("queue broke");
    return real_->Pop(timeout_ms, r1, r2);
  }
  int32_t GetLength() override { return real_->GetLength(); }

 private:
  IEsbQueue* const real_;
  std::atomic<bool> thrown_{false};
};

// While worker 0's run has ended on an exception the intake passes its
// (empty) queue over; once restarted, worker 0 takes its share again.
TEST(RemoteStopTest, AWorkerWhoseRunEndedOnAnExceptionIsPassedOverUntilItsRestart) {
  std::unique_ptr<ThrowingOnceQueue> queue0;  // outlives the proxy's last stop
  HostedProxy host(2);
  ASSERT_EQ(0, host.proxy->Init());
  queue0 = std::make_unique<ThrowingOnceQueue>(host.Queue(0));
  host.proxy->worker_queues_[0] = queue0.get();
  host.sender->AckInline(host.proxy);
  host.UseSender();
  CRemoteThread* worker0 = host.proxy->workers_[0];
  ASSERT_EQ(0, worker0->Start());
  ASSERT_TRUE(worker0->WaitEnded(kBoundMs));
  ASSERT_EQ(-1, worker0->ExitCode());
  ASSERT_TRUE(worker0->RunFailed());

  // Both queues are empty: without the pass-over queue 0 would win.
  ASSERT_EQ(0, host.proxy->OnMessage(host.NewRequest(kSamplePlugin, kEchoFunction, "passed"), nullptr));
  EXPECT_EQ(0, queue0->GetLength());
  EXPECT_EQ(1, host.Queue(1)->GetLength());

  ASSERT_EQ(0, worker0->Start());
  ASSERT_TRUE(host.sender->WaitRegistrations(2));
  // Queue 0 is empty and queue 1 holds one (worker 1 is not started): the
  // request is queue 0's, and worker 0 answers it.
  ASSERT_EQ(0, host.proxy->OnMessage(host.NewRequest(kSamplePlugin, kEchoFunction, "back"), nullptr));
  ASSERT_TRUE(host.sender->WaitKept(1));
  EXPECT_FALSE(worker0->RunFailed());
  EXPECT_EQ(1, worker0->GetProcessTimes());
  EXPECT_EQ(1, host.Queue(1)->GetLength());
  std::vector<Message*> answers = host.sender->Take();
  ASSERT_EQ(1u, answers.size());
  EXPECT_EQ("back", EchoOf(*host.pack, answers[0]));
  for (Message* m : answers) m->Release();
  EXPECT_TRUE(host.StopWorkers());
}

TEST(RemoteStatusTest, WorkerThatNamedNoPluginShowsEmptyAndZero) {
  HostedProxy host(2);
  ASSERT_EQ(0, host.proxy->Init());
  host.UseSender();
  CRemoteThread* worker = host.proxy->workers_[1];
  worker->SetRequestInfo("stale", 4);  // a run starts from a clear status
  // An unusable packet is answered without touching the status: its answer
  // tells that the run has begun.
  const std::string junk = "junk";
  ASSERT_EQ(0, host.proxy->OnMessage(host.NewRequest(&junk), nullptr));  // queue 0
  ASSERT_EQ(0, host.proxy->OnMessage(host.NewRequest(&junk), nullptr));  // queue 1
  host.StartWorkers();
  ASSERT_TRUE(host.sender->WaitKept(1));
  char text[mproxy::kNameSize];
  EXPECT_EQ(0, worker->CopyRequestInfo(text));
  EXPECT_STREQ("", text);
  EXPECT_TRUE(host.StopWorkers());
  for (Message* m : host.sender->Take()) m->Release();
}

// ---- other threads while workers answer ----

TEST(RemoteConcurrencyTest, StatusPairIsConsistentWhileTheWorkerReplacesIt) {
  HostedProxy host(1);
  ASSERT_EQ(0, host.proxy->Init());
  host.sender->AckInline(host.proxy);
  host.UseSender();
  host.StartWorkers();
  CRemoteThread* worker = host.proxy->workers_[0];
  const std::string long_id(300, 'a');  // shows as 261 'a'
  const std::string long_shown(261, 'a');

  std::atomic<bool> done{false};
  std::atomic<int64_t> reads{0}, torn{0};
  Latch reading(1);
  std::thread reader([&] {
    char text[mproxy::kNameSize];
    while (!done.load()) {
      std::memset(text, 'z', sizeof text);
      const int32_t function = worker->CopyRequestInfo(text);
      const size_t length = strnlen(text, sizeof text);
      const std::string id(text, length < sizeof text ? length : 0);
      const bool ok = length < sizeof text && ((function == 111 && id == long_shown) ||
                                               (function == 222 && id == "bb") || (function == 0 && id.empty()));
      if (!ok) torn.fetch_add(1);
      if (reads.fetch_add(1) == 0) reading.CountDown();
    }
  });
  ASSERT_TRUE(reading.WaitFor(kBoundMs));
  const int kBatches = 20, kBatch = 100;
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kBatch; ++i) {
      const bool first = i % 2 == 0;
      ASSERT_EQ(0, host.proxy->OnMessage(host.NewRequest(first ? long_id : "bb", first ? 111 : 222), nullptr));
    }
    ASSERT_TRUE(host.sender->WaitKept(kBatch));
    for (Message* m : host.sender->Take()) m->Release();
  }
  done.store(true);
  reader.join();
  EXPECT_TRUE(host.StopWorkers());
  EXPECT_EQ(0, torn.load()) << "of " << reads.load() << " reads";
  EXPECT_GT(reads.load(), 0);
  EXPECT_EQ(kBatches * kBatch, worker->GetProcessTimes());
}

TEST(RemoteConcurrencyTest, SenderReplacedWhileWorkersAnswer) {
  HostedProxy host(4);
  ASSERT_EQ(0, host.proxy->Init());
  // Worker 0's registration must go out before the sender starts to come
  // and go, so that every worker serves.
  host.sender->AckInline(host.proxy);
  host.UseSender();
  host.StartWorkers();
  ASSERT_TRUE(host.sender->WaitRegistrations(1));

  std::atomic<bool> done{false};
  std::atomic<int64_t> flips{0};
  Latch flipping(1);
  std::thread flipper([&] {
    while (!done.load()) {
      host.proxy->ClearSender();
      host.proxy->SetSender(host.sender.get());
      host.proxy->ResetSender(nullptr);
      host.proxy->ResetSender(host.sender.get());
      if (flips.fetch_add(1) == 0) flipping.CountDown();
    }
  });
  ASSERT_TRUE(flipping.WaitFor(kBoundMs));
  const int kBatches = 10, kBatch = 200;
  for (int b = 0; b < kBatches; ++b) {
    for (int i = 0; i < kBatch; ++i) {
      ASSERT_EQ(0, host.proxy->OnMessage(host.NewRequest(kSamplePlugin, kEchoFunction, "r"), nullptr));
    }
    ASSERT_TRUE(host.sample->WaitCalls((b + 1) * kBatch));
    for (Message* m : host.sender->Take()) m->Release();
  }
  done.store(true);
  flipper.join();
  ASSERT_TRUE(host.StopWorkers());
  for (Message* m : host.sender->Take()) m->Release();
  // Every answer was either taken by the sender or released by the proxy.
  EXPECT_EQ(kBatches * kBatch, host.proxy->res_count.load());
  EXPECT_EQ(0, host.factory->LiveMessages());
}

}  // namespace
