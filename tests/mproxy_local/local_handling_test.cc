// Local request handling on the calling thread: the results of _HandleReq
// with what each leaves in the counters, the cache and the tool's pipe; the
// heartbeat pass and its deadline; the answer pipe name; exceptions.
//
// Requests are handed to _HandleReq directly (the local thread is not
// started), against real answer pipes served by test tools.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <stdexcept>
#include <string>

#include "mproxy/common/texts.h"
#include "tests/mproxy_local/local_rig.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/mocks.h"

namespace local_test {
namespace {

using ::testing::_;
using ::testing::NiceMock;
using ::testing::Return;

TEST(HeartbeatDeadline, TableOfTicks) {
  struct Row {
    uint32_t now, deadline;
    bool passed;
  };
  // A deadline set from a tick less than 20000 ms before the wrap lies just
  // past it.
  const uint32_t past_wrap = 0xFFFFF000u + mproxy::kHeartbeatIntervalMs;
  const Row rows[] = {
      {1000, 1000, false},
      {1001, 1000, true},
      {0xFFFFFFF0u, 0xFFFFFFF0u, false},
      {5, 0xFFFFFFF0u, true},
      {0xFFFFFF00u, past_wrap, false},
      {past_wrap, past_wrap, false},
      {past_wrap + 1, past_wrap, true},
      {0, 0xFFFFFFFFu, false},
      {1, 0xFFFFFFFFu, true},
      // Far ahead: the deadline is taken to lie beyond a wrap still to come.
      {1000 + 0x0FFFFFFFu, 1000, true},
      {1000 + 0x10000000u, 1000, false},
      {0xF0000000u, 1000, false},
      // Below the deadline by more than the window: the tick has wrapped.
      {1000, 1000 + 0x10000000u, false},
      {1000, 1000 + 0x10000001u, true},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(HeartbeatDeadlinePassed(row.now, row.deadline), row.passed)
        << std::hex << "now 0x" << row.now << " deadline 0x" << row.deadline;
  }
}

TEST(AnswerPipeName, SignedDecimalOfTheClientNumber) {
  const struct {
    int32_t client_no;
    const char* name;
  } rows[] = {
      {17, "esb_local_manage_client:17"},
      {0, "esb_local_manage_client:0"},
      {-3, "esb_local_manage_client:-3"},
      {INT32_MAX, "esb_local_manage_client:2147483647"},
      {INT32_MIN, "esb_local_manage_client:-2147483648"},
  };
  for (const auto& row : rows) {
    char name[mproxy::kAnswerPipeNameSize];
    FormatAnswerPipeName(name, row.client_no);
    EXPECT_STREQ(name, row.name);
  }
}

TEST(LocalHandling, NegativeClientNumberAnswersOverItsPipe) {
  Rig* rig = Rig::Make();
  TestTool tool(-3);
  ASSERT_TRUE(tool.Open());
  ASSERT_EQ(tool.name(), "esb_local_manage_client:-3");
  EXPECT_EQ(rig->proxy->local_thread_->_HandleReq(BuildRequest(*rig, DefaultPlan(*rig, -3))), 0);
  ASSERT_TRUE(tool.WaitAnswers(1));
  EXPECT_EQ(ReadAnswer(*rig, tool.Answers()[0]).client_no, -3);
}

std::string Upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

constexpr int kNoAnswer = 1;  // no answer expected in the tool's pipe

struct HandlingRow {
  const char* name;
  void (*edit)(RequestPlan&);
  int32_t manager_result;
  int32_t result;
  int32_t res_count;  // growth of local_res_count
  bool cached;        // the tool's pipe is in the cache afterwards
  int answer_code;    // the answer packet's return code, or kNoAnswer
};

// One tool per row serves its pipe; whether the proxy connected to it shows
// in the cache; whether it answered shows in what reaches the tool before
// the heartbeat that the row's pass writes.
TEST(LocalHandling, ResultsCountersCacheAndAnswer) {
  const HandlingRow rows[] = {
      {"answered", [](RequestPlan&) {}, 0, 0, 1, true, 0},
      {"manager fails", [](RequestPlan&) {}, 5, 0, 1, true, -1},
      {"no plug-in identifier", [](RequestPlan& s) { s.has_plugin = false; }, 0, 0, 1, true, -1},
      {"unknown plug-in", [](RequestPlan& s) { s.plugin = "nobody"; }, 0, 0, 1, true, -1},
      {"application differs in case", [](RequestPlan& s) { s.app = Upper(s.app); }, 0, -5, 0,
       false, kNoAnswer},
      {"server differs", [](RequestPlan& s) { s.server += "x"; }, 0, -5, 0, false, kNoAnswer},
      {"server is a prefix", [](RequestPlan& s) { s.server.pop_back(); }, 0, -5, 0, false,
       kNoAnswer},
      {"no server text", [](RequestPlan& s) { s.has_server = false; }, 0, -5, 0, false,
       kNoAnswer},
      {"no route", [](RequestPlan& s) { s.has_route = false; }, 0, -5, 0, false, kNoAnswer},
      {"no client number", [](RequestPlan& s) { s.has_client = false; }, 0, -1, 0, false,
       kNoAnswer},
      {"client number only at index 1", [](RequestPlan& s) { s.client_at_index_1 = true; }, 0,
       -1, 0, false, kNoAnswer},
      {"packet does not open", [](RequestPlan& s) { s.garbage_packet = true; }, 0, -2, 0, true,
       kNoAnswer},
  };
  for (const HandlingRow& row : rows) {
    SCOPED_TRACE(row.name);
    Rig* rig = Rig::Make();
    CMProxy& proxy = *rig->proxy;
    rig->target.result = row.manager_result;
    TestTool tool(UniqueClientNo());
    ASSERT_TRUE(tool.Open());
    RequestPlan plan = DefaultPlan(*rig, tool.client_no());
    plan.marker = row.name;
    row.edit(plan);

    EXPECT_EQ(proxy.local_thread_->_HandleReq(BuildRequest(*rig, plan)), row.result);
    EXPECT_EQ(proxy.local_res_count.load(), row.res_count);
    EXPECT_EQ(proxy.client_pipes_.size(), row.cached ? 1u : 0u);
    EXPECT_EQ(rig->Cached(tool.client_no()) != nullptr, row.cached);
    EXPECT_EQ(rig->factory.LiveMessages(), 0) << "the request was not released";
    EXPECT_EQ(rig->pack.UnPackersOut(), 0);
    EXPECT_EQ(rig->pack.PackersOut(), 0);
    EXPECT_EQ(rig->pack.UnfreedBuffers(), 0);

    if (!row.cached) continue;
    // Messages on one pipe keep their order: an answer, if any, comes
    // before the heartbeat.
    proxy.local_thread_->HeartbeatPass();
    ASSERT_TRUE(tool.WaitHeartbeats(1));
    if (row.answer_code == kNoAnswer) {
      EXPECT_EQ(tool.Sequence(), "H");
      continue;
    }
    EXPECT_EQ(tool.Sequence(), "AH");
    const Answer answer = ReadAnswer(*rig, tool.Answers()[0]);
    ASSERT_TRUE(answer.parsed);
    EXPECT_EQ(answer.direction, 2);
    EXPECT_FALSE(answer.has_return_code);
    EXPECT_FALSE(answer.has_error_no);
    EXPECT_FALSE(answer.has_error_text);
    EXPECT_EQ(answer.app, plan.app);
    EXPECT_EQ(answer.server, plan.server);
    EXPECT_EQ(answer.plugin, plan.has_plugin ? plan.plugin : "");
    EXPECT_EQ(answer.client_no, tool.client_no());
    ASSERT_TRUE(answer.table.ok);
    EXPECT_EQ(answer.table.return_code, row.answer_code);
    if (rig->core.Find(plan.plugin.c_str()) != nullptr && plan.has_plugin) {
      const std::string* echo = answer.table.Find("echo");
      ASSERT_NE(echo, nullptr);
      EXPECT_EQ(*echo, row.name);  // what the function wrote, also when it failed
    } else {
      EXPECT_EQ(answer.table.columns.size(), 0u);
    }
  }
}

TEST(LocalHandling, ConnectFailureCachesNothingAndTheNextRequestConnects) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  TestTool tool(UniqueClientNo());  // not serving yet
  EXPECT_EQ(proxy.local_thread_->_HandleReq(BuildRequest(*rig, DefaultPlan(*rig, tool.client_no()))),
            -1);
  EXPECT_TRUE(proxy.client_pipes_.empty());
  EXPECT_EQ(proxy.local_res_count.load(), 0);
  EXPECT_EQ(rig->factory.LiveMessages(), 0);

  ASSERT_TRUE(tool.Open());
  EXPECT_EQ(proxy.local_thread_->_HandleReq(BuildRequest(*rig, DefaultPlan(*rig, tool.client_no()))),
            0);
  EXPECT_NE(rig->Cached(tool.client_no()), nullptr);
  EXPECT_TRUE(tool.WaitAnswers(1));
}

TEST(LocalHandling, NoMemoryForThePipeObjectIsAConnectFailure) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  TestTool tool(UniqueClientNo());
  ASSERT_TRUE(tool.Open());
  IEsbMessage* request = BuildRequest(*rig, DefaultPlan(*rig, tool.client_no()));
  int32_t result = 0;
  {
    // The first allocation of the handling is the answer pipe object.
    alloc_fail::Scope fail(1);
    result = proxy.local_thread_->_HandleReq(request);
  }
  EXPECT_TRUE(alloc_fail::Failed());
  EXPECT_EQ(result, -1);
  EXPECT_TRUE(proxy.client_pipes_.empty());
  EXPECT_EQ(rig->factory.LiveMessages(), 0);
}

TEST(LocalHandling, SecondRequestWithTheSameNumberUsesTheCachedPipe) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  TestTool tool(UniqueClientNo());
  ASSERT_TRUE(tool.Open());
  EXPECT_EQ(proxy.local_thread_->_HandleReq(BuildRequest(*rig, DefaultPlan(*rig, tool.client_no()))),
            0);
  PLEXA2::CNamedPipe* first = rig->Cached(tool.client_no());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(proxy.local_thread_->_HandleReq(BuildRequest(*rig, DefaultPlan(*rig, tool.client_no()))),
            0);
  EXPECT_EQ(proxy.client_pipes_.size(), 1u);
  EXPECT_EQ(rig->Cached(tool.client_no()), first);
  EXPECT_TRUE(tool.WaitAnswers(2));
  EXPECT_EQ(proxy.local_res_count.load(), 2);
}

// A tool that went away: the answer is lost (-4) but counted, the pipe stays
// cached until the next heartbeat pass drops it, and the tool's next request
// connects anew.
TEST(LocalHandling, GoneToolLosesTheAnswerUntilTheHeartbeatDropsItsPipe) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  const int32_t n = UniqueClientNo();
  {
    TestTool tool(n);
    ASSERT_TRUE(tool.Open());
    EXPECT_EQ(proxy.local_thread_->_HandleReq(BuildRequest(*rig, DefaultPlan(*rig, n))), 0);
    ASSERT_TRUE(tool.WaitAnswers(1));
  }  // the tool goes away
  EXPECT_EQ(proxy.local_thread_->_HandleReq(BuildRequest(*rig, DefaultPlan(*rig, n))), -4);
  EXPECT_EQ(proxy.local_res_count.load(), 2);
  EXPECT_NE(rig->Cached(n), nullptr);
  EXPECT_EQ(rig->factory.LiveMessages(), 0);
  EXPECT_EQ(rig->pack.UnfreedBuffers(), 0);

  proxy.local_thread_->HeartbeatPass();
  EXPECT_EQ(rig->Cached(n), nullptr);

  TestTool again(n);
  ASSERT_TRUE(again.Open());
  EXPECT_EQ(proxy.local_thread_->_HandleReq(BuildRequest(*rig, DefaultPlan(*rig, n))), 0);
  EXPECT_TRUE(again.WaitAnswers(1));
}

TEST(LocalHandling, HeartbeatPassKeepsLivePipesAndDropsTheDeadOne) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  TestTool low(UniqueClientNo()), middle(UniqueClientNo()), high(UniqueClientNo());
  for (TestTool* tool : {&low, &middle, &high}) {
    ASSERT_TRUE(tool->Open());
    ASSERT_EQ(proxy.local_thread_->_HandleReq(
                  BuildRequest(*rig, DefaultPlan(*rig, tool->client_no()))),
              0);
  }
  middle.Close();
  proxy.local_thread_->HeartbeatPass();
  EXPECT_TRUE(low.WaitHeartbeats(1));
  EXPECT_TRUE(high.WaitHeartbeats(1));
  EXPECT_NE(rig->Cached(low.client_no()), nullptr);
  EXPECT_EQ(rig->Cached(middle.client_no()), nullptr);
  EXPECT_NE(rig->Cached(high.client_no()), nullptr);
  EXPECT_EQ(proxy.client_pipes_.size(), 2u);

  proxy.local_thread_->HeartbeatPass();
  EXPECT_TRUE(low.WaitHeartbeats(2));
  EXPECT_TRUE(high.WaitHeartbeats(2));
  EXPECT_EQ(proxy.client_pipes_.size(), 2u);
}

// The writer-less and exception paths, against mocked packet services so
// that every Release can be counted.

// A message that counts its releases and forwards everything else.
class CountingMessage : public IEsbMessage {
 public:
  explicit CountingMessage(IEsbMessage* inner) : inner_(inner) {}
  void Release() override {
    if (++releases == 1) inner_->Release();
  }
  IEsbItem* GetItem(int32_t tag) override { return inner_->GetItem(tag); }
  const char* GetBuffer(int32_t* length) override {
    if (throw_in_get_buffer) throw std::runtime_error("serialising");
    return inner_->GetBuffer(length);
  }
  int32_t Prepare(int32_t a, int32_t b) override { return inner_->Prepare(a, b); }
  int32_t ChangeToAnswer() override { return inner_->ChangeToAnswer(); }
  int releases = 0;
  bool throw_in_get_buffer = false;

 private:
  IEsbMessage* inner_;
};

class ThrowingCore : public ICoreService {
 public:
  int32_t QueryInterface(const char*, IKnown**) override { return 0; }
  int32_t AddRef() override { return 0; }
  int32_t Release() override { return 0; }
  int32_t CallManager(const char*, IUnPacker*, IPacker*) override {
    thrower();
    return 0;
  }
  void (*thrower)() = nullptr;
};

struct MockedPackets {
  NiceMock<mocks::MockPackService> service;
  NiceMock<mocks::MockUnPacker> reader;
  NiceMock<mocks::MockPacker> writer;
  MockedPackets() {
    ON_CALL(service, GetUnPacker(_, _)).WillByDefault(Return(&reader));
    ON_CALL(service, GetPacker(_)).WillByDefault(Return(&writer));
    ON_CALL(reader, GetVersion()).WillByDefault(Return(2));
  }
};

TEST(LocalHandling, NoWriterReleasesReaderAndMessageAndKeepsThePipe) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  MockedPackets packets;
  proxy.pack_service_ = &packets.service;
  EXPECT_CALL(packets.service, GetPacker(2)).WillOnce(Return(nullptr));
  EXPECT_CALL(packets.reader, Release()).Times(1);
  TestTool tool(UniqueClientNo());
  ASSERT_TRUE(tool.Open());
  CountingMessage message(BuildRequest(*rig, DefaultPlan(*rig, tool.client_no())));

  EXPECT_EQ(proxy.local_thread_->_HandleReq(&message), -3);
  EXPECT_EQ(message.releases, 1);
  EXPECT_EQ(proxy.local_res_count.load(), 0);
  EXPECT_NE(rig->Cached(tool.client_no()), nullptr);
  proxy.local_thread_->HeartbeatPass();
  ASSERT_TRUE(tool.WaitHeartbeats(1));
  EXPECT_EQ(tool.Sequence(), "H");
}

std::runtime_error* g_thrown = nullptr;  // the error the pointer rows throw

struct ExceptionRow {
  const char* name;
  void (*thrower)();
  size_t text_length;  // of the error thrown as a pointer
  bool with_log;
  std::string logged;  // expected text; empty: nothing logged
};

TEST(LocalHandling, ExceptionsAreLoggedAndGiveEverythingBack) {
  const std::string other = "\xC6\xE4\xCB\xFB\xD2\xEC\xB3\xA3";
  auto throw_pointer = [] { throw g_thrown; };
  const ExceptionRow rows[] = {
      {"pointer, short text", throw_pointer, 9, true, std::string(9, 'e')},
      {"pointer, 1023 characters", throw_pointer, 1023, true, std::string(1023, 'e')},
      {"pointer, 1024 characters", throw_pointer, 1024, true, std::string(1023, 'e')},
      {"pointer, 3000 characters", throw_pointer, 3000, true, std::string(1023, 'e')},
      {"standard exception as an object", [] { throw std::runtime_error("object"); }, 0, true,
       other},
      {"an integer", [] { throw 42; }, 0, true, other},
      {"pointer without log service", throw_pointer, 9, false, ""},
      {"object without log service", [] { throw std::logic_error("x"); }, 0, false, ""},
  };
  for (const ExceptionRow& row : rows) {
    SCOPED_TRACE(row.name);
    Rig* rig = Rig::Make();
    CMProxy& proxy = *rig->proxy;
    MockedPackets packets;
    ThrowingCore core;
    core.thrower = row.thrower;
    proxy.pack_service_ = &packets.service;
    proxy.core_ = &core;
    if (!row.with_log) proxy.log_ = nullptr;
    std::runtime_error error(std::string(row.text_length, 'e'));
    g_thrown = &error;  // the handler must only read it, never destroy it
    EXPECT_CALL(packets.reader, Release()).Times(1);
    EXPECT_CALL(packets.writer, Release()).Times(1);
    EXPECT_CALL(packets.writer, FreeMem(_)).Times(0);
    TestTool tool(UniqueClientNo());
    ASSERT_TRUE(tool.Open());
    CountingMessage message(BuildRequest(*rig, DefaultPlan(*rig, tool.client_no())));

    EXPECT_EQ(proxy.local_thread_->_HandleReq(&message), -6);
    EXPECT_EQ(message.releases, 1);
    EXPECT_EQ(proxy.local_res_count.load(), 0);
    const auto entries = rig->log.Entries();
    if (row.logged.empty()) {
      EXPECT_EQ(entries.size(), 0u);
    } else {
      ASSERT_EQ(entries.size(), 1u);
      EXPECT_EQ(entries[0].source, "CLocalThread::_HandleReq");
      EXPECT_EQ(entries[0].code, 28000);
      EXPECT_EQ(entries[0].text, row.logged);
    }
    // The pipe connected before the core call stays; nothing was written.
    EXPECT_NE(rig->Cached(tool.client_no()), nullptr);
    proxy.local_thread_->HeartbeatPass();
    ASSERT_TRUE(tool.WaitHeartbeats(1));
    EXPECT_EQ(tool.Sequence(), "H");
    ::testing::Mock::VerifyAndClearExpectations(&packets.reader);
    ::testing::Mock::VerifyAndClearExpectations(&packets.writer);
  }
}

// An exception after the packed bytes were obtained gives them back too.
TEST(LocalHandling, ExceptionAfterPackingFreesThePackedBytes) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  MockedPackets packets;
  proxy.pack_service_ = &packets.service;
  static char packed[4] = {1, 2, 3, 4};
  ON_CALL(packets.writer, GetPackBuf()).WillByDefault(Return(packed));
  ON_CALL(packets.writer, GetPackLen()).WillByDefault(Return(4));
  EXPECT_CALL(packets.writer, GetRowCount()).WillOnce([]() -> int32_t {
    throw std::bad_alloc();
  });
  EXPECT_CALL(packets.writer, FreeMem(packed)).Times(1);
  EXPECT_CALL(packets.writer, Release()).Times(1);
  EXPECT_CALL(packets.reader, Release()).Times(1);
  TestTool tool(UniqueClientNo());
  ASSERT_TRUE(tool.Open());
  CountingMessage message(BuildRequest(*rig, DefaultPlan(*rig, tool.client_no())));

  EXPECT_EQ(proxy.local_thread_->_HandleReq(&message), -6);
  EXPECT_EQ(message.releases, 1);
  ASSERT_EQ(rig->log.Entries().size(), 1u);
  EXPECT_EQ(rig->log.Entries()[0].text, "\xC6\xE4\xCB\xFB\xD2\xEC\xB3\xA3");
}

// A give-back that throws is not tried again: the packed bytes are freed
// once, and what is still held goes back once each.
TEST(LocalHandling, FreeMemThatThrowsIsCalledOnce) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  MockedPackets packets;
  proxy.pack_service_ = &packets.service;
  static char packed[4] = {1, 2, 3, 4};
  ON_CALL(packets.writer, GetPackBuf()).WillByDefault(Return(packed));
  ON_CALL(packets.writer, GetPackLen()).WillByDefault(Return(4));
  EXPECT_CALL(packets.writer, FreeMem(packed)).WillOnce([](void*) { throw std::bad_alloc(); });
  EXPECT_CALL(packets.writer, Release()).Times(1);
  EXPECT_CALL(packets.reader, Release()).Times(1);
  TestTool tool(UniqueClientNo());
  ASSERT_TRUE(tool.Open());
  CountingMessage message(BuildRequest(*rig, DefaultPlan(*rig, tool.client_no())));

  EXPECT_EQ(proxy.local_thread_->_HandleReq(&message), -6);
  EXPECT_EQ(message.releases, 1);
  EXPECT_EQ(proxy.local_res_count.load(), 1);
  ASSERT_EQ(rig->log.Entries().size(), 1u);
  EXPECT_EQ(rig->log.Entries()[0].text, "\xC6\xE4\xCB\xFB\xD2\xEC\xB3\xA3");
}

// An exception after the answer was counted (here: in making its bytes)
// counts it and gives back what is still held, and only that.
TEST(LocalHandling, ExceptionAfterTheAnswerWasCounted) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  TestTool tool(UniqueClientNo());
  ASSERT_TRUE(tool.Open());
  CountingMessage message(BuildRequest(*rig, DefaultPlan(*rig, tool.client_no())));
  message.throw_in_get_buffer = true;

  EXPECT_EQ(proxy.local_thread_->_HandleReq(&message), -6);
  EXPECT_EQ(proxy.local_res_count.load(), 1);
  EXPECT_EQ(message.releases, 1);
  EXPECT_EQ(rig->factory.LiveMessages(), 0);
  EXPECT_EQ(rig->pack.UnPackersOut(), 0);
  EXPECT_EQ(rig->pack.PackersOut(), 0);
  EXPECT_EQ(rig->pack.UnfreedBuffers(), 0);
  EXPECT_EQ(rig->pack.BadFrees(), 0);
  EXPECT_EQ(rig->log.Entries().size(), 1u);
}

}  // namespace
}  // namespace local_test
