// Values of the local channel held by their own numbers: what counts as a
// client number, which core results are failures, and the heartbeat's pace
// on the test tick (every 20000 ms, the next deadline taken from the tick
// that opened the pass).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "tests/mproxy_local/local_rig.h"

namespace local_test {
namespace {

// Only a value at index 0 of item 12 is a client number. A raw block there
// is none: without a value the request has no answer pipe (-1), and no pipe
// is connected for it, not even client 0's, whose tool is listening.
TEST(HeldValues, RawBlockInItemTwelveIsNoClientNumber) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  TestTool zero(0);  // where a raw block read as a number would lead
  ASSERT_TRUE(zero.Open());
  TestTool tool(UniqueClientNo());
  ASSERT_TRUE(tool.Open());
  const struct {
    const char* name;
    const char* raw;  // item 12's raw block
    bool with_value;  // the tool's number at index 0 besides
    int32_t result;
  } rows[] = {
      {"raw block only", "17", false, -1},
      {"empty raw block", "", false, -1},
      {"raw block and a number", "17", true, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RequestPlan plan = DefaultPlan(*rig, tool.client_no());
    plan.has_client = false;
    IEsbMessage* m = BuildRequest(*rig, plan);
    IEsbItem* item = m->GetItem(esb_tag::kClientNo);
    item->SetRawData(row.raw, static_cast<int32_t>(std::strlen(row.raw)));
    if (row.with_value) item->SetInt(tool.client_no(), 0);
    EXPECT_EQ(proxy.local_thread_->_HandleReq(m), row.result);
  }
  EXPECT_EQ(rig->Cached(0), nullptr);
  ASSERT_NE(rig->Cached(tool.client_no()), nullptr);
  EXPECT_EQ(proxy.client_pipes_.size(), 1u);
  EXPECT_EQ(proxy.local_res_count.load(), 1);
  ASSERT_TRUE(tool.WaitAnswers(1));
  EXPECT_EQ(ReadAnswer(*rig, tool.Answers()[0]).client_no, tool.client_no());
  EXPECT_TRUE(zero.Answers().empty());
  EXPECT_EQ(rig->factory.LiveMessages(), 0);
}

// Any nonzero core result is answered with the packet's return code -1.
TEST(HeldValues, EveryNonzeroCoreResultIsAFailure) {
  Rig* rig = Rig::Make();
  TestTool tool(UniqueClientNo());
  ASSERT_TRUE(tool.Open());
  const int32_t results[] = {0, 1, 2, -1, INT32_MAX, INT32_MIN};
  size_t n = 0;
  for (const int32_t result : results) {
    SCOPED_TRACE(result);
    rig->target.result = result;
    RequestPlan plan = DefaultPlan(*rig, tool.client_no());
    plan.marker = std::to_string(result);
    ASSERT_EQ(rig->proxy->local_thread_->_HandleReq(BuildRequest(*rig, plan)), 0);
    ASSERT_TRUE(tool.WaitAnswers(++n));
    const Answer answer = ReadAnswer(*rig, tool.Answers()[n - 1]);
    ASSERT_TRUE(answer.table.ok);
    EXPECT_EQ(answer.table.return_code, result == 0 ? 0 : -1);
    ASSERT_NE(answer.table.Find("echo"), nullptr);
    EXPECT_EQ(*answer.table.Find("echo"), plan.marker);
  }
}

// The heartbeat on the running local thread, the tick moved by hand. Each
// step sets the tick and then hands the thread three requests: every turn
// of its loop reads the tick once, so when the third answer has arrived the
// turns of the first two (and any idle turn before) have finished their
// deadline tests and passes, and the heartbeats counted are all there are.
class HeartbeatPace : public ::testing::Test {
 protected:
  void SetUp() override {
    rig_ = Rig::Make();
    ASSERT_TRUE(tool_.Open());
    TestTickValue() = start_;
    ASSERT_EQ(rig_->proxy->local_thread_->Start(), 0);
  }
  void TearDown() override { EXPECT_TRUE(rig_->StopAndWait()); }

  // The heartbeats the tool has received once the tick is |tick|.
  size_t At(uint32_t tick) {
    TestTickValue() = tick;
    for (int i = 0; i < 3; ++i) {
      IEsbMessage* m = BuildRequest(*rig_, DefaultPlan(*rig_, tool_.client_no()));
      if (rig_->proxy->local_queue_->Push(m, nullptr, 0) != 0) {
        m->Release();
        ADD_FAILURE() << "the local queue refused a request";
      }
    }
    answers_ += 3;
    EXPECT_TRUE(tool_.WaitAnswers(answers_));
    return tool_.Heartbeats();
  }

  uint32_t start_ = 0x12345678u;  // the tick when the thread starts
  Rig* rig_ = nullptr;
  TestTool tool_{UniqueClientNo()};
  size_t answers_ = 0;
};

TEST_F(HeartbeatPace, EveryTwentySecondsFromTheTickThatOpenedThePass) {
  EXPECT_EQ(At(start_), 0u);  // the tool's pipe is cached now
  EXPECT_EQ(At(start_ + 20000), 0u) << "a tick equal to the deadline has not passed";
  EXPECT_EQ(At(start_ + 20001), 1u);
  EXPECT_EQ(At(start_ + 20001 + 20000), 1u);
  // A stall of 50 s: one pass, and the next deadline is that tick + 20000,
  // not the former deadline + 20000 (which would give passes back to back).
  const uint32_t stalled = start_ + 20001 + 50000;
  EXPECT_EQ(At(stalled), 2u);
  EXPECT_EQ(At(stalled + 20000 - 1), 2u);
  EXPECT_EQ(At(stalled + 20000), 2u);
  EXPECT_EQ(At(stalled + 20001), 3u);
}

// The same across the wrap of the tick: started 24576 ms before it, the
// first pass comes before the wrap and the next deadline lies after it.
class HeartbeatPaceNearTheWrap : public HeartbeatPace {
 protected:
  HeartbeatPaceNearTheWrap() { start_ = 0xFFFFA000u; }
};

TEST_F(HeartbeatPaceNearTheWrap, DeadlinesAcrossTheWrap) {
  EXPECT_EQ(At(start_), 0u);
  EXPECT_EQ(At(0xFFFFEE20u), 0u);  // start + 20000
  EXPECT_EQ(At(0xFFFFEE21u), 1u);
  // The next deadline, 0xFFFFEE21 + 20000, wraps to 0x3C41.
  EXPECT_EQ(At(0xFFFFFFFFu), 1u);
  EXPECT_EQ(At(0x3C41u), 1u);
  EXPECT_EQ(At(0x3C42u), 2u);
}

}  // namespace
}  // namespace local_test
