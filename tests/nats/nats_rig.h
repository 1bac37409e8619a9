// What the NATS tests start for real: nats-server brokers on free loopback
// ports (alone or as a cluster of three joined by routes) and plexa-host
// processes attached to them, each in a private directory that the rig
// removes at the end. Nothing is mocked.
//
// Thread safety: a rig object is used by the test's main thread; WaitUntil
// may be called from any thread.
#ifndef TESTS_NATS_NATS_RIG_H_
#define TESTS_NATS_NATS_RIG_H_

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nats_rig {

// Polls |condition| every 20 ms until it holds or |limit| passes.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);

// A private 0700 directory, removed with its contents by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A loopback TCP port that was free a moment ago.
int FreePort();

// A child process, its output in files; killed (SIGKILL) by the destructor
// if still running.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
        const std::vector<std::string>& extra_env = {});
  ~Child();
  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Exit code (128 + signal when killed), or -1000 when still running after |limit|.
  int Wait(std::chrono::milliseconds limit);
  bool Running();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int code_ = 0;
};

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
  void Signal(int sig) { child_.Signal(sig); }
  // SIGTERM and the exit code.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(30));
  pid_t pid() const { return child_.pid(); }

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

std::string ReadFile(const std::string& path);

}  // namespace nats_rig

#endif  // TESTS_NATS_NATS_RIG_H_
