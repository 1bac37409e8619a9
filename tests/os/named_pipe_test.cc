// CNamedPipe and the standard-handle calls: whole messages from many
// clients, oversized and bounded writes, peers that go, names that try to
// escape, one server per name, and stops that end blocked pipe calls.
// The same source runs on Linux and Windows.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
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

// A message that tells who wrote it and can be checked byte by byte:
// writer id and sequence number up front, then bytes derived from both.
std::string MakeMessage(uint32_t writer, uint32_t seq, size_t size) {
  // Eight bytes go to the two ids, so a smaller size is raised to 8: asking for 3 still gives an
  // 8-byte message, with no derived bytes after the header.
  std::string m(std::max<size_t>(size, 8), '\0');
  std::memcpy(&m[0], &writer, 4);
  std::memcpy(&m[4], &seq, 4);
  // Each byte depends on the writer, the sequence number and its own position, so bytes from
  // another message or shifted bytes show up. For writer 1, seq 2, index 8 the value is 31 + 14 +
  // 8 = 53; larger sums keep their low 8 bits.
  for (size_t i = 8; i < m.size(); ++i) m[i] = static_cast<char>((writer * 31 + seq * 7 + i) & 0xFF);
  return m;
}

// Takes the ids from the first 8 bytes, rebuilds the whole message from them at the received
// length and compares the two. False when the header is incomplete or a byte differs; the ids may
// already be overwritten when it returns false.
bool ParseMessage(const std::string& m, uint32_t& writer, uint32_t& seq) {
  if (m.size() < 8) return false;
  std::memcpy(&writer, &m[0], 4);
  std::memcpy(&seq, &m[4], 4);
  return m == MakeMessage(writer, seq, m.size());
}

// gtest makes a new fixture object for each test, so SetUp asks for a pipe name every time and the
// tests share no state through the fixture.
class NamedPipeTest : public ::testing::Test {
 protected:
  void SetUp() override { name_ = PipeName("os-test"); }

  // Reads one message into |out| (buffer of |size| bytes).
  static bool ReadMessage(CNamedPipe& server, std::string& out, uint32_t size = 1u << 20,
                          uint32_t timeout_ms = kEndsWithinMs) {
    // The buffer size is also the largest message this call can take; a bigger one makes the Read
    // fail. On failure |out| keeps what it held before, so callers check the result before they
    // look at it.
    std::vector<char> buffer(size);
    uint32_t count = 0;
    if (!server.Read(buffer.data(), size, count, timeout_ms)) return false;
    out.assign(buffer.data(), count);
    return true;
  }

  std::string name_;
};

TEST_F(NamedPipeTest, MessagesOfManySizesArriveWhole) {
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  // From a bare header (8) through both sides of 4096 up to 2 MiB (2u << 20 = 2097152). The reads
  // below use a 4 MiB buffer, so no message is too large for it.
  const std::vector<size_t> sizes = {8, 100, 4095, 4097, 10240, 300000, 2u << 20};
  // The client writes on its own thread because a large write may need the server to read before
  // it can finish; on one thread the two would wait for each other. Exit code 1 means no
  // connection, 2 a failed write.
  FunctionThread writer([&] {
    CNamedPipe client(name_.c_str());
    if (!client.Connect()) return 1;
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string m = MakeMessage(1, static_cast<uint32_t>(i), sizes[i]);
      if (!client.Write(m.data(), static_cast<uint32_t>(m.size()))) return 2;
    }
    return 0;
  });
  ASSERT_EQ(0, writer.Start());
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string m;
    ASSERT_TRUE(ReadMessage(server, m, 4u << 20)) << "message " << i;
    uint32_t w = 0, seq = 0;
    ASSERT_TRUE(ParseMessage(m, w, seq)) << "message " << i << " is mixed or cut";
    EXPECT_EQ(i, seq);
    // The header carries no length and ParseMessage rebuilds from the received size, so this
    // comparison is what tells a message that lost its end from a complete one.
    EXPECT_EQ(sizes[i], m.size());
  }
  ASSERT_TRUE(writer.WaitEnded(kEndsWithinMs));
  EXPECT_EQ(0, writer.ExitCode());
}

TEST_F(NamedPipeTest, ManyClientsWritingAtOnceEachMessageWholeAndInOrder) {
  constexpr uint32_t kWriters = 8;
  constexpr uint32_t kPerWriter = 40;
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  Latch connected(kWriters);
  std::vector<std::unique_ptr<FunctionThread>> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    // The writer number is captured by value, since the loop changes it while the threads run. The
    // captures by reference outlive the threads' work, because the test waits for each writer at
    // the end.
    writers.emplace_back(new FunctionThread([&, w] {
      CNamedPipe client(name_.c_str());
      bool ok = client.Connect();
      // Counted down even when the connection failed, so that one failing client does not keep the
      // other seven waiting for the whole bound.
      connected.CountDown();
      if (!ok) return 1;
      connected.WaitFor(kEndsWithinMs);  // all start writing together
      for (uint32_t seq = 0; seq < kPerWriter; ++seq) {
        // Even numbers send 10240 bytes, exactly the reader's buffer; odd ones send 101 to 139.
        // Long and short messages from different writers therefore compete for the server.
        std::string m = MakeMessage(w, seq, seq % 2 == 0 ? 10240 : 100 + seq);
        if (!client.Write(m.data(), static_cast<uint32_t>(m.size()))) return 2;
      }
      return 0;
    }));
    ASSERT_EQ(0, writers.back()->Start());
  }
  // Order is promised within one writer only; messages of different writers may interleave freely.
  // Each writer thus has its own expected number, and 8 * 40 = 320 reads take in everything.
  std::vector<uint32_t> next_seq(kWriters, 0);
  for (uint32_t i = 0; i < kWriters * kPerWriter; ++i) {
    std::string m;
    ASSERT_TRUE(ReadMessage(server, m, 10240)) << "after " << i << " messages";
    uint32_t w = 0, seq = 0;
    ASSERT_TRUE(ParseMessage(m, w, seq)) << "message " << i << " is mixed or cut";
    // Must stop the test before the next lines, which use the writer number as an index into
    // next_seq.
    ASSERT_LT(w, kWriters);
    EXPECT_EQ(next_seq[w], seq) << "writer " << w;
    // Continues from the number that came, not from the one expected: if 5 arrives in place of 4,
    // the next expected is 6 and a single gap is reported once.
    next_seq[w] = seq + 1;
  }
  for (auto& t : writers) {
    ASSERT_TRUE(t->WaitEnded(kEndsWithinMs));
    EXPECT_EQ(0, t->ExitCode());
  }
}

TEST_F(NamedPipeTest, OversizedMessageIsDiscardedWholeAndTheNextArrives) {
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  FunctionThread writer([&] {
    CNamedPipe client(name_.c_str());
    // 20000 bytes do not fit the 10240-byte buffer used below, while the small message is the
    // 8-byte header and two derived bytes. Both writes must succeed: the writer is not told that
    // its message was discarded.
    std::string big = MakeMessage(1, 0, 20000), small = MakeMessage(1, 1, 10);
    return client.Connect() && client.Write(big.data(), static_cast<uint32_t>(big.size())) &&
                   client.Write(small.data(), static_cast<uint32_t>(small.size()))
               ? 0
               : 1;
  });
  ASSERT_EQ(0, writer.Start());
  std::string m;
  // The oversized message costs exactly one failed Read. The Read after it has to return the small
  // message, not a remainder of the big one.
  EXPECT_FALSE(ReadMessage(server, m, 10240));
  ASSERT_TRUE(ReadMessage(server, m, 10240));
  uint32_t w = 0, seq = 0;
  ASSERT_TRUE(ParseMessage(m, w, seq));
  EXPECT_EQ(1u, seq);  // nothing of the big one came through
  ASSERT_TRUE(writer.WaitEnded(kEndsWithinMs));
  EXPECT_EQ(0, writer.ExitCode());
}

TEST_F(NamedPipeTest, WriteLargerThanTheMaximumFails) {
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  CNamedPipe client(name_.c_str());
  ASSERT_TRUE(client.Connect());
  // One byte past the limit. The client is connected first, so the refusal cannot come from a
  // missing connection.
  std::vector<char> huge(kPipeMaxMessage + 1, 'x');
  EXPECT_FALSE(client.Write(huge.data(), static_cast<uint32_t>(huge.size())));
}

// A peer that leaves while another's message waits: the waiting message is
// delivered at once, whatever turn the server was at when the peer left.
TEST_F(NamedPipeTest, MessageWaitingBesideAClosedPeerIsDeliveredAtOnce) {
  const std::string name = PipeName("turns");
  CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create());
  std::vector<std::unique_ptr<CNamedPipe>> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(new CNamedPipe(name.c_str()));
    ASSERT_TRUE(clients.back()->Connect());
  }
  char buffer[64];
  uint32_t count = 0;
  // This first exchange makes the server serve client 1 before client 0 leaves, so the second Read
  // does not start from a fresh server.
  ASSERT_TRUE(clients[1]->Write("m1", 2));
  ASSERT_TRUE(server.Read(buffer, sizeof buffer, count, 5000));
  EXPECT_EQ("m1", std::string(buffer, count));
  // The second message and the first client's leaving arrive together.
  ASSERT_TRUE(clients[1]->Write("m2", 2));
  // Destroying the object closes its connection. It happens before the Read, so that the Read
  // finds the closed peer and the waiting message together and must not fail or wait because of
  // the former.
  clients[0].reset();
  ASSERT_TRUE(server.Read(buffer, sizeof buffer, count, 5000));
  EXPECT_EQ("m2", std::string(buffer, count));
}

// A client whose server went away connects again, to the next server of
// the name, with the same object.
TEST_F(NamedPipeTest, ClientConnectsAgainAfterItsServerWent) {
  const std::string name = PipeName("again");
  CNamedPipe client(name.c_str());
  {
    // The block ends the first server while the client object lives on, and frees the name for the
    // second server's Create.
    CNamedPipe first(name.c_str());
    ASSERT_TRUE(first.Create());
    ASSERT_TRUE(client.Connect());
  }
  EXPECT_FALSE(client.Write("lost", 4));
  CNamedPipe second(name.c_str());
  ASSERT_TRUE(second.Create());
  ASSERT_TRUE(client.Connect());
  ASSERT_TRUE(client.Write("again", 5));
  char buffer[16];
  uint32_t count = 0;
  ASSERT_TRUE(second.Read(buffer, sizeof buffer, count, 5000));
  EXPECT_EQ("again", std::string(buffer, count));
}

TEST_F(NamedPipeTest, IdleClientDoesNotHoldUpOthers) {
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  CNamedPipe idle(name_.c_str());
  ASSERT_TRUE(idle.Connect());
  std::string m;
  EXPECT_FALSE(ReadMessage(server, m, 1024, 0));  // takes the idle one in, nothing to read
  FunctionThread writer([&] {
    CNamedPipe client(name_.c_str());
    std::string msg = MakeMessage(2, 0, 100);
    return client.Connect() && client.Write(msg.data(), static_cast<uint32_t>(msg.size())) ? 0 : 1;
  });
  ASSERT_EQ(0, writer.Start());
  ASSERT_TRUE(ReadMessage(server, m, 1024));
  uint32_t w = 0, seq = 0;
  ASSERT_TRUE(ParseMessage(m, w, seq));
  EXPECT_EQ(2u, w);
  ASSERT_TRUE(writer.WaitEnded(kEndsWithinMs));
}

TEST_F(NamedPipeTest, WriteAfterTheServerWentFailsAndTheProcessLives) {
  // Held by pointer so that the server can be destroyed while the client stays connected.
  auto server = std::make_unique<CNamedPipe>(name_.c_str());
  ASSERT_TRUE(server->Create());
  CNamedPipe client(name_.c_str());
  ASSERT_TRUE(client.Connect());
  server.reset();
  std::string m = MakeMessage(1, 0, 100);
  // The first write meets the lost peer, the second a client that already failed. Both must come
  // back as false: on Linux, writing to a closed peer can raise SIGPIPE, whose default action ends
  // the process.
  EXPECT_FALSE(client.Write(m.data(), static_cast<uint32_t>(m.size())));
  EXPECT_FALSE(client.Write(m.data(), static_cast<uint32_t>(m.size())));
  EXPECT_NE(0, client.LastError());
}

TEST_F(NamedPipeTest, WriteToAReaderThatNeverReadsEndsFalse) {
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  CNamedPipe client(name_.c_str());
  ASSERT_TRUE(client.Connect());
  std::vector<char> big(1u << 20, 'b');  // a few fill every buffer on the way
  // Caps the loop at 64 writes of 1 MiB, so the test ends even if nothing ever blocks. A count
  // below 64 means that a write returned false.
  int writes = 0;
  while (writes < 64 && client.Write(big.data(), static_cast<uint32_t>(big.size()))) ++writes;
  EXPECT_LT(writes, 64) << "writes never blocked";
}

TEST_F(NamedPipeTest, ClientGoneMidStreamDoesNotStopTheServer) {
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  {
    CNamedPipe first(name_.c_str());
    ASSERT_TRUE(first.Connect());
    std::string m = MakeMessage(1, 0, 100);
    ASSERT_TRUE(first.Write(m.data(), static_cast<uint32_t>(m.size())));
  }  // gone before the server read anything
  std::string m;
  ASSERT_TRUE(ReadMessage(server, m));  // what it wrote before going still arrives
  FunctionThread writer([&] {
    CNamedPipe second(name_.c_str());
    std::string msg = MakeMessage(2, 0, 100);
    return second.Connect() && second.Write(msg.data(), static_cast<uint32_t>(msg.size())) ? 0 : 1;
  });
  ASSERT_EQ(0, writer.Start());
  ASSERT_TRUE(ReadMessage(server, m));
  uint32_t w = 0, seq = 0;
  ASSERT_TRUE(ParseMessage(m, w, seq));
  // Writer 2 is the second client, so this shows that the server took in a new connection after
  // the first one closed.
  EXPECT_EQ(2u, w);
  ASSERT_TRUE(writer.WaitEnded(kEndsWithinMs));
}

TEST_F(NamedPipeTest, SecondServerOnALiveNameIsRefused) {
  auto first = std::make_unique<CNamedPipe>(name_.c_str());
  ASSERT_TRUE(first->Create());
  CNamedPipe second(name_.c_str());
  EXPECT_FALSE(second.Create());
  // The first still serves.
  CNamedPipe client(name_.c_str());
  ASSERT_TRUE(client.Connect());
  std::string m = MakeMessage(1, 0, 50), got;
  ASSERT_TRUE(client.Write(m.data(), static_cast<uint32_t>(m.size())));
  ASSERT_TRUE(ReadMessage(*first, got));
  EXPECT_EQ(m, got);
  // Once it is gone the name is free again.
  first.reset();
  // The refused second object still exists here, so this also checks that its failed Create left
  // it holding nothing of the name.
  CNamedPipe third(name_.c_str());
  EXPECT_TRUE(third.Create());
}

TEST_F(NamedPipeTest, ConnectToNobodyFailsFastAndMayBeRetried) {
  CNamedPipe client(name_.c_str());
  uint32_t start = GetTimeSinceStart();
  EXPECT_FALSE(client.Connect());
  EXPECT_LT(GetTimeSinceStart() - start, kPipeConnectTimeoutMs);  // no waiting for nobody
  EXPECT_FALSE(WaitPipeServer(name_.c_str(), 200));
  EXPECT_EQ(kInvalidOsHandle, OpenPipeForWrite(name_.c_str()));

  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  // The same object that failed to connect above is used again; a failed Connect must leave it fit
  // for another try.
  ASSERT_TRUE(client.Connect());
  std::string m = MakeMessage(3, 0, 64), got;
  ASSERT_TRUE(client.Write(m.data(), static_cast<uint32_t>(m.size())));
  ASSERT_TRUE(ReadMessage(server, got));
  EXPECT_EQ(m, got);
}

TEST_F(NamedPipeTest, WrongSideCallsFail) {
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  // An object keeps the side it took: after Create it can only serve, after Connect it can only
  // write. The calls below try each side's forbidden ones while the object is in working order.
  EXPECT_FALSE(server.Create());
  EXPECT_FALSE(server.Connect());
  EXPECT_FALSE(server.Write("x", 1));
  CNamedPipe client(name_.c_str());
  ASSERT_TRUE(client.Connect());
  char buffer[16];
  uint32_t count = 0;
  // The limit of 0 keeps the test from hanging should the Read be accepted by mistake.
  EXPECT_FALSE(client.Read(buffer, sizeof buffer, count, 0));
  EXPECT_FALSE(client.Create());
}

// Names that try to leave the pipe namespace: each maps to one entry in it
// and serves under that name, or is refused outright (no path, no server).
TEST_F(NamedPipeTest, HostileNamesStayInsideThePipeNamespace) {
  // Taken as paths, several of these would climb out of the pipe directory or start at the root;
  // others carry a separator, an escape sequence, a suffix or white space that a mapping could
  // confuse with its own.
  const std::string stem = PipeName("esc");
  const std::vector<std::string> names = {
      "../" + stem, stem + "/b", "..", ".", "/abs-" + stem, "a/../../" + stem,
      "back\\slash-" + stem, "%2F" + stem, stem + ".lock", "sp ace\t" + stem};
  const std::string prefix = os_test::PipePathPrefix();
  // The servers stay alive to the end of the test, so all accepted names are served at once. Two
  // names mapped to one entry would make the later Create fail, and the listing below needs live
  // servers.
  std::vector<std::unique_ptr<CNamedPipe>> servers;
  std::vector<std::string> served, paths;
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    std::string path = PipePath(name.c_str());
    servers.emplace_back(new CNamedPipe(name.c_str()));
    if (path.empty()) {
      EXPECT_FALSE(servers.back()->Create());
      continue;
    }
    ASSERT_EQ(0u, path.compare(0, prefix.size(), prefix));
    // The search starts after the prefix, which may hold separators itself. None may follow it, so
    // the name is one entry directly inside the namespace.
    EXPECT_EQ(std::string::npos, path.find_first_of(os_test::PathSeparators(), prefix.size()));
    ASSERT_TRUE(servers.back()->Create());
    served.push_back(name);
    paths.push_back(path);
  }
  // Refusing a name is allowed, so without this check a layer that refused every one of them would
  // pass.
  EXPECT_FALSE(served.empty());
  // Distinct names never share an entry.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths.end(), std::adjacent_find(paths.begin(), paths.end()));

  // Where listing is supported, it has to give back the names as the callers passed them, not the
  // form in which they are stored.
  std::vector<std::string> listed;
  if (ListNamedPipes(listed)) {
    for (const std::string& name : served)
      EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), name)) << name;
  }
}

TEST_F(NamedPipeTest, UnusableNamesAreRefused) {
  const std::vector<std::string> names = {"", os_test::OverlongPipeName()};
  for (const std::string& name : names) {
    // Traced by length, because one name is empty and the other too long to be useful in a failure
    // message.
    SCOPED_TRACE(name.size());
    EXPECT_EQ("", PipePath(name.c_str()));
    CNamedPipe server(name.c_str());
    EXPECT_FALSE(server.Create());
    CNamedPipe client(name.c_str());
    EXPECT_FALSE(client.Connect());
  }
}

TEST_F(NamedPipeTest, ListedNamesAreTheLiveServers) {
  std::vector<std::string> listed;
  if (!ListNamedPipes(listed)) GTEST_SKIP() << "this platform cannot list pipes";
  EXPECT_EQ(listed.end(), std::find(listed.begin(), listed.end(), name_));
  {
    CNamedPipe server(name_.c_str());
    ASSERT_TRUE(server.Create());
    ASSERT_TRUE(ListNamedPipes(listed));
    EXPECT_NE(listed.end(), std::find(listed.begin(), listed.end(), name_));
  }
  // The vector still holds the result of the previous call, so the check below also needs
  // ListNamedPipes to replace the contents and not append to them.
  ASSERT_TRUE(ListNamedPipes(listed));
  EXPECT_EQ(listed.end(), std::find(listed.begin(), listed.end(), name_));
}

TEST_F(NamedPipeTest, StopEndsAThreadBlockedInAnInfiniteRead) {
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  // Counted down just before the Read, so the Stop may arrive slightly before the thread blocks.
  // The result is the same, since a stop already requested also makes the Read fail.
  Latch reading(1);
  FunctionThread reader([&] {
    reading.CountDown();
    char buffer[64];
    uint32_t count = 0;
    return server.Read(buffer, sizeof buffer, count, kInfinite) ? 1 : 0;
  });
  ASSERT_EQ(0, reader.Start());
  ASSERT_TRUE(reading.WaitFor(kEndsWithinMs));
  EXPECT_EQ(0, reader.Stop(kEndsWithinMs));
  EXPECT_EQ(0, reader.ExitCode());
}

TEST_F(NamedPipeTest, StopEndsAThreadBlockedInAWrite) {
  CNamedPipe server(name_.c_str());
  ASSERT_TRUE(server.Create());
  Latch blocked_soon(1);
  std::atomic<int> writes{0};
  FunctionThread writer([&] {
    CNamedPipe client(name_.c_str());
    if (!client.Connect()) return 1;
    std::vector<char> big(1u << 20, 'w');
    blocked_soon.CountDown();
    while (client.Write(big.data(), static_cast<uint32_t>(big.size()))) ++writes;
    return 0;
  });
  ASSERT_EQ(0, writer.Start());
  ASSERT_TRUE(blocked_soon.WaitFor(kEndsWithinMs));
  // The writer returns 0 whether its write was ended by the stop or by the time limit, so only the
  // elapsed time can tell the two apart.
  uint32_t start = GetTimeSinceStart();
  EXPECT_EQ(0, writer.Stop(kEndsWithinMs));
  // Ended by the stop, not by the write time limit running out.
  EXPECT_LT(GetTimeSinceStart() - start, kPipeWriteTimeoutMs);
  EXPECT_EQ(0, writer.ExitCode());
}

TEST_F(NamedPipeTest, OutputThroughTheStandardHandleReachesTheServer) {
  CNamedPipe server(name_.c_str());
  // The standard handle carries plain bytes without message framing; a server that has not allowed
  // raw streams closes such a connection.
  server.AllowRawStreams();
  ASSERT_TRUE(server.Create());
  const std::string text = "line through the redirected output\n";
  std::string received;
  Latch serving(1);
  FunctionThread reader([&] {
    serving.CountDown();
    std::vector<char> buffer(4096);
    // A raw stream has no message boundaries and the line may come in several pieces, so the
    // reader collects until it has the full length.
    while (received.size() < text.size()) {
      uint32_t count = 0;
      if (!server.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), count, kEndsWithinMs))
        return 1;
      received.append(buffer.data(), count);
    }
    return 0;
  });
  ASSERT_EQ(0, reader.Start());
  ASSERT_TRUE(serving.WaitFor(kEndsWithinMs));
  ASSERT_TRUE(WaitPipeServer(name_.c_str(), kEndsWithinMs));
  OsHandle handle = OpenPipeForWrite(name_.c_str());
  ASSERT_NE(kInvalidOsHandle, handle);

  // From here until the output is restored, the results are only stored. A failing ASSERT would
  // return at once and leave the process writing into the pipe, gtest's own report included.
  OsHandle saved = os_test::SaveStdOutput();
  bool set = SetStdOutput(handle);
  bool written = set && os_test::WriteStdOutput(text);
  // The old output comes back before the handle is closed, so standard output never refers to a
  // closed handle.
  os_test::RestoreStdOutput(saved);
  os_test::CloseOsHandle(handle);
  ASSERT_TRUE(set);
  ASSERT_TRUE(written);

  // The reader thread fills |received| without a lock, so it may be compared only after that
  // thread has ended.
  ASSERT_TRUE(reader.WaitEnded(kEndsWithinMs));
  EXPECT_EQ(0, reader.ExitCode());
  EXPECT_EQ(text, received);
}

}  // namespace
}  // namespace PLEXA2
