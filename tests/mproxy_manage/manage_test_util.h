// Helpers of the manager facet's tests: calling a management function and
// reading its answer back through the reference packet service, a proxy
// wired to reference framework services for the remote channel, and the child
// process in which the output-redirection tests change their standard
// handles.
//
// Everything platform-specific of these tests lives here and in
// manage_test_util.cc; the test sources are the same on every platform.
//
// Thread-safety: Call may run on many threads at once (each call uses its
// own reader and writer). WiredProxy and ChildProcess belong to one test
// thread.
#ifndef TESTS_MPROXY_MANAGE_MANAGE_TEST_UTIL_H_
#define TESTS_MPROXY_MANAGE_MANAGE_TEST_UTIL_H_

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "framework/reference/hosted_plugin.h"
#include "framework/reference/reference.h"
#include "mproxy/manage/mproxy_mng.h"
#include "mproxy/plugin/mproxy.h"
#include "os/p_os.h"

namespace manage_test {

using Fields = std::initializer_list<std::pair<const char*, std::string>>;

// What ProcessRequest gave and the answer it wrote, ended and read back.
struct Outcome {
  int32_t result = 0;
  plexa::reference::Table table;
};

// Builds a request of |fields|, runs |manager|.ProcessRequest with a begun
// writer of the same version, ends the packet with the result as return
// code (as the channels do) and reads it back.
Outcome Call(CMProxyMng& manager, plexa::reference::PackService& pack, Fields fields);
Outcome CallFunction(CMProxyMng& manager, plexa::reference::PackService& pack, int32_t function_id);

// The values of column |name| of every row of |table|, in row order; empty
// when the column is absent.
std::vector<std::string> ColumnValues(const plexa::reference::Table& table, const std::string& name);
std::vector<std::string> ColumnNames(const plexa::reference::Table& table);

// Identities unique to this process and call, so that pipes of parallel
// test programs (one global namespace on Windows) never meet.
struct Identities {
  std::string app_name, app_id, server_name, server_id;
  std::string AppIdentity() const { return app_name + "#" + app_id; }
  std::string ServerIdentity() const { return server_name + "#" + server_id; }
  // The output pipe's bare name as a tool forms it.
  std::string OutputPipe() const { return AppIdentity() + "#" + ServerIdentity() + "_outpipe"; }
  // One text carrying all four, for a child process; and back.
  std::string Encode() const;
  static Identities Decode(const std::string& text);
};
Identities UniqueIdentities();

// A fresh CMProxy. Like the product's instance it is never destroyed; it
// stays reachable from a list, so a leak checker does not count it. Test
// thread only.
CMProxy* NewProxy();
// The same whose "pub" node gave it |ids|.
CMProxy* NewProxyWithIdentities(const Identities& ids);

// A CMProxy wired as a host wires it (HostedPlugin: reference framework
// services and configuration through its IoC facet, its message-service
// facet attached to a reference bus), its manager facet registered in the
// core as "mproxy", then initialised with
// |workers| workers. Threads are not started: StartWorkers starts the
// workers only, so the local channel's counters stay untouched.
//
// The destructor stops and waits for the workers, deletes them (which joins
// their threads), then stops the bus; the proxy itself is leaked (never
// destroyed, as in the product).
class WiredProxy {
 public:
  explicit WiredProxy(int32_t workers, int32_t queue_limit = -1);
  ~WiredProxy();
  WiredProxy(const WiredProxy&) = delete;
  WiredProxy& operator=(const WiredProxy&) = delete;

  // Starts every existing worker and waits until the bus has seen the
  // registration, so that worker 0 serves its queue.
  void StartWorkers();
  // Sends a request of |fields| in tag 8 through the bus to OnMessage and
  // waits for its answer. |ok| false when no answer came; |return_code| is
  // the answer's tag 7.
  plexa::reference::Table Remote(Fields fields, bool* ok, int32_t* return_code = nullptr);
  // Delivers a message without a request packet (taken by a worker, never
  // answered).
  bool DeliverEmpty();

  plexa::reference::PackService pack;
  plexa::reference::Core core;
  plexa::reference::MessageFactory factory;
  plexa::reference::ConfigNode plugin{"plugin"};
  plexa::reference::ConfigNode pub{"pub"};
  plexa::reference::Bus bus{factory};
  CMProxy* proxy = nullptr;
  plexa::reference::HostedPlugin hosted;  // |proxy| as the host wires it
  int32_t init_result = -1;
};

// ---- the child process of the output-redirection tests ----

// A child process that runs one half of the current test. Linux: fork(),
// the child runs |body| at once and ends with _exit(); its failures are
// also written to the standard error it had before the body ran, so that a
// redirected or cancelled output never swallows them. Windows: the test
// program is started again with a filter selecting the current test and an
// environment variable selecting the child role; that run's RunIfChild runs
// |body|, and its failures go to the output the C runtime took at start-up.
//
// A test is written as:
//   auto body = [](const std::string& arg) { ... };
//   if (ChildProcess::RunIfChild(body)) return;
//   ... parent half: serve the pipe, Start(arg, body), Wait ...
class ChildProcess {
 public:
  using Body = std::function<void(const std::string& arg)>;
  ChildProcess() = default;
  // Kills and reaps a child still running (only this child, by its id).
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // In the child role runs |body| with the argument the parent passed and
  // returns true; otherwise false. Never true on Linux.
  static bool RunIfChild(const Body& body);
  // Starts the child for the current test with |arg|. False when it could
  // not be started.
  bool Start(const std::string& arg, const Body& body);
  // Waits at most |timeout_ms| for the child to end. True when it ended;
  // then |exit_code| is its exit code (0: every check of the child passed)
  // and |signal| the signal that killed it (0 when none; always 0 on
  // Windows).
  bool Wait(uint32_t timeout_ms, int* exit_code, int* signal);

 private:
  intptr_t process_ = -1;  // Linux: the pid; Windows: the process HANDLE
  int alive_fd_ = -1;      // Linux: sees end-of-file once the child has ended
};

// Serves |pipe| (already created) until every text of |wanted| has arrived,
// or |timeout_ms| passed. Everything read is appended to |received|.
bool ReadUntilAll(PLEXA2::CNamedPipe& pipe, const std::vector<std::string>& wanted,
                  uint32_t timeout_ms, std::string* received);
// Reads whatever is still buffered in |pipe| for at most |timeout_ms|.
void Drain(PLEXA2::CNamedPipe& pipe, uint32_t timeout_ms, std::string* received);

// Writes "<tag>.out" and "<tag>.err" through the process's current standard
// output and error handles the way a plug-in of this platform reaches them
// unbuffered (Linux: write(1)/write(2); Windows:
// WriteFile(GetStdHandle(...))); on Linux also "<tag>.printf" and
// "<tag>.fprintf" through stdio, flushed. Failures are ignored: the reader
// side tells what arrived.
void WriteMarkers(const std::string& tag);
// The markers WriteMarkers(|tag|) makes that follow a redirection on this
// platform.
std::vector<std::string> MarkersThatFollow(const std::string& tag);

// True when standard output and standard error are "no handle"
// (Windows: INVALID_HANDLE_VALUE; Linux: open descriptors 1 and 2 on
// /dev/null).
bool StdHandlesAreNoHandle();
// An identity of the current standard output and error, to tell whether
// they changed.
std::string StdHandlesIdentity();

// Points standard output and error at the file |path|, made empty, as a
// service that logs to a file has them (Windows: through SetStdHandle, the
// handle the process's own for the rest of its life). False on failure.
bool PointStdStreamsAtFile(const std::string& path);
// Leaves the process without standard output and error (Linux: descriptors
// 1 and 2 closed; Windows: INVALID_HANDLE_VALUE), as a service started
// without them.
void LeaveWithoutStdStreams();
// The number of threads of this process, to show that nothing leaks.
size_t ThreadCount();

}  // namespace manage_test

#endif  // TESTS_MPROXY_MANAGE_MANAGE_TEST_UTIL_H_
