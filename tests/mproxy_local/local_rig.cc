// The local channel's test helpers, and the test program's environment: on
// Linux every run serves its pipes from a fresh private directory.
#include "tests/mproxy_local/local_rig.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>

#include "tests/support/platform_constants.h"
#include "tests/support/test_process.h"

namespace local_test {
namespace {

// Builds the two ends of a local-channel test and the bytes that pass between them. Rig::Make
// wires a proxy to the rig's own services and starts it with Init; BuildRequest turns a
// RequestPlan into a message, whose bytes RequestBytes extracts and WriteToPipe sends to a named
// pipe. TestTool's thread files what reaches its own pipe under one mutex and wakes the waiting
// test, and ReadAnswer takes a received answer apart.
int32_t ProcessId() { return static_cast<int32_t>(test_support::ProcessId()); }

class PipeDirEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    if (test_platform::kPipesAreSocketFiles) {
      test_support::SetEnv("PLEXA_PIPE_DIR", test_support::MakeTempDir("mproxy-local"));
    }
  }
};

// Registered during static initialisation, so SetUp runs before the first test and thus before a
// test makes a pipe. Googletest owns the object and deletes it.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PipeDirEnvironment);

// Rigs stay reachable until the process ends: their proxies are never
// destroyed, and leak checkers must not count them.
std::vector<Rig*>* const kRigs = new std::vector<Rig*>;

constexpr uint32_t kToolBufferSize = 1u << 20;

}  // namespace

// One tick shared by every rig in the process, starting at 0. It is atomic because a test may move
// it while proxy threads read it through TestTick.
std::atomic<uint32_t>& TestTickValue() {
  static std::atomic<uint32_t> tick{0};
  return tick;
}
uint32_t TestTick() { return TestTickValue().load(); }

// The serial is shared by all prefixes: in process 1234 the first two calls, with "la" and "sv",
// give "la1234_1" and "sv1234_2". Pid, underscore and serial take up to 21 characters of the 39
// available, so a prefix over 18 could push the serial out and cost uniqueness.
std::string UniqueName(const char* prefix) {
  static std::atomic<int32_t> serial{0};
  char text[40];
  std::snprintf(text, sizeof text, "%s%ld_%ld", prefix, static_cast<long>(ProcessId()),
                static_cast<long>(++serial));
  return text;
}

int32_t UniqueClientNo() {
  // Room for 100 tools per process; pids stay below 2^31 / 100 here.
  static std::atomic<int32_t> serial{0};
  // Pid 1234 yields 123401 to 123499, then 123400, and the 101st call repeats 123401. The largest
  // possible value, 1999999999, still fits in int32_t.
  return (ProcessId() % 20000000) * 100 + (++serial % 100);
}

// The columns are filled whatever result holds, so a test can combine a non-zero return value with
// a complete answer.
int32_t EchoManager::ProcessRequest(IUnPacker* request, IPacker* answer) {
  const char* marker = request->GetStr("marker");
  answer->AddField("echo", 'S', 255, 0);
  answer->AddStr(marker);
  if (pad > 0) {
    answer->AddField("pad", 'S', 255, 0);
    answer->AddStr(std::string(pad, 'p').c_str());
  }
  return result.load();
}

Rig* Rig::Make(int32_t queue_limit) {
  Rig* rig = new Rig;
  kRigs->push_back(rig);
  rig->app = UniqueName("la");
  rig->server = UniqueName("sv");
  rig->core.Register(kTarget, &rig->target);
  rig->factory.SetQueueLimit(queue_limit);
  CMProxy* proxy = new CMProxy;
  rig->proxy = proxy;
  // Copies into the proxy's fixed-size arrays and cuts what does not fit, while ServerPipeName and
  // DefaultPlan use the full strings; the names must fit for both sides to agree.
  std::snprintf(proxy->app_identity_, sizeof proxy->app_identity_, "%s", rig->app.c_str());
  std::snprintf(proxy->server_identity_, sizeof proxy->server_identity_, "%s",
                rig->server.c_str());
  // The proxy gets plain pointers to the rig's members, so the rig must outlive it, and they are
  // set before Init runs.
  proxy->core_ = &rig->core;
  proxy->pack_service_ = &rig->pack;
  proxy->message_factory_ = &rig->factory;
  proxy->log_ = &rig->log;
  proxy->plugin_config_ = &rig->plugin_config;
  proxy->SetTickSource(&TestTick);
  // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A failed
  // Init marks the test failed, yet the rig is still returned.
  EXPECT_EQ(proxy->Init(), 0);
  return rig;
}

// A thread that was never created counts as ended. The second wait runs even if the first timed
// out, so the call can take twice timeout_ms.
bool Rig::StopAndWait(uint32_t timeout_ms) {
  proxy->StopThreads(nullptr);
  bool ended = true;
  if (proxy->local_thread_ != nullptr) ended &= proxy->local_thread_->WaitEnded(timeout_ms);
  if (proxy->pipe_thread_ != nullptr) ended &= proxy->pipe_thread_->WaitEnded(timeout_ms);
  // The product keeps the server pipe to the process's end. A test program
  // closes it once its thread has ended: Wine sometimes kills, at exit, a
  // process that still holds a pipe whose overlapped operations were left
  // by a thread that is gone. A later run makes its pipe anew either way.
  if (ended) {
    delete proxy->server_pipe_;
    proxy->server_pipe_ = nullptr;
  }
  return ended;
}

PLEXA2::CNamedPipe* Rig::Cached(int32_t client_no) const {
  auto it = proxy->client_pipes_.find(client_no);
  return it == proxy->client_pipes_.end() ? nullptr : it->second;
}

RequestPlan DefaultPlan(const Rig& rig, int32_t client_no) {
  RequestPlan plan;
  plan.app = rig.app;
  plan.server = rig.server;
  plan.client_no = client_no;
  return plan;
}

// In the route item, index 0 holds the app, 2 the server and 3 the plug-in; index 1 is left unset.
// Clearing has_plugin drops only the route entry: the packet still carries plugin_id.
IEsbMessage* BuildRequest(Rig& rig, const RequestPlan& plan) {
  IEsbMessage* message = rig.factory.CreateMessage();
  if (message == nullptr) return nullptr;
  message->Prepare(1, 1);
  if (plan.has_route) {
    IEsbItem* route = message->GetItem(esb_tag::kLocalRoute);
    route->SetString(plan.app.c_str(), 0);
    if (plan.has_server) route->SetString(plan.server.c_str(), 2);
    if (plan.has_plugin) route->SetString(plan.plugin.c_str(), 3);
  }
  if (plan.has_client) {
    message->GetItem(esb_tag::kClientNo)->SetInt(plan.client_no, plan.client_at_index_1 ? 1 : 0);
  }
  const std::string packet =
      plan.garbage_packet
          ? std::string("no packet at all")
          : plexa::reference::BuildRequest(rig.pack, 2, {{"function_id", "7"},
                                                     {"plugin_id", plan.plugin},
                                                     {"marker", plan.marker}});
  message->GetItem(esb_tag::kPacket)
      ->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  return message;
}

std::string RequestBytes(Rig& rig, const RequestPlan& plan) {
  IEsbMessage* message = BuildRequest(rig, plan);
  if (message == nullptr) return std::string();
  int32_t length = 0;
  const char* bytes = message->GetBuffer(&length);
  // Copied by length, since wire bytes can contain zeros, and before Release, after which the
  // message's buffer must not be touched.
  std::string copy(bytes, static_cast<size_t>(length));
  message->Release();
  return copy;
}

bool WriteToPipe(const std::string& name, const std::string& bytes) {
  PLEXA2::CNamedPipe pipe(name.c_str());
  return pipe.Connect() && pipe.Write(bytes.data(), static_cast<uint32_t>(bytes.size()));
}

static std::string ToolPipeName(int32_t client_no) {
  char name[mproxy::kAnswerPipeNameSize];
  std::snprintf(name, sizeof name, "esb_local_manage_client:%ld", static_cast<long>(client_no));
  return name;
}

TestTool::TestTool(int32_t client_no) : client_no_(client_no), name_(ToolPipeName(client_no)) {}

// The thread's Run uses this class's members, so it has to be stopped here, before they are
// destroyed.
TestTool::~TestTool() { Close(); }

bool TestTool::Open(bool serve) {
  pipe_ = new PLEXA2::CNamedPipe(name_.c_str());
  if (!pipe_->Create()) {
    delete pipe_;
    pipe_ = nullptr;
    return false;
  }
  // The pipe exists before the thread starts because Run dereferences pipe_ at once.
  return !serve || Start() == 0;
}

void TestTool::Close() {
  Stop(10000);
  WaitEnded(10000);
  delete pipe_;
  pipe_ = nullptr;
}

int32_t TestTool::Run() {
  std::vector<char> buffer(kToolBufferSize);
  while (!IsTerminated()) {
    uint32_t count = 0;
    // A failed read is not recorded; the loop goes back to check for termination. The lock is
    // taken only after the read returns, so accessors are not held up while the pipe is idle.
    if (!pipe_->Read(buffer.data(), kToolBufferSize, count, PLEXA2::kInfinite)) continue;
    std::string bytes(buffer.data(), count);
    std::lock_guard<std::mutex> lock(mu_);
    // Only an exact match of the whole read counts as a heartbeat; any other bytes are kept as an
    // answer.
    if (bytes == HeartbeatBytes()) {
      ++heartbeats_;
      sequence_ += 'H';
    } else {
      answers_.push_back(std::move(bytes));
      sequence_ += 'A';
    }
    changed_.notify_all();
  }
  return 0;
}

// Counts the total since the tool was made, not new arrivals: after one answer, waiting for the
// next means n = 2. Returns at once if n is already reached, false on timeout.
bool TestTool::WaitAnswers(size_t n, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return answers_.size() >= n; });
}

bool TestTool::WaitHeartbeats(size_t n, uint32_t timeout_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                           [&] { return heartbeats_ >= n; });
}

// Returns a copy, so the caller can go through it while the thread keeps adding.
std::vector<std::string> TestTool::Answers() {
  std::lock_guard<std::mutex> lock(mu_);
  return answers_;
}

size_t TestTool::Heartbeats() {
  std::lock_guard<std::mutex> lock(mu_);
  return heartbeats_;
}

std::string TestTool::Sequence() {
  std::lock_guard<std::mutex> lock(mu_);
  return sequence_;
}

// Bytes that do not parse give a default Answer with parsed false. A missing route string reads as
// "", the same as an empty one, and without a packet item the table stays default.
Answer ReadAnswer(Rig& rig, const std::string& bytes) {
  Answer answer;
  auto message = plexa::reference::ParseStandalone(bytes.data(), static_cast<int32_t>(bytes.size()));
  if (!message) return answer;
  answer.parsed = true;
  answer.direction = message->IntAt(esb_tag::kDirection);
  answer.has_return_code = message->HasValueAt(esb_tag::kReturnCode);
  answer.has_error_no = message->HasValueAt(esb_tag::kErrorNo);
  answer.has_error_text = message->HasValueAt(esb_tag::kErrorText);
  const char* text = message->TextAt(esb_tag::kLocalRoute, 0);
  answer.app = text ? text : "";
  text = message->TextAt(esb_tag::kLocalRoute, 2);
  answer.server = text ? text : "";
  text = message->TextAt(esb_tag::kLocalRoute, 3);
  answer.plugin = text ? text : "";
  answer.client_no = message->IntAt(esb_tag::kClientNo);
  if (plexa::reference::Item* packet = message->FindItem(esb_tag::kPacket)) {
    answer.table = plexa::reference::ReadTable(rig.pack, packet->raw());
  }
  return answer;
}

}  // namespace local_test
