// Windows-only checks of the OS layer: what the named pipes are made of
// (security descriptor, pipe flags, client quality of service, the serving
// mutex) and how the overlapped machinery behaves under load, stop and
// failure. Wine accepts but does not enforce DACLs, PIPE_REJECT_REMOTE_CLIENTS
// or FILE_FLAG_FIRST_PIPE_INSTANCE, so these tests check what was set; only
// real Windows shows the enforcement.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "os/p_os.h"
#include "os/p_proc.h"
#include "os/win/relay_seam.h"
#include "tests/support/child_process.h"
#include "tests/support/os_test_platform.h"
#include "tests/support/test_process.h"

#include <windows.h>
// After <windows.h>, which they need.
#include <aclapi.h>
#include <sddl.h>

namespace {

using PLEXA2::CEvent;
using PLEXA2::CNamedPipe;
using PLEXA2::CThread;
using PLEXA2::kInvalidOsHandle;
using PLEXA2::OsHandle;

// Closes a handle the test opened.
struct HandleCloser {
  void operator()(void* h) const {
    if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
};
using TestHandle = std::unique_ptr<void, HandleCloser>;

// The handle OpenPipeForWrite gives: the process's one relay source, never
// closed (null on failure).
HANDLE OpenedClient(const std::string& name) {
  const OsHandle h = PLEXA2::OpenPipeForWrite(name.c_str());
  return h == kInvalidOsHandle ? nullptr : reinterpret_cast<HANDLE>(h);
}

// A plain client end of the pipe, to look at what the serving side made
// (OpenPipeForWrite's handle is the relay's anonymous pipe, not this).
TestHandle RawClient(const std::string& name) {
  HANDLE h = CreateFileA(PLEXA2::PipePath(name.c_str()).c_str(), GENERIC_WRITE | READ_CONTROL, 0,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  return TestHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

// The current process user's SID as text ("S-1-5-21-...").
std::string CurrentUserSid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return "";
  TestHandle owned(token);
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  std::vector<unsigned char> buffer(needed);
  if (!GetTokenInformation(token, TokenUser, buffer.data(), needed, &needed)) return "";
  char* text = nullptr;
  if (!ConvertSidToStringSidA(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid, &text)) {
    return "";
  }
  std::string sid = text;
  LocalFree(text);
  return sid;
}

std::string SidText(PSID sid) {
  char* text = nullptr;
  if (!ConvertSidToStringSidA(sid, &text)) return "?";
  std::string s = text;
  LocalFree(text);
  return s;
}

bool RunningUnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// A thread that runs a given body: tests say what it does in a lambda.
template <typename Body>
class BodyThread : public CThread {
 public:
  explicit BodyThread(Body body) : body_(std::move(body)) {}
  ~BodyThread() override { Stop(10000); }
  int32_t Run() override { return body_(); }

 private:
  Body body_;
};
template <typename Body>
std::unique_ptr<BodyThread<Body>> MakeThread(Body body) {
  return std::unique_ptr<BodyThread<Body>>(new BodyThread<Body>(std::move(body)));
}

// A message that says who sent it and checks itself: header (client, seq,
// size) then bytes derived from all three.
std::vector<char> MakeMessage(uint32_t client, uint32_t seq, uint32_t size) {
  std::vector<char> m(size);
  uint32_t header[3] = {client, seq, size};
  std::memcpy(m.data(), header, std::min<size_t>(sizeof(header), size));
  for (uint32_t i = sizeof(header); i < size; ++i) {
    m[i] = static_cast<char>((client * 131 + seq * 31 + i) & 0xFF);
  }
  return m;
}

bool CheckMessage(const char* data, uint32_t count, uint32_t* client, uint32_t* seq) {
  uint32_t header[3];
  if (count < sizeof(header)) return false;
  std::memcpy(header, data, sizeof(header));
  if (header[2] != count) return false;
  *client = header[0];
  *seq = header[1];
  return std::memcmp(MakeMessage(header[0], header[1], count).data(), data, count) == 0;
}

constexpr uint32_t kReadTimeoutMs = 10000;  // "it did not hang" bound

TEST(WinPipeNames, MapOnlyIntoThePipeNamespace) {
  struct Case {
    std::string name;
    bool usable;
  };
  const Case cases[] = {
      {"ord#1#gw#3_pipe", true},  {std::string(256, 'p'), true}, {"", false},
      {"..\\evil", false},        {"a/b", false},                 {"\\\\host\\pipe\\x", false},
      {std::string(257, 'p'), false},
      // Win32 path normalization would take these out of the namespace
      // ("..", "."), or make them aliases of another name (trailing dot/space).
      {"..", false},              {".", false},                   {"alias.", false},
      {"alias ", false},          {"a.b c", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name.substr(0, 40));
    const std::string path = PLEXA2::PipePath(c.name.c_str());
    if (c.usable) {
      EXPECT_EQ(path, "\\\\.\\pipe\\" + c.name);
    } else {
      EXPECT_EQ(path, "");
      CNamedPipe server(c.name.c_str());
      EXPECT_FALSE(server.Create());
      CNamedPipe client(c.name.c_str());
      EXPECT_FALSE(client.Connect());
      EXPECT_EQ(PLEXA2::OpenPipeForWrite(c.name.c_str()), kInvalidOsHandle);
    }
  }
}

TEST(WinPipeAccess, DaclAdmitsExactlyTheUserAndSystem) {
  const std::string name = os_test::PipeName("win-dacl");
  CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create()) << server.LastError();
  TestHandle client = RawClient(name);
  ASSERT_TRUE(client) << GetLastError();

  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, &dacl, nullptr, &sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr);
  std::vector<std::string> sids;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    ASSERT_TRUE(GetAce(dacl, i, reinterpret_cast<void**>(&ace)));
    ASSERT_EQ(ace->AceType, ACCESS_ALLOWED_ACE_TYPE);
    sids.push_back(SidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  LocalFree(sd);
  const std::string user = CurrentUserSid();
  ASSERT_FALSE(user.empty());
  EXPECT_EQ(sids, (std::vector<std::string>{user, "S-1-5-18"}));
  // Owned by the user itself (an elevated token would default to the
  // Administrators group): a restarted server checks this before it joins.
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR owner_sd = nullptr;
  ASSERT_EQ(GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner,
                            nullptr, nullptr, nullptr, &owner_sd),
            static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_EQ(SidText(owner), user);
  LocalFree(owner_sd);
}

// The SIDs that |object|'s DACL allows, in order, and its owner's.
std::vector<std::string> AllowedSids(HANDLE object) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  std::vector<std::string> sids;
  if (GetSecurityInfo(object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                      &sd) != ERROR_SUCCESS) {
    return {"(unreadable)"};
  }
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    ACE_HEADER* ace = nullptr;
    if (!GetAce(dacl, i, reinterpret_cast<void**>(&ace)) || ace->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      sids.push_back("(not an allowing ACE)");
      continue;
    }
    sids.push_back(SidText(&reinterpret_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart));
  }
  if (dacl == nullptr) sids.push_back("(no DACL: everyone)");
  LocalFree(sd);
  return sids;
}

// A named object as a squatter of the session makes it first: open to
// everyone.
TestHandle SquatterObject(bool event, const std::string& name) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;GA;;;WD)", SDDL_REVISION_1, &sd, nullptr)) {
    return TestHandle();
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = event ? CreateEventA(&sa, TRUE, FALSE, name.c_str()) : CreateMutexA(&sa, FALSE, name.c_str());
  LocalFree(sd);
  return TestHandle(h);
}

// The mutex that says a name is served is owner-only, as the pipe; one that
// another process made first (open to everyone) does not keep the name
// from being served. Wine reads DACLs back but does not enforce them.
TEST(WinPipeAccess, TheServedMutexIsOwnerOnlyAndASquattersDecidesNothing) {
  const std::string user = CurrentUserSid();
  ASSERT_FALSE(user.empty());
  const std::string name = os_test::PipeName("win-mutex");
  {
    CNamedPipe server(name.c_str());
    ASSERT_TRUE(server.Create()) << server.LastError();
    TestHandle mutex(OpenMutexA(READ_CONTROL, FALSE, ("Local\\plexa-pipe-" + name).c_str()));
    ASSERT_TRUE(mutex) << GetLastError();
    EXPECT_EQ(AllowedSids(mutex.get()), (std::vector<std::string>{user, "S-1-5-18"}));
    CNamedPipe second(name.c_str());
    EXPECT_FALSE(second.Create()) << "a second server of ours";
  }
  const std::string squatted = os_test::PipeName("win-squat");
  TestHandle squatter = SquatterObject(false, "Local\\plexa-pipe-" + squatted);
  ASSERT_TRUE(squatter) << GetLastError();
  CNamedPipe server(squatted.c_str());
  ASSERT_TRUE(server.Create()) << server.LastError();
  CNamedPipe client(squatted.c_str());
  ASSERT_TRUE(client.Connect()) << client.LastError();
  ASSERT_TRUE(client.Write("served", 6));
  char buf[16];
  uint32_t count = 0;
  ASSERT_TRUE(server.Read(buf, sizeof buf, count, kReadTimeoutMs));
  EXPECT_EQ(std::string(buf, count), "served");
}

// The host's stop event is owner-only; one that another process made first
// is refused by the listener (which says so) and never set by a stop
// request.
TEST(WinNamedStop, TheStopEventIsOwnerOnlyAndASquattersIsRefused) {
  const std::string user = CurrentUserSid();
  ASSERT_FALSE(user.empty());
  const std::string name = os_test::PipeName("win-stop");
  {
    PLEXA2::NamedStopListener listener(name);
    EXPECT_EQ(listener.Problem(), "");
    TestHandle event(OpenEventA(READ_CONTROL, FALSE, ("Local\\" + name).c_str()));
    ASSERT_TRUE(event) << GetLastError();
    EXPECT_EQ(AllowedSids(event.get()), (std::vector<std::string>{user, "S-1-5-18"}));
  }
  const std::string squatted = os_test::PipeName("win-stop-squat");
  TestHandle squatter = SquatterObject(true, "Local\\" + squatted);
  ASSERT_TRUE(squatter) << GetLastError();
  PLEXA2::NamedStopListener listener(squatted);
  EXPECT_NE(listener.Problem().find("made the stop event"), std::string::npos) << listener.Problem();
  EXPECT_EQ(PLEXA2::RequestNamedStop(squatted), PLEXA2::NamedStop::kNobody);
  EXPECT_EQ(WaitForSingleObject(squatter.get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the squatter's event was set";
}

TEST(WinPipeAccess, ServedInMessageModeWithRoomForMoreInstances) {
  const std::string name = os_test::PipeName("win-mode");
  CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create());
  TestHandle client = RawClient(name);
  ASSERT_TRUE(client);
  DWORD flags = 0, max_instances = 0;
  ASSERT_TRUE(GetNamedPipeInfo(client.get(), &flags, nullptr, nullptr, &max_instances));
  EXPECT_TRUE(flags & PIPE_TYPE_MESSAGE);
  EXPECT_FALSE(flags & PIPE_SERVER_END);
  EXPECT_GT(max_instances, 8u);  // instances are added when every one has a client
  // PIPE_REJECT_REMOTE_CLIENTS cannot be read back through any API; it is
  // seen only by a remote client on real Windows.
}

TEST(WinPipeAccess, SecondServerOfALiveNameIsRefused) {
  const std::string name = os_test::PipeName("win-second");
  {
    CNamedPipe first(name.c_str());
    ASSERT_TRUE(first.Create());
    CNamedPipe second(name.c_str());
    EXPECT_FALSE(second.Create());
    EXPECT_EQ(second.LastError(), ERROR_ALREADY_EXISTS);
    // The first still serves.
    CNamedPipe client(name.c_str());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Write("x", 1));
    char byte = 0;
    uint32_t count = 0;
    ASSERT_TRUE(first.Read(&byte, 1, count, kReadTimeoutMs));
    EXPECT_EQ(byte, 'x');
  }
  // Once the first has gone, the name is free again.
  CNamedPipe again(name.c_str());
  EXPECT_TRUE(again.Create()) << again.LastError();
}

// A name that someone else serves first, with a pipe open to everyone: the
// layer does not join it (its clients would reach a pipe anyone may serve
// or use), whatever FILE_FLAG_FIRST_PIPE_INSTANCE did.
TEST(WinPipeAccess, PipeOpenToOthersIsNotJoined) {
  const std::string name = os_test::PipeName("win-squat");
  PSECURITY_DESCRIPTOR open_to_all = nullptr;
  ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorA("D:(A;;GA;;;WD)", SDDL_REVISION_1,
                                                                   &open_to_all, nullptr));
  SECURITY_ATTRIBUTES attributes{sizeof(attributes), open_to_all, FALSE};
  TestHandle squatter(CreateNamedPipeA(PLEXA2::PipePath(name.c_str()).c_str(),
                                       PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                       MAXIMUM_WAIT_OBJECTS - 2, 0, 65536, 0, &attributes));
  LocalFree(open_to_all);
  ASSERT_NE(squatter.get(), INVALID_HANDLE_VALUE);
  CNamedPipe server(name.c_str());
  EXPECT_FALSE(server.Create());
  EXPECT_EQ(server.LastError(), ERROR_ACCESS_DENIED);
}

// The server may only identify a client, never act as it.
TEST(WinPipeAccess, ClientsOpenAtIdentificationLevel) {
  const std::string name = os_test::PipeName("win-sqos");
  const std::string path = PLEXA2::PipePath(name.c_str());
  enum class Opener { kConnect, kOpenPipeForWrite };
  for (Opener opener : {Opener::kConnect, Opener::kOpenPipeForWrite}) {
    SCOPED_TRACE(opener == Opener::kConnect ? "Connect" : "OpenPipeForWrite");
    TestHandle server(CreateNamedPipeA(path.c_str(), PIPE_ACCESS_INBOUND,
                                       PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE, 1, 0, 4096, 0,
                                       nullptr));
    ASSERT_NE(server.get(), INVALID_HANDLE_VALUE);
    CNamedPipe client(name.c_str());
    if (opener == Opener::kConnect) {
      ASSERT_TRUE(client.Connect()) << client.LastError();
      ASSERT_TRUE(client.Write("hi", 2));
    } else {
      HANDLE relay_source = OpenedClient(name);
      ASSERT_NE(relay_source, nullptr);
      DWORD written = 0;
      ASSERT_TRUE(WriteFile(relay_source, "hi", 2, &written, nullptr));
    }
    ConnectNamedPipe(server.get(), nullptr);  // already connected: 535
    char buf[4];
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(server.get(), buf, sizeof(buf), &got, nullptr));  // impersonation needs a read
    ASSERT_TRUE(ImpersonateNamedPipeClient(server.get())) << GetLastError();
    HANDLE token = nullptr;
    const BOOL opened = OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token);
    RevertToSelf();
    ASSERT_TRUE(opened) << GetLastError();
    TestHandle owned(token);
    SECURITY_IMPERSONATION_LEVEL level = SecurityDelegation;
    DWORD size = 0;
    ASSERT_TRUE(GetTokenInformation(token, TokenImpersonationLevel, &level, sizeof(level), &size));
    if (RunningUnderWine()) {
      // Wine opens every pipe client at impersonation level, whatever the
      // flags; only real Windows shows the level asked for.
      GTEST_SKIP() << "Wine ignores SECURITY_SQOS_PRESENT (level " << level << ")";
    }
    EXPECT_EQ(level, SecurityIdentification);
  }
}

TEST(WinPipeAccess, ListingIsEitherRealOrRefused) {
  const std::string name = os_test::PipeName("win-list");
  CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create());
  std::vector<std::string> names{"stale"};
  if (PLEXA2::ListNamedPipes(names)) {
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end());
  } else {
    EXPECT_TRUE(names.empty());  // Wine 8 cannot list the pipe namespace
  }
}

TEST(WinPipeIo, StopAndSignalWakeARead) {
  const std::string name = os_test::PipeName("win-wake");
  CEvent ready(true), signalled_back(true), second_back(true);
  std::atomic<int> first_error{0}, stop_error{0};
  std::atomic<bool> first_result{true}, second_result{false}, stop_result{true};
  auto reader = MakeThread([&]() -> int32_t {
    CNamedPipe server(name.c_str());
    if (!server.Create()) return 1;
    char buf[64];
    uint32_t count = 0;
    ready.Set();
    first_result = server.Read(buf, sizeof(buf), count, PLEXA2::kInfinite);  // woken by Signal
    first_error = server.LastError();
    signalled_back.Set();
    second_result = server.Read(buf, sizeof(buf), count, PLEXA2::kInfinite);  // a real message
    second_back.Set();
    stop_result = server.Read(buf, sizeof(buf), count, PLEXA2::kInfinite);   // woken by Stop
    stop_error = server.LastError();
    return 0;
  });
  ASSERT_EQ(reader->Start(), 0);
  ASSERT_EQ(ready.Wait(kReadTimeoutMs), CEvent::kWaitSignalled);
  reader->Signal();
  ASSERT_EQ(signalled_back.Wait(kReadTimeoutMs), CEvent::kWaitSignalled);
  EXPECT_FALSE(first_result);
  EXPECT_EQ(first_error, ERROR_OPERATION_ABORTED);
  {
    CNamedPipe client(name.c_str());
    ASSERT_TRUE(client.Connect());
    ASSERT_TRUE(client.Write("after signal", 12));
  }
  ASSERT_EQ(second_back.Wait(kReadTimeoutMs), CEvent::kWaitSignalled);
  EXPECT_EQ(reader->Stop(kReadTimeoutMs), 0);
  EXPECT_EQ(reader->ExitCode(), 0);
  EXPECT_TRUE(second_result);
  EXPECT_FALSE(stop_result);
  EXPECT_EQ(stop_error, ERROR_OPERATION_ABORTED);
}

// Many writers at once, more than the initial instances, some of them idle
// holders of a connection: every message arrives whole, in order per client.
TEST(WinPipeIo, ManyClientsAtOnceEachMessageWhole) {
  const std::string name = os_test::PipeName("win-many");
  CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create());
  constexpr uint32_t kIdle = 8, kWriters = 10, kPerWriter = 20;
  const uint32_t sizes[] = {12, 100, 4096, 10240, 16385, 70000};
  constexpr uint32_t kSizes = sizeof(sizes) / sizeof(sizes[0]);

  std::vector<std::unique_ptr<CNamedPipe>> idle;
  for (uint32_t i = 0; i < kIdle; ++i) {
    idle.emplace_back(new CNamedPipe(name.c_str()));
    ASSERT_TRUE(idle.back()->Connect()) << i << ": " << idle.back()->LastError();
  }
  CEvent go(true);
  std::atomic<uint32_t> failed_writes{0};
  std::atomic<int32_t> first_error{0};
  std::vector<std::unique_ptr<CThread>> writers;
  for (uint32_t w = 0; w < kWriters; ++w) {
    writers.emplace_back(MakeThread([&, w]() -> int32_t {
      CNamedPipe client(name.c_str());
      if (go.Wait(kReadTimeoutMs) != CEvent::kWaitSignalled || !client.Connect()) {
        int32_t none = 0;
        first_error.compare_exchange_strong(none, client.LastError());
        failed_writes += kPerWriter;
        return 1;
      }
      for (uint32_t s = 0; s < kPerWriter; ++s) {
        const std::vector<char> m = MakeMessage(w, s, sizes[(w + s) % kSizes]);
        if (!client.Write(m.data(), static_cast<uint32_t>(m.size()))) {
          int32_t none = 0;
          first_error.compare_exchange_strong(none, client.LastError());
          ++failed_writes;
        }
      }
      return 0;
    }));
    ASSERT_EQ(writers.back()->Start(), 0);
  }
  go.Set();
  std::vector<uint32_t> next_seq(kWriters, 0);
  std::vector<char> buf(80000);
  uint32_t received = 0;
  for (; received < kWriters * kPerWriter; ++received) {
    uint32_t count = 0, client = 0, seq = 0;
    ASSERT_TRUE(server.Read(buf.data(), static_cast<uint32_t>(buf.size()), count, kReadTimeoutMs))
        << "after " << received << " messages: " << server.LastError()
        << ", failed writes " << failed_writes << " (first error " << first_error << ")";
    ASSERT_TRUE(CheckMessage(buf.data(), count, &client, &seq)) << "message " << received;
    ASSERT_LT(client, kWriters);
    EXPECT_EQ(seq, next_seq[client]++) << "client " << client;
  }
  for (auto& t : writers) EXPECT_TRUE(t->WaitEnded(kReadTimeoutMs));
  EXPECT_EQ(failed_writes, 0u);
  // The idle clients still hold working connections.
  ASSERT_TRUE(idle[0]->Write("late", 4));
  uint32_t count = 0;
  ASSERT_TRUE(server.Read(buf.data(), static_cast<uint32_t>(buf.size()), count, kReadTimeoutMs));
  EXPECT_EQ(std::string(buf.data(), count), "late");
}

TEST(WinPipeIo, OversizeMessageIsDiscardedWholeAndTheNextArrives) {
  const std::string name = os_test::PipeName("win-oversize");
  CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create());
  CNamedPipe client(name.c_str());
  ASSERT_TRUE(client.Connect());
  constexpr uint32_t kBuffer = 10240;
  struct Case {
    uint32_t size;
    bool fits;
  };
  const Case cases[] = {{kBuffer, true}, {kBuffer + 1, false}, {20000, false},
                        {300000, false}, {0, true},           {1, true}};
  // Writes block until read when large, so a thread writes them all.
  std::atomic<uint32_t> failed_writes{0};
  auto writer = MakeThread([&]() -> int32_t {
    for (uint32_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
      const std::vector<char> m = MakeMessage(0, i, cases[i].size);
      if (!client.Write(m.data(), cases[i].size)) ++failed_writes;
    }
    return 0;
  });
  ASSERT_EQ(writer->Start(), 0);
  std::vector<char> buf(kBuffer);
  for (uint32_t i = 0; i < sizeof(cases) / sizeof(cases[0]); ++i) {
    SCOPED_TRACE(cases[i].size);
    uint32_t count = 12345;
    const bool got = server.Read(buf.data(), kBuffer, count, kReadTimeoutMs);
    ASSERT_EQ(got, cases[i].fits) << server.LastError();
    if (got) {
      ASSERT_EQ(count, cases[i].size);
      EXPECT_EQ(std::memcmp(buf.data(), MakeMessage(0, i, count).data(), count), 0);
    } else {
      EXPECT_EQ(server.LastError(), ERROR_MORE_DATA);
    }
  }
  EXPECT_TRUE(writer->WaitEnded(kReadTimeoutMs));
  EXPECT_EQ(failed_writes, 0u);
}

// A message too large for the pipe's buffer is taken only by a read.
constexpr uint32_t kBlockingMessage = 4u * 1024 * 1024;

TEST(WinPipeIo, WriteToAReaderThatNeverReadsFailsWithinTheBound) {
  const std::string name = os_test::PipeName("win-noread");
  CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create());
  CNamedPipe client(name.c_str());
  ASSERT_TRUE(client.Connect());
  std::vector<char> big(kBlockingMessage, 'b');
  const uint32_t start = PLEXA2::GetTimeSinceStart();
  EXPECT_FALSE(client.Write(big.data(), kBlockingMessage));
  EXPECT_EQ(client.LastError(), WAIT_TIMEOUT);
  EXPECT_LT(PLEXA2::GetTimeSinceStart() - start, PLEXA2::kPipeWriteTimeoutMs + 8000);
  // The connection is dropped (part of the message may have gone); the
  // server is not disturbed and serves the next client.
  EXPECT_FALSE(client.Write("x", 1));
  CNamedPipe next(name.c_str());
  ASSERT_TRUE(next.Connect());
  ASSERT_TRUE(next.Write("next", 4));
  char buf[16];
  uint32_t count = 0;
  // The dropped client's partial message, if any, never arrives.
  ASSERT_TRUE(server.Read(buf, sizeof(buf), count, kReadTimeoutMs)) << server.LastError();
  EXPECT_EQ(std::string(buf, count), "next");
}

TEST(WinPipeIo, StopWakesABlockedWrite) {
  const std::string name = os_test::PipeName("win-stopwrite");
  CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create());
  CEvent connected(true);
  std::atomic<bool> result{true};
  std::atomic<int32_t> error{0};
  auto writer = MakeThread([&]() -> int32_t {
    CNamedPipe client(name.c_str());
    if (!client.Connect()) return 1;
    std::vector<char> big(kBlockingMessage, 'b');
    connected.Set();
    result = client.Write(big.data(), kBlockingMessage);
    error = client.LastError();
    return 0;
  });
  ASSERT_EQ(writer->Start(), 0);
  ASSERT_EQ(connected.Wait(kReadTimeoutMs), CEvent::kWaitSignalled);
  EXPECT_EQ(writer->Stop(kReadTimeoutMs), 0);
  EXPECT_EQ(writer->ExitCode(), 0);
  EXPECT_FALSE(result);
  // Stopped, or (had the stop come first) refused at once.
  EXPECT_EQ(error, ERROR_OPERATION_ABORTED);
}

TEST(WinPipeIo, PeerGoneGivesFalseOnBothSides) {
  const std::string name = os_test::PipeName("win-gone");
  auto server = std::make_unique<CNamedPipe>(name.c_str());
  ASSERT_TRUE(server->Create());
  CNamedPipe client(name.c_str());
  ASSERT_TRUE(client.Connect());
  {
    // A client that writes and goes: its message is still read, then its
    // instance serves the next one.
    CNamedPipe brief(name.c_str());
    ASSERT_TRUE(brief.Connect());
    ASSERT_TRUE(brief.Write("bye", 3));
  }
  char buf[8];
  uint32_t count = 0;
  ASSERT_TRUE(server->Read(buf, sizeof(buf), count, kReadTimeoutMs));
  EXPECT_EQ(std::string(buf, count), "bye");
  EXPECT_FALSE(server->Read(buf, sizeof(buf), count, 50));
  EXPECT_EQ(server->LastError(), WAIT_TIMEOUT);

  server.reset();
  EXPECT_FALSE(client.Write("x", 1));
  const int32_t e = client.LastError();
  EXPECT_TRUE(e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA || e == ERROR_PIPE_NOT_CONNECTED) << e;
}

TEST(WinPipeIo, ConnectAndWaitWithoutAServerFailAtOnce) {
  const std::string name = os_test::PipeName("win-none");
  CNamedPipe client(name.c_str());
  EXPECT_FALSE(client.Connect());
  EXPECT_EQ(client.LastError(), ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(PLEXA2::WaitPipeServer(name.c_str(), 0));
  CNamedPipe server(name.c_str());
  ASSERT_TRUE(server.Create());
  // 0 means "do not wait", not the server's default time-out.
  EXPECT_TRUE(PLEXA2::WaitPipeServer(name.c_str(), 0));
}

TEST(WinStdHandles, StandardOutputReachesThePipeAndCanBeCancelled) {
  const std::string name = os_test::PipeName("win-stdout");
  CNamedPipe server(name.c_str());
  server.AllowRawStreams();
  ASSERT_TRUE(server.Create());
  const OsHandle pipe = PLEXA2::OpenPipeForWrite(name.c_str());
  ASSERT_NE(pipe, kInvalidOsHandle);
  const OsHandle saved = os_test::SaveStdOutput();
  ASSERT_TRUE(PLEXA2::SetStdOutput(pipe));
  const bool wrote = os_test::WriteStdOutput("line one");
  ASSERT_TRUE(PLEXA2::SetStdOutput(kInvalidOsHandle));
  EXPECT_EQ(GetStdHandle(STD_OUTPUT_HANDLE), INVALID_HANDLE_VALUE);
  os_test::RestoreStdOutput(saved);
  ASSERT_TRUE(wrote);
  char buf[32];
  uint32_t count = 0;
  ASSERT_TRUE(server.Read(buf, sizeof(buf), count, kReadTimeoutMs));
  EXPECT_EQ(std::string(buf, count), "line one");
  os_test::CloseOsHandle(pipe);
}


// ---- The relay's exit flush ----
//
// A child (this test program again, running the helper below) redirects
// into a pipe this test serves, writes one line and exits while the relay
// holds that line between its read and the passing on: the seam's hook
// waits for the exit to begin and then for the exit flush to have waited
// for the relay. A flush that took the held line for nothing would let the
// process end first, and the line would never come.
//
// (The other moment a line can be lost in, a read the system has given
// bytes whose completion the relay thread has not yet taken, cannot be held
// open from inside the process: the completion reaches that thread however
// it is held. It shows only when the machine does not run the relay thread
// in time, as under a loaded parallel run of this suite.)

constexpr char kRelayPipeVariable[] = "PLEXA_TEST_RELAY_EXIT_PIPE";
constexpr char kLastWords[] = "the last line before the exit\n";

HANDLE g_exit_begun = nullptr;

TEST(WinRelayExitHelper, DISABLED_WritesAndExits) {
  const char* name = std::getenv(kRelayPipeVariable);
  if (name == nullptr) GTEST_SKIP() << "run by WinRelayExit only";
  const HANDLE relay = OpenedClient(name);  // makes the relay, whose exit flush atexit runs last
  ASSERT_NE(relay, nullptr);
  g_exit_begun = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::atexit([] { SetEvent(g_exit_begun); });  // runs before the relay's flush
  PLEXA2::relay_seam::SetAfterReadHook([] {
    WaitForSingleObject(g_exit_begun, kReadTimeoutMs);
    // The flush may have waited already while the line was still in the
    // source; what counts is a wait that comes now, with the line in the
    // relay's hands and the source empty.
    const uint32_t seen = PLEXA2::relay_seam::ExitFlushWaits();
    const uint64_t end = GetTickCount64() + kReadTimeoutMs;
    while (PLEXA2::relay_seam::ExitFlushWaits() == seen && GetTickCount64() < end) Sleep(1);
  });
  DWORD written = 0;
  ASSERT_TRUE(WriteFile(relay, kLastWords, sizeof kLastWords - 1, &written, nullptr));
  std::exit(0);
}

TEST(WinRelayExit, TheExitFlushSeesBytesTheRelayHasJustRead) {
  const std::string name = os_test::PipeName("win-relay-exit");
  CNamedPipe server(name.c_str());
  server.AllowRawStreams();
  ASSERT_TRUE(server.Create());
  char self[MAX_PATH] = {};
  ASSERT_GT(GetModuleFileNameA(nullptr, self, MAX_PATH), 0u);
  const std::string dir = test_support::MakeTempDir("win-relay-exit");
  test_support::SetEnv(kRelayPipeVariable, name);
  int code = -1;
  {
    test_support::ChildProcess child({self, "--gtest_also_run_disabled_tests",
                                      "--gtest_filter=WinRelayExitHelper.DISABLED_WritesAndExits"},
                                     dir + "\\child.out", dir + "\\child.err");
    ASSERT_TRUE(child.started());
    code = child.Wait(std::chrono::seconds(60));
  }
  test_support::SetEnv(kRelayPipeVariable, "");
  EXPECT_EQ(code, 0) << test_support::ReadFile(dir + "\\child.out");
  std::string got;
  char buf[256];
  uint32_t count = 0;
  while (got.size() < sizeof kLastWords - 1 && server.Read(buf, sizeof buf, count, kReadTimeoutMs)) {
    got.append(buf, count);
  }
  EXPECT_EQ(got, kLastWords) << "lost at the exit";
  test_support::RemoveTempDir(dir);
}

// ---- A message left incomplete ----
//
// A client whose write of a large message is cancelled after the server has
// taken its first part leaves the server mid-message, with nothing of the
// message coming. The server closes such a connection once it has seen no
// progress for the write bound; bytes that came while the server was not
// reading (a read completed, its bytes not taken yet) are progress. The
// server here reads again only after the bound has passed.
TEST(WinPipeIo, AnIncompleteMessageIsClosedOnlyAfterTheBoundWithoutProgress) {
  static const struct {
    const char* what;
    bool bytes_before_the_bound;  // the client writes again before the bound passes
  } cases[] = {{"bytes came while the server was not reading: kept", true},
               {"nothing came: closed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = os_test::PipeName("win-incomplete");
    CNamedPipe server(name.c_str());
    ASSERT_TRUE(server.Create());
    TestHandle client(CreateFileA(PLEXA2::PipePath(name.c_str()).c_str(), GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr));
    ASSERT_NE(client.get(), INVALID_HANDLE_VALUE);
    std::vector<char> buf(1 << 20);
    uint32_t count = 0;
    ASSERT_FALSE(server.Read(buf.data(), static_cast<uint32_t>(buf.size()), count, 100));  // connected, reading
    TestHandle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    auto write = [&](const std::vector<char>& bytes, bool cancel) {
      OVERLAPPED o{};
      o.hEvent = event.get();
      ResetEvent(o.hEvent);
      const BOOL done = WriteFile(client.get(), bytes.data(), static_cast<DWORD>(bytes.size()), nullptr, &o);
      if (!done && GetLastError() != ERROR_IO_PENDING) return false;
      if (cancel) CancelIoEx(client.get(), &o);
      DWORD n = 0;
      return GetOverlappedResult(client.get(), &o, &n, TRUE) && n == bytes.size();
    };
    // More than the pipe holds: the write waits, the server's read takes a
    // first part, and the cancel drops the rest.
    const std::vector<char> large(200 * 1024, 'a');
    EXPECT_FALSE(write(large, true));
    ASSERT_FALSE(server.Read(buf.data(), static_cast<uint32_t>(buf.size()), count, 200));  // mid-message
    EXPECT_EQ(server.LastError(), WAIT_TIMEOUT);
    const std::vector<char> small(100, 'b');
    if (c.bytes_before_the_bound) ASSERT_TRUE(write(small, false));
    Sleep(PLEXA2::kPipeWriteTimeoutMs + 500);
    const bool read = server.Read(buf.data(), static_cast<uint32_t>(buf.size()), count, 500);
    if (c.bytes_before_the_bound) {
      // The connection stays; what came is read (glued to the first part,
      // as the bytes of one message: this client broke the framing itself).
      ASSERT_TRUE(read) << server.LastError();
      ASSERT_GT(count, small.size());
      EXPECT_EQ(std::string(buf.data() + count - small.size(), small.size()), std::string(small.begin(), small.end()));
      ASSERT_TRUE(write(small, false));
      ASSERT_TRUE(server.Read(buf.data(), static_cast<uint32_t>(buf.size()), count, kReadTimeoutMs));
      EXPECT_EQ(count, small.size());
    } else {
      EXPECT_FALSE(read);
      EXPECT_FALSE(write(small, false)) << "the connection should have been closed";
    }
  }
}

}  // namespace

