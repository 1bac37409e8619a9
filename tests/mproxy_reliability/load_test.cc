// Load on both channels: a stop in the middle of it, the sender cleared
// and set again while answers go out, status queries hammering, and a
// bounded soak (MPROXY_SOAK_SECONDS, default 10; less under sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/mproxy_reliability/rel_rig.h"

namespace rel {
namespace {

using Clock = std::chrono::steady_clock;

// Sends remote requests with ids "<owner>-<n>"; with |window| > 0 keeps at
// most that many unanswered (closed loop), else floods.
class RemoteDriver {
 public:
  RemoteDriver(System* s, RemoteCollector& collector, std::string owner, int64_t window)
      : s_(s), collector_(collector), owner_(std::move(owner)), window_(window) {}
  void Start(std::atomic<bool>& stop, int64_t limit) {
    thread_ = std::thread([this, &stop, limit] {
      while (!stop.load() && sent_.load() < limit) {
        if (window_ > 0 && sent_.load() - answered_.load() >= window_) {
          std::this_thread::yield();
          continue;
        }
        const int64_t n = sent_.load() + 1;
        IEsbMessage* request = s_->RemoteRequest(
            kEcho, RequestPacket(s_->pack, kEcho, 1, {{"req_id", RequestId(owner_, n)}}));
        if (request == nullptr) break;
        if (s_->bus->Request(s_->proxy, request, [this](IEsbMessage* answer) {
              collector_.Record(answer);
              answered_.fetch_add(1);
            }) <= 0) {
          request->Release();
          break;
        }
        sent_.store(n);
      }
    });
  }
  void Join() {
    if (thread_.joinable()) thread_.join();
  }
  int64_t sent() const { return sent_.load(); }
  int64_t answered() const { return answered_.load(); }

 private:
  System* const s_;
  RemoteCollector& collector_;
  const std::string owner_;
  const int64_t window_;
  std::atomic<int64_t> sent_{0};
  std::atomic<int64_t> answered_{0};
  std::thread thread_;
};

// Drives one tool: closed loop (each answer awaited) or flood.
std::thread DriveTool(Tool& tool, std::atomic<bool>& stop, bool closed, std::atomic<int64_t>& lost) {
  return std::thread([&tool, &stop, closed, &lost] {
    while (!stop.load()) {
      const std::string id = tool.Send();
      if (id.empty()) continue;  // the proxy stopped reading: the write bound passed
      if (closed && !tool.WaitAnswers(tool.sent())) lost.fetch_add(1);
    }
  });
}

int64_t SoakSeconds() {
  if (const char* text = std::getenv("MPROXY_SOAK_SECONDS")) {
    const long value = std::atol(text);
    if (value > 0) return value;
  }
  return UnderSanitizer() ? 4 : 10;
}

TEST(Load, StopUnderFullLoadOnBothChannelsEndsEveryThreadAndAnswersNothingTwice) {
  System* s = System::Running(4);
  constexpr int kTools = 8;
  constexpr int kRemote = 4;
  const int64_t per_remote = UnderSanitizer() ? 1500 : 5000;
  std::vector<std::unique_ptr<Tool>> tools;
  for (int i = 0; i < kTools; ++i) {
    tools.push_back(std::make_unique<Tool>(s, UniqueClientNo()));
    ASSERT_TRUE(tools.back()->Open());
  }
  RemoteCollector remote(s->pack);
  std::vector<std::unique_ptr<RemoteDriver>> drivers;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRemote; ++i) {
    drivers.push_back(std::make_unique<RemoteDriver>(s, remote, "r" + std::to_string(i), 0));
    drivers.back()->Start(stop, per_remote);
  }
  for (auto& tool : tools) threads.push_back(DriveTool(*tool, stop, false, lost));

  // Both channels busy, then the stop in the middle of it.
  ASSERT_TRUE(WaitUntil([&] {
    return remote.Answered() >= 200 && s->proxy->local_res_count.load() >= 200;
  }));
  EXPECT_TRUE(s->StopAndWait()) << "a thread outlived the stop under load";
  stop.store(true);
  for (auto& t : threads) t.join();
  for (auto& d : drivers) d->Join();
  ASSERT_TRUE(s->bus->WaitIdle(kEndsWithinMs));

  EXPECT_LE(remote.MaxPerId(), 1);
  int64_t local_answers = 0;
  for (auto& tool : tools) {
    EXPECT_LE(tool->MaxPerId(), 1);
    EXPECT_EQ(tool->Strangers(), 0);
    local_answers += tool->Answers();
    tool->Close();
  }
  // Every answer that arrived was made and counted; none came twice.
  EXPECT_LE(local_answers, s->proxy->local_res_count.load());
  EXPECT_LE(remote.Answered(), s->proxy->res_count.load());
  EXPECT_GT(remote.Busy() + remote.Answered(), 0);
}

// True once |count| reaches |target|; false only when it stood still for a
// whole bound: on a loaded machine the pace may be slow, never stopped.
bool WaitReaches(const std::function<int64_t()>& count, int64_t target) {
  for (;;) {
    const int64_t seen = count();
    if (seen >= target) return true;
    if (!WaitUntil([&] { return count() != seen; })) return count() >= target;
  }
}

// Runs |body| on a thread of its own until the object goes: the thread is
// ended and joined on every path out of the test, a failed assertion too.
class Repeater {
 public:
  explicit Repeater(std::function<void()> body)
      : thread_([this, body = std::move(body)] {
          while (!stop_.load()) {
            body();
            rounds_.fetch_add(1);
            std::this_thread::yield();
          }
        }) {}
  ~Repeater() { Stop(); }
  void Stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  int64_t rounds() const { return rounds_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> rounds_{0};
  std::thread thread_;
};

TEST(Load, SenderClearedAndSetWhileAnswersGoOut) {
  System* s = System::Running(2);
  const int64_t kRequests = UnderSanitizer() ? 1000 : 4000;
  RemoteCollector remote(s->pack);
  Repeater toggler([&] {
    s->proxy->ClearSender();
    s->proxy->SetSender(s->bus);
  });
  // Paced by what the workers took, so that no queue fills: every request
  // is taken and answered, none gets the busy answer.
  for (int64_t n = 1; n <= kRequests; ++n) {
    ASSERT_TRUE(WaitReaches([&] { return int64_t{s->proxy->Remote_wake_times.load()}; }, n - 256));
    IEsbMessage* request = s->RemoteRequest(
        kEcho, RequestPacket(s->pack, kEcho, 1, {{"req_id", RequestId("t", n)}}));
    ASSERT_GT(s->bus->Request(s->proxy, request, remote.Callback()), 0);
  }
  ASSERT_TRUE(WaitReaches([&] { return int64_t{s->proxy->res_count.load()}; }, kRequests));
  toggler.Stop();
  ASSERT_TRUE(s->bus->WaitIdle(kEndsWithinMs));
  EXPECT_GT(toggler.rounds(), 0);
  // Every request was handled once; each answer either arrived once or
  // was released for want of a sender, never both.
  EXPECT_EQ(s->proxy->req_count.load(), kRequests);
  EXPECT_EQ(s->proxy->res_count.load(), kRequests);
  EXPECT_EQ(remote.Busy(), 0);
  EXPECT_EQ(remote.Total() + s->bus->PendingRequests(), kRequests);
  EXPECT_LE(remote.MaxPerId(), 1);
  EXPECT_TRUE(s->StopAndWait());
  EXPECT_EQ(s->factory.LiveMessages(), 0);
  EXPECT_EQ(s->pack.UnfreedBuffers(), 0);
}

// Checks one status answer; counts what is wrong with it.
struct StatusCheck {
  std::atomic<int64_t> bad{0};
  std::atomic<int64_t> good{0};
  void Counters(const plexa::reference::Table& t, std::vector<long>& last) {
    bool ok = t.ok && t.columns.size() == 8 && t.rows.size() == 1;
    for (size_t i = 0; ok && i < 8; ++i) {
      const long value = std::atol(t.rows[0][i].c_str());
      ok = value >= 0 && value >= last[i];  // counters never go back
      last[i] = value;
    }
    (ok ? good : bad).fetch_add(1);
  }
  void Threads(const plexa::reference::Table& t, size_t workers) {
    bool ok = t.ok && t.columns.size() == 5 && t.rows.size() == workers;
    for (size_t r = 0; ok && r < t.rows.size(); ++r) {
      const auto& row = t.rows[r];
      const long length = std::atol(row[2].c_str());
      ok = std::atol(row[0].c_str()) == static_cast<long>(r) && length >= 0 && length <= 512 &&
           (row[3].empty() || row[3] == kEcho || row[3] == kSelf);
    }
    (ok ? good : bad).fetch_add(1);
  }
};

TEST(Load, StatusQueriesHammeringDuringLoadStayConsistent) {
  constexpr int32_t kWorkers = 3;
  System* s = System::Running(kWorkers);
  const int kQueries = UnderSanitizer() ? 60 : 300;
  Tool worker_tool(s, UniqueClientNo()), status_tool(s, UniqueClientNo());
  ASSERT_TRUE(worker_tool.Open());
  ASSERT_TRUE(status_tool.Open());
  RemoteCollector remote(s->pack);
  std::atomic<bool> stop{false};
  std::atomic<int64_t> lost{0};
  RemoteDriver driver(s, remote, "h", 8);
  driver.Start(stop, INT64_MAX);
  std::thread local_load = DriveTool(worker_tool, stop, true, lost);

  StatusCheck check;
  std::thread remote_status([&] {
    std::vector<long> last(8, 0);
    for (int i = 0; i < kQueries; ++i) {
      const int32_t function = 1 + i % 2;
      IEsbMessage* answer = s->bus->RequestAndWait(
          s->proxy, s->RemoteRequest(kSelf, RequestPacket(s->pack, kSelf, function, {})),
          kEndsWithinMs);
      if (answer == nullptr) {
        check.bad.fetch_add(1);
        continue;
      }
      plexa::reference::Item* packet = plexa::reference::Message::From(answer)->FindItem(esb_tag::kPacket);
      plexa::reference::Table t = packet ? plexa::reference::ReadTable(s->pack, packet->raw())
                                    : plexa::reference::Table{};
      answer->Release();
      if (function == 1) check.Counters(t, last); else check.Threads(t, kWorkers);
    }
  });
  for (int i = 0; i < kQueries; ++i) {
    ASSERT_TRUE(status_tool.SendStatus(1 + i % 2));
    ASSERT_TRUE(status_tool.WaitAnswers(i + 1));
  }
  remote_status.join();
  stop.store(true);
  local_load.join();
  driver.Join();
  ASSERT_TRUE(s->bus->WaitIdle(kEndsWithinMs));

  std::vector<long> last(8, 0);
  const auto tables = status_tool.Tables();
  ASSERT_EQ(tables.size(), static_cast<size_t>(kQueries));
  for (size_t i = 0; i < tables.size(); ++i) {
    if (i % 2 == 0) check.Counters(tables[i], last); else check.Threads(tables[i], kWorkers);
  }
  EXPECT_EQ(check.bad.load(), 0);
  EXPECT_EQ(check.good.load(), 2 * kQueries);
  EXPECT_EQ(lost.load(), 0);
  EXPECT_GT(remote.Answered(), 0);
  EXPECT_TRUE(s->StopAndWait());
}

// Both channels for a bounded time: 8 tools in closed loops on the local
// channel, 4 closed-loop drivers on the bus to 4 workers, status queries
// beside them. Memory stays flat, every request is answered exactly once to
// whoever asked, and the counters count exactly what was answered.
TEST(Load, BoundedSoakOnBothChannels) {
  const int64_t seconds = SoakSeconds();
  System* s = System::Running(4);
  constexpr int kTools = 8;
  constexpr int kRemote = 4;
  std::vector<std::unique_ptr<Tool>> tools;
  for (int i = 0; i < kTools; ++i) {
    tools.push_back(std::make_unique<Tool>(s, UniqueClientNo()));
    ASSERT_TRUE(tools.back()->Open());
  }
  RemoteCollector remote(s->pack);
  std::vector<std::unique_ptr<RemoteDriver>> drivers;
  std::atomic<bool> stop{false};
  std::atomic<int64_t> lost{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kRemote; ++i) {
    drivers.push_back(std::make_unique<RemoteDriver>(s, remote, "s" + std::to_string(i), 16));
    drivers.back()->Start(stop, INT64_MAX);
  }
  for (auto& tool : tools) threads.push_back(DriveTool(*tool, stop, true, lost));
  std::atomic<int64_t> status_answers{0};
  threads.emplace_back([&] {
    while (!stop.load()) {
      IEsbMessage* answer = s->bus->RequestAndWait(
          s->proxy, s->RemoteRequest(kSelf, RequestPacket(s->pack, kSelf, 1, {})), kEndsWithinMs);
      if (answer == nullptr) break;
      answer->Release();
      status_answers.fetch_add(1);
    }
  });

  const auto start = Clock::now();
  const auto warm = start + std::chrono::milliseconds(seconds * 1000 / 5);
  const auto end = start + std::chrono::seconds(seconds);
  // The clock only says when to look; nothing here is ordered by it.
  std::this_thread::sleep_until(warm);
  const size_t rss_warm = ResidentBytes();
  std::this_thread::sleep_until(end);
  const size_t rss_end = ResidentBytes();
  stop.store(true);
  for (auto& t : threads) t.join();
  for (auto& d : drivers) d->Join();
  ASSERT_TRUE(WaitUntil([&] {
    for (auto& d : drivers) {
      if (d->answered() < d->sent()) return false;
    }
    return true;
  }));
  ASSERT_TRUE(s->bus->WaitIdle(kEndsWithinMs));

  int64_t local_sent = 0, local_answered = 0;
  for (auto& tool : tools) {
    EXPECT_EQ(tool->MaxPerId(), 1);
    EXPECT_EQ(tool->Strangers(), 0);
    EXPECT_EQ(tool->Answers(), tool->sent());
    local_sent += tool->sent();
    local_answered += tool->Answers();
  }
  int64_t remote_sent = 0;
  for (auto& d : drivers) remote_sent += d->sent();
  EXPECT_EQ(lost.load(), 0);
  EXPECT_EQ(remote.Answered(), remote_sent);
  EXPECT_EQ(remote.Busy(), 0);
  EXPECT_EQ(remote.MaxPerId(), 1);
  // The pipe thread counts a request after handing it over, so its last
  // count may come after the answer.
  EXPECT_TRUE(WaitReaches([&] { return int64_t{s->proxy->local_req_count.load()}; }, local_sent));
  EXPECT_EQ(s->proxy->local_req_count.load(), local_sent);
  EXPECT_EQ(s->proxy->local_res_count.load(), local_answered);
  EXPECT_EQ(s->proxy->res_count.load(), remote_sent + status_answers.load());
  EXPECT_EQ(s->proxy->req_count.load(), s->proxy->res_count.load());
  EXPECT_EQ(s->pack.UnfreedBuffers(), 0);
  EXPECT_TRUE(s->StopAndWait());
  for (auto& tool : tools) tool->Close();
  EXPECT_EQ(s->factory.LiveMessages(), 0);
  EXPECT_EQ(s->pack.PackersOut(), 0);
  EXPECT_EQ(s->pack.UnPackersOut(), 0);

  // Resident memory after warm-up against the end: flat within a generous
  // margin. Sanitizer runtimes keep freed memory in quarantine, so there
  // only the host's own leak counters above speak.
  if (rss_warm > 0 && !UnderSanitizer()) {
    const size_t margin = std::max<size_t>(16u << 20, rss_warm / 4);
    EXPECT_LE(rss_end, rss_warm + margin) << "warm " << rss_warm << " end " << rss_end;
  }
  std::printf("soak: %llds, local %lld requests, remote %lld requests, %lld status queries, "
              "rss warm %zu KiB end %zu KiB\n",
              static_cast<long long>(seconds), static_cast<long long>(local_sent),
              static_cast<long long>(remote_sent), static_cast<long long>(status_answers.load()),
              rss_warm / 1024, rss_end / 1024);
}

}  // namespace
}  // namespace rel
