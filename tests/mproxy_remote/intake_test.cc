// The bus intake (CMProxy::OnMessage): the acknowledgement, the choice of
// the worker queue, the busy answer, and messages that arrive while queues
// are missing. Workers are never started here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/mproxy_remote/remote_fixture.h"
#include "tests/support/mocks.h"

namespace {

using ::testing::_;
using ::testing::Return;
using ::testing::StrictMock;
using remote_test::HostedProxy;
using remote_test::kBusyBytes;
using remote_test::Message;
using remote_test::TextAt;

// A request that already carries a packet and a few items of its own, so
// that a busy answer can be seen to keep them.
Message* NewTaggedRequest(plexa::reference::MessageFactory& factory) {
  // The caller owns the returned message until OnMessage takes it over.
  Message* m = factory.NewMessage();
  // The first argument ends up in item 1, which is why ExpectBusyAnswer looks for 3 there.
  m->Prepare(3, 1);
  m->GetItem(esb_tag::kPacket)->SetRawData("req-bytes", 9);
  m->GetItem(42)->SetString("kept", 0);
  return m;
}

// Holds a busy answer to two things: the four items the proxy writes, and the request's own items
// left untouched. It only reads the message, so the caller still has to release it. The fatal
// assertion inside ends this helper alone, and the calling test goes on.
void ExpectBusyAnswer(Message* m) {
  EXPECT_EQ(2, m->IntAt(esb_tag::kDirection));
  EXPECT_EQ(-1, m->IntAt(esb_tag::kReturnCode));
  EXPECT_EQ(-1, m->IntAt(esb_tag::kErrorNo));
  EXPECT_EQ(kBusyBytes, TextAt(m, esb_tag::kErrorText));
  // The request is not opened: what it carried goes back as it came.
  ASSERT_NE(nullptr, m->FindItem(esb_tag::kPacket));
  EXPECT_EQ("req-bytes", m->FindItem(esb_tag::kPacket)->raw());
  EXPECT_EQ("kept", TextAt(m, 42));
  EXPECT_EQ(3, m->IntAt(1));
}

// ---- the queue choice ----

struct ChoiceCase {
  const char* name;
  // The index is the worker number, and the value is what that queue's GetLength reports.
  std::vector<int32_t> lengths;  // one queue per worker
  // Smaller than the number of queues only when an empty queue ends the scan early. With {3, 0, 0}
  // queue 0 reports 3 and queue 1 reports 0, so queue 2 is never asked and this is 2.
  size_t asked;                  // queues 0..asked-1 are asked, the others never
  int chosen;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

// A queue counts as full from 512 on. {512, 300} therefore goes to queue 1, while {700, 513, 512}
// has no candidate and falls back to queue 0. An equal length does not replace an earlier choice:
// {2, 2, 5} stays with queue 0.
const ChoiceCase kChoiceCases[] = {
    {"FirstEmptyWinsAndEndsTheScan", {3, 0, 0}, 2, 1},
    {"TiesGoToTheLowestNumber", {2, 2, 5}, 3, 0},
    {"ShortestWins", {5, 2, 2}, 3, 1},
    {"FullQueueIsPassedOver", {512, 300}, 2, 1},
    {"AllFullFallsBackToQueueZero", {512, 512}, 2, 0},
    {"OverfullCountsAsFull", {700, 513, 512}, 3, 0},
    {"AllEmptyGoesToQueueZero", {0, 0, 0}, 1, 0},
    {"OneWorker", {7}, 1, 0},
    {"LastQueueCanWin", {9, 8, 511}, 3, 1},
    {"TwentyWorkersLastEmpty",
     {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0},
     20,
     19},
};

class RemoteQueueChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

// Wires strict mock queues straight into the proxy instead of calling Init, so each GetLength and
// Push the intake makes is checked against the case. A call without an expectation, including one
// to the sender, fails the test.
TEST_P(RemoteQueueChoiceTest, PushesIntoTheChosenQueueAfterAskingOnlyTheScannedOnes) {
  const ChoiceCase& c = GetParam();
  plexa::reference::MessageFactory factory;
  CMProxy* proxy = test_support::KeepAlive(new CMProxy());  // never destroyed
  StrictMock<mocks::MockSender> sender;  // a taken request is never answered here
  proxy->SetSender(&sender);
  // The proxy keeps plain addresses of the mocks, so each one lives in its own allocation and
  // stays put when the vector grows.
  std::vector<std::unique_ptr<StrictMock<mocks::MockQueue>>> queues;
  Message* request = NewTaggedRequest(factory);
  for (size_t n = 0; n < c.lengths.size(); ++n) {
    queues.push_back(std::make_unique<StrictMock<mocks::MockQueue>>());
    auto& q = *queues.back();
    if (n < c.asked) {
      // WillOnce also forbids a second look: the scan has to decide from one reading per queue.
      EXPECT_CALL(q, GetLength()).WillOnce(Return(c.lengths[n]));
    } else {
      EXPECT_CALL(q, GetLength()).Times(0);
    }
    // Set before the expectation for the chosen queue on purpose. gMock tries the newest matching
    // expectation first, so this one catches pushes to other queues and pushes with unexpected
    // arguments.
    EXPECT_CALL(q, Push(_, _, _)).Times(0);
    if (static_cast<int>(n) == c.chosen) {
      // The second argument has to be the address of the CMProxy object itself, not that of one of
      // its base classes.
      EXPECT_CALL(q, Push(request, static_cast<void*>(proxy), 0)).WillOnce(Return(0));
    }
    proxy->worker_queues_[n] = &q;
    proxy->workers_[n] = new CRemoteThread(proxy, n);  // never started
  }
  // Init is not called here, so the count and the flag it would leave behind are set by hand,
  // after the queues are in place.
  proxy->worker_count_ = static_cast<int32_t>(c.lengths.size());
  proxy->initialised_ = true;

  EXPECT_EQ(0, proxy->OnMessage(request, nullptr));
  // Taken: the queue owns it now and nothing was written into it.
  EXPECT_FALSE(request->HasValueAt(esb_tag::kReturnCode));
  EXPECT_FALSE(request->HasValueAt(esb_tag::kDirection));
  EXPECT_FALSE(request->HasValueAt(esb_tag::kErrorText));
  request->Release();  // what the mock queue would have owned
}

INSTANTIATE_TEST_SUITE_P(Lengths, RemoteQueueChoiceTest, ::testing::ValuesIn(kChoiceCases),
                         [](const ::testing::TestParamInfo<ChoiceCase>& info) {
                           // The case name becomes part of the test name, so it must be unique in
                           // the table and hold only letters, digits and underscores.
                           return std::string(info.param.name);
                         });

// ---- the busy answer ----

struct BusyCase {
  const char* name;
  bool has_sender;
  // What the mock sender returns; without a sender it is not used.
  int32_t send_result;
  int32_t expected_result;
  bool released;  // by the proxy (otherwise the sender took it)
};
void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }

// The sender's result comes back from OnMessage unchanged: 7 gives 7 and -1 gives -1. A nonzero
// result also means the sender did not take the message, so the proxy has to release it.
const BusyCase kBusyCases[] = {
    {"SentWhenTheBusTakesIt", true, 0, 0, false},
    {"RefusedSendIsReleasedAndItsResultReturned", true, 7, 7, true},
    {"NegativeRefusalToo", true, -1, -1, true},
    {"NoSenderReleasesAndGivesZero", false, 0, 0, true},
};

class RemoteBusyAnswerTest : public ::testing::TestWithParam<BusyCase> {};

// Both queues report 512, so the choice falls back to queue 0, whose Push refuses. The proxy must
// then answer busy and not try queue 1, which has no Push expectation and would fail the test.
TEST_P(RemoteBusyAnswerTest, RefusedPushGetsTheBusyAnswerFromTheChosenQueueOnly) {
  const BusyCase& c = GetParam();
  plexa::reference::MessageFactory factory;
  CMProxy* proxy = test_support::KeepAlive(new CMProxy());
  StrictMock<mocks::MockSender> sender;
  StrictMock<mocks::MockQueue> q0, q1;
  EXPECT_CALL(q0, GetLength()).WillOnce(Return(512));
  EXPECT_CALL(q1, GetLength()).WillOnce(Return(512));
  Message* request = NewTaggedRequest(factory);
  // A nonzero result leaves the request with the proxy, which must now send it back or release it.
  EXPECT_CALL(q0, Push(request, _, 0)).WillOnce(Return(1));  // full
  proxy->worker_queues_[0] = &q0;
  proxy->workers_[0] = new CRemoteThread(proxy, 0);  // never started
  proxy->worker_queues_[1] = &q1;
  proxy->workers_[1] = new CRemoteThread(proxy, 1);  // never started
  proxy->worker_count_ = 2;
  proxy->initialised_ = true;

  // What the sender saw, checked while the message is still alive.
  bool seen = false;
  if (c.has_sender) {
    proxy->SetSender(&sender);
    // Compared as IKnown*, because the address of a base class part can differ from that of the
    // whole object.
    EXPECT_CALL(sender, Send(request, static_cast<IKnown*>(proxy)))
        .WillOnce([&](IEsbMessage* m, IKnown*) {
          ExpectBusyAnswer(Message::From(m));
          seen = true;
          return c.send_result;
        });
  }
  // Counted with the request already alive, so a release by the proxy shows as exactly one message
  // fewer.
  const int64_t live = factory.LiveMessages();
  EXPECT_EQ(c.expected_result, proxy->OnMessage(request, nullptr));
  // Without this check, a send that never happened would leave the assertions in the lambda unrun.
  EXPECT_EQ(c.has_sender, seen);
  if (c.released) {
    EXPECT_EQ(live - 1, factory.LiveMessages());
  } else {
    EXPECT_EQ(live, factory.LiveMessages());
    request->Release();  // the bus's now
  }
}

INSTANTIATE_TEST_SUITE_P(Senders, RemoteBusyAnswerTest, ::testing::ValuesIn(kBusyCases),
                         [](const ::testing::TestParamInfo<BusyCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(RemoteBusyTextTest, IsTheTwentyFourGbkBytes) {
  // Checked in the serialised form too, not only through the item.
  HostedProxy host(1);
  host.UseSender();
  Message* request = NewTaggedRequest(*host.factory);
  ASSERT_EQ(0, host.proxy->OnMessage(request, nullptr));  // before Init: no queue
  std::vector<Message*> sent = host.sender->Take();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(request, sent[0]);  // the answer is the request itself
  const char* text = sent[0]->GetItem(esb_tag::kErrorText)->GetString(0);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(kBusyBytes, std::string(text));
  int32_t wire_length = 0;
  const char* wire = sent[0]->GetBuffer(&wire_length);
  // Built with the explicit length, because a serialised message may hold zero bytes that would
  // cut a plain C string short.
  EXPECT_NE(std::string::npos, std::string(wire, wire_length).find(kBusyBytes));
  sent[0]->Release();
}

// ---- the acknowledgement ----

struct AckCase {
  const char* name;
  bool has_item5;
  int32_t value;
  // Only index 0 counts: a 2 written at index 1 leaves the message an ordinary request.
  int32_t index;
  bool with_packet;
  bool is_ack;
};
void PrintTo(const AckCase& c, std::ostream* os) { *os << c.name; }

const AckCase kAckCases[] = {
    {"TwoIsTheAck", true, 2, 0, false, true},
    {"AckEvenWithARequestPacket", true, 2, 0, true, true},
    {"OneIsARequest", true, 1, 0, true, false},
    {"NoItemFiveIsARequest", false, 0, 0, true, false},
    {"TwoAtAnotherIndexIsARequest", true, 2, 1, true, false},
};

class RemoteAcknowledgementTest : public ::testing::TestWithParam<AckCase> {};

// Uses real queues made by Init. No worker is started, so whatever is queued stays there to be
// counted.
TEST_P(RemoteAcknowledgementTest, SetsTheEventAndReleasesOrQueuesAsARequest) {
  const AckCase& c = GetParam();
  HostedProxy host(2);
  ASSERT_EQ(0, host.proxy->Init());
  Message* m = host.factory->NewMessage();
  if (c.has_item5) m->GetItem(esb_tag::kAck)->SetInt(c.value, c.index);
  if (c.with_packet) m->GetItem(esb_tag::kPacket)->SetRawData("req", 3);
  const int64_t live = host.factory->LiveMessages();

  EXPECT_EQ(0, host.proxy->OnMessage(m, nullptr));

  const int32_t queued = host.Queue(0)->GetLength() + host.Queue(1)->GetLength();
  // A zero time limit only polls: a time-out here means that the event was not set.
  const int32_t event = host.proxy->registration_event_->Wait(0);
  if (c.is_ack) {
    EXPECT_EQ(0, queued);
    EXPECT_EQ(PLEXA2::CEvent::kWaitSignalled, event);
    EXPECT_EQ(live - 1, host.factory->LiveMessages());
  } else {
    // Both queues are empty, so the scan stops at queue 0. The sum below shows that the request
    // did not land in queue 1 as well.
    EXPECT_EQ(1, host.Queue(0)->GetLength());
    EXPECT_EQ(1, queued);
    EXPECT_EQ(PLEXA2::CEvent::kWaitTimeout, event);
    // Still alive, because the queue holds it now.
    EXPECT_EQ(live, host.factory->LiveMessages());
  }
}

INSTANTIATE_TEST_SUITE_P(Item5, RemoteAcknowledgementTest, ::testing::ValuesIn(kAckCases),
                         [](const ::testing::TestParamInfo<AckCase>& info) {
                           return std::string(info.param.name);
                         });

// The acknowledgement must be recognised before the queue scan begins; even a GetLength call on
// the strict mock would fail.
TEST(RemoteAcknowledgementTest, AsksNoQueue) {
  plexa::reference::MessageFactory factory;
  CMProxy* proxy = test_support::KeepAlive(new CMProxy());
  StrictMock<mocks::MockQueue> q0;  // any call fails the test
  PLEXA2::CEvent event(false);
  proxy->worker_queues_[0] = &q0;
  proxy->workers_[0] = new CRemoteThread(proxy, 0);  // never started
  proxy->worker_count_ = 1;
  proxy->initialised_ = true;
  proxy->registration_event_ = &event;
  Message* ack = factory.NewMessage();
  ack->GetItem(esb_tag::kAck)->SetInt(2, 0);
  EXPECT_EQ(0, proxy->OnMessage(ack, nullptr));
  EXPECT_EQ(PLEXA2::CEvent::kWaitSignalled, event.Wait(0));
  // The event is a local of this test while the proxy is never destroyed, so the pointer is
  // cleared before the event goes away.
  proxy->registration_event_ = nullptr;
}

// ---- missing queues ----

TEST(RemoteMissingQueueTest, BeforeInitEveryRequestIsAnsweredBusy) {
  HostedProxy host(3);
  host.UseSender();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(0, host.proxy->OnMessage(NewTaggedRequest(*host.factory), nullptr));
  }
  // Take hands the kept messages to the test, which has to release each one.
  std::vector<Message*> sent = host.sender->Take();
  ASSERT_EQ(3u, sent.size());
  for (Message* m : sent) {
    ExpectBusyAnswer(m);
    m->Release();
  }
}

TEST(RemoteMissingQueueTest, AfterAFailedInitTheRequestIsAnsweredBusy) {
  HostedProxy host(2);
  // Cleared before Init so that Init gives -1; the intake must still be able to answer afterwards.
  host.proxy->core_ = nullptr;  // a required service is missing
  ASSERT_EQ(-1, host.proxy->Init());
  host.UseSender();
  EXPECT_EQ(0, host.proxy->OnMessage(NewTaggedRequest(*host.factory), nullptr));
  std::vector<Message*> sent = host.sender->Take();
  ASSERT_EQ(1u, sent.size());
  ExpectBusyAnswer(sent[0]);
  sent[0]->Release();
}

TEST(RemoteMissingQueueTest, WithoutSenderTheEarlyRequestIsReleased) {
  HostedProxy host(1);
  // Counted before the request is made, so an equal count afterwards means that it was released.
  const int64_t live = host.factory->LiveMessages();
  Message* m = NewTaggedRequest(*host.factory);
  EXPECT_EQ(0, host.proxy->OnMessage(m, nullptr));
  EXPECT_EQ(live, host.factory->LiveMessages());
}

TEST(RemoteMissingQueueTest, WorkerNumbersWithoutAQueueArePassedOver) {
  // The factory gives one queue for three workers: queues 1 and 2 are null.
  HostedProxy host(3);
  // Must come before Init, which asks the factory for the queues.
  host.factory->SetQueueLimit(1);
  // Missing queues do not make Init fail; their slots simply stay null.
  ASSERT_EQ(0, host.proxy->Init());
  ASSERT_NE(nullptr, host.Queue(0));
  ASSERT_EQ(nullptr, host.Queue(1));
  ASSERT_EQ(nullptr, host.Queue(2));
  host.UseSender();
  // Queue 0 is the only one: it fills to its capacity, then the intake
  // answers busy.
  for (int i = 0; i < 512; ++i) {
    ASSERT_EQ(0, host.proxy->OnMessage(NewTaggedRequest(*host.factory), nullptr));
  }
  EXPECT_EQ(512, host.Queue(0)->GetLength());
  // None of the 512 requests was answered, so all of them went into the queue.
  EXPECT_EQ(0u, host.sender->KeptCount());
  // Request 513 finds queue 0 at 512. No other queue can take it, so it comes back as the busy
  // answer.
  EXPECT_EQ(0, host.proxy->OnMessage(NewTaggedRequest(*host.factory), nullptr));
  std::vector<Message*> sent = host.sender->Take();
  ASSERT_EQ(1u, sent.size());
  ExpectBusyAnswer(sent[0]);
  sent[0]->Release();
}

TEST(RemoteMissingQueueTest, AMissingQueueZeroLeavesTheOthersInUse) {
  plexa::reference::MessageFactory factory;
  CMProxy* proxy = test_support::KeepAlive(new CMProxy());
  IEsbQueue* q1 = factory.CreateQueue();
  q1->SetMaxLength(512);
  proxy->worker_queues_[1] = q1;
  proxy->workers_[1] = new CRemoteThread(proxy, 1);  // never started; queue 0 could not be made
  // Counts worker numbers, not existing queues: with 1 the scan would stop before queue 1.
  proxy->worker_count_ = 2;
  proxy->initialised_ = true;
  EXPECT_EQ(0, proxy->OnMessage(NewTaggedRequest(factory), nullptr));
  EXPECT_EQ(0, proxy->OnMessage(NewTaggedRequest(factory), nullptr));
  // Both requests passed over the null slot 0, the second one even though queue 1 already held a
  // message.
  EXPECT_EQ(2, q1->GetLength());
}

TEST(RemoteMissingQueueTest, NoQueueAtAllAnswersBusy) {
  HostedProxy host(4);
  // With a limit of 0 all four slots stay null, yet Init still gives 0, so the intake itself has
  // to cope with having no queue to fall back on.
  host.factory->SetQueueLimit(0);
  ASSERT_EQ(0, host.proxy->Init());
  host.UseSender();
  EXPECT_EQ(0, host.proxy->OnMessage(NewTaggedRequest(*host.factory), nullptr));
  std::vector<Message*> sent = host.sender->Take();
  ASSERT_EQ(1u, sent.size());
  ExpectBusyAnswer(sent[0]);
  sent[0]->Release();
}

}  // namespace
