// What the NATS tests start for real: nats-server brokers on free loopback
// ports (alone or as a cluster of three joined by routes) and plexa-host
// processes attached to them, each in a private directory that the rig
// removes at the end. Nothing is mocked.
//
// Brokers and hosts are children of the test program and die with it
// (tests/support/child_process.h), also when a test aborts.
//
// Thread safety: a rig object is used by the test's main thread (children
// die with the thread that started them); WaitUntil may be called from any
// thread.
#ifndef TESTS_NATS_NATS_RIG_H_
#define TESTS_NATS_NATS_RIG_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/esb.h"
#include "framework/iknown.h"
#include "tests/support/child_process.h"
#include "tests/support/test_process.h"

namespace nats_rig {

using test_support::ReadFile;
using test_support::WaitUntil;
// A child process, its output in files; killed by the destructor if still
// running, and with the test program whatever way it ends.
using Child = test_support::ChildProcess;

// The environment of every host a test starts (its children inherit it):
// their pipes in |dir|, no leak report from hosts (a host never frees its
// services, the proxy keeps them to the end), and TSan's suppressions for
// hosts built with it (tsan.supp says why).
void PrepareHostEnvironment(const std::string& dir);

// A message service that a test gives to a bus: everything but OnMessage
// does nothing; the service is the test's, never counted or freed.
class MessageServiceStub : public IMessageService {
 public:
  int32_t QueryInterface(const char* id, IKnown** out) override;
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  int32_t SetSender(IMessageSender*) override { return 0; }
  int32_t ResetSender(IMessageSender*) override { return 0; }
  int32_t ClearSender() override { return 0; }
  char* GetName() override { return nullptr; }
  void SetName(const char*) override {}
  int32_t GetKind() override { return 0; }
  int32_t Reserved1() override { return 0; }
  int32_t Reserved2() override { return 0; }
};

// A private 0700 directory, removed with its contents by the destructor
// (or, when the program is killed, by the next test program).
class TempDir {
 public:
  TempDir() : path_(test_support::MakeTempDir("mproxy-nats")) {}
  ~TempDir() { test_support::RemoveTempDir(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A loopback TCP port that was free a moment ago.
int FreePort();

// One nats-server. Start(port 0) takes a free port; Restart comes back on
// the same port.
class Broker {
 public:
  explicit Broker(const std::string& dir) : dir_(dir) {}
  // |extra|: further arguments (users, cluster). False when it did not come up.
  bool Start(int port = 0, const std::vector<std::string>& extra = {});
  void Kill();     // SIGKILL, waited for
  bool Restart();  // same port and arguments
  const std::string& url() const { return url_; }
  int port() const { return port_; }
  std::string Log() const;

 private:
  std::string dir_;
  std::vector<std::string> extra_;
  std::unique_ptr<Child> child_;
  std::string url_;
  int port_ = 0;
  int generation_ = 0;
};

// Three brokers joined by routes. Start waits until each has its two routes.
class Cluster {
 public:
  explicit Cluster(const std::string& dir);
  bool Start();
  Broker& node(int i) { return *nodes_[static_cast<size_t>(i)]; }

 private:
  std::string dir_;
  std::vector<std::unique_ptr<Broker>> nodes_;
};

// Where the programs under test are: <build>/tools/, <build>/mproxy/.
std::string HostProgram();
std::string CtlProgram();

// One plexa-host with --nats.
class Host {
 public:
  // |args| after the program name; --log is added (in |dir|).
  Host(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
       const std::vector<std::string>& extra_env = {});
  bool started() const { return child_.started(); }
  bool Running() { return child_.Running(); }
  std::string Log() const;
  bool WaitLog(const std::string& text, std::chrono::milliseconds limit);
  // SIGTERM (SIGINT, SIGKILL) to the host.
  void Signal(int sig);
  // SIGTERM and the exit code.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
  int64_t pid() const { return child_.pid(); }

 private:
  std::string log_path_;
  Child child_;
};

// Runs mproxyctl with |args| to its end: exit code, standard output, error.
struct CtlResult {
  int code = -1;
  std::string out, err;
};
CtlResult RunCtl(const std::string& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env = {});

}  // namespace nats_rig

#endif  // TESTS_NATS_NATS_RIG_H_
