// The reference bus's transport hook: registrations go to the transport,
// which acknowledges them when it serves the name; answers carrying a reply
// route go back through it; everything else keeps the in-process path.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "framework/reference/bus.h"
#include "framework/reference/message.h"
#include "framework/iknown.h"
#include "tests/nats/nats_rig.h"

namespace {

using plexa::reference::Bus;
using plexa::reference::Message;

// A message service that keeps what the bus delivers.
class Service final : public nats_rig::MessageServiceStub {
 public:
  int32_t OnMessage(IEsbMessage* m, void*) override {
    std::lock_guard<std::mutex> guard(lock);
    acks += Message::From(m)->IntAt(esb_tag::kAck) == 2 ? 1 : 0;
    m->Release();
    return 0;
  }

  std::mutex lock;
  int acks = 0;
};

class Transport final : public plexa::reference::BusTransport {
 public:
  void OnRegistration(IMessageService* service, const std::string& identity, const std::string& name) override {
    registrations.push_back(identity + "/" + name);
    last = service;
  }
  int32_t SendAnswer(IEsbMessage* answer) override {
    if (refuse) return -1;
    routes.push_back(Message::From(answer)->TextAt(Bus::kReplyRouteTag));
    answer->Release();
    return 0;
  }
  std::vector<std::string> registrations, routes;
  IMessageService* last = nullptr;
  bool refuse = false;
};

TEST(BusTransportTest, RegistrationsAndRoutedAnswersGoThroughTheTransport) {
  plexa::reference::MessageFactory factory;
  Bus bus(factory);
  Transport transport;
  Service service;
  bus.SetTransport(&transport);

  Message* reg = factory.NewMessage();
  reg->Prepare(2, 2);
  reg->GetItem(esb_tag::kRegistration)->SetString("mproxy", 2);
  reg->GetItem(esb_tag::kRegistration)->SetString("gw#3", 1);
  ASSERT_EQ(bus.Send(reg, &service), 0);
  ASSERT_EQ(transport.registrations, std::vector<std::string>{"gw#3/mproxy"});
  EXPECT_EQ(transport.last, &service);
  ASSERT_TRUE(bus.WaitIdle(10000));
  EXPECT_EQ(service.acks, 0) << "no acknowledgement before the transport serves the name";
  ASSERT_EQ(bus.DeliverAck(&service), 0);
  ASSERT_TRUE(bus.WaitIdle(10000));
  EXPECT_EQ(service.acks, 1);
  EXPECT_EQ(bus.AcksDelivered(), 1);

  // An answer with a reply route goes to the transport...
  Message* answer = factory.NewMessage();
  answer->GetItem(Bus::kReplyRouteTag)->SetString("_INBOX.asker.1", 0);
  answer->ChangeToAnswer();
  ASSERT_EQ(bus.Send(answer, &service), 0);
  EXPECT_EQ(transport.routes, std::vector<std::string>{"_INBOX.asker.1"});
  // ... and one it refuses stays with the sender.
  transport.refuse = true;
  answer = factory.NewMessage();
  answer->GetItem(Bus::kReplyRouteTag)->SetString("_INBOX.asker.2", 0);
  answer->ChangeToAnswer();
  EXPECT_NE(bus.Send(answer, &service), 0);
  answer->Release();
  // Without a route an answer keeps the in-process path.
  answer = factory.NewMessage();
  answer->ChangeToAnswer();
  EXPECT_EQ(bus.Send(answer, &service), 0);
  EXPECT_EQ(bus.UnmatchedAnswers(), 1);
  EXPECT_EQ(transport.routes.size(), 1u);

  // Without the transport, registrations are acknowledged in-process again.
  bus.SetTransport(nullptr);
  reg = factory.NewMessage();
  reg->Prepare(2, 2);
  reg->GetItem(esb_tag::kRegistration)->SetString("mproxy", 2);
  ASSERT_EQ(bus.Send(reg, &service), 0);
  ASSERT_TRUE(bus.WaitIdle(10000));
  EXPECT_EQ(service.acks, 2);
  EXPECT_EQ(transport.registrations.size(), 1u);
  bus.Stop();
}

}  // namespace
