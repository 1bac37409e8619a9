// The reference framework's bus: registrations, acknowledgements, requests and
// answers, refusals.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "framework/reference/reference.h"
#include "os/p_os.h"

namespace plexa {
namespace reference {
namespace {

constexpr uint32_t kUpperBoundMs = 5000;  // generous: only an upper bound

// A message service that keeps what it receives and, when |answer_| is set,
// answers requests through its sender (on the delivery thread).
class FakeService final : public IMessageService {
 public:
  // Answers 1 on a match and 0 otherwise. A refused lookup also clears the out pointer, so a
  // caller cannot go on with an old value.
  int32_t QueryInterface(const char* id, IKnown** out) override {
    if (out == nullptr) return 0;
    if (id != nullptr && std::strcmp(id, plexa_id::kMessageService) == 0) {
      *out = this;
      return 1;
    }
    *out = nullptr;
    return 0;
  }
  // Both counts are inert: the fixture holds the service as a member, and that decides how long it
  // lives.
  int32_t AddRef() override { return 0; }
  int32_t Release() override { return 0; }
  int32_t OnMessage(IEsbMessage* m, void*) override {
    // An acknowledgement carries 2 in kAck and is kept even when answer_ is set. A plain request
    // has no kAck value, so GetInt gives 0 and it is answered.
    if (answer_ && m->GetItem(esb_tag::kAck)->GetInt(0) != 2) {
      m->GetItem(esb_tag::kReturnCode)->SetInt(0, 0);
      m->ChangeToAnswer();
      // The request itself is turned into the answer. A Send that returns 0 takes the message
      // over; any other result leaves it here, so it must be released.
      if (sender_->Send(m, this) != 0) m->Release();
      return 0;
    }
    PLEXA2::CLockGuard guard(lock_);
    received_.push_back(m);
    cond_.NotifyAll();
    return 0;
  }
  int32_t SetSender(IMessageSender* s) override {
    sender_ = s;
    return 0;
  }
  int32_t ResetSender(IMessageSender* s) override { return SetSender(s); }
  int32_t ClearSender() override {
    sender_ = nullptr;
    ++cleared_;
    return 0;
  }
  char* GetName() override { return name_; }
  void SetName(const char*) override {}
  int32_t GetKind() override { return 7; }
  int32_t Reserved1() override { return 0; }
  int32_t Reserved2() override { return 0; }

  // Waits for |n| received messages; true when they came.
  bool WaitReceived(size_t n) {
    // The unsigned subtraction gives the right elapsed time even if the millisecond counter wraps.
    // The loop waits for what is left of the bound, for example 3800 ms after 1200 have passed,
    // and checks the size again after each wake-up.
    const uint32_t start = PLEXA2::GetTimeSinceStart();
    PLEXA2::CLockGuard guard(lock_);
    while (received_.size() < n) {
      const uint32_t elapsed = PLEXA2::GetTimeSinceStart() - start;
      if (elapsed >= kUpperBoundMs) return false;
      cond_.Wait(lock_, kUpperBoundMs - elapsed);
    }
    return true;
  }
  // Swapping empties received_ under the lock, so the caller now owns the messages and must
  // release them. Those not taken are released by the destructor.
  std::vector<IEsbMessage*> Take() {
    PLEXA2::CLockGuard guard(lock_);
    std::vector<IEsbMessage*> out;
    out.swap(received_);
    return out;
  }
  ~FakeService() {
    for (IEsbMessage* m : received_) m->Release();
  }

  IMessageSender* sender_ = nullptr;
  bool answer_ = false;
  int cleared_ = 0;
  char name_[8] = "fake";

 private:
  PLEXA2::CLock lock_;
  PLEXA2::CCondition cond_;
  std::vector<IEsbMessage*> received_;
};

class BusTest : public ::testing::Test {
 protected:
  // Stops the bus while the service and the factory still exist. The members then go in reverse
  // order: bus_, service_ with the messages it kept, and factory_ last.
  ~BusTest() override { bus_.Stop(); }
  // Builds what the bus takes for a registration: the server identity at index 1 of kRegistration
  // and the service name at index 2. The caller owns the message until a Send accepts it.
  IEsbMessage* Registration() {
    IEsbMessage* m = factory_.CreateMessage();
    m->Prepare(2, 2);
    m->GetItem(esb_tag::kRegistration)->SetString("svr-1", 1);
    m->GetItem(esb_tag::kRegistration)->SetString("mproxy", 2);
    return m;
  }
  MessageFactory factory_;
  FakeService service_;
  // Declared after factory_, because the bus is constructed with a reference to it.
  Bus bus_{factory_};
};

TEST_F(BusTest, AttachSetsTheSender) {
  ASSERT_EQ(bus_.Attach(&service_), 0);
  EXPECT_EQ(service_.sender_, &bus_);
  // A second Attach of the same service is refused, as is a null one, and so is a Detach once the
  // service is gone.
  EXPECT_EQ(bus_.Attach(&service_), -1);
  EXPECT_EQ(bus_.Attach(nullptr), -1);
  ASSERT_EQ(bus_.Detach(&service_), 0);
  EXPECT_EQ(service_.sender_, nullptr);
  EXPECT_EQ(bus_.Detach(&service_), -1);
}

TEST_F(BusTest, RegistrationIsRecordedAndAcknowledged) {
  ASSERT_EQ(bus_.Attach(&service_), 0);
  ASSERT_EQ(bus_.Send(Registration(), &service_), 0);
  // Read without waiting: the registration is recorded by the time Send returns. The
  // acknowledgement comes later through OnMessage, hence WaitReceived below.
  EXPECT_EQ(bus_.Registrations(), 1);
  EXPECT_EQ(bus_.LastServerIdentity(), "svr-1");
  EXPECT_EQ(bus_.LastServiceName(), "mproxy");
  ASSERT_TRUE(service_.WaitReceived(1));
  std::vector<IEsbMessage*> got = service_.Take();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->GetItem(esb_tag::kAck)->GetInt(0), 2);
  EXPECT_EQ(got[0]->GetItem(esb_tag::kDirection)->GetInt(0), 2);
  got[0]->Release();
  EXPECT_EQ(bus_.AcksDelivered(), 1);
  // A timeout of 0 is enough, since the one registration has already been counted.
  EXPECT_TRUE(bus_.WaitRegistrations(1, 0));
}

TEST_F(BusTest, RegistrationWithoutAutoAck) {
  bus_.SetAutoAck(false);
  ASSERT_EQ(bus_.Send(Registration(), &service_), 0);
  // Waiting until the bus is idle gives a wrongly sent acknowledgement time to arrive before the
  // checks for none.
  EXPECT_TRUE(bus_.WaitIdle(kUpperBoundMs));
  EXPECT_EQ(bus_.Registrations(), 1);
  EXPECT_EQ(bus_.AcksDelivered(), 0);
  EXPECT_TRUE(service_.Take().empty());
}

TEST_F(BusTest, RegistrationFromAnUnknownSenderCannotBeAcknowledged) {
  // Without a sender there is nowhere to send the acknowledgement. The registration still counts
  // and Send still accepts it, and no message may stay alive afterwards.
  ASSERT_EQ(bus_.Send(Registration(), nullptr), 0);
  EXPECT_EQ(bus_.Registrations(), 1);
  EXPECT_EQ(bus_.AcksUndeliverable(), 1);
  EXPECT_EQ(factory_.LiveMessages(), 0);
}

TEST_F(BusTest, RequestGetsItsAnswerThroughTheCallback) {
  // Set before anything is delivered, because OnMessage reads answer_ without taking the lock. The
  // service must also be attached, as it answers through sender_.
  service_.answer_ = true;
  ASSERT_EQ(bus_.Attach(&service_), 0);
  IEsbMessage* request = factory_.CreateMessage();
  request->GetItem(esb_tag::kDirection)->SetInt(1, 0);
  request->GetItem(8)->SetRawData("pkt", 3);
  IEsbMessage* answer = bus_.RequestAndWait(&service_, request, kUpperBoundMs);
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->GetItem(esb_tag::kDirection)->GetInt(0), 2);
  EXPECT_EQ(answer->GetItem(esb_tag::kReturnCode)->GetInt(0), 0);
  int32_t len = 0;
  EXPECT_EQ(std::string(static_cast<const char*>(answer->GetItem(8)->GetRawData(&len, 0)), 3), "pkt");
  answer->Release();
  EXPECT_EQ(bus_.AnswersDelivered(), 1);
  EXPECT_EQ(bus_.PendingRequests(), 0);

  // The callback form.
  PLEXA2::CLock lock;
  PLEXA2::CCondition cond;
  int32_t seen = -1;
  IEsbMessage* second = factory_.CreateMessage();
  // The callback owns the answer and releases it. It copies out the correlation tag, which must
  // equal the id that Request returned.
  const int32_t id = bus_.Request(&service_, second, [&](IEsbMessage* a) {
    PLEXA2::CLockGuard guard(lock);
    seen = a->GetItem(Bus::kCorrelationTag)->GetInt(0);
    a->Release();
    cond.NotifyAll();
  });
  ASSERT_GT(id, 0);
  {
    PLEXA2::CLockGuard guard(lock);
    // seen starts at -1 and ids are positive, so a negative value means no answer yet. If the
    // callback ran before this lock was taken, the loop does not wait at all.
    const uint32_t start = PLEXA2::GetTimeSinceStart();
    while (seen < 0 && PLEXA2::GetTimeSinceStart() - start < kUpperBoundMs) cond.Wait(lock, 100);
  }
  EXPECT_EQ(seen, id);
}

// The first answer has no correlation tag and the second names an id that no request is waiting
// for. Send accepts both, so the bus has to release them.
TEST_F(BusTest, UnmatchedAnswersAreCountedAndReleased) {
  IEsbMessage* a = factory_.CreateMessage();
  a->ChangeToAnswer();
  ASSERT_EQ(bus_.Send(a, &service_), 0);
  IEsbMessage* b = factory_.CreateMessage();
  b->ChangeToAnswer();
  b->GetItem(Bus::kCorrelationTag)->SetInt(12345, 0);
  ASSERT_EQ(bus_.Send(b, &service_), 0);
  EXPECT_EQ(bus_.UnmatchedAnswers(), 2);
  EXPECT_EQ(factory_.LiveMessages(), 0);
}

TEST_F(BusTest, RefusedSendLeavesTheMessageWithTheCaller) {
  bus_.SetRefuseSends(true);
  IEsbMessage* m = Registration();
  // A refused send is counted in Sends and RefusedSends but its content is not acted on, so no
  // registration appears and the message must be released here.
  EXPECT_NE(bus_.Send(m, &service_), 0);
  EXPECT_EQ(bus_.Registrations(), 0);
  EXPECT_EQ(bus_.Sends(), 1);
  EXPECT_EQ(bus_.RefusedSends(), 1);
  m->Release();
  bus_.SetRefuseSends(false);
  EXPECT_NE(bus_.Send(nullptr, &service_), 0);
}

TEST_F(BusTest, OtherMessagesAreKeptForTheTest) {
  IEsbMessage* m = factory_.CreateMessage();
  // Neither a registration nor an answer, so the bus keeps it. TakeSent hands back the same
  // pointer together with its ownership.
  m->GetItem(1)->SetInt(9, 0);
  ASSERT_EQ(bus_.Send(m, &service_), 0);
  std::vector<IEsbMessage*> sent = bus_.TakeSent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], m);
  sent[0]->Release();
}

TEST_F(BusTest, StopReleasesUndeliveredMessagesAndClearsSenders) {
  ASSERT_EQ(bus_.Attach(&service_), 0);
  bus_.Stop();
  EXPECT_EQ(service_.cleared_, 1);
  IEsbMessage* m = factory_.CreateMessage();
  // After Stop both calls fail and leave the message with the caller, which is why one message can
  // serve for both and is released here.
  EXPECT_EQ(bus_.Deliver(&service_, m), -1);
  EXPECT_EQ(bus_.Request(&service_, m, nullptr), -1);
  m->Release();
  bus_.Stop();  // idempotent
}

TEST_F(BusTest, ManyDeliveriesArriveInOrder) {
  constexpr int32_t kCount = 500;
  for (int32_t i = 0; i < kCount; ++i) {
    IEsbMessage* m = factory_.CreateMessage();
    m->GetItem(2)->SetInt(i, 0);
    ASSERT_EQ(bus_.Deliver(&service_, m), 0);
  }
  ASSERT_TRUE(service_.WaitReceived(kCount));
  std::vector<IEsbMessage*> got = service_.Take();
  for (int32_t i = 0; i < kCount; ++i) {
    EXPECT_EQ(got[static_cast<size_t>(i)]->GetItem(2)->GetInt(0), i);
    got[static_cast<size_t>(i)]->Release();
  }
  // OnMessage wakes the test before it returns to the bus, so the last delivery may not be counted
  // yet when WaitReceived succeeds.
  EXPECT_TRUE(bus_.WaitIdle(kUpperBoundMs));
  EXPECT_EQ(bus_.Delivered(), kCount);
}

}  // namespace
}  // namespace reference
}  // namespace plexa
