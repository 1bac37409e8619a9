// The NATS tests' rig; see nats_rig.h.
#include "tests/nats/nats_rig.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

// For builds with ThreadSanitizer (others never call it): the NATS client
// library hands out a connection's last error text as a pointer into the
// connection, which its reader thread writes again at the next error from
// the broker. A test's error callback that reads the text while a second
// permission error arrives is that library's race, not the test's.
extern "C" __attribute__((visibility("default"), used)) const char* __tsan_default_suppressions() {
  return "race:natsConn_processErr\n";
}

namespace nats_rig {

void PrepareHostEnvironment(const std::string& dir) {
  setenv("PLEXA_PIPE_DIR", dir.c_str(), 1);
  setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
#ifdef MPROXY_NATS_TSAN_SUPPRESSIONS
  setenv("TSAN_OPTIONS", "suppressions=" MPROXY_NATS_TSAN_SUPPRESSIONS, 1);
#endif
}

int32_t MessageServiceStub::QueryInterface(const char* id, IKnown** out) {
  if (std::strcmp(id, plexa_id::kMessageService) != 0) return 0;
  *out = this;
  return 1;
}

int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

bool Broker::Start(int port, const std::vector<std::string>& extra) {
  extra_ = extra;
  const std::string ports_dir = dir_ + "/ports-" + std::to_string(++generation_) + "-" + std::to_string(getpid());
  std::filesystem::create_directories(ports_dir);
  std::vector<std::string> argv{"nats-server", "-a", "127.0.0.1", "-p", port > 0 ? std::to_string(port) : "-1",
                                "--ports_file_dir", ports_dir, "-l", dir_ + "/broker-" + std::to_string(generation_) + ".log"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  child_ = std::make_unique<Child>(argv, dir_ + "/broker.out", dir_ + "/broker.err");
  if (!child_->started()) return false;
  const std::string ports_file = ports_dir + "/nats-server_" + std::to_string(child_->pid()) + ".ports";
  std::string text;
  // {"nats":["nats://127.0.0.1:PORT"]} (tls:// with --tls)
  const bool up = WaitUntil([&] {
    text = ReadFile(ports_file);
    return text.find("://") != std::string::npos && text.find(']') != std::string::npos;
  }, std::chrono::seconds(30));
  if (!up) return false;
  const size_t at = text.rfind('"', text.find("://")) + 1;
  url_ = text.substr(at, text.find('"', at) - at);
  port_ = std::atoi(url_.substr(url_.rfind(':') + 1).c_str());
  return port_ > 0;
}

void Broker::Kill() {
  if (child_ == nullptr) return;
  child_->Kill();
  child_->Wait(std::chrono::seconds(30));
  child_.reset();
}

bool Broker::Restart() {
  Kill();
  // The port was just ours; the kernel lets a new listener have it at once
  // (the server sets SO_REUSEADDR), but give it a few tries all the same.
  for (int i = 0; i < 50; ++i) {
    if (Start(port_, extra_)) return true;
    Kill();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

std::string Broker::Log() const {
  std::string all;
  for (int g = 1; g <= generation_; ++g) all += ReadFile(dir_ + "/broker-" + std::to_string(g) + ".log");
  return all;
}

Cluster::Cluster(const std::string& dir) : dir_(dir) {}

bool Cluster::Start() {
  std::vector<int> route_ports;
  std::string routes;
  for (int i = 0; i < 3; ++i) {
    route_ports.push_back(FreePort());
    routes += (i ? "," : "") + std::string("nats://127.0.0.1:") + std::to_string(route_ports.back());
  }
  for (int i = 0; i < 3; ++i) {
    const std::string dir = dir_ + "/node" + std::to_string(i);
    std::filesystem::create_directories(dir);
    nodes_.push_back(std::make_unique<Broker>(dir));
    if (!nodes_.back()->Start(0, {"--cluster_name", "plexa", "--cluster",
                                  "nats://127.0.0.1:" + std::to_string(route_ports[static_cast<size_t>(i)]),
                                  "--routes", routes})) {
      return false;
    }
  }
  return WaitUntil([&] {
    for (auto& n : nodes_) {
      const std::string log = n->Log();
      size_t count = 0;
      for (size_t at = log.find("Route connection created"); at != std::string::npos;
           at = log.find("Route connection created", at + 1)) {
        ++count;
      }
      if (count < 2) return false;
    }
    return true;
  }, std::chrono::seconds(30));
}

std::string HostProgram() { return test_support::InBuild("tools", "plexa-host"); }
std::string CtlProgram() { return test_support::InBuild("tools", "mproxyctl"); }

Host::Host(const std::string& dir, const std::string& name, const std::vector<std::string>& args,
           const std::vector<std::string>& extra_env)
    : log_path_(dir + "/" + name + ".log"),
      child_([&] {
        std::vector<std::string> argv{HostProgram()};
        argv.insert(argv.end(), args.begin(), args.end());
        argv.push_back("--log");
        argv.push_back(dir + "/" + name + ".log");
        return argv;
      }(), dir + "/" + name + ".out", dir + "/" + name + ".err", extra_env) {}

std::string Host::Log() const { return ReadFile(log_path_); }

bool Host::WaitLog(const std::string& text, std::chrono::milliseconds limit) {
  return WaitUntil([&] { return Log().find(text) != std::string::npos; }, limit);
}

void Host::Signal(int sig) {
  if (sig == SIGKILL) {
    child_.Kill();
  } else {
    child_.Signal(sig == SIGINT);
  }
}

int Host::Stop(std::chrono::milliseconds limit) {
  child_.Signal();
  return child_.Wait(limit);
}

CtlResult RunCtl(const std::string& dir, const std::vector<std::string>& args,
                 const std::vector<std::string>& extra_env) {
  static std::atomic<int> n{0};
  const std::string stem = dir + "/ctl-" + std::to_string(++n);
  std::vector<std::string> argv{CtlProgram()};
  argv.insert(argv.end(), args.begin(), args.end());
  CtlResult r;
  {
    Child c(argv, stem + ".out", stem + ".err", extra_env);
    r.code = c.Wait(std::chrono::seconds(60));
  }
  r.out = ReadFile(stem + ".out");
  r.err = ReadFile(stem + ".err");
  return r;
}

}  // namespace nats_rig
