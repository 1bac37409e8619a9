// The function list, the traffic counters and the worker states: what each
// function declares and adds (checked call by call), what its answer reads
// back as, and what it shows after real traffic on the remote channel and
// while workers run.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "framework/reference/reference.h"
#include "mproxy/manage/mproxy_mng.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/remote/remote_thread.h"
#include "tests/mproxy_manage/manage_test_util.h"
#include "tests/support/mocks.h"
#include "tests/support/os_test_platform.h"

namespace {

using manage_test::CallFunction;
using manage_test::ColumnNames;
using manage_test::ColumnValues;
using manage_test::WiredProxy;
using plexa::reference::Table;
using ::testing::InSequence;
using ::testing::StrEq;
using ::testing::StrictMock;

using Strings = std::vector<std::string>;

// Expects every column of |names| declared as the proxy declares columns.
void ExpectColumns(mocks::MockPacker& answer, const Strings& names) {
  for (const std::string& name : names) {
    EXPECT_CALL(answer, AddField(StrEq(name), 'S', 255, 4));
  }
}

const Strings kCounterColumns = {"local_req_count",   "local_res_count",  "req_count",
                                 "res_count",         "Remote_wake_times", "local_wake_times",
                                 "worker_wake_times", "readTimes"};
const Strings kThreadColumns = {"ThreadNo", "ProcessTimes", "QueLen", "PluginId", "FunctionNo"};

// Each column of the status answer and the counter it must show.
struct CounterCase {
  const char* column;
  std::atomic<int32_t> CMProxy::*counter;
};
const CounterCase kCounterCases[] = {
    {"local_req_count", &CMProxy::local_req_count},
    {"local_res_count", &CMProxy::local_res_count},
    {"req_count", &CMProxy::req_count},
    {"res_count", &CMProxy::res_count},
    {"Remote_wake_times", &CMProxy::Remote_wake_times},
    {"local_wake_times", &CMProxy::local_wake_times},
    {"worker_wake_times", &CMProxy::worker_wake_times},
    {"readTimes", &CMProxy::readTimes},
};

// ---- the calls each function makes on the answer writer ----

TEST(AnswerCalls, FunctionListDeclaresThenAddsRowByRow) {
  CMProxy* proxy = manage_test::NewProxy();
  StrictMock<mocks::MockPacker> answer;
  StrictMock<mocks::MockUnPacker> request;  // none of the functions reads it
  {
    InSequence in_order;
    ExpectColumns(answer, {"function_id", "function_name"});
    const std::pair<int32_t, const char*> rows[] = {{0, "GetFuncList"},
                                                    {1, "mf_GetStatus"},
                                                    {2, "mf_GetThreadStaus"},
                                                    {100, "mf_ConnectPipe"},
                                                    {101, "mf_DisconnectPipe"}};
    for (const auto& row : rows) {
      EXPECT_CALL(answer, AddInt(row.first));
      EXPECT_CALL(answer, AddStr(StrEq(row.second)));
    }
  }
  EXPECT_EQ(0, GetFuncList(proxy->manager_, &request, &answer));
}

TEST(AnswerCalls, StatusDeclaresEightColumnsThenEachCounterOnce) {
  CMProxy* proxy = manage_test::NewProxy();
  int32_t value = 11;
  for (const CounterCase& c : kCounterCases) (proxy->*c.counter).store(value++);
  StrictMock<mocks::MockPacker> answer;
  StrictMock<mocks::MockUnPacker> request;
  {
    InSequence in_order;
    ExpectColumns(answer, kCounterColumns);
    for (int32_t v = 11; v < 19; ++v) EXPECT_CALL(answer, AddInt(v));
  }
  EXPECT_EQ(0, mf_GetStatus(proxy->manager_, &request, &answer));
}

TEST(AnswerCalls, ThreadStatusDeclaresFiveColumnsThenOneRowPerWorker) {
  WiredProxy wired(2);
  ASSERT_EQ(0, wired.init_result);
  CMProxy* proxy = wired.proxy;
  proxy->workers_[1]->SetRequestInfo("ledger", 9);
  proxy->workers_[1]->processTimes.store(4);
  StrictMock<mocks::MockPacker> answer;
  StrictMock<mocks::MockUnPacker> request;
  {
    InSequence in_order;
    ExpectColumns(answer, kThreadColumns);
    EXPECT_CALL(answer, AddInt(0));
    EXPECT_CALL(answer, AddInt(0));
    EXPECT_CALL(answer, AddInt(0));
    EXPECT_CALL(answer, AddStr(StrEq("")));
    EXPECT_CALL(answer, AddInt(0));
    EXPECT_CALL(answer, AddInt(1));
    EXPECT_CALL(answer, AddInt(4));
    EXPECT_CALL(answer, AddInt(0));
    EXPECT_CALL(answer, AddStr(StrEq("ledger")));
    EXPECT_CALL(answer, AddInt(9));
  }
  EXPECT_EQ(0, mf_GetThreadStaus(proxy->manager_, &request, &answer));
}

// ---- the counters, read back ----

TEST(StatusFunction, FreshInstanceAnswersEightZeros) {
  plexa::reference::PackService pack;
  CMProxy* proxy = manage_test::NewProxy();
  manage_test::Outcome out = CallFunction(*proxy->manager_, pack, 1);
  ASSERT_TRUE(out.table.ok);
  EXPECT_EQ(0, out.result);
  EXPECT_EQ(kCounterColumns, ColumnNames(out.table));
  ASSERT_EQ(1u, out.table.rows.size());
  EXPECT_EQ(Strings(8, "0"), out.table.rows[0]);
}

TEST(StatusFunction, EachCounterLandsInItsOwnColumn) {
  plexa::reference::PackService pack;
  for (size_t i = 0; i < sizeof kCounterCases / sizeof kCounterCases[0]; ++i) {
    const CounterCase& c = kCounterCases[i];
    SCOPED_TRACE(c.column);
    CMProxy* proxy = manage_test::NewProxy();
    // Large and distinct per column, so that neither a swap nor a cut to
    // fewer bits can pass.
    const int32_t value = INT32_MAX - static_cast<int32_t>(i);
    (proxy->*c.counter).store(value);
    manage_test::Outcome out = CallFunction(*proxy->manager_, pack, 1);
    ASSERT_EQ(1u, out.table.rows.size());
    for (const CounterCase& other : kCounterCases) {
      const Strings values = ColumnValues(out.table, other.column);
      ASSERT_EQ(1u, values.size()) << other.column;
      EXPECT_EQ(other.column == c.column ? std::to_string(value) : "0", values[0]) << other.column;
    }
  }
}

// ---- through the core on the remote channel ----

TEST(RemoteChannel, RequestsForTheProxyReachItsFunctionsThroughTheCore) {
  WiredProxy wired(1);
  ASSERT_EQ(0, wired.init_result);
  wired.StartWorkers();
  bool ok = false;
  int32_t code = 99;
  Table list = wired.Remote({{"plugin_id", "mproxy"}, {"function_id", "0"}}, &ok, &code);
  ASSERT_TRUE(ok);
  EXPECT_EQ(0, code);
  EXPECT_EQ(0, list.return_code);
  EXPECT_EQ((Strings{"0", "1", "2", "100", "101"}), ColumnValues(list, "function_id"));

  Table unknown = wired.Remote({{"plugin_id", "mproxy"}, {"function_id", "3"}}, &ok, &code);
  ASSERT_TRUE(ok);
  EXPECT_EQ(-1, code);
  EXPECT_EQ(-1, unknown.return_code);
  EXPECT_TRUE(unknown.columns.empty());
  EXPECT_TRUE(unknown.rows.empty());
  EXPECT_EQ(2, wired.core.Calls());
  EXPECT_EQ(1, wired.core.FailedCalls());
}

TEST(RemoteChannel, StatusCountsTheRemoteTraffic) {
  WiredProxy wired(1);
  ASSERT_EQ(0, wired.init_result);
  wired.StartWorkers();
  bool ok = false;
  for (int i = 0; i < 3; ++i) {
    wired.Remote({{"plugin_id", "mproxy"}, {"function_id", "0"}}, &ok);
    ASSERT_TRUE(ok);
  }
  // Taken by the worker but not a request: never answered. The one worker
  // takes in order, so the next answer comes after it.
  ASSERT_TRUE(wired.DeliverEmpty());
  Table status = wired.Remote({{"plugin_id", "mproxy"}, {"function_id", "1"}}, &ok);
  ASSERT_TRUE(ok);
  ASSERT_EQ(1u, status.rows.size());
  // The status request itself is taken and counted as a request, but not
  // yet answered while it runs. The local channel saw nothing.
  const std::pair<const char*, const char*> expected[] = {
      {"local_req_count", "0"},   {"local_res_count", "0"},   {"req_count", "4"},
      {"res_count", "3"},         {"Remote_wake_times", "5"}, {"local_wake_times", "0"},
      {"worker_wake_times", "0"}, {"readTimes", "0"}};
  for (const auto& e : expected) {
    EXPECT_EQ(Strings{e.second}, ColumnValues(status, e.first)) << e.first;
  }
}

// A plug-in registered beside the proxy; its function answers nothing.
class QuietManager : public plexa::reference::ManagerBase {
 public:
  int32_t ProcessRequest(IUnPacker*, IPacker*) override { return 0; }
};

TEST(RemoteChannel, ThreadStatusShowsEachWorkersLatestRequest) {
  WiredProxy wired(2);
  ASSERT_EQ(0, wired.init_result);
  QuietManager ledger;
  ASSERT_EQ(0, wired.core.Register("ledger", &ledger));
  wired.StartWorkers();
  bool ok = false;
  // Each request finds worker 0's queue empty, so worker 0 takes both.
  wired.Remote({{"plugin_id", "ledger"}, {"function_id", "7"}}, &ok);
  ASSERT_TRUE(ok);
  {
    plexa::reference::PackService pack;
    manage_test::Outcome out = CallFunction(*wired.proxy->manager_, pack, 2);
    ASSERT_EQ(2u, out.table.rows.size());
    EXPECT_EQ((Strings{"0", "1", "0", "ledger", "7"}), out.table.rows[0]);
    EXPECT_EQ((Strings{"1", "0", "0", "", "0"}), out.table.rows[1]);
  }
  // Asked through the worker itself: its own row shows the request running.
  Table status = wired.Remote({{"plugin_id", "mproxy"}, {"function_id", "2"}}, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(kThreadColumns, ColumnNames(status));
  ASSERT_EQ(2u, status.rows.size());
  EXPECT_EQ((Strings{"0", "2", "0", "mproxy", "2"}), status.rows[0]);
  EXPECT_EQ((Strings{"1", "0", "0", "", "0"}), status.rows[1]);
}

// ---- worker states set by hand ----

TEST(ThreadStatusFunction, OneRowPerWorkerWithCountQueueAndLatestRequest) {
  WiredProxy wired(3);
  ASSERT_EQ(0, wired.init_result);
  CMProxy* proxy = wired.proxy;
  ASSERT_EQ(3, proxy->worker_count_);
  struct WorkerCase {
    int32_t taken;
    int queued;
    const char* plugin;  // null: no request begun yet
    int32_t function_no;
  };
  const std::string longest(261, 'p');  // the longest identifier kept whole
  const WorkerCase cases[] = {{0, 0, nullptr, 0}, {5, 2, "ledger", 9}, {1, 1, longest.c_str(), -3}};
  for (int32_t n = 0; n < 3; ++n) {
    const WorkerCase& c = cases[n];
    proxy->workers_[n]->processTimes.store(c.taken);
    if (c.plugin != nullptr) proxy->workers_[n]->SetRequestInfo(c.plugin, c.function_no);
    for (int i = 0; i < c.queued; ++i) {
      ASSERT_EQ(0, proxy->worker_queues_[n]->Push(wired.factory.NewMessage(), nullptr, 0));
    }
  }
  manage_test::Outcome out = CallFunction(*proxy->manager_, wired.pack, 2);
  ASSERT_TRUE(out.table.ok);
  EXPECT_EQ(0, out.result);
  EXPECT_EQ(kThreadColumns, ColumnNames(out.table));
  ASSERT_EQ(3u, out.table.rows.size());
  for (int32_t n = 0; n < 3; ++n) {
    const WorkerCase& c = cases[n];
    SCOPED_TRACE(n);
    EXPECT_EQ((Strings{std::to_string(n), std::to_string(c.taken), std::to_string(c.queued),
                       c.plugin != nullptr ? c.plugin : "", std::to_string(c.function_no)}),
              out.table.rows[n]);
  }
}

TEST(ThreadStatusFunction, WorkerNumbersWithoutQueueOrWorkerShowZeros) {
  // Only one queue can be made: workers 1 and 2 get neither queue nor
  // worker, and Init still succeeds.
  WiredProxy wired(3, /*queue_limit=*/1);
  ASSERT_EQ(0, wired.init_result);
  CMProxy* proxy = wired.proxy;
  ASSERT_EQ(nullptr, proxy->worker_queues_[1]);
  ASSERT_EQ(nullptr, proxy->workers_[2]);
  proxy->workers_[0]->SetRequestInfo("ledger", 4);
  manage_test::Outcome out = CallFunction(*proxy->manager_, wired.pack, 2);
  EXPECT_EQ(0, out.result);
  ASSERT_EQ(3u, out.table.rows.size());
  EXPECT_EQ((Strings{"0", "0", "0", "ledger", "4"}), out.table.rows[0]);
  EXPECT_EQ((Strings{"1", "0", "0", "", "0"}), out.table.rows[1]);
  EXPECT_EQ((Strings{"2", "0", "0", "", "0"}), out.table.rows[2]);
}

TEST(ThreadStatusFunction, QueueWithoutWorkerShowsItsLengthAndNoRequest) {
  WiredProxy wired(2);
  ASSERT_EQ(0, wired.init_result);
  CMProxy* proxy = wired.proxy;
  // As when no memory could be had for worker 1 in Init.
  CRemoteThread* worker = proxy->workers_[1];
  proxy->workers_[1] = nullptr;
  ASSERT_EQ(0, proxy->worker_queues_[1]->Push(wired.factory.NewMessage(), nullptr, 0));
  manage_test::Outcome out = CallFunction(*proxy->manager_, wired.pack, 2);
  proxy->workers_[1] = worker;
  ASSERT_EQ(2u, out.table.rows.size());
  EXPECT_EQ((Strings{"1", "0", "1", "", "0"}), out.table.rows[1]);
}

// ---- concurrency ----

// Functions 1 and 2 run on several threads while "workers" count, replace
// their status and their queues fill and empty. Each status pair read must
// be one that was written, and no counter may go backwards.
TEST(StatusConcurrency, StatusFunctionsRunWhileWorkersCountAndReplaceTheirStatus) {
  constexpr int32_t kWorkers = 3;
  constexpr int kRounds = 2000;
  constexpr int kReaders = 2;
  WiredProxy wired(kWorkers);
  ASSERT_EQ(0, wired.init_result);
  CMProxy* proxy = wired.proxy;
  const std::string long_id(261, 'z');
  // The pairs a worker writes: the identifier says which number goes with it.
  auto consistent = [&](const std::string& id, const std::string& fn) {
    return (id.empty() && fn == "0") || (id == "alpha" && fn == "11") || (id == long_id && fn == "22");
  };

  os_test::Latch start(1);
  std::atomic<int> writers_left{kWorkers};
  std::vector<std::thread> threads;
  for (int32_t n = 0; n < kWorkers; ++n) {
    threads.emplace_back([&, n] {
      start.WaitFor(os_test::kEndsWithinMs);
      CRemoteThread* worker = proxy->workers_[n];
      IEsbQueue* queue = proxy->worker_queues_[n];
      for (int i = 0; i < kRounds; ++i) {
        if (queue->Push(wired.factory.NewMessage(), nullptr, 0) == 0) {
          if (IEsbMessage* m = queue->Pop(0, 0, 0)) m->Release();
        }
        worker->processTimes.fetch_add(1, std::memory_order_relaxed);
        if (i % 2 == 0) {
          worker->SetRequestInfo("alpha", 11);
        } else {
          worker->SetRequestInfo(long_id.c_str(), 22);
        }
        for (const CounterCase& c : kCounterCases) {
          (proxy->*c.counter).fetch_add(1, std::memory_order_relaxed);
        }
      }
      writers_left.fetch_sub(1);
    });
  }
  std::atomic<int> torn_pairs{0}, backwards{0}, bad_answers{0};
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      start.WaitFor(os_test::kEndsWithinMs);
      plexa::reference::PackService pack;  // one per reader, as each thread has its own
      std::vector<long long> last_counters(8, 0);
      std::vector<long long> last_taken(kWorkers, 0);
      // At least a few reads, and on until every writer is done.
      for (int reads = 0; reads < 50 || writers_left.load() > 0; ++reads) {
        manage_test::Outcome status = CallFunction(*proxy->manager_, pack, 1);
        if (status.result != 0 || status.table.rows.size() != 1 || status.table.rows[0].size() != 8) {
          bad_answers.fetch_add(1);
          continue;
        }
        for (size_t i = 0; i < 8; ++i) {
          long long v = std::stoll(status.table.rows[0][i]);
          if (v < last_counters[i]) backwards.fetch_add(1);
          last_counters[i] = v;
        }
        manage_test::Outcome threads_status = CallFunction(*proxy->manager_, pack, 2);
        if (threads_status.result != 0 || threads_status.table.rows.size() != kWorkers) {
          bad_answers.fetch_add(1);
          continue;
        }
        for (int32_t n = 0; n < kWorkers; ++n) {
          const Strings& row = threads_status.table.rows[n];
          if (row.size() != 5) {
            bad_answers.fetch_add(1);
            continue;
          }
          if (!consistent(row[3], row[4])) torn_pairs.fetch_add(1);
          long long taken = std::stoll(row[1]);
          if (taken < last_taken[n]) backwards.fetch_add(1);
          last_taken[n] = taken;
          long long queued = std::stoll(row[2]);
          if (queued < 0 || queued > 1) bad_answers.fetch_add(1);
        }
      }
    });
  }
  start.CountDown();
  for (auto& t : threads) t.join();
  EXPECT_EQ(0, torn_pairs.load());
  EXPECT_EQ(0, backwards.load());
  EXPECT_EQ(0, bad_answers.load());
  // Once all is quiet every value is the final one.
  manage_test::Outcome status = CallFunction(*proxy->manager_, wired.pack, 1);
  ASSERT_EQ(1u, status.table.rows.size());
  EXPECT_EQ(Strings(8, std::to_string(kWorkers * kRounds)), status.table.rows[0]);
}

}  // namespace
