// The OS layer's behavioural contract (os/p_os.h), as tables of cases that
// run unchanged on Linux and on Windows (under Wine): time limits, the stop
// and signal rules, the end of a CThread, admission of many clients, bounded
// and large writes into the output pipe, a server pipe made again while a
// client holds the old one, and descriptors or handles after many
// connections. What exists on one platform alone is in posix_only_test.cc
// and win_only_test.cc.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "os/p_os.h"
#include "tests/support/os_test_platform.h"

namespace PLEXA2 {
namespace {

using os_test::FunctionThread;
using os_test::kEndsWithinMs;
using os_test::Latch;
using os_test::PipeName;
using os_test::WaitUntil;

// The layer's write bound, as its contract states it (2 s).
constexpr uint32_t kWriteBoundMs = 2000;

std::string Pattern(size_t size, unsigned seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + seed * 7 + i / 251) & 0xFF);
  return s;
}

// Reads every message of a serving side on its own thread until stopped,
// and keeps them.
class Collector {
 public:
  explicit Collector(CNamedPipe& server)
      : server_(server), thread_([this] { return Loop(); }) {}
  ~Collector() { thread_.Stop(kInfinite); }
  bool Start() { return thread_.Start() == 0; }
  bool Stop() { return thread_.Stop(kEndsWithinMs) == 0; }
  // True when a message read so far contains |part| (no waiting).
  bool Any(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const std::string& m : messages_)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  // True once a message equal to |m| has been read (within the bound).
  bool Got(const std::string& m) {
    return WaitUntil([&] {
      std::lock_guard<std::mutex> lock(mu_);
      return std::find(messages_.begin(), messages_.end(), m) != messages_.end();
    });
  }

 private:
  int32_t Loop() {
    std::vector<char> buffer(64 * 1024);
    while (!thread_.IsTerminated()) {
      uint32_t count = 0;
      if (!server_.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), count, kInfinite))
        continue;
      std::lock_guard<std::mutex> lock(mu_);
      messages_.emplace_back(buffer.data(), count);
    }
    return 0;
  }

  CNamedPipe& server_;
  std::mutex mu_;
  std::vector<std::string> messages_;
  FunctionThread thread_;
};

// ---- time limits ----

// Every limit below kInfinite is a real one: a Read or Wait with a limit of
// 2^31 ms or more waits (here until what it waits for comes), as does one
// without limit.
TEST(ContractTimeLimits, LongAndInfiniteLimitsWaitForWhatTheyWaitFor) {
  const uint32_t limits[] = {0x7FFFFFFFu, 0x80000000u, 0x90000000u, 0xFFFFFFFEu, kInfinite};
  for (uint32_t limit : limits) {
    SCOPED_TRACE(testing::Message() << "limit 0x" << std::hex << limit);
    const std::string name = PipeName("limit");
    CNamedPipe server(name.c_str());
    ASSERT_TRUE(server.Create());
    CEvent event(false);
    Latch waiting(2);
    std::string read;
    std::atomic<int32_t> waited{-9};
    FunctionThread reader([&] {
      char buffer[64];
      uint32_t count = 0;
      waiting.CountDown();
      if (!server.Read(buffer, sizeof buffer, count, limit)) return 1;
      read.assign(buffer, count);
      return 0;
    });
    FunctionThread waiter([&] {
      waiting.CountDown();
      waited = event.Wait(limit);
      return 0;
    });
    ASSERT_EQ(0, reader.Start());
    ASSERT_EQ(0, waiter.Start());
    ASSERT_TRUE(waiting.WaitFor(kEndsWithinMs));
    CNamedPipe client(name.c_str());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Write("late", 4));
    event.Set();
    ASSERT_TRUE(reader.WaitEnded(kEndsWithinMs));
    ASSERT_TRUE(waiter.WaitEnded(kEndsWithinMs));
    EXPECT_EQ(0, reader.ExitCode()) << "the read gave up before the message came";
    EXPECT_EQ("late", read);
    EXPECT_EQ(CEvent::kWaitSignalled, waited.load());
  }
}

// ---- stop and signal ----

// Thread rules that need no body of interest.
TEST(ContractThread, StopIsRecordedUntilTheNextStartWhetherOrNotARunIsInProgress) {
  struct Case {
    const char* what;
    bool run_first;  // a run that has ended before the Stop
  };
  const Case cases[] = {{"never started", false}, {"its run has ended", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FunctionThread t([] { return 3; });
    if (c.run_first) {
      ASSERT_EQ(0, t.Start());
      ASSERT_TRUE(t.WaitEnded(kEndsWithinMs));
    }
    EXPECT_FALSE(t.IsTerminated());
    EXPECT_EQ(0, t.Stop(0));
    EXPECT_TRUE(t.IsTerminated());
    EXPECT_EQ(0, t.Stop(0));  // a second Stop changes nothing
    EXPECT_TRUE(t.IsTerminated());
    ASSERT_EQ(0, t.Start());
    EXPECT_FALSE(t.IsTerminated());
    ASSERT_TRUE(t.WaitEnded(kEndsWithinMs));
  }
}

// One body per case runs on a CThread; |stop_first| has the test request a
// stop (and the body wait for it) before the body goes on. The body
// returns the results of its calls as digits, compared with |expected|.
struct RuleCase {
  const char* rule;
  bool stop_first;
  const char* expected;
  std::function<std::string(CThread& self, const std::string& pipe)> body;
};

std::string WaitDigit(int32_t r) { return std::to_string(r); }  // 0 set, 1 time-out, 2 stopped
std::string Bool(bool b) { return b ? "t" : "f"; }

TEST(ContractThread, StopAndSignalRulesForWaitsThatHaveTheirConditionAlready) {
  const RuleCase cases[] = {
      {"event set and a signal pending: the event is taken, the signal ends the next wait", false,
       "021",
       [](CThread& self, const std::string&) {
         CEvent event(false);
         event.Set();
         self.Signal();
         std::string r = WaitDigit(event.Wait(kInfinite));
         r += WaitDigit(event.Wait(kInfinite));
         return r + WaitDigit(event.Wait(0));
       }},
      {"a signal given while not waiting is kept for the next wait", false, "20",
       [](CThread& self, const std::string&) {
         CEvent event(false);
         self.Signal();
         std::string r = WaitDigit(event.Wait(kInfinite));
         event.Set();
         return r + WaitDigit(event.Wait(kInfinite));
       }},
      {"event set and a stop requested: stopped", true, "22",
       [](CThread&, const std::string&) {
         CEvent event(true);
         event.Set();
         return WaitDigit(event.Wait(kInfinite)) + WaitDigit(event.Wait(0));
       }},
      {"message waiting and a signal pending: the message is read, the signal ends the next read",
       false, "tmsgft",
       [](CThread& self, const std::string& pipe) {
         CNamedPipe server(pipe.c_str());
         CNamedPipe client(pipe.c_str());
         if (!server.Create() || !client.Connect() || !client.Write("msg", 3)) return std::string("setup");
         char buffer[16];
         uint32_t count = 0;
         self.Signal();
         std::string r = Bool(server.Read(buffer, sizeof buffer, count, kInfinite));
         r += std::string(buffer, count);
         r += Bool(server.Read(buffer, sizeof buffer, count, kInfinite));
         // Not ended by a stop, and the thread goes on.
         r += Bool(!self.IsTerminated());
         return r;
       }},
      {"message waiting and a stop requested: the read fails", true, "f",
       [](CThread&, const std::string& pipe) {
         CNamedPipe server(pipe.c_str());
         CNamedPipe client(pipe.c_str());
         if (!server.Create() || !client.Connect() || !client.Write("msg", 3)) return std::string("setup");
         char buffer[16];
         uint32_t count = 0;
         return Bool(server.Read(buffer, sizeof buffer, count, kInfinite));
       }},
      {"after a stop, a Connect and a Write that need no wait go through", true, "tt",
       [](CThread&, const std::string& pipe) {
         // The server is served by the test's own thread (see below).
         CNamedPipe client(pipe.c_str());
         std::string r = Bool(client.Connect());
         return r + Bool(client.Write("answer", 6));
       }},
  };
  for (const RuleCase& c : cases) {
    SCOPED_TRACE(c.rule);
    const std::string pipe = PipeName("rule");
    std::unique_ptr<CNamedPipe> outside;  // for the case whose body only connects
    if (std::strncmp(c.rule, "after a stop", 12) == 0) {
      outside.reset(new CNamedPipe(pipe.c_str()));
      ASSERT_TRUE(outside->Create());
    }
    std::string result;
    CThread* self = nullptr;
    Latch started(1);
    FunctionThread t([&] {
      started.CountDown();
      if (c.stop_first && !WaitUntil([&] { return self->IsTerminated(); })) return 1;
      result = c.body(*self, pipe);
      return 0;
    });
    self = &t;
    ASSERT_EQ(0, t.Start());
    ASSERT_TRUE(started.WaitFor(kEndsWithinMs));
    if (c.stop_first) {
      EXPECT_EQ(0, t.Stop(kEndsWithinMs));
    } else {
      EXPECT_TRUE(t.WaitEnded(kEndsWithinMs));
    }
    ASSERT_FALSE(t.IsRunning());
    EXPECT_EQ(0, t.ExitCode());
    EXPECT_EQ(c.expected, result);
    if (outside) {
      char buffer[16];
      uint32_t count = 0;
      ASSERT_TRUE(outside->Read(buffer, sizeof buffer, count, kEndsWithinMs));
      EXPECT_EQ("answer", std::string(buffer, count));
    }
  }
}

// A thread object destroyed while its run goes on (a misuse) stops the run
// and waits for its end before freeing anything. The body touches nothing
// of the object but its own frame and what lives outside.
std::atomic<bool> g_body_ended{false};
class UnstoppedThread : public CThread {
 public:
  explicit UnstoppedThread(Latch* started) : started_(started) {}
  int32_t Run() override {
    Latch* started = started_;
    CEvent never(false);
    started->CountDown();
    never.Wait(kInfinite);  // ended by the destructor's stop
    g_body_ended = true;
    return 0;
  }

 private:
  Latch* started_;
};

TEST(ContractThread, DestroyingARunningThreadWaitsForItsRunToEnd) {
  Latch started(1);
  auto* t = new UnstoppedThread(&started);
  ASSERT_EQ(0, t->Start());
  ASSERT_TRUE(started.WaitFor(kEndsWithinMs));
  delete t;
  EXPECT_TRUE(g_body_ended.load());
}

// ---- the output pipe (OpenPipeForWrite) ----

// One write, whatever its size, arrives whole and in order, in pieces of at
// most the reader's buffer.
TEST(ContractOutputPipe, AWriteOfAnySizeArrivesWholeInPiecesOfAtMostTheBuffer) {
  struct Case {
    size_t write;
    uint32_t buffer;
  };
  const Case cases[] = {{100000, 64 * 1024}, {100000, 4096}, {1, 64 * 1024}, {65536, 65536},
                        {300000, 10240}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.write << " bytes into " << c.buffer);
    const std::string name = PipeName("out");
    CNamedPipe server(name.c_str());
    server.AllowRawStreams();
    ASSERT_TRUE(server.Create());
    OsHandle handle = OpenPipeForWrite(name.c_str());
    ASSERT_NE(kInvalidOsHandle, handle);
    const std::string sent = Pattern(c.write, static_cast<unsigned>(c.write));
    std::atomic<bool> wrote{false};
    FunctionThread writer([&] {
      wrote = os_test::WriteOsHandle(handle, sent.data(), sent.size());
      return 0;
    });
    ASSERT_EQ(0, writer.Start());
    std::string got;
    std::vector<char> buffer(c.buffer);
    while (got.size() < sent.size()) {
      uint32_t count = 0;
      ASSERT_TRUE(server.Read(buffer.data(), c.buffer, count, kEndsWithinMs))
          << "after " << got.size() << " bytes";
      ASSERT_LE(count, c.buffer);
      got.append(buffer.data(), count);
    }
    ASSERT_TRUE(writer.WaitEnded(kEndsWithinMs));
    EXPECT_TRUE(wrote.load());
    EXPECT_TRUE(got == sent) << "the bytes differ";
    os_test::CloseOsHandle(handle);
  }
}

// A reader that stops reading: writers into the output handle wait at most
// about the write bound, and the process goes on: Linux: a write fails;
// Windows: the relay gives the reader up and discards the rest, so the
// writer's 64 MiB all go.
TEST(ContractOutputPipe, WritesIntoAReaderThatStopsReadingFailWithinTheBound) {
  const size_t chunks[] = {4096, 64 * 1024};
  for (size_t chunk : chunks) {
    SCOPED_TRACE(testing::Message() << "writes of " << chunk);
    const std::string name = PipeName("stuck");
    auto server = std::make_unique<CNamedPipe>(name.c_str());
    server->AllowRawStreams();
    ASSERT_TRUE(server->Create());
    OsHandle handle = OpenPipeForWrite(name.c_str());
    ASSERT_NE(kInvalidOsHandle, handle);
    const std::string data = Pattern(chunk, 1);
    std::atomic<int> writes{0};
    FunctionThread writer([&] {
      // 64 MiB at most: far beyond every buffer on the way.
      while (writes * chunk < (64u << 20)) {
        if (!os_test::WriteOsHandle(handle, data.data(), data.size())) return 0;
        ++writes;
      }
      return 1;
    });
    ASSERT_EQ(0, writer.Start());
    // Generous: the bound is 2 s; a writer blocked for ever is the fault.
    const bool ended = writer.WaitEnded(5 * kWriteBoundMs + kEndsWithinMs);
    if (!ended) server.reset();  // unblocks a writer stuck for ever, so the test can end
    ASSERT_TRUE(ended) << "a write into a reader that does not read never returned ("
                       << writes << " writes went)";
    EXPECT_EQ(os_test::kOutputWritesFailOnceDropped ? 0 : 1, writer.ExitCode())
        << (os_test::kOutputWritesFailOnceDropped ? "no write failed" : "a write failed");
    os_test::CloseOsHandle(handle);
  }
}

// A serving side that takes no raw streams closes the connection of one:
// the writer's writes soon fail, nothing of them is read, and the serving
// side goes on serving its clients.
TEST(ContractOutputPipe, AServingSideThatTakesNoRawStreamsClosesOne) {
  const std::string name = PipeName("noraw");
  CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create());
  Collector collector(server);
  ASSERT_TRUE(collector.Start());
  OsHandle handle = OpenPipeForWrite(name.c_str());
  ASSERT_NE(kInvalidOsHandle, handle);
  if (os_test::kOutputWritesFailOnceDropped) {
    EXPECT_TRUE(WaitUntil([&] { return !os_test::WriteOsHandle(handle, "raw\n", 4); }))
        << "writes into a refused raw stream kept going through";
  } else {
    for (int n = 0; n < 10; ++n) EXPECT_TRUE(os_test::WriteOsHandle(handle, "raw\n", 4));
  }
  CNamedPipe client(name.c_str());
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Write("framed", 6));
  EXPECT_TRUE(collector.Got("framed"));
  EXPECT_FALSE(collector.Any("raw"));
  EXPECT_TRUE(collector.Stop());
  os_test::CloseOsHandle(handle);
}

// ---- serving side: admission, partial messages, restart, handles ----

// Many clients that connect and sit take no place from a newcomer: the one
// idle the longest makes room, and learns it when it writes (then it may
// connect again).
TEST(ContractPipe, IdleClientsBeyondTheCapDoNotLockOutANewcomer) {
  const int kIdleCounts[] = {10, 100};
  for (int idle_count : kIdleCounts) {
    SCOPED_TRACE(testing::Message() << idle_count << " idle clients");
    const std::string name = PipeName("admit");
    CNamedPipe server(name.c_str());
    ASSERT_TRUE(server.Create());
    Collector collector(server);
    ASSERT_TRUE(collector.Start());
    std::vector<std::unique_ptr<CNamedPipe>> idle;
    for (int i = 0; i < idle_count; ++i) {
      idle.emplace_back(new CNamedPipe(name.c_str()));
      ASSERT_TRUE(idle.back()->Connect()) << "client " << i << ": " << idle.back()->LastError();
    }
    CNamedPipe newcomer(name.c_str());
    ASSERT_TRUE(newcomer.Connect()) << newcomer.LastError();
    ASSERT_TRUE(newcomer.Write("newcomer", 8));
    EXPECT_TRUE(collector.Got("newcomer"));
    // The first idle client went first if any had to; either way its next
    // write is served (after a new Connect when it was turned away).
    if (!idle[0]->Write("first", 5)) {
      EXPECT_GE(idle_count, 60) << "evicted though there was room";
      ASSERT_TRUE(idle[0]->Connect());
      ASSERT_TRUE(idle[0]->Write("first", 5));
    } else {
      EXPECT_LT(idle_count, 70) << "more connections kept than the cap allows";
    }
    EXPECT_TRUE(collector.Got("first"));
    EXPECT_TRUE(collector.Stop());
  }
}

// A writer that fails in the middle of a message (its reader did not read
// within the bound) leaves nothing of it: the next message arrives alone.
TEST(ContractPipe, AMessageCutShortByItsWriterNeverArrives) {
  const std::string name = PipeName("cut");
  CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create());
  CNamedPipe client(name.c_str());
  ASSERT_TRUE(client.Connect());
  const std::string big = Pattern(kPipeMaxMessage / 2, 3);  // beyond every buffer
  EXPECT_FALSE(client.Write(big.data(), static_cast<uint32_t>(big.size())));
  ASSERT_TRUE(client.Connect());  // the connection went with the failed write
  ASSERT_TRUE(client.Write("next", 4));
  std::vector<char> buffer(kPipeMaxMessage);
  uint32_t count = 0;
  ASSERT_TRUE(server.Read(buffer.data(), kPipeMaxMessage, count, kEndsWithinMs));
  EXPECT_EQ("next", std::string(buffer.data(), count));
}

// A server pipe made again while a client still holds the old one (a tool
// between refreshes): the new one is served at once; the old client learns
// its connection went and reaches the new server with Connect.
TEST(ContractPipe, ServerPipeComesBackWhileAClientHoldsTheOldOne) {
  struct Case {
    const char* what;
    bool old_server_read;  // the old server had taken the client in
  };
  const Case cases[] = {{"taken in by the old server", true}, {"never taken in", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = PipeName("again");
    CNamedPipe holder(name.c_str());
    {
      CNamedPipe old_server(name.c_str());
      ASSERT_TRUE(old_server.Create());
      ASSERT_TRUE(holder.Connect());
      if (c.old_server_read) {
        ASSERT_TRUE(holder.Write("one", 3));
        char buffer[8];
        uint32_t count = 0;
        ASSERT_TRUE(old_server.Read(buffer, sizeof buffer, count, kEndsWithinMs));
      }
    }
    CNamedPipe new_server(name.c_str());
    ASSERT_TRUE(new_server.Create()) << new_server.LastError();
    EXPECT_FALSE(holder.Write("lost", 4));
    ASSERT_TRUE(holder.Connect());
    ASSERT_TRUE(holder.Write("two", 3));
    char buffer[8];
    uint32_t count = 0;
    ASSERT_TRUE(new_server.Read(buffer, sizeof buffer, count, kEndsWithinMs));
    EXPECT_EQ("two", std::string(buffer, count));
  }
}

// Many connections, servers and output handles come and go: the process
// holds no more descriptors or handles afterwards than before.
TEST(ContractPipe, NothingIsLeftOpenAfterManyConnections) {
  const std::string name = PipeName("count");
  auto cycle = [&](int clients) {
    CNamedPipe server(name.c_str());
    if (!server.Create()) return false;
    for (int i = 0; i < clients; ++i) {
      CNamedPipe client(name.c_str());
      if (!client.Connect() || !client.Write("x", 1)) return false;
      char byte = 0;
      uint32_t count = 0;
      if (!server.Read(&byte, 1, count, kEndsWithinMs)) return false;
    }
    return true;
  };
  ASSERT_TRUE(cycle(5));  // the first use may set up what lasts (a directory, the wait machinery)
  const size_t before = os_test::OpenHandleCount();
  for (int round = 0; round < 20; ++round) ASSERT_TRUE(cycle(10)) << "round " << round;
  ASSERT_TRUE(cycle(200));
  const size_t after = os_test::OpenHandleCount();
  EXPECT_LE(after, before + 2) << "before " << before << ", after " << after;
}

}  // namespace
}  // namespace PLEXA2
