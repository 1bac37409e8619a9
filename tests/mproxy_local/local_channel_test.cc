// The local channel with its threads running: the pipe thread's server pipe
// and counters, requests through both threads into the tools' own pipes,
// the heartbeat on the test tick, stops and restarts, and many tools at once.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/mproxy_local/local_rig.h"

namespace local_test {
namespace {

TEST(ServerPipeName, FormedFromBothIdentities) {
  const std::string app36(36, 'a'), server36(36, 's');
  const struct {
    std::string app, server, name;
  } rows[] = {
      {"ord#1", "gw#3", "ord#1#gw#3_pipe"},
      {"", "", "#_pipe"},
      {app36, server36, app36 + "#" + server36 + "_pipe"},
  };
  for (const auto& row : rows) {
    char name[mproxy::kServerPipeNameSize];
    FormatServerPipeName(name, row.app.c_str(), row.server.c_str());
    EXPECT_EQ(std::string(name), row.name);
  }
  EXPECT_EQ(rows[2].name.size(), 78u);
}

// Identities of 36 characters each: the thread serves the whole 78-character
// name.
TEST(PipeThread, ServesTheLongestName) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  const std::string tail = UniqueName("");
  rig->app = std::string(36 - tail.size(), 'a') + tail;
  rig->server = std::string(36 - tail.size(), 's') + tail;
  std::snprintf(proxy.app_identity_, sizeof proxy.app_identity_, "%s", rig->app.c_str());
  std::snprintf(proxy.server_identity_, sizeof proxy.server_identity_, "%s", rig->server.c_str());
  ASSERT_EQ(rig->ServerPipeName().size(), 78u);
  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 1; }));
  EXPECT_EQ(proxy.local_wake_times.load(), 0);
  EXPECT_EQ(proxy.local_req_count.load(), 0);
  ASSERT_TRUE(WriteToPipe(rig->ServerPipeName(), RequestBytes(*rig, DefaultPlan(*rig, 1))));
  EXPECT_TRUE(WaitUntil([&] { return proxy.local_req_count.load() == 1; }));
  EXPECT_TRUE(rig->StopAndWait());
  EXPECT_EQ(proxy.pipe_thread_->ExitCode(), 0);
}

TEST(PipeThread, CreateFailsWhenAnotherServerHoldsTheName) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  PLEXA2::CNamedPipe other(rig->ServerPipeName().c_str());
  ASSERT_TRUE(other.Create());
  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_TRUE(proxy.pipe_thread_->WaitEnded(10000));
  EXPECT_EQ(proxy.pipe_thread_->ExitCode(), -1);
  EXPECT_EQ(proxy.readTimes.load(), 0);
  EXPECT_EQ(proxy.server_pipe_, nullptr);
}

// A request of the receive buffer's full size is parsed whole; bytes that
// are no message are counted as a wake-up but queue nothing.
TEST(PipeThread, WholeRequestOfTheBufferSizeAndUnparsableBytes) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 1; }));

  // Pad the marker until the message is exactly 10240 bytes.
  RequestPlan plan = DefaultPlan(*rig, 5);
  std::string bytes = RequestBytes(*rig, plan);
  for (int round = 0; round < 4 && bytes.size() != mproxy::kReceiveBufferSize; ++round) {
    // The packet's own length fields grow with the marker: converge.
    plan.marker.resize(plan.marker.size() + mproxy::kReceiveBufferSize - bytes.size(), 'x');
    bytes = RequestBytes(*rig, plan);
  }
  ASSERT_EQ(bytes.size(), mproxy::kReceiveBufferSize);
  ASSERT_TRUE(WriteToPipe(rig->ServerPipeName(), bytes));
  // The next read counts only once the request has been handed over.
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 2; }));
  EXPECT_EQ(proxy.local_wake_times.load(), 1);
  EXPECT_EQ(proxy.local_req_count.load(), 1);
  IEsbMessage* queued = proxy.local_queue_->Pop(0, 0, 0);
  ASSERT_NE(queued, nullptr);
  int32_t length = 0;
  const char* again = queued->GetBuffer(&length);
  EXPECT_EQ(std::string(again, static_cast<size_t>(length)), bytes);
  queued->Release();

  ASSERT_TRUE(WriteToPipe(rig->ServerPipeName(), std::string("\x01no message\x02", 12)));
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 3; }));
  EXPECT_EQ(proxy.local_wake_times.load(), 2);
  EXPECT_EQ(proxy.local_req_count.load(), 1);
  EXPECT_EQ(rig->factory.ParseFailures(), 1);
  EXPECT_EQ(proxy.local_queue_->GetLength(), 0);
  EXPECT_TRUE(rig->StopAndWait());
}

TEST(PipeThread, FullLocalQueueReleasesTheRequestAndStillCountsIt) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  for (int i = 0; i < mproxy::kQueueCapacity; ++i) {
    ASSERT_EQ(proxy.local_queue_->Push(BuildRequest(*rig, DefaultPlan(*rig, i)), nullptr, 0), 0);
  }
  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 1; }));
  ASSERT_TRUE(WriteToPipe(rig->ServerPipeName(), RequestBytes(*rig, DefaultPlan(*rig, 999))));
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 2; }));
  EXPECT_EQ(proxy.local_wake_times.load(), 1);
  EXPECT_EQ(proxy.local_req_count.load(), 1);
  EXPECT_EQ(proxy.local_queue_->GetLength(), mproxy::kQueueCapacity);
  EXPECT_EQ(rig->factory.LiveMessages(), mproxy::kQueueCapacity) << "the refused one leaked";
  EXPECT_TRUE(rig->StopAndWait());
}

// Without the local queue (it could not be created) both threads end at
// once with -1 and nobody serves the server pipe.
TEST(LocalChannel, MissingLocalQueueEndsBothThreadsAtOnce) {
  Rig* rig = Rig::Make(/*queue_limit=*/1);  // the worker's queue only
  CMProxy& proxy = *rig->proxy;
  ASSERT_NE(proxy.worker_queues_[0], nullptr);
  ASSERT_EQ(proxy.local_queue_, nullptr);
  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_EQ(proxy.local_thread_->Start(), 0);
  ASSERT_TRUE(proxy.pipe_thread_->WaitEnded(10000));
  ASSERT_TRUE(proxy.local_thread_->WaitEnded(10000));
  EXPECT_EQ(proxy.pipe_thread_->ExitCode(), -1);
  EXPECT_EQ(proxy.local_thread_->ExitCode(), -1);
  EXPECT_EQ(proxy.readTimes.load(), 0);
  PLEXA2::CNamedPipe client(rig->ServerPipeName().c_str());
  EXPECT_FALSE(client.Connect());
}

// A new run after a stop closes the former run's pipe and serves again.
TEST(PipeThread, SecondRunAfterAStopServesAgain) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 1; }));
  proxy.pipe_thread_->Stop(mproxy::kThreadStopLimitMs);
  ASSERT_TRUE(proxy.pipe_thread_->WaitEnded(10000));
  EXPECT_EQ(proxy.pipe_thread_->ExitCode(), 0);

  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 2; }));
  ASSERT_TRUE(WriteToPipe(rig->ServerPipeName(), RequestBytes(*rig, DefaultPlan(*rig, 1))));
  EXPECT_TRUE(WaitUntil([&] { return proxy.local_req_count.load() == 1; }));
  EXPECT_TRUE(proxy.pipe_thread_->IsRunning());
  EXPECT_TRUE(rig->StopAndWait());
  EXPECT_EQ(proxy.pipe_thread_->ExitCode(), 0);
}

// Through both threads: the answer reaches the tool's own pipe, and the
// second request with the same number is answered over the same cached pipe.
TEST(LocalChannel, RoundTripAndTheCachedPipe) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  TestTool tool(UniqueClientNo());
  ASSERT_TRUE(tool.Open());
  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_EQ(proxy.local_thread_->Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 1; }));  // serving
  RequestPlan plan = DefaultPlan(*rig, tool.client_no());
  plan.marker = "first";
  ASSERT_TRUE(WriteToPipe(rig->ServerPipeName(), RequestBytes(*rig, plan)));
  ASSERT_TRUE(tool.WaitAnswers(1));
  const Answer answer = ReadAnswer(*rig, tool.Answers()[0]);
  ASSERT_TRUE(answer.parsed);
  EXPECT_EQ(answer.direction, 2);
  EXPECT_FALSE(answer.has_return_code || answer.has_error_no || answer.has_error_text);
  EXPECT_EQ(answer.app, rig->app);
  EXPECT_EQ(answer.server, rig->server);
  EXPECT_EQ(answer.plugin, Rig::kTarget);
  EXPECT_EQ(answer.client_no, tool.client_no());
  ASSERT_TRUE(answer.table.ok);
  EXPECT_EQ(answer.table.return_code, 0);
  ASSERT_NE(answer.table.Find("echo"), nullptr);
  EXPECT_EQ(*answer.table.Find("echo"), "first");

  // Look at the cache while the local thread is stopped, then go on.
  proxy.local_thread_->Stop(mproxy::kThreadStopLimitMs);
  ASSERT_TRUE(proxy.local_thread_->WaitEnded(10000));
  PLEXA2::CNamedPipe* cached = rig->Cached(tool.client_no());
  ASSERT_NE(cached, nullptr);
  ASSERT_EQ(proxy.local_thread_->Start(), 0);

  plan.marker = "second";
  ASSERT_TRUE(WriteToPipe(rig->ServerPipeName(), RequestBytes(*rig, plan)));
  ASSERT_TRUE(tool.WaitAnswers(2));
  EXPECT_EQ(*ReadAnswer(*rig, tool.Answers()[1]).table.Find("echo"), "second");
  ASSERT_TRUE(rig->StopAndWait());
  EXPECT_EQ(proxy.client_pipes_.size(), 1u);
  EXPECT_EQ(rig->Cached(tool.client_no()), cached);
  EXPECT_EQ(proxy.local_req_count.load(), 2);
  EXPECT_EQ(proxy.local_wake_times.load(), 2);
  EXPECT_EQ(proxy.worker_wake_times.load(), 2);
  EXPECT_EQ(proxy.local_res_count.load(), 2);
  EXPECT_EQ(proxy.local_thread_->ExitCode(), 0);
  EXPECT_EQ(proxy.pipe_thread_->ExitCode(), 0);
}

// The heartbeat on the test tick, started just before the tick wraps: it
// reaches every cached pipe; a tool that went away is dropped at the next
// pass, and its next request connects anew.
TEST(LocalChannel, HeartbeatReachesEveryToolAndDropsTheGoneOne) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  const int32_t base = UniqueClientNo();
  TestTool gone(base);  // the lower number: its pass comes first
  TestTool stays(UniqueClientNo());
  ASSERT_LT(gone.client_no(), stays.client_no());
  ASSERT_TRUE(gone.Open());
  ASSERT_TRUE(stays.Open());
  TestTickValue() = 0xFFFFF000u;
  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_EQ(proxy.local_thread_->Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 1; }));  // serving
  for (TestTool* tool : {&gone, &stays}) {
    ASSERT_TRUE(WriteToPipe(rig->ServerPipeName(), RequestBytes(*rig, DefaultPlan(*rig, tool->client_no()))));
    ASSERT_TRUE(tool->WaitAnswers(1));
  }
  TestTickValue() += mproxy::kHeartbeatIntervalMs + 1;  // past the deadline, after the wrap
  ASSERT_TRUE(gone.WaitHeartbeats(1));
  ASSERT_TRUE(stays.WaitHeartbeats(1));

  gone.Close();
  TestTickValue() += mproxy::kHeartbeatIntervalMs + 1;
  // The pass that brings this heartbeat has already written to the lower
  // number and dropped it.
  ASSERT_TRUE(stays.WaitHeartbeats(2));

  TestTool back(gone.client_no());
  ASSERT_TRUE(back.Open());
  ASSERT_TRUE(WriteToPipe(rig->ServerPipeName(), RequestBytes(*rig, DefaultPlan(*rig, back.client_no()))));
  EXPECT_TRUE(back.WaitAnswers(1)) << "the dropped pipe was not connected anew";
  ASSERT_TRUE(rig->StopAndWait());
  EXPECT_EQ(proxy.client_pipes_.size(), 2u);
  EXPECT_EQ(proxy.local_res_count.load(), 3);
  EXPECT_EQ(stays.Answers().size(), 1u);
}

// A stop ends both threads while the pipe thread waits in its read without
// time limit.
TEST(LocalChannel, StopEndsAnIdleChannel) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_EQ(proxy.local_thread_->Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 1; }));  // serving
  EXPECT_TRUE(rig->StopAndWait());
  EXPECT_EQ(proxy.pipe_thread_->ExitCode(), 0);
  EXPECT_EQ(proxy.local_thread_->ExitCode(), 0);
}

// A stop ends the local thread while it writes a large answer to a tool
// that never reads, before the write's own time limit runs out.
TEST(LocalChannel, StopEndsAWriteToAToolThatDoesNotRead) {
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  rig->target.pad = 8u << 20;
  TestTool mute(UniqueClientNo());
  ASSERT_TRUE(mute.Open(/*serve=*/false));
  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_EQ(proxy.local_thread_->Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 1; }));  // serving
  ASSERT_TRUE(WriteToPipe(rig->ServerPipeName(), RequestBytes(*rig, DefaultPlan(*rig, mute.client_no()))));
  // Counted just before the write begins.
  ASSERT_TRUE(WaitUntil([&] { return proxy.local_res_count.load() == 1; }));
  EXPECT_TRUE(rig->StopAndWait(PLEXA2::kPipeWriteTimeoutMs / 2));
}

// Eight tools write at once, each with its own number: every answer reaches
// the tool that asked, none is lost.
TEST(LocalChannel, ManyToolsAtOnceGetTheirOwnAnswers) {
  constexpr int kTools = 8;
  constexpr int kRequests = 25;
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  std::vector<std::unique_ptr<TestTool>> tools;
  for (int t = 0; t < kTools; ++t) {
    tools.push_back(std::make_unique<TestTool>(UniqueClientNo()));
    ASSERT_TRUE(tools.back()->Open());
  }
  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_EQ(proxy.local_thread_->Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 1; }));  // serving
  std::vector<std::string> requests[kTools];
  for (int t = 0; t < kTools; ++t) {
    for (int i = 0; i < kRequests; ++i) {
      RequestPlan plan = DefaultPlan(*rig, tools[t]->client_no());
      plan.marker = std::to_string(tools[t]->client_no()) + "/" + std::to_string(i);
      requests[t].push_back(RequestBytes(*rig, plan));
    }
  }
  std::atomic<int> write_failures{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < kTools; ++t) {
    writers.emplace_back([&, t] {
      PLEXA2::CNamedPipe pipe(rig->ServerPipeName().c_str());
      if (!pipe.Connect()) {
        write_failures += kRequests;
        return;
      }
      for (const std::string& bytes : requests[t]) {
        if (!pipe.Write(bytes.data(), static_cast<uint32_t>(bytes.size()))) ++write_failures;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  ASSERT_EQ(write_failures.load(), 0);
  for (int t = 0; t < kTools; ++t) {
    SCOPED_TRACE(t);
    ASSERT_TRUE(tools[t]->WaitAnswers(kRequests));
    std::set<std::string> markers;
    for (const std::string& bytes : tools[t]->Answers()) {
      const Answer answer = ReadAnswer(*rig, bytes);
      EXPECT_EQ(answer.client_no, tools[t]->client_no());
      const std::string* echo = answer.table.Find("echo");
      ASSERT_NE(echo, nullptr);
      markers.insert(*echo);
    }
    EXPECT_EQ(markers.size(), static_cast<size_t>(kRequests));
    for (int i = 0; i < kRequests; ++i) {
      EXPECT_EQ(markers.count(std::to_string(tools[t]->client_no()) + "/" + std::to_string(i)), 1u);
    }
  }
  ASSERT_TRUE(rig->StopAndWait());
  EXPECT_EQ(proxy.local_res_count.load(), kTools * kRequests);
  EXPECT_EQ(proxy.client_pipes_.size(), static_cast<size_t>(kTools));
}

// At the cache's cap of 64 pipes, a new tool's pipe joins and the live tool
// with the lowest number makes way; the other 63 and the newcomer stay.
TEST(LocalChannel, AtTheCapTheLowestNumberMakesWay) {
  constexpr size_t kCap = 64;
  Rig* rig = Rig::Make();
  CMProxy& proxy = *rig->proxy;
  std::vector<std::unique_ptr<TestTool>> tools;
  for (size_t t = 0; t < kCap + 1; ++t) {
    tools.push_back(std::make_unique<TestTool>(UniqueClientNo()));
    ASSERT_TRUE(tools.back()->Open());
  }
  // The lowest number asks halfway and the highest last, so that neither
  // the oldest pipe nor the newest could pass for the lowest number.
  std::vector<TestTool*> order;
  for (auto& tool : tools) order.push_back(tool.get());
  std::sort(order.begin(), order.end(),
            [](TestTool* a, TestTool* b) { return a->client_no() < b->client_no(); });
  TestTool* const lowest = order[0];
  std::swap(order[0], order[kCap / 2]);
  ASSERT_EQ(proxy.pipe_thread_->Start(), 0);
  ASSERT_EQ(proxy.local_thread_->Start(), 0);
  ASSERT_TRUE(WaitUntil([&] { return proxy.readTimes.load() == 1; }));  // serving
  for (TestTool* tool : order) {
    ASSERT_TRUE(WriteToPipe(rig->ServerPipeName(), RequestBytes(*rig, DefaultPlan(*rig, tool->client_no()))));
    ASSERT_TRUE(tool->WaitAnswers(1)) << tool->client_no();
  }
  ASSERT_TRUE(rig->StopAndWait());
  EXPECT_EQ(proxy.client_pipes_.size(), kCap);
  EXPECT_EQ(rig->Cached(lowest->client_no()), nullptr) << "the lowest number stayed";
  for (TestTool* tool : order) {
    if (tool != lowest) {
      EXPECT_NE(rig->Cached(tool->client_no()), nullptr) << tool->client_no();
    }
  }
}

}  // namespace
}  // namespace local_test
