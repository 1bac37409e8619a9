// The program tests' rig; see ctl_rig.h.
#include "tests/ctl/ctl_rig.h"

#include <filesystem>

#include "os/p_proc.h"
#include "tests/support/platform_constants.h"
#include "tests/support/test_process.h"

#ifndef MPROXY_E2E_HOST_NAME
#error "the build names the programs (tools/CMakeLists.txt)"
#endif

namespace ctl_test {

namespace {

using Clock = std::chrono::steady_clock;
using test_support::InBuild;

}  // namespace

std::string CtlPath() { return InBuild("tools", MPROXY_E2E_CTL_NAME); }
std::string HostPath() { return InBuild("tools", MPROXY_E2E_HOST_NAME); }
std::string ModulePath() { return InBuild("mproxy", MPROXY_E2E_MODULE_NAME); }

// Parsing runs with exceptions off, so output that is not valid JSON gives a null Json and a test
// can check it without a try block.
Json Result::json() const {
  Json j = Json::parse(out, nullptr, false);
  return j.is_discarded() ? Json() : j;
}

std::string CtlTest::ReadFile(const std::string& path) { return test_support::ReadFile(path); }

void CtlTest::SetUp() {
  const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
  dir_ = test_support::MakeTempDir("mproxyctl-" + name);
  // The pipes live in the test's own directory (mode 0700): no other
  // program's proxies are seen (on Windows pipes have no directory).
  if (test_platform::kPipesAreSocketFiles) test_support::SetEnv("PLEXA_PIPE_DIR", dir_);
  test_support::SetEnv("LSAN_OPTIONS", "detect_leaks=0");
}

// The order matters: StopHost may call Run, which writes its output files into dir_, so the
// directory goes last.
void CtlTest::TearDown() {
  for (auto& h : hosts_) {
    // A zero wait is a poll: -1000 means the process is still running. Hosts that a test has
    // already stopped are skipped.
    if (h->process != nullptr && h->process->Wait(std::chrono::milliseconds(0)) == -1000) StopHost(*h);
  }
  hosts_.clear();
  broker_.reset();
  test_support::RemoveTempDir(dir_);
}

// Returns once the host has printed its serving line. On failure the test is marked failed but
// goes on, and the host is still stored, so the reference is valid either way.
Host& CtlTest::StartHost(const std::string& tag, int feed, const std::string& app, const std::string& server,
                         const std::vector<std::string>& extra) {
  auto host = std::make_unique<Host>();
  const std::string n = std::to_string(hosts_.size() + 1);
  // With tag "a" in process 4321 the default app is "a#4321", which keeps test processes running
  // side by side apart. The first host's default server is "t1#1".
  host->app = app.empty() ? tag + "#" + std::to_string(PLEXA2::ProcessId()) : app;
  host->server = server.empty() ? "t" + n + "#1" : server;
  // runs_ is shared with Run and Spawn, so no two programs started in one test write to the same
  // output file.
  host->out_path = PLEXA2::JoinPath(dir_, "host" + n + "-" + std::to_string(++runs_) + ".out");
  std::vector<std::string> argv{HostPath(), "--app", host->app, "--server", host->server, "--workers", "1",
                                "--module", ModulePath(), "--log", host->out_path + ".log"};
  if (feed > 0) argv.insert(argv.end(), {"--feed", std::to_string(feed)});
  argv.insert(argv.end(), extra.begin(), extra.end());
  host->process = std::make_unique<ChildProcess>(argv, host->out_path, host->out_path + ".err");
  EXPECT_TRUE(host->process->started()) << HostPath() << ": system error " << host->process->start_error();
  const auto until = Clock::now() + kDeadline;
  while (ReadFile(host->out_path).find("plexa-host: serving:") == std::string::npos) {
    // Any result but -1000 means the host has exited, which ends the wait early instead of using
    // up the deadline.
    if (Clock::now() > until || host->process->Wait(std::chrono::milliseconds(20)) != -1000) {
      ADD_FAILURE() << "the host did not come up:\n" << ReadFile(host->out_path) << ReadFile(host->out_path + ".err");
      break;
    }
  }
  // The vector holds pointers, so references returned earlier stay valid when it grows.
  hosts_.push_back(std::move(host));
  return *hosts_.back();
}

// Returns the broker's URL, or an empty string on Windows, when the program does not start, or
// when no ports file appears in time.
std::string CtlTest::StartBroker() {
  if (test_platform::kWindows) return "";
  const std::string ports_dir = PLEXA2::JoinPath(dir_, "broker-ports");
  std::filesystem::create_directories(ports_dir);
  // Port -1 lets the server pick a free port, which is then learned from the ports file.
  broker_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"nats-server", "-a", "127.0.0.1", "-p", "-1", "--ports_file_dir", ports_dir},
      PLEXA2::JoinPath(dir_, "broker.out"), PLEXA2::JoinPath(dir_, "broker.err"));
  if (!broker_->started()) return "";
  // The broker writes {"nats":["nats://127.0.0.1:PORT"]} once it listens.
  const std::string ports = PLEXA2::JoinPath(ports_dir, "nats-server_" + std::to_string(broker_->pid()) + ".ports");
  std::string text;
  // Waiting for the closing bracket as well keeps a half-written file from being parsed.
  if (!test_support::WaitUntil([&] {
        text = ReadFile(ports);
        return text.find("://") != std::string::npos && text.find(']') != std::string::npos;
      }, kDeadline)) {
    return "";
  }
  // Searching back from "://" finds the quote that opens the URL, not the one around the key. In
  // the format above, "://" is at 14, the quote at 9, and the URL starts at 10.
  const size_t at = text.rfind('"', text.find("://")) + 1;
  return text.substr(at, text.find('"', at) - at);
}

// Returns the host's own exit code, or -1000 if it is still running at the deadline.
int CtlTest::StopHost(Host& host) {
  if (test_platform::kStopBySignal) {
    host.process->Signal();
  } else {
    // Without signals, a second run of the host program asks the first to stop, finding it by the
    // same app and server names.
    Result r = Run({HostPath(), "--stop", "--app", host.app, "--server", host.server});
    EXPECT_EQ(r.code, 0) << r.err;
  }
  return host.process->Wait(kDeadline);
}

Result CtlTest::Ctl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{CtlPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

Result CtlTest::Run(const std::vector<std::string>& argv) {
  const std::string base = PLEXA2::JoinPath(dir_, "run" + std::to_string(++runs_));
  Result r;
  {
    // The inner block destroys the child object before its output files are read.
    ChildProcess p(argv, base + ".out", base + ".err");
    EXPECT_TRUE(p.started()) << argv[0] << ": system error " << p.start_error();
    r.code = p.Wait(kDeadline);
  }
  r.out = ReadFile(base + ".out");
  r.err = ReadFile(base + ".err");
  return r;
}

// The names go in front of the caller's arguments; args is taken by value so that the caller's
// list is unchanged.
Result CtlTest::CtlOn(const Host& host, std::vector<std::string> args) {
  args.insert(args.begin(), {"--app", host.app, "--server", host.server});
  return Ctl(args);
}

// Unlike Ctl, this does not wait: the caller owns the running process and reads its errors from
// *err_path, which must not be null.
std::unique_ptr<ChildProcess> CtlTest::Spawn(const std::vector<std::string>& args, std::string* err_path) {
  std::vector<std::string> argv{CtlPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  *err_path = PLEXA2::JoinPath(dir_, "spawn" + std::to_string(++runs_) + ".err");
  return std::make_unique<ChildProcess>(argv, "", *err_path);
}

}  // namespace ctl_test
