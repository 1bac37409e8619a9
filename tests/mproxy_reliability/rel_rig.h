// Whole-system helpers of the reliability tests: a proxy wired to the
// reference framework exactly as a host wires it (through the IoC facet, the bus
// and the manager facet's events), a sample plug-in that echoes a request
// id, management tools that serve their own answer pipes, and collectors
// that count answers per request id.
//
// Thread safety: a System is built and inspected on the test thread while
// the proxy's threads use its services. Tools and collectors record on
// their own threads and are read through locked accessors.
#ifndef TESTS_MPROXY_RELIABILITY_REL_RIG_H_
#define TESTS_MPROXY_RELIABILITY_REL_RIG_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "framework/reference/echo_plugin.h"
#include "framework/reference/reference.h"
#include "mproxy/plugin/mproxy.h"
#include "os/p_os.h"
#include "tests/support/os_test_platform.h"

namespace rel {

// "It ended, it did not hang": generous, never a timing claim.
using os_test::kEndsWithinMs;

// True under AddressSanitizer or ThreadSanitizer: loads are scaled down.
bool UnderSanitizer();

// The runtime directory the tests' pipes live in (Linux; "" on Windows),
// and the directory that holds it and nothing else.
const std::string& PipeDir();
const std::string& PipeDirParent();

// Names and client numbers unique to this process and call.
std::string UniqueName(const char* stem);
int32_t UniqueClientNo();

// Polls |done| until it holds or |timeout_ms| passes; for counters without
// an event to wait on.
using os_test::WaitUntil;

// The tick the proxies of these tests read: real time plus an offset a test
// may move forward to bring the heartbeat on.
uint32_t TestTick();
void AdvanceTestTick(uint32_t ms);

// A gate a request may ask to wait in, so that a test holds the thread that
// runs the plug-in at a known point.
class Gate {
 public:
  void Enter();  // counts the entry, waits until opened (at most kEndsWithinMs)
  bool WaitEntered(int n, uint32_t timeout_ms = kEndsWithinMs);
  void Open();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool open_ = false;
};

// The sample plug-in ("echo", function 1): the reference echo plug-in
// (its answer holds the request's "req_id", and a "pad" column of "pad"
// bytes when asked); a request with "gate" = "1" waits in the gate first.
struct GatedEcho {
  GatedEcho();
  plexa::reference::EchoPlugin plugin{1};
  Gate gate;
};

inline constexpr char kEcho[] = "echo";
inline constexpr char kSelf[] = "mproxy";

using Fields = std::vector<std::pair<std::string, std::string>>;
// A one-row request packet (version 2) for |plugin| and |function_id|,
// with the given further fields; "" when it cannot be packed.
std::string RequestPacket(plexa::reference::PackService& pack, const char* plugin,
                          int32_t function_id, const Fields& extra);

// The reference framework and one proxy. Never destroyed: its proxy and bus
// outlive every use the proxy's threads make of them.
class System {
 public:
  plexa::reference::MessageFactory factory;
  plexa::reference::PackService pack;
  plexa::reference::Core core;
  plexa::reference::Log log;
  plexa::reference::ConfigNode plugin{"plugin"};
  plexa::reference::ConfigNode pub{"pub"};
  GatedEcho echo;
  plexa::reference::Bus* bus = nullptr;  // leaked with the system
  // The factory the proxy is given, when not |factory| itself.
  IEsbMessageFactory* factory_override = nullptr;
  CMProxy* proxy = nullptr;
  IManager* manager = nullptr;  // the proxy's manager facet, once attached
  std::string app;     // application identity
  std::string server;  // server identity

  // A new system with |workers| configured and fresh identities; nothing of
  // the proxy exists yet.
  static System* Make(int32_t workers);
  // The same with identities from the given "AppInfo" values.
  static System* MakeNamed(int32_t workers, const std::string& app_name, const std::string& app_id,
                           const std::string& svr_name, const std::string& svr_id);

  // What a host does before the start, in its order: the instance, the
  // wiring through the IoC facet, the service name, Init. True when Init
  // gave 0. Allocates on the calling thread only (the allocation-failure
  // cycle arms around it).
  bool Build();
  // Attaches the proxy to the bus (SetSender) and registers its manager
  // facet with the core as "mproxy". False when the instance or its manager
  // facet is missing.
  bool Attach();
  // OnEvent(1) through the manager facet; -1 without one.
  int32_t Start();
  // OnEvent(2) (StopThreads without a manager facet), then waits for every
  // thread of the proxy to end and for the bus to deliver what they sent;
  // true when all ended and the bus is idle within |timeout_ms|.
  bool StopAndWait(uint32_t timeout_ms = kEndsWithinMs);
  bool AllThreadsEnded(uint32_t timeout_ms);
  // The shorthand: Make, Build, Attach, Start, each checked.
  static System* Running(int32_t workers);

  std::string ServerPipeName() const { return app + "#" + server + "_pipe"; }
  // Waits until the pipe thread reads its server pipe.
  bool WaitPipeServing();
  // A local request as a tool writes it into the server pipe.
  std::string LocalRequestBytes(int32_t client_no, const char* plugin, const std::string& packet);
  // A remote request message (the caller owns it).
  IEsbMessage* RemoteRequest(const char* plugin, const std::string& packet);
};

// Request ids: "<owner>-<n>"; the owner part tells whose request it was.
std::string RequestId(const std::string& owner, int64_t n);

// Answers per request id, kept compact (one byte per id and owner, ids
// numbered from 1), so that long runs do not grow the test's own memory.
class IdCounts {
 public:
  void Add(const std::string& id);
  int32_t Count(const std::string& id) const;
  int32_t Max() const { return max_; }

 private:
  std::map<std::string, std::vector<uint8_t>> owners_;
  int32_t max_ = 0;
};

// Counts what comes back over the bus, per request id. Thread-safe.
class RemoteCollector {
 public:
  explicit RemoteCollector(plexa::reference::PackService& pack) : pack_(pack) {}
  // A callback for Bus::Request that records the answer and releases it.
  plexa::reference::Bus::AnswerCallback Callback();
  void Record(IEsbMessage* answer);

  bool WaitTotal(int64_t n, uint32_t timeout_ms = kEndsWithinMs);
  int64_t Answered();    // answers carrying a request id, with tag 7 = 0
  int64_t Busy();        // busy answers
  int64_t Other();       // anything else
  int64_t Total();
  int32_t MaxPerId();    // the most answers any one id got
  int64_t CountFor(const std::string& id);

 private:
  plexa::reference::PackService& pack_;
  std::mutex mu_;
  std::condition_variable cv_;
  IdCounts per_id_;
  int64_t answered_ = 0, busy_ = 0, other_ = 0;
};

// A management tool: serves "esb_local_manage_client:<n>" on its own
// thread, records the answers it gets per request id, and writes requests
// into a proxy's server pipe over one connection of its own.
class Tool : public PLEXA2::CThread {
 public:
  Tool(System* system, int32_t client_no);
  ~Tool() override;

  // Creates the answer pipe; with |serve| also starts reading it (a tool
  // that does not read only creates it). False when Create fails.
  bool Open(bool serve = true);
  // The tool goes away: the reading thread ends and the pipe closes.
  void Close();

  // Writes one request with a new id (returned) into the server pipe, with
  // |extra| fields; "" when the write failed. From one thread at a time.
  std::string Send(const Fields& extra = {}, const char* plugin = kEcho);
  // Sends |packet| as it is.
  bool SendPacket(const std::string& packet, const char* plugin);
  // Asks the proxy itself for function |function_id| (1 or 2).
  bool SendStatus(int32_t function_id);

  bool WaitAnswers(int64_t n, uint32_t timeout_ms = kEndsWithinMs);
  bool WaitHeartbeats(int64_t n, uint32_t timeout_ms = kEndsWithinMs);
  int64_t Answers();
  int64_t Heartbeats();
  int32_t MaxPerId();
  int64_t CountFor(const std::string& id);
  // Answers that were not meant for this tool (another client number, or an
  // id this tool never sent).
  int64_t Strangers();
  // The tables of the answers, in arrival order (for status answers).
  std::vector<plexa::reference::Table> Tables();
  int64_t sent() const { return next_.load(); }

  int32_t client_no() const { return client_no_; }
  const std::string& owner() const { return owner_; }
  int32_t Run() override;

 private:
  System* const system_;
  const int32_t client_no_;
  const std::string name_;
  const std::string owner_;
  PLEXA2::CNamedPipe* answer_pipe_ = nullptr;  // read by the tool's thread
  PLEXA2::CNamedPipe* request_pipe_ = nullptr;  // used by the sending thread
  std::atomic<int64_t> next_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  IdCounts per_id_;  // guarded by mu_
  std::vector<plexa::reference::Table> tables_;  // guarded by mu_
  int64_t answers_ = 0, heartbeats_ = 0, strangers_ = 0;  // guarded by mu_
};

// Resident memory of this process in bytes (Linux); 0 where unknown.
size_t ResidentBytes();

}  // namespace rel

#endif  // TESTS_MPROXY_RELIABILITY_REL_RIG_H_
