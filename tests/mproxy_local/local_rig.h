// Test helpers of the local channel: a proxy wired to the reference framework
// (the "rig"), a management tool that serves its own answer pipe on its own
// thread, a tick the tests move by hand, and request builders.
//
// Thread safety: a Rig is set up and inspected on the test thread; the
// proxy's own threads use it while they run. A TestTool records on its
// serving thread and is read through its locked accessors.
#ifndef TESTS_MPROXY_LOCAL_LOCAL_RIG_H_
#define TESTS_MPROXY_LOCAL_LOCAL_RIG_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "framework/reference/reference.h"
#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "mproxy/plugin/mproxy.h"
#include "os/p_os.h"
#include "tests/support/os_test_platform.h"

namespace local_test {

// The heartbeat as a tool sees it on the wire, spelled out byte by byte
// rather than taken from the product.
inline const std::string& HeartbeatBytes() {
  static const std::string bytes("\x33\x3D\x32\x00\x35\x3D\x33\x33\x00\x31\x31\x3D\x2D\x31\x00", 15);
  return bytes;
}

// The tick the proxies of these tests read instead of the OS tick.
std::atomic<uint32_t>& TestTickValue();
uint32_t TestTick();

// Identities and client numbers unique to this process and test, so that
// pipe names never collide (the Windows pipe namespace is machine-wide).
std::string UniqueName(const char* prefix);
int32_t UniqueClientNo();

// Polls |done| until it holds or |timeout_ms| passes. Only for counters
// that have no event to wait on.
using os_test::WaitUntil;

// A plug-in's management face: echoes the request's "marker" field into an
// "echo" column (plus |pad| bytes of filler, to make answers large) and
// returns |result|.
class EchoManager : public plexa::reference::ManagerBase {
 public:
  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override;

  std::atomic<int32_t> result{0};
  size_t pad = 0;  // set before the proxy's threads run
};

// What a test holds: the reference services and a proxy wired to them and
// initialised, with fresh identities and the test tick. Never destroyed:
// a proxy outlives its threads' use of these services.
struct Rig {
  plexa::reference::MessageFactory factory;
  plexa::reference::PackService pack;
  plexa::reference::Core core;
  plexa::reference::Log log;
  plexa::reference::ConfigNode plugin_config{"plugin"};
  EchoManager target;
  CMProxy* proxy = nullptr;
  std::string app;
  std::string server;
  static constexpr const char* kTarget = "target";

  // A new rig (kept reachable until the process ends). |queue_limit| is
  // handed to the factory before Init (-1: no limit).
  static Rig* Make(int32_t queue_limit = -1);

  std::string ServerPipeName() const { return app + "#" + server + "_pipe"; }
  // Stops the pipe and local threads the way the plug-in's stop does and
  // waits for both to end; false when one is still running after the wait.
  bool StopAndWait(uint32_t timeout_ms = 10000);
  // The cached answer pipe of |client_no|, or null. Only while the local
  // thread is not running.
  PLEXA2::CNamedPipe* Cached(int32_t client_no) const;
};

// The fields of one local request.
struct RequestPlan {
  bool has_route = true;
  std::string app;
  std::string server;
  bool has_server = true;
  bool has_plugin = true;
  std::string plugin = Rig::kTarget;
  bool has_client = true;
  bool client_at_index_1 = false;  // the number sits at index 1, none at 0
  int32_t client_no = 0;
  std::string marker = "m";
  bool garbage_packet = false;  // item 8 holds bytes that are no packet
};

RequestPlan DefaultPlan(const Rig& rig, int32_t client_no);
// A request message made by |rig|'s factory; the caller owns it.
IEsbMessage* BuildRequest(Rig& rig, const RequestPlan& plan);
// Its wire bytes.
std::string RequestBytes(Rig& rig, const RequestPlan& plan);
// Writes |bytes| into the pipe served under |name| as a tool does.
bool WriteToPipe(const std::string& name, const std::string& bytes);

// A management tool: serves "esb_local_manage_client:<n>" on its own
// thread and records what arrives there, heartbeats apart.
class TestTool : public PLEXA2::CThread {
 public:
  explicit TestTool(int32_t client_no);
  ~TestTool() override;

  // Creates the answer pipe; |serve| also starts the reading thread (a
  // tool that does not read creates the pipe only). False when Create fails.
  bool Open(bool serve = true);
  // The tool goes away: its thread ends and its pipe is closed.
  void Close();

  bool WaitAnswers(size_t n, uint32_t timeout_ms = 10000);
  bool WaitHeartbeats(size_t n, uint32_t timeout_ms = 10000);
  std::vector<std::string> Answers();
  size_t Heartbeats();
  // What arrived, in order: "H" for a heartbeat, "A" for anything else.
  std::string Sequence();

  int32_t client_no() const { return client_no_; }
  const std::string& name() const { return name_; }

  int32_t Run() override;

 private:
  const int32_t client_no_;
  const std::string name_;
  PLEXA2::CNamedPipe* pipe_ = nullptr;  // owned; read by the tool's thread
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> answers_;  // guarded by mu_
  size_t heartbeats_ = 0;             // guarded by mu_
  std::string sequence_;              // guarded by mu_
};

// An answer as the tool received it, taken apart.
struct Answer {
  bool parsed = false;
  int32_t direction = 0;
  bool has_return_code = false, has_error_no = false, has_error_text = false;
  std::string app, server, plugin;
  int32_t client_no = 0;
  plexa::reference::Table table;
};
Answer ReadAnswer(Rig& rig, const std::string& bytes);

}  // namespace local_test

#endif  // TESTS_MPROXY_LOCAL_LOCAL_RIG_H_
