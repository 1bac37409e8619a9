// Values of the remote channel held by their own numbers: which item 5 is
// the acknowledgement, which core results are failures, and the pace of
// worker 0's registration (through the registration wait's seam, not the
// clock).
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "tests/mproxy_remote/remote_fixture.h"

namespace {

using remote_test::AnswerTable;
using remote_test::HostedProxy;
using remote_test::kBoundMs;
using remote_test::kEchoFunction;
using remote_test::kSamplePlugin;
using remote_test::Message;

// Only 2 at index 0 of item 5 is the acknowledgement; every other value is a
// request, queued and not setting the event.
TEST(HeldValues, OnlyTwoInItemFiveIsTheAcknowledgement) {
  struct Row {
    const char* text;  // item 5, index 0, as the bus carries it
    bool is_ack;
  };
  const Row rows[] = {
      {"2", true},   {"3", false}, {"1", false},          {"0", false},
      {"-2", false}, {"258", false} /* 2 in the low byte */, {"22", false},
      {"-2147483648", false},      {"2147483647", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    HostedProxy host(1);
    ASSERT_EQ(0, host.proxy->Init());
    Message* m = host.factory->NewMessage();
    m->GetItem(esb_tag::kAck)->SetString(row.text, 0);
    m->GetItem(esb_tag::kPacket)->SetRawData("req", 3);
    EXPECT_EQ(0, host.proxy->OnMessage(m, nullptr));
    EXPECT_EQ(row.is_ack ? 0 : 1, host.Queue(0)->GetLength());
    EXPECT_EQ(row.is_ack ? PLEXA2::CEvent::kWaitSignalled : PLEXA2::CEvent::kWaitTimeout,
              host.proxy->registration_event_->Wait(0));
  }
}

// A plug-in whose management function writes one column and returns the
// result it is given.
class ResultManager : public plexa::reference::ManagerBase {
 public:
  int32_t ProcessRequest(IUnPacker*, IPacker* answer) override {
    answer->AddField("written", 'S', 255, 4);
    answer->AddStr("yes");
    return result;
  }
  int32_t result = 0;
};

// Any nonzero result of the core is a failure: tag 7 = -1 and return code
// -1, with what the function wrote and without tags 19 and 20.
TEST(HeldValues, EveryNonzeroCoreResultIsAFailure) {
  const int32_t results[] = {0, 1, 2, -1, INT32_MAX, INT32_MIN};
  for (const int32_t result : results) {
    SCOPED_TRACE(result);
    HostedProxy host(1);
    ResultManager plugin;
    plugin.result = result;
    host.core->Register("result", &plugin);
    ASSERT_EQ(0, host.proxy->Init());
    host.UseSender();
    host.proxy->HandleRemoteReq(host.NewRequest("result", 9), 0);
    std::vector<Message*> sent = host.sender->Take();
    ASSERT_EQ(1u, sent.size());
    const int32_t expected = result == 0 ? 0 : -1;
    EXPECT_EQ(expected, sent[0]->IntAt(esb_tag::kReturnCode));
    EXPECT_FALSE(sent[0]->HasValueAt(esb_tag::kErrorNo));
    EXPECT_FALSE(sent[0]->HasValueAt(esb_tag::kErrorText));
    plexa::reference::Table table = AnswerTable(*host.pack, sent[0]);
    ASSERT_TRUE(table.ok);
    EXPECT_EQ(expected, table.return_code);
    ASSERT_NE(nullptr, table.Find("written"));
    EXPECT_EQ("yes", *table.Find("written"));
    for (Message* m : sent) m->Release();
  }
}

// The registration wait seam: records each wait's time limit with the
// number of registrations sent before it, reports a time-out for the first
// kTimeouts waits, then the acknowledgement.
struct WaitRecord {
  uint32_t timeout_ms;
  int64_t registrations_before;
};
std::mutex g_waits_mu;
std::vector<WaitRecord> g_waits;  // guarded by g_waits_mu
remote_test::RecordingSender* g_sender = nullptr;
constexpr size_t kTimeouts = 3;

int32_t FakeRegistrationWait(PLEXA2::CEvent*, uint32_t timeout_ms) {
  std::lock_guard<std::mutex> lock(g_waits_mu);
  g_waits.push_back({timeout_ms, g_sender->Registrations()});
  return g_waits.size() <= kTimeouts ? PLEXA2::CEvent::kWaitTimeout
                                     : PLEXA2::CEvent::kWaitSignalled;
}

// Worker 0 sends the registration, waits 500 ms for the acknowledgement,
// and sends it again after every wait that ends without it; once it comes,
// no further registration goes out and queue 0 is served.
TEST(HeldValues, WorkerZeroRegistersAgainAfterEvery500MsWithoutAcknowledgement) {
  HostedProxy host(1);
  g_sender = host.sender.get();
  ASSERT_EQ(0, host.proxy->Init());
  host.proxy->SetRegistrationWait(&FakeRegistrationWait);
  host.UseSender();
  host.StartWorkers();
  ASSERT_EQ(0, host.proxy->OnMessage(host.NewRequest(kSamplePlugin, kEchoFunction, "after"),
                                     nullptr));
  ASSERT_TRUE(host.sender->WaitKept(1, kBoundMs)) << "queue 0 was not served";
  EXPECT_TRUE(host.StopWorkers());

  std::lock_guard<std::mutex> lock(g_waits_mu);
  ASSERT_EQ(kTimeouts + 1, g_waits.size());
  for (size_t i = 0; i < g_waits.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(500u, g_waits[i].timeout_ms);
    EXPECT_EQ(static_cast<int64_t>(i + 1), g_waits[i].registrations_before);
  }
  EXPECT_EQ(static_cast<int64_t>(kTimeouts + 1), host.sender->Registrations());
  for (Message* m : host.sender->Take()) m->Release();
}

}  // namespace
