// Handling of one remote request (CMProxy::HandleRemoteReq) and the
// registration message (CMProxy::SendRegistration), driven on the test's
// thread against the reference framework. Workers are never started here.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "tests/mproxy_remote/remote_fixture.h"
#include "tests/support/mocks.h"

namespace {

using ::testing::StrictMock;
using remote_test::AnswerTable;
using remote_test::HostedProxy;
using remote_test::kEchoFunction;
using remote_test::kEmptyPacketBytes;
using remote_test::kFailingFunction;
using remote_test::kSamplePlugin;
using remote_test::Message;
using remote_test::TextAt;
using remote_test::WriterlessPackService;

// Reads the status pair in one CopyRequestInfo call: the id arrives through the buffer, the
// function number as the return value. Turning the buffer into a string stops at the first zero
// byte, so this relies on the copy being terminated.
std::string StatusText(CRemoteThread* worker, int32_t* function) {
  char text[mproxy::kNameSize];
  *function = worker->CopyRequestInfo(text);
  return text;
}

// Shapes of item 8 in the request. The first three leave the test's packet string empty and differ
// only in what is put into the item; the others are sent as a raw block.
enum class Packet {
  kNone,          // no item 8
  kOtherIndex,    // item 8 holds a value at index 3 only, no raw block
  kZeroLength,    // an empty raw block
  kGarbage,       // bytes the packet service cannot open
  kDamaged,       // opens, but UnpackError() is nonzero
  kNoPluginId,    // a good packet without "plugin_id"
  kEcho,          // the sample's succeeding function
  kFailing,       // the sample's failing function
  kUnknownPlugin  // a plug-in the core does not know
};

// What has to come back. With kNone nothing is sent and the request is released. kUnusable returns
// the request's own packet with error items added. The two core outcomes carry a newly written
// packet and no error items, and differ in the return code, -1 or 0.
enum class Answer { kNone, kUnusable, kCoreFailed, kCoreSucceeded };

struct RequestCase {
  const char* name;
  Packet packet;
  bool writer;  // the packet service gives a writer
  Answer answer;
  // The deltas are compared with the counters directly, which works because each case builds its
  // own proxy.
  int32_t req_delta;
  int32_t res_delta;
  bool status_updated;
};
// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of the struct's bytes.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// Read down the rows, the rules are: a request counts once item 8 holds a non-empty raw block, and
// a response counts only when an answer was made. So NoPluginId and NoWriter give 1 and 0. The
// status changes as soon as a plug-in id could be read, even if no writer can be had afterwards.
const RequestCase kRequestCases[] = {
    {"NoPacketItem", Packet::kNone, true, Answer::kNone, 0, 0, false},
    {"PacketItemWithoutValue", Packet::kOtherIndex, true, Answer::kNone, 0, 0, false},
    {"ZeroLengthPacket", Packet::kZeroLength, true, Answer::kNone, 0, 0, false},
    {"NoReader", Packet::kGarbage, true, Answer::kUnusable, 1, 1, false},
    {"UnpackError", Packet::kDamaged, true, Answer::kUnusable, 1, 1, false},
    {"NoPluginId", Packet::kNoPluginId, true, Answer::kNone, 1, 0, false},
    {"NoWriter", Packet::kEcho, false, Answer::kNone, 1, 0, true},
    {"CoreFailure", Packet::kFailing, true, Answer::kCoreFailed, 1, 1, true},
    {"UnknownPlugin", Packet::kUnknownPlugin, true, Answer::kCoreFailed, 1, 1, true},
    {"Success", Packet::kEcho, true, Answer::kCoreSucceeded, 1, 1, true},
};

class RemoteHandleRequestTest : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RemoteHandleRequestTest, AnswersCountsAndNotesAsTheOutcomeRequires) {
  const RequestCase& c = GetParam();
  // Two workers, so that the request can be handled as worker 1 and a status written to worker 0
  // by mistake would show.
  HostedProxy host(2);
  ASSERT_EQ(0, host.proxy->Init());
  // The wrapper passes reader and writer calls on to the host's pack service, so the balance
  // counters of host.pack checked below still cover them.
  WriterlessPackService packs(*host.pack);
  packs.give_writer = c.writer;
  host.proxy->pack_service_ = &packs;
  host.UseSender();
  CRemoteThread* worker = host.proxy->workers_[1];
  // A marker that no case uses as its id or function, so an untouched status can be told from a
  // rewritten one.
  worker->SetRequestInfo("before", 77);

  std::string packet;
  std::string plugin = kSamplePlugin;
  int32_t function = kEchoFunction;
  switch (c.packet) {
    case Packet::kNone:
    case Packet::kOtherIndex:
    case Packet::kZeroLength:
      break;
    case Packet::kGarbage:
      packet = "this is no packet";
      break;
    case Packet::kDamaged:
      packet = host.pack->MakeDamagedPacket(2, {{"plugin_id", plugin}, {"function_id", "1"}});
      break;
    case Packet::kNoPluginId:
      packet = plexa::reference::BuildRequest(*host.pack, 2, {{"function_id", "1"}});
      break;
    case Packet::kEcho:
      packet = host.RequestPacket(plugin, function, "hello");
      break;
    case Packet::kFailing:
      function = kFailingFunction;
      packet = host.RequestPacket(plugin, function);
      break;
    case Packet::kUnknownPlugin:
      plugin = "nobody";
      function = 5;
      packet = host.RequestPacket(plugin, function);
      break;
  }
  Message* m = host.NewRequest(nullptr);
  // Item 8 exists here but has no raw block, which must be treated like a missing item.
  if (c.packet == Packet::kOtherIndex) m->GetItem(esb_tag::kPacket)->SetString("x", 3);
  if (c.packet == Packet::kZeroLength) m->GetItem(esb_tag::kPacket)->SetRawData("", 0);
  if (!packet.empty()) {
    m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  }
  // Taken while the request is alive, so the count includes it: a released request shows as live -
  // 1.
  const int64_t live = host.factory->LiveMessages();

  // The message is handed over here. In the unanswered cases it is released inside the call, so
  // afterwards m serves only as an address to compare.
  host.proxy->HandleRemoteReq(m, 1);

  EXPECT_EQ(c.req_delta, host.proxy->req_count.load());
  EXPECT_EQ(c.res_delta, host.proxy->res_count.load());
  EXPECT_EQ(0, host.proxy->Remote_wake_times.load());  // counted by the worker loop only
  int32_t status_function = 0;
  const std::string status = StatusText(worker, &status_function);
  if (c.status_updated) {
    EXPECT_EQ(plugin, status);
    EXPECT_EQ(function, status_function);
  } else {
    EXPECT_EQ("before", status);
    EXPECT_EQ(77, status_function);
  }
  // Every reader and writer went back; every handed-out buffer was freed.
  EXPECT_EQ(0, host.pack->UnPackersOut());
  // The balance is checked before AnswerTable runs, because that opens a reader of its own on the
  // same service.
  EXPECT_EQ(0, host.pack->PackersOut());
  EXPECT_EQ(0, host.pack->UnfreedBuffers());
  EXPECT_EQ(0, host.pack->BadFrees());

  std::vector<Message*> sent = host.sender->Take();
  if (c.answer == Answer::kNone) {
    EXPECT_TRUE(sent.empty());
    EXPECT_EQ(live - 1, host.factory->LiveMessages());  // released
    // Has work only if the expectation above failed; the messages taken belong to the test either
    // way.
    for (Message* s : sent) s->Release();
    return;
  }
  ASSERT_EQ(1u, sent.size());
  Message* a = sent[0];
  EXPECT_EQ(m, a);  // the answer is the request message itself
  EXPECT_EQ(2, a->IntAt(esb_tag::kDirection));
  EXPECT_EQ(3, a->IntAt(1));  // what the request carried stays
  if (c.answer == Answer::kUnusable) {
    EXPECT_EQ(-1, a->IntAt(esb_tag::kReturnCode));
    EXPECT_EQ(-1, a->IntAt(esb_tag::kErrorNo));
    EXPECT_EQ(kEmptyPacketBytes, TextAt(a, esb_tag::kErrorText));
    EXPECT_EQ(packet, a->FindItem(esb_tag::kPacket)->raw());  // as it came
  } else {
    const bool ok = c.answer == Answer::kCoreSucceeded;
    // Presence is asserted apart from the value, because success has to be an explicit 0.
    ASSERT_TRUE(a->HasValueAt(esb_tag::kReturnCode));
    EXPECT_EQ(ok ? 0 : -1, a->IntAt(esb_tag::kReturnCode));
    EXPECT_FALSE(a->HasValueAt(esb_tag::kErrorNo));
    EXPECT_FALSE(a->HasValueAt(esb_tag::kErrorText));
    plexa::reference::Table table = AnswerTable(*host.pack, a);
    ASSERT_TRUE(table.ok);
    // The return code travels twice, as an item of the message and inside the packet, and both
    // must agree.
    EXPECT_EQ(ok ? 0 : -1, table.return_code);
    EXPECT_EQ(2, table.version);  // the request's version
    if (c.packet == Packet::kEcho) {
      ASSERT_NE(nullptr, table.Find("echo"));
      EXPECT_EQ("hello", *table.Find("echo"));
    } else if (c.packet == Packet::kFailing) {
      // Whatever the failing function wrote goes back with it.
      ASSERT_NE(nullptr, table.Find("partial"));
      EXPECT_EQ("written", *table.Find("partial"));
    } else {
      // No function ran for the unknown plug-in, so the packet holds a return code but no columns.
      EXPECT_TRUE(table.columns.empty());
    }
  }
  a->Release();
}

INSTANTIATE_TEST_SUITE_P(Outcomes, RemoteHandleRequestTest, ::testing::ValuesIn(kRequestCases),
                         [](const ::testing::TestParamInfo<RequestCase>& info) {
                           // GoogleTest builds the test names from these, so the names in the
                           // table must be unique and free of spaces and punctuation.
                           return std::string(info.param.name);
                         });

// The good packets in the table above are all version 2, so an answer with a fixed version 2 would
// pass there. Version 1 shows that the number is taken from the request.
TEST(RemoteHandleRequestTest, AnswerKeepsTheRequestsPacketVersion) {
  HostedProxy host(1);
  ASSERT_EQ(0, host.proxy->Init());
  host.UseSender();
  const std::string packet = plexa::reference::BuildRequest(
      *host.pack, 1, {{"plugin_id", kSamplePlugin}, {"function_id", "1"}, {"text", "v1"}});
  host.proxy->HandleRemoteReq(host.NewRequest(&packet), 0);
  std::vector<Message*> sent = host.sender->Take();
  ASSERT_EQ(1u, sent.size());
  plexa::reference::Table table = AnswerTable(*host.pack, sent[0]);
  EXPECT_EQ(1, table.version);
  ASSERT_NE(nullptr, table.Find("echo"));
  EXPECT_EQ("v1", *table.Find("echo"));
  sent[0]->Release();
}

TEST(RemoteHandleRequestTest, LongPluginIdShowsAsItsFirst261Characters) {
  HostedProxy host(1);
  ASSERT_EQ(0, host.proxy->Init());
  host.UseSender();
  std::string plugin;
  // The letters cycle, so a shifted copy would not match. The last character shown has index 260,
  // and 260 % 26 = 0 makes it an 'a'; the 'b' at index 261 is cut off.
  for (int i = 0; i < 300; ++i) plugin += static_cast<char>('a' + i % 26);
  host.proxy->HandleRemoteReq(host.NewRequest(plugin, 9), 0);
  int32_t function = 0;
  const std::string status = StatusText(host.proxy->workers_[0], &function);
  EXPECT_EQ(plugin.substr(0, 261), status);
  EXPECT_EQ(9, function);
  // The worker's own view is the same terminated text.
  const char* own = nullptr;
  EXPECT_EQ(9, host.proxy->workers_[0]->GetRequestInfo(&own));
  ASSERT_NE(nullptr, own);
  // The terminator follows directly after the 261 characters kept.
  EXPECT_EQ(261u, std::strlen(own));
  for (Message* m : host.sender->Take()) m->Release();
}

TEST(RemoteHandleRequestTest, ShorterIdAfterALongOneLeavesNoTail) {
  HostedProxy host(1);
  ASSERT_EQ(0, host.proxy->Init());
  CRemoteThread* worker = host.proxy->workers_[0];
  worker->SetRequestInfo(std::string(300, 'x').c_str(), 1);
  // Without a terminator after the second letter, the x's of the longer id would show behind "ab".
  worker->SetRequestInfo("ab", 2);
  int32_t function = 0;
  EXPECT_EQ("ab", StatusText(worker, &function));
  EXPECT_EQ(2, function);
}

// The two ways an answer can fail to leave: no sender is set, or the sender refuses and the caller
// keeps the message. send_result has no effect without a sender.
struct UndeliveredCase {
  const char* name;
  bool has_sender;
  int32_t send_result;
};
void PrintTo(const UndeliveredCase& c, std::ostream* os) { *os << c.name; }

class RemoteUndeliveredAnswerTest : public ::testing::TestWithParam<UndeliveredCase> {};

TEST_P(RemoteUndeliveredAnswerTest, IsReleasedAndStillCounted) {
  const UndeliveredCase& c = GetParam();
  HostedProxy host(1);
  ASSERT_EQ(0, host.proxy->Init());
  if (c.has_sender) {
    host.sender->SetResult(c.send_result);
    host.UseSender();
  }
  // Taken before the request exists, unlike in the outcome test, so an equal count afterwards
  // means that the request was released.
  const int64_t live = host.factory->LiveMessages();
  host.proxy->HandleRemoteReq(host.NewRequest(kSamplePlugin, kEchoFunction), 0);
  EXPECT_EQ(1, host.proxy->req_count.load());
  // The response count covers answers made, not answers delivered.
  EXPECT_EQ(1, host.proxy->res_count.load());
  EXPECT_EQ(live, host.factory->LiveMessages());
  // The recording sender counts an attempt before it looks at its result, so a refused send still
  // gives 1.
  EXPECT_EQ(c.has_sender ? 1 : 0, host.sender->Sends());
  EXPECT_EQ(0u, host.sender->KeptCount());
}

INSTANTIATE_TEST_SUITE_P(Senders, RemoteUndeliveredAnswerTest,
                         ::testing::Values(UndeliveredCase{"NoSender", false, 0},
                                           UndeliveredCase{"SendRefused", true, -1}),
                         [](const ::testing::TestParamInfo<UndeliveredCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- the registration message ----

TEST(RemoteSendRegistrationTest, WithoutSenderBuildsNothingAndGivesZero) {
  // A bare proxy with only the factory set: the missing sender must be noticed before anything
  // else is needed.
  CMProxy* proxy = test_support::KeepAlive(new CMProxy());
  StrictMock<mocks::MockFactory> factory;  // CreateMessage would fail the test
  proxy->message_factory_ = &factory;
  EXPECT_EQ(0, proxy->SendRegistration());
}

TEST(RemoteSendRegistrationTest, NoMessageFromTheFactoryGivesMinusOne) {
  HostedProxy host(1);
  host.UseSender();
  // With no message allowed, the registration must end before it reaches the sender, hence zero
  // sends below.
  host.factory->SetMessageLimit(0);
  EXPECT_EQ(-1, host.proxy->SendRegistration());
  EXPECT_EQ(0, host.sender->Sends());
}

TEST(RemoteSendRegistrationTest, CarriesServiceNameAndServerIdentity) {
  HostedProxy host(1);
  host.UseSender();
  EXPECT_EQ(0, host.proxy->SendRegistration());
  EXPECT_EQ(1, host.sender->Registrations());
  EXPECT_EQ("mproxy_svc", host.sender->LastServiceName());
  // Joined with '#' from the SvrName "svr" and SvrID "2" that HostedProxy puts into the AppInfo
  // node.
  EXPECT_EQ("svr#2", host.sender->LastServerIdentity());
  // A registration is prepared with 2 and 2, where the requests of these tests use 3 and 1.
  EXPECT_EQ(std::make_pair(2, 2), host.sender->LastPrepare());
}

TEST(RemoteSendRegistrationTest, RefusedSendIsReleasedAndItsResultReturned) {
  HostedProxy host(1);
  // A value other than the 0 and -1 seen in the tests above, so a 3 coming back can only be the
  // sender's own result.
  host.sender->SetResult(3);
  host.UseSender();
  const int64_t live = host.factory->LiveMessages();
  EXPECT_EQ(3, host.proxy->SendRegistration());
  EXPECT_EQ(1, host.sender->Sends());
  // A sender that refuses leaves the message with its caller, so the proxy has to release it for
  // the count to return to its start.
  EXPECT_EQ(live, host.factory->LiveMessages());
}

}  // namespace
