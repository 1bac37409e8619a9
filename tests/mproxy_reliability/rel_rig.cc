// The reliability tests' helpers, and the test program's environment: on
// Linux the pipes live in a fresh private directory "<base>/rt", and <base>
// holds nothing else, so a test can tell that no file appeared outside.
#include "tests/mproxy_reliability/rel_rig.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "mproxy/remote/remote_thread.h"

#ifdef _WIN32
#include <process.h>
#else
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace rel {
namespace {

using plexa::reference::Message;

int32_t ProcessId() { return static_cast<int32_t>(os_test::ProcessId()); }

struct Dirs {
  std::string parent;
  std::string dir;
};

// The function-local static makes the directories once, on the first call from whichever thread.
// On Windows both strings stay empty, which is why callers test PipeDirParent().empty() before
// they look inside.
const Dirs& GetDirs() {
  static const Dirs dirs = [] {
    Dirs d;
#ifndef _WIN32
    d.parent = os_test::MakeTempTestDir("mproxy-rel");  // removed at exit
    d.dir = d.parent + "/rt";
    if (mkdir(d.dir.c_str(), 0700) != 0) {
      perror("mkdir");
      std::abort();
    }
    // Set for the whole process, so a test that needs the default lookup has to unset it for its
    // own scope and put it back.
    setenv("PLEXA_PIPE_DIR", d.dir.c_str(), 1);
#endif
    return d;
  }();
  return dirs;
}

class PipeDirEnvironment : public ::testing::Environment {
 public:
  // Runs before the first test, so the variable is in place before a test body asks for a pipe
  // path.
  void SetUp() override { GetDirs(); }
};

// Registered during static initialization, ahead of RUN_ALL_TESTS. GoogleTest owns the object and
// deletes it, so it must not be freed here.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PipeDirEnvironment);

// Systems stay reachable until the process ends (never destroyed).
std::vector<System*>* const kSystems = new std::vector<System*>;

// Shared by every System in the process and not reset between tests: a test that advances it moves
// the clock for later ones too.
std::atomic<uint32_t> g_tick_offset{0};

constexpr uint32_t kToolBufferSize = 4u << 20;
// The length is given because the text holds NULs: 4 + 5 + 6 = 15 bytes. The literals are split so
// that "\0" followed by a digit isn't read as one longer octal escape, such as "\05".
const std::string kHeartbeat("3=2\0" "5=33\0" "11=-1\0", 15);

// The longest result fits: 24 characters of prefix, 11 for -2147483648 and the NUL make 36 of the
// 40 bytes.
std::string AnswerPipeName(int32_t client_no) {
  char name[40];
  std::snprintf(name, sizeof name, "esb_local_manage_client:%ld", static_cast<long>(client_no));
  return name;
}

// QueryInterface returns 0 when it fails, unlike Init, where 0 is success. The cast is unchecked,
// so T has to be the interface that the identifier stands for.
template <typename T>
T* QueryFacet(CMProxy* proxy, const char* identifier) {
  IKnown* known = nullptr;
  if (proxy->QueryInterface(identifier, &known) == 0 || known == nullptr) return nullptr;
  return static_cast<T*>(known);
}

}  // namespace

bool UnderSanitizer() {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return true;
#else
  return false;
#endif
}

const std::string& PipeDir() { return GetDirs().dir; }
const std::string& PipeDirParent() { return GetDirs().parent; }

// Process 123456 asking with stem "ra" on the third call gets "ra23456_3". The result is cut at 39
// characters, and a long stem would push out the very tail that makes it unique, so keep stems
// short.
std::string UniqueName(const char* stem) {
  static std::atomic<int32_t> serial{0};
  char text[40];
  std::snprintf(text, sizeof text, "%s%ld_%ld", stem, static_cast<long>(ProcessId() % 100000),
                static_cast<long>(++serial));
  return text;
}

// Process 1234 gets 12340001 on its first call. The largest value, 199999 * 10000 + 9999 =
// 1999999999, still fits an int32_t. Numbers repeat after 10000 calls in one process.
int32_t UniqueClientNo() {
  static std::atomic<int32_t> serial{0};
  return (ProcessId() % 200000) * 10000 + (++serial % 10000);
}

uint32_t TestTick() { return PLEXA2::GetTimeSinceStart() + g_tick_offset.load(); }
void AdvanceTestTick(uint32_t ms) { g_tick_offset.fetch_add(ms); }

// The entry is counted before the wait, so WaitEntered can tell that a caller is held inside. The
// wait is bounded: a test that fails before Open delays the worker but doesn't hang it for good.
// Once open, later callers pass straight through.
void Gate::Enter() {
  std::unique_lock<std::mutex> lock(mu_);
  ++entered_;
  cv_.notify_all();
  cv_.wait_for(lock, std::chrono::milliseconds(kEndsWithinMs), [this] { return open_; });
}

bool Gate::WaitEntered(int n, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return entered_ >= n; });
}

void Gate::Open() {
  std::lock_guard<std::mutex> lock(mu_);
  open_ = true;
  cv_.notify_all();
}

GatedEcho::GatedEcho() {
  // The hook captures this, so the object must stay at its address as long as the plug-in can be
  // called. Requests without gate "1" pass without touching the gate.
  plugin.on_request = [this](IUnPacker* request) {
    const char* gate_field = request->GetStr("gate");
    if (gate_field != nullptr && std::strcmp(gate_field, "1") == 0) gate.Enter();
  };
}

// All columns are declared first, then the values follow in the same order; a field added to one
// loop alone would shift the rest. An empty string means that packing failed.
std::string RequestPacket(plexa::reference::PackService& pack, const char* plugin,
                          int32_t function_id, const Fields& extra) {
  IPacker* packer = pack.GetPacker(2);
  if (packer == nullptr) return std::string();
  packer->BeginPack();
  packer->AddField("plugin_id", 'S', 255, 0);
  packer->AddField("function_id", 'S', 255, 0);
  for (const auto& field : extra) packer->AddField(field.first.c_str(), 'S', 255, 0);
  packer->AddStr(plugin);
  packer->AddInt(function_id);
  for (const auto& field : extra) packer->AddStr(field.second.c_str());
  std::string bytes;
  if (packer->EndPack() == 0) {
    void* buffer = packer->GetPackBuf();
    // Copied by length, since the packet may hold NULs, and before FreeMem gives the buffer back.
    bytes.assign(static_cast<const char*>(buffer), static_cast<size_t>(packer->GetPackLen()));
    packer->FreeMem(buffer);
  }
  packer->Release();
  return bytes;
}

std::string RequestId(const std::string& owner, int64_t n) {
  return owner + "-" + std::to_string(n);
}

namespace {
// Splits at the last dash, so a negative client number works: "c-1-3" gives owner "c-1" and n 3.
// "after-object" has no number behind its dash, gives n 0 and is refused. On refusal owner may
// already be changed, so callers set it again.
bool SplitId(const std::string& id, std::string& owner, size_t& n) {
  const size_t dash = id.rfind('-');
  if (dash == std::string::npos || dash + 1 >= id.size()) return false;
  owner = id.substr(0, dash);
  n = static_cast<size_t>(std::strtoull(id.c_str() + dash + 1, nullptr, 10));
  return n > 0;
}
}  // namespace

void IdCounts::Add(const std::string& id) {
  std::string owner;
  size_t n = 0;
  if (!SplitId(id, owner, n)) owner = id, n = 1;
  std::vector<uint8_t>& counts = owners_[owner];
  // Slot n - 1 counts id n, so memory follows the largest number, not how many ids came. Doubling
  // keeps growth cheap: with 4 slots, n = 5 makes 8.
  if (counts.size() < n) counts.resize(std::max(n, counts.size() * 2));
  // Stops at 255 instead of wrapping to 0, which would make a much repeated id look as if it had
  // never come.
  if (counts[n - 1] < 255) ++counts[n - 1];
  max_ = std::max<int32_t>(max_, counts[n - 1]);
}

int32_t IdCounts::Count(const std::string& id) const {
  std::string owner;
  size_t n = 0;
  if (!SplitId(id, owner, n)) owner = id, n = 1;
  auto it = owners_.find(owner);
  if (it == owners_.end() || it->second.size() < n) return 0;
  return it->second[n - 1];
}

// ---- System ----

System* System::Make(int32_t workers) {
  return MakeNamed(workers, UniqueName("ra"), "1", UniqueName("rs"), "2");
}

// Sets up configuration and services only. The proxy is made in Build, so a test can still
// register plug-ins or set factory_override in between.
System* System::MakeNamed(int32_t workers, const std::string& app_name, const std::string& app_id,
                          const std::string& svr_name, const std::string& svr_id) {
  System* s = new System;
  kSystems->push_back(s);
  s->plugin.Child("args").SetAttribute("thread_num", std::to_string(workers));
  s->pub.Child("AppInfo")
      .SetAttribute("AppName", app_name)
      .SetAttribute("AppID", app_id)
      .SetAttribute("SvrName", svr_name)
      .SetAttribute("SvrID", svr_id);
  s->app = (app_name + "#" + app_id).substr(0, 36);
  s->server = (svr_name + "#" + svr_id).substr(0, 36);
  s->core.Register(kEcho, &s->echo.plugin);
  s->bus = new plexa::reference::Bus(s->factory);
  return s;
}

// Services, configuration, name and tick source are all given before Init. No thread is started
// here; that takes Attach and then Start.
bool System::Build() {
  proxy = CreateMProxyInstance();
  if (proxy == nullptr) return false;
  proxy->SetTickSource(&TestTick);
  IIoC* ioc = QueryFacet<IIoC>(proxy, plexa_id::kIoC);
  if (ioc == nullptr) return false;  // the host cannot wire it
  ioc->SetDependService(plexa_id::kCore, &core);
  ioc->SetDependService(plexa_id::kPackService, &pack);
  ioc->SetDependService(plexa_id::kMessageFactory,
                        factory_override != nullptr ? static_cast<IKnown*>(factory_override)
                                                    : static_cast<IKnown*>(&factory));
  ioc->SetDependService(plexa_id::kLog, &log);
  ioc->SetConfig("plugin", &plugin);
  ioc->SetConfig("pub", &pub);
  proxy->SetName(kSelf);
  return proxy->Init() == 0;
}

bool System::Attach() {
  if (proxy == nullptr) return false;
  bus->Attach(proxy);
  manager = QueryFacet<IManager>(proxy, plexa_id::kManager);
  if (manager == nullptr) return false;
  // Lets requests addressed to kSelf, such as those of Tool::SendStatus, find the proxy's own
  // manager through the core.
  core.Register(kSelf, manager);
  return true;
}

int32_t System::Start() { return manager != nullptr ? manager->OnEvent(1, 0, 0, nullptr) : -1; }

// Works at any stage: without a proxy there is nothing to stop, and without Attach the threads are
// stopped directly. The two waits each get the full timeout, so the call can take up to twice
// timeout_ms.
bool System::StopAndWait(uint32_t timeout_ms) {
  if (proxy == nullptr) return true;
  if (manager != nullptr) {
    manager->OnEvent(2, 0, 0, nullptr);
  } else {
    proxy->StopThreads(nullptr);
  }
  const bool ended = AllThreadsEnded(timeout_ms);
  // Answers the workers sent before they ended may still be on their way to
  // a test's collector, which ends with the test: let the bus deliver them.
  return bus->WaitIdle(timeout_ms) && ended;
}

// One deadline covers all threads: if the first takes 3000 of 5000 ms, the others share the
// remaining 2000. The &= doesn't short-circuit, so each thread is still waited for after an
// earlier one has timed out.
bool System::AllThreadsEnded(uint32_t timeout_ms) {
  if (proxy == nullptr) return true;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  auto left = [&] {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                  end - std::chrono::steady_clock::now()).count();
    return static_cast<uint32_t>(ms > 0 ? ms : 0);
  };
  bool ended = true;
  for (int32_t n = 0; n < proxy->worker_count_; ++n) {
    if (proxy->workers_[n] != nullptr) ended &= proxy->workers_[n]->WaitEnded(left());
  }
  if (proxy->local_thread_ != nullptr) ended &= proxy->local_thread_->WaitEnded(left());
  if (proxy->pipe_thread_ != nullptr) ended &= proxy->pipe_thread_->WaitEnded(left());
  // Closed once its thread has ended, as the local rig does (see there):
  // Wine sometimes kills at exit a process that still holds a pipe whose
  // overlapped operations were left by a thread that is gone.
  if (ended) {
    // Only after every thread has ended, since one still running could be using the pipe. The null
    // makes a second call harmless.
    delete proxy->server_pipe_;
    proxy->server_pipe_ = nullptr;
  }
  return ended;
}

// Uses EXPECT because ASSERT needs a function returning void; after a failure the caller still
// gets the System.
System* System::Running(int32_t workers) {
  System* s = Make(workers);
  EXPECT_TRUE(s->Build());
  EXPECT_TRUE(s->Attach());
  EXPECT_EQ(s->Start(), 0);
  EXPECT_TRUE(s->WaitPipeServing());
  return s;
}

bool System::WaitPipeServing() {
  return WaitUntil([this] { return proxy->readTimes.load() >= 1; });
}

std::string System::LocalRequestBytes(int32_t client_no, const char* plugin,
                                      const std::string& packet) {
  IEsbMessage* message = factory.CreateMessage();
  if (message == nullptr) return std::string();
  message->Prepare(1, 1);
  IEsbItem* route = message->GetItem(esb_tag::kLocalRoute);
  route->SetString(app.c_str(), 0);
  route->SetString(server.c_str(), 2);
  route->SetString(plugin, 3);
  message->GetItem(esb_tag::kClientNo)->SetInt(client_no, 0);
  message->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  int32_t length = 0;
  const char* bytes = message->GetBuffer(&length);
  // The bytes belong to the message, so they are copied before Release.
  std::string copy(bytes, static_cast<size_t>(length));
  message->Release();
  return copy;
}

// The caller owns the result and must release it if the bus doesn't take it, as when Request
// returns no positive value.
IEsbMessage* System::RemoteRequest(const char* plugin, const std::string& packet) {
  IEsbMessage* message = factory.CreateMessage();
  if (message == nullptr) return nullptr;
  message->Prepare(1, 1);
  message->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  return message;
}

// ---- RemoteCollector ----

plexa::reference::Bus::AnswerCallback RemoteCollector::Callback() {
  return [this](IEsbMessage* answer) { Record(answer); };
}

// Sorts each answer into one class: return code -1 with an error number is busy, code 0 with a
// readable req_id is answered, and the rest is other. A -1 without an error number thus counts as
// other.
void RemoteCollector::Record(IEsbMessage* answer) {
  Message* m = Message::From(answer);
  std::string id;
  bool busy = m->HasValueAt(esb_tag::kErrorNo) && m->IntAt(esb_tag::kReturnCode) == -1;
  bool has_id = false;
  if (!busy && m->IntAt(esb_tag::kReturnCode) == 0) {
    if (plexa::reference::Item* packet = m->FindItem(esb_tag::kPacket)) {
      plexa::reference::Table table = plexa::reference::ReadTable(pack_, packet->raw());
      if (const std::string* value = table.Find("req_id")) {
        id = *value;
        has_id = true;
      }
    }
  }
  // m is the same message, so neither may be used from here on; id is already a copy.
  answer->Release();
  std::lock_guard<std::mutex> lock(mu_);
  if (busy) {
    ++busy_;
  } else if (has_id) {
    ++answered_;
    per_id_.Add(id);
  } else {
    ++other_;
  }
  cv_.notify_all();
}

// Counts all three classes, so an unexpected refusal ends the wait and shows up in the counts
// instead of as a timeout.
bool RemoteCollector::WaitTotal(int64_t n, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return answered_ + busy_ + other_ >= n; });
}
int64_t RemoteCollector::Answered() {
  std::lock_guard<std::mutex> lock(mu_);
  return answered_;
}
int64_t RemoteCollector::Busy() {
  std::lock_guard<std::mutex> lock(mu_);
  return busy_;
}
int64_t RemoteCollector::Other() {
  std::lock_guard<std::mutex> lock(mu_);
  return other_;
}
int64_t RemoteCollector::Total() {
  std::lock_guard<std::mutex> lock(mu_);
  return answered_ + busy_ + other_;
}
int32_t RemoteCollector::MaxPerId() {
  std::lock_guard<std::mutex> lock(mu_);
  return per_id_.Max();
}
int64_t RemoteCollector::CountFor(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  return per_id_.Count(id);
}

// ---- Tool ----

Tool::Tool(System* system, int32_t client_no)
    : system_(system),
      client_no_(client_no),
      name_(AnswerPipeName(client_no)),
      owner_("c" + std::to_string(client_no)) {}

// Close comes first, while the members that Run uses still exist.
Tool::~Tool() {
  Close();
  delete request_pipe_;
}

// The pipe must exist before the thread starts, as Run reads from it at once. With serve false it
// exists but nobody reads it.
bool Tool::Open(bool serve) {
  answer_pipe_ = new PLEXA2::CNamedPipe(name_.c_str());
  if (!answer_pipe_->Create()) {
    delete answer_pipe_;
    answer_pipe_ = nullptr;
    return false;
  }
  return !serve || Start() == 0;
}

void Tool::Close() {
  Stop(kEndsWithinMs);
  // Run reads through answer_pipe_, so the thread has to be gone before the pipe is deleted.
  WaitEnded(kEndsWithinMs);
  delete answer_pipe_;
  answer_pipe_ = nullptr;
}

// Connects on first use and keeps the connection. A failed write drops it and the packet isn't
// sent again; the next call connects afresh.
bool Tool::SendPacket(const std::string& packet, const char* plugin) {
  const std::string bytes = system_->LocalRequestBytes(client_no_, plugin, packet);
  if (request_pipe_ == nullptr) {
    request_pipe_ = new PLEXA2::CNamedPipe(system_->ServerPipeName().c_str());
    if (!request_pipe_->Connect()) {
      delete request_pipe_;
      request_pipe_ = nullptr;
      return false;
    }
  }
  if (request_pipe_->Write(bytes.data(), static_cast<uint32_t>(bytes.size()))) return true;
  delete request_pipe_;
  request_pipe_ = nullptr;
  return false;
}

std::string Tool::Send(const Fields& extra, const char* plugin) {
  // Numbers start at 1 because SplitId refuses 0. A failed send still uses up its number, leaving
  // a gap.
  const std::string id = RequestId(owner_, next_.fetch_add(1) + 1);
  Fields fields = extra;
  fields.emplace_back("req_id", id);
  return SendPacket(RequestPacket(system_->pack, plugin, 1, fields), plugin) ? id : std::string();
}

bool Tool::SendStatus(int32_t function_id) {
  return SendPacket(RequestPacket(system_->pack, kSelf, function_id, {}), kSelf);
}

int32_t Tool::Run() {
  std::vector<char> buffer(kToolBufferSize);
  while (!IsTerminated()) {
    uint32_t count = 0;
    // A failed read isn't counted; it leads back to the IsTerminated check, which is how the loop
    // ends.
    if (!answer_pipe_->Read(buffer.data(), kToolBufferSize, count, PLEXA2::kInfinite)) continue;
    std::string bytes(buffer.data(), count);
    if (bytes == kHeartbeat) {
      std::lock_guard<std::mutex> lock(mu_);
      ++heartbeats_;
      cv_.notify_all();
      continue;
    }
    bool mine = false, has_id = false;
    std::string id;
    plexa::reference::Table table;
    if (auto message = plexa::reference::ParseStandalone(bytes.data(), static_cast<int32_t>(count))) {
      mine = message->IntAt(esb_tag::kClientNo) == client_no_;
      if (plexa::reference::Item* packet = message->FindItem(esb_tag::kPacket)) {
        table = plexa::reference::ReadTable(system_->pack, packet->raw());
        if (const std::string* value = table.Find("req_id")) {
          id = *value;
          has_id = true;
          // The dash is part of the comparison: without it, owner "c1" would accept "c12-3". A
          // message that can't be parsed stays a stranger.
          mine = mine && id.compare(0, owner_.size() + 1, owner_ + "-") == 0;
        }
      }
    }
    std::lock_guard<std::mutex> lock(mu_);
    ++answers_;
    if (!mine) ++strangers_;
    if (has_id) {
      per_id_.Add(id);
    } else {
      // Answers without a req_id, such as status replies, are kept whole for Tables().
      tables_.push_back(std::move(table));
    }
    cv_.notify_all();
  }
  return 0;
}

bool Tool::WaitAnswers(int64_t n, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return answers_ >= n; });
}
bool Tool::WaitHeartbeats(int64_t n, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return heartbeats_ >= n; });
}
int64_t Tool::Answers() {
  std::lock_guard<std::mutex> lock(mu_);
  return answers_;
}
int64_t Tool::Heartbeats() {
  std::lock_guard<std::mutex> lock(mu_);
  return heartbeats_;
}
int32_t Tool::MaxPerId() {
  std::lock_guard<std::mutex> lock(mu_);
  return per_id_.Max();
}
int64_t Tool::CountFor(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  return per_id_.Count(id);
}
int64_t Tool::Strangers() {
  std::lock_guard<std::mutex> lock(mu_);
  return strangers_;
}
std::vector<plexa::reference::Table> Tool::Tables() {
  std::lock_guard<std::mutex> lock(mu_);
  return tables_;
}

size_t ResidentBytes() {
#ifdef _WIN32
  return 0;
#else
  // The second number in statm is the resident size in pages: 2560 pages of 4096 bytes give
  // 10485760. A result of 0 means unknown, not empty.
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0;
  const int got = std::fscanf(f, "%lu %lu", &size, &resident);
  std::fclose(f);
  if (got != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
#endif
}

}  // namespace rel
