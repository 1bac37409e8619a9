// Faults of the proxy found from outside: a plug-in that throws on the
// remote channel, a restart while a worker is inside a long function, a
// ClearSender racing a Send, a stale acknowledgement at a restart, a second
// SetConfig("plugin"), and answer items the message cannot make.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "framework/reference/message.h"
#include "mproxy/plugin/mproxy_ioc.h"
#include "mproxy/remote/remote_thread.h"
#include "tests/mproxy_reliability/rel_rig.h"

namespace rel {
namespace {

using plexa::reference::Message;

constexpr char kThrower[] = "thrower";
// "其他异常" (other exception), as GBK bytes.
const std::string kOtherException("\xC6\xE4\xCB\xFB\xD2\xEC\xB3\xA3");

// Throws what the request's "throw" field names.
class ThrowingPlugin : public plexa::reference::ManagerBase {
 public:
  int32_t ProcessRequest(IUnPacker* request, IPacker*) override {
    const char* mode = request->GetStr("throw");
    const std::string m = mode != nullptr ? mode : "";
    if (m == "object") throw std::runtime_error("thrown as an object");
    if (m == "pointer") {
      static std::runtime_error error("thrown as a pointer");  // the handler never deletes it
      throw static_cast<const std::exception*>(&error);
    }
    if (m == "other") throw 42;
    return 0;
  }
};

// What came back over the bus for one request.
struct Answer {
  int32_t return_code = 0;
  bool has_packet = false;
  int32_t packet_return_code = 0;
  std::string req_id;
};

class Answers {
 public:
  explicit Answers(plexa::reference::PackService& pack) : pack_(pack) {}
  plexa::reference::Bus::AnswerCallback Callback() {
    return [this](IEsbMessage* message) {
      Message* m = Message::From(message);
      Answer a;
      a.return_code = m->IntAt(esb_tag::kReturnCode);
      if (plexa::reference::Item* packet = m->FindItem(esb_tag::kPacket)) {
        plexa::reference::Table t = plexa::reference::ReadTable(pack_, packet->raw());
        a.has_packet = t.ok;
        a.packet_return_code = t.return_code;
        if (const std::string* id = t.Find("req_id")) a.req_id = *id;
      }
      message->Release();
      std::lock_guard<std::mutex> lock(mu_);
      got_.push_back(a);
      cv_.notify_all();
    };
  }
  bool WaitCount(size_t n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(kEndsWithinMs), [&] { return got_.size() >= n; });
  }
  std::vector<Answer> Got() {
    std::lock_guard<std::mutex> lock(mu_);
    return got_;
  }

 private:
  plexa::reference::PackService& pack_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Answer> got_;
};

bool SendRemote(System* s, Answers& answers, const char* plugin, const Fields& fields) {
  IEsbMessage* request = s->RemoteRequest(plugin, RequestPacket(s->pack, plugin, 1, fields));
  if (request == nullptr) return false;
  if (s->bus->Request(s->proxy, request, answers.Callback()) > 0) return true;
  request->Release();
  return false;
}

// An exception out of a plug-in ends the handling of that request, not the
// worker: the request is answered once as a failed call, the exception is
// logged as on the local channel, and the next request on the same (only)
// worker is served.
TEST(ProxyFaults, PluginExceptionOnTheRemoteChannelIsAnsweredAndTheWorkerServesOn) {
  const struct {
    const char* mode;
    std::string logged;
  } cases[] = {
      {"object", kOtherException},
      {"pointer", "thrown as a pointer"},
      {"other", kOtherException},
  };
  static ThrowingPlugin thrower;
  System* s = System::Make(1);
  s->core.Register(kThrower, &thrower);
  ASSERT_TRUE(s->Build());
  ASSERT_TRUE(s->Attach());
  ASSERT_EQ(s->Start(), 0);
  size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    Answers answers(s->pack);
    s->log.Clear();
    ASSERT_TRUE(SendRemote(s, answers, kThrower, {{"throw", c.mode}}));
    const std::string id = "after-" + std::string(c.mode);
    ASSERT_TRUE(SendRemote(s, answers, kEcho, {{"req_id", id}}));
    ASSERT_TRUE(answers.WaitCount(2)) << "the worker stopped serving";
    const std::vector<Answer> got = answers.Got();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].return_code, -1);
    EXPECT_TRUE(got[0].has_packet);
    EXPECT_EQ(got[0].packet_return_code, -1);
    EXPECT_EQ(got[1].return_code, 0);
    EXPECT_EQ(got[1].req_id, id);
    EXPECT_TRUE(s->log.Contains(28000, c.logged)) << "not logged: " << c.logged;
    expected += 2;
  }
  EXPECT_EQ(s->proxy->res_count.load(), static_cast<int32_t>(expected));
  EXPECT_TRUE(s->StopAndWait());
}

// OnEvent(2) and then OnEvent(1) while worker 0 is inside a function that
// outlasts the restart's own wait: the start succeeds, and once the long
// call has ended the worker runs again and serves its queue.
TEST(ProxyFaults, RestartWhileAWorkerIsInALongFunctionServesOnceItEnds) {
  System* s = System::Running(1);
  Answers answers(s->pack);
  ASSERT_TRUE(SendRemote(s, answers, kEcho, {{"req_id", "held"}, {"gate", "1"}}));
  ASSERT_TRUE(s->echo.gate.WaitEntered(1));
  EXPECT_EQ(s->manager->OnEvent(2, 0, 0, nullptr), 0);
  EXPECT_EQ(s->manager->OnEvent(1, 0, 0, nullptr), 0);  // waits its bound, then goes on
  s->echo.gate.Open();
  ASSERT_TRUE(answers.WaitCount(1));  // the held request is finished
  ASSERT_TRUE(SendRemote(s, answers, kEcho, {{"req_id", "after"}}));
  ASSERT_TRUE(answers.WaitCount(2)) << "worker 0 never ran again";
  EXPECT_EQ(answers.Got()[1].req_id, "after");
  EXPECT_TRUE(s->StopAndWait());
}

// A sender whose Send waits for a gate.
class GatedSender : public IMessageSender {
 public:
  int32_t Send(IEsbMessage* message, IKnown*) override {
    entered.CountDown();
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait_for(lock, std::chrono::milliseconds(kEndsWithinMs), [&] { return open_; });
    }
    message->Release();
    done.store(true);
    return 0;
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  os_test::Latch entered{1};
  std::atomic<bool> done{false};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// ClearSender returns only once a Send under way has returned, so that a
// host may destroy its bus right after it.
TEST(ProxyFaults, ClearSenderWaitsForASendUnderWay) {
  System* s = System::Make(1);
  ASSERT_TRUE(s->Build());
  GatedSender sender;
  s->proxy->SetSender(&sender);
  std::thread registering([&] { s->proxy->SendRegistration(); });
  ASSERT_TRUE(sender.entered.WaitFor(kEndsWithinMs));
  std::atomic<bool> send_done_at_return{false};
  os_test::Latch cleared(1);
  std::thread clearing([&] {
    s->proxy->ClearSender();
    send_done_at_return.store(sender.done.load());
    cleared.CountDown();
  });
  // A ClearSender that does not wait returns now; one that waits cannot
  // return before the gate opens, however long this takes.
  cleared.WaitFor(300);
  sender.Open();
  ASSERT_TRUE(cleared.WaitFor(kEndsWithinMs));
  clearing.join();
  registering.join();
  EXPECT_TRUE(send_done_at_return.load()) << "ClearSender returned while the Send was under way";
}

// An acknowledgement left over from the earlier run does not stand for the
// registration of the next one: worker 0 goes on registering until a new
// acknowledgement comes.
TEST(ProxyFaults, StaleAcknowledgementDoesNotEndTheNextRunsRegistration) {
  System* s = System::Running(1);
  // Worker 0 serves only once registered: an answer tells that it has taken
  // the acknowledgement; an idle bus, that none is still on its way.
  Answers answers(s->pack);
  ASSERT_TRUE(SendRemote(s, answers, kEcho, {{"req_id", "registered"}}));
  ASSERT_TRUE(answers.WaitCount(1));
  ASSERT_TRUE(s->bus->WaitIdle(kEndsWithinMs));
  IEsbMessage* late_ack = s->factory.CreateMessage();
  ASSERT_NE(late_ack, nullptr);
  late_ack->GetItem(esb_tag::kAck)->SetInt(2, 0);
  EXPECT_EQ(s->proxy->OnMessage(late_ack, nullptr), 0);  // sets the event; nobody waits
  ASSERT_TRUE(s->StopAndWait());
  s->bus->SetAutoAck(false);
  const int64_t before = s->bus->Registrations();
  ASSERT_EQ(s->Start(), 0);
  // Without an acknowledgement worker 0 sends again after its 500 ms wait.
  EXPECT_TRUE(WaitUntil([&] { return s->bus->Registrations() >= before + 2; }))
      << "worker 0 took the stale acknowledgement for a new one";
  EXPECT_TRUE(s->StopAndWait());
}

// The same "plugin" node given twice is referenced once.
TEST(ProxyFaults, SecondSetConfigOfTheSameNodeTakesNoSecondReference) {
  System* s = System::Make(1);
  s->proxy = CreateMProxyInstance();
  ASSERT_NE(s->proxy, nullptr);
  IKnown* known = nullptr;
  ASSERT_EQ(s->proxy->QueryInterface(plexa_id::kIoC, &known), 1);
  IIoC* ioc = static_cast<IIoC*>(known);
  const int32_t refs = s->plugin.RefCount();
  ioc->SetConfig("plugin", &s->plugin);
  ioc->SetConfig("plugin", &s->plugin);
  EXPECT_EQ(s->plugin.RefCount(), refs + 1);
}

// A message that cannot make the answer items (as under memory exhaustion
// past the items it holds inline): GetItem gives null for them.
class NoAnswerItemsMessage : public IEsbMessage {
 public:
  explicit NoAnswerItemsMessage(IEsbMessage* inner) : inner_(inner) {}
  void Release() override {
    ++releases;
    inner_->Release();
  }
  IEsbItem* GetItem(int32_t tag) override {
    if (tag == esb_tag::kReturnCode || tag == esb_tag::kErrorNo || tag == esb_tag::kErrorText) {
      return nullptr;
    }
    return inner_->GetItem(tag);
  }
  const char* GetBuffer(int32_t* length) override { return inner_->GetBuffer(length); }
  int32_t Prepare(int32_t a, int32_t b) override { return inner_->Prepare(a, b); }
  int32_t ChangeToAnswer() override { return inner_->ChangeToAnswer(); }
  int releases = 0;

 private:
  IEsbMessage* inner_;
};

TEST(ProxyFaults, AnswerItemsTheMessageCannotMakeAreLeftOut) {
  System* s = System::Make(1);
  ASSERT_TRUE(s->Build());  // no sender: answers are released
  const struct {
    const char* what;
    std::string packet;
  } cases[] = {
      {"an unusable packet", std::string("not a packet")},
      {"a served request", RequestPacket(s->pack, kEcho, 1, {{"req_id", "n-1"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    NoAnswerItemsMessage message(s->RemoteRequest(kEcho, c.packet));
    s->proxy->HandleRemoteReq(&message, 0);
    EXPECT_EQ(message.releases, 1);
  }
}

}  // namespace
}  // namespace rel
