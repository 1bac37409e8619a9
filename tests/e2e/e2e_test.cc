// End to end: plexa-host with the proxy module loaded, and mproxyctl, each
// run as a separate process the way an operator runs them.
//
// Each test starts its own host under identities of its own (and on Linux a
// private 0700 pipe directory through PLEXA_PIPE_DIR, which the children
// inherit), asks mproxyctl --json and checks what it prints, then stops the
// host (Linux: SIGTERM; Windows: `plexa-host --stop`, which sets the host's
// stop event) and checks it exits 0 after printing the stop progress.
//
// The programs are found next to this test's build directory:
// <build>/tools/plexa-host[.exe], <build>/tools/mproxyctl[.exe] and
// <build>/mproxy/<module>.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "os/p_proc.h"
#include "tests/support/child_process.h"
#include "tests/support/platform_constants.h"
#include "tests/support/test_process.h"

#ifndef MPROXY_E2E_HOST_NAME
#error "the build names the programs (tools/CMakeLists.txt)"
#endif

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;
using test_platform::kPipesAreSocketFiles;
using test_platform::kStopBySignal;
using test_support::ChildProcess;
using test_support::ReadFile;
constexpr auto kDeadline = std::chrono::seconds(60);  // generous: Wine starts slowly

std::string HostPath() { return test_support::InBuild("tools", MPROXY_E2E_HOST_NAME); }
std::string CtlPath() { return test_support::InBuild("tools", MPROXY_E2E_CTL_NAME); }
std::string ModulePath() { return test_support::InBuild("mproxy", MPROXY_E2E_MODULE_NAME); }

struct Result {
  int code = -1;
  std::string out, err;
};

// ---- mproxyctl's JSON: every value as the text it prints ----

Json ParseJsonText(const std::string& s) {
  Json j = Json::parse(s, nullptr, false);
  if (j.is_discarded()) {
    ADD_FAILURE() << "not JSON: " << s;
    return Json();
  }
  return j;
}

// A string as itself, anything else as its JSON text ("0", "true").
std::string Text(const Json& j) { return j.is_string() ? j.get<std::string>() : j.dump(); }

std::vector<std::string> Strings(const Json& array) {
  std::vector<std::string> v;
  if (array.is_array()) {
    for (const Json& j : array) v.push_back(Text(j));
  }
  return v;
}

size_t Count(const Json& array) { return array.is_array() ? array.size() : 0; }

// The value of column |name| in row |row| of a table answer, as its text
// (a number's digits); rows are objects keyed by column.
std::string Cell(Json answer, const std::string& name, size_t row = 0) {
  if (!answer.is_object()) answer = Json::object();
  const Json& rows = answer["rows"];
  if (row < Count(rows) && rows[row].is_object() && rows[row].contains(name)) {
    return Text(rows[row][name]);
  }
  ADD_FAILURE() << "no column " << name << " in row " << row;
  return "";
}

// Row |row| of a table answer: its cells in the order of columns.
std::vector<std::string> Cells(Json answer, size_t row) {
  if (!answer.is_object()) answer = Json::object();
  std::vector<std::string> cells;
  for (const std::string& c : Strings(answer["columns"])) cells.push_back(Cell(answer, c, row));
  return cells;
}

// ---- the fixture ----

class EndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    host_.reset();  // kills a host a failed test left running
    if (!dir_.empty()) test_support::RemoveTempDir(dir_);
  }

  void StartHost(const std::string& tag, int workers, int feed) {
    // A fresh private directory for pipes, logs and captured output.
    dir_ = test_support::MakeTempDir("mproxy-e2e-" + tag);
    if (kPipesAreSocketFiles) test_support::SetEnv("PLEXA_PIPE_DIR", dir_);
    // The host leaves the proxy's threads to end by themselves after the
    // stop and exits meanwhile; the leak checker of sanitizer builds cannot
    // stop a thread that is exiting at that moment and then fails the exit.
    // Leaks are checked in-process by the other test programs.
    test_support::SetEnv("LSAN_OPTIONS", "detect_leaks=0");
    app_ = "e2e" + tag + "#" + std::to_string(test_support::ProcessId());
    server_ = "t" + tag + "#" + std::to_string(workers);
    host_out_ = In("host.out");
    log_ = In("host.log");
    std::vector<std::string> argv{HostPath(), "--app", app_, "--server", server_, "--workers",
                                  std::to_string(workers), "--module", ModulePath(), "--log", log_};
    if (feed > 0) argv.insert(argv.end(), {"--feed", std::to_string(feed)});
    host_ = std::make_unique<ChildProcess>(argv, host_out_, In("host.err"));
    ASSERT_TRUE(host_->started()) << HostPath() << ": system error " << host_->start_error();
    // Ready once it says so (after OnEvent(1) and the registration).
    auto until = Clock::now() + kDeadline;
    while (ReadFile(host_out_).find("plexa-host: serving:") == std::string::npos) {
      ASSERT_LT(Clock::now(), until) << "the host did not come up:\n"
                                     << ReadFile(host_out_) << ReadFile(In("host.err"));
      ASSERT_EQ(host_->Wait(std::chrono::milliseconds(20)), -1000)
          << "the host ended early:\n" << ReadFile(host_out_) << ReadFile(In("host.err"));
    }
  }

  // Stops the host the way an operator does and returns its exit code.
  int StopHost() {
    if (kStopBySignal) {
      host_->Signal();
    } else {
      Result r = Run(HostPath(), {"--stop", "--app", app_, "--server", server_});
      EXPECT_EQ(r.code, 0) << r.err;
    }
    return host_->Wait(kDeadline);
  }

  std::string In(const std::string& name) const { return PLEXA2::JoinPath(dir_, name); }

  Result Run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string n = std::to_string(++runs_);
    Result r;
    {
      ChildProcess p(argv, In("run" + n + ".out"), In("run" + n + ".err"));
      EXPECT_TRUE(p.started()) << program << ": system error " << p.start_error();
      r.code = p.Wait(kDeadline);
    }
    r.out = ReadFile(In("run" + n + ".out"));
    r.err = ReadFile(In("run" + n + ".err"));
    return r;
  }

  // mproxyctl --app <ours> --server <ours> --json <args>
  Result Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--app", app_, "--server", server_, "--json"});
    return Run(CtlPath(), args);
  }

  std::string dir_, app_, server_, host_out_, log_;
  std::unique_ptr<ChildProcess> host_;
  int runs_ = 0;
};

TEST_F(EndToEnd, ToolQueriesARunningHostAndTheHostStopsCleanly) {
  StartHost("q", 3, 50);

  Result funcs = Ctl({"funcs"});
  ASSERT_EQ(funcs.code, 0) << funcs.err;
  Json f = ParseJsonText(funcs.out);
  EXPECT_EQ(Text(f["return_code"]), "0");
  EXPECT_EQ(Strings(f["columns"]), (std::vector<std::string>{"function_id", "function_name"}));
  std::vector<std::vector<std::string>> rows;
  for (size_t r = 0; r < Count(f["rows"]); ++r) rows.push_back(Cells(f, r));
  EXPECT_EQ(rows, (std::vector<std::vector<std::string>>{{"0", "GetFuncList"},
                                                          {"1", "mf_GetStatus"},
                                                          {"2", "mf_GetThreadStaus"},
                                                          {"100", "mf_ConnectPipe"},
                                                          {"101", "mf_DisconnectPipe"}}));

  // The fed remote traffic shows in the counters; each mproxyctl run adds a
  // local request of its own.
  auto until = Clock::now() + kDeadline;
  Json status;
  for (;;) {
    Result s = Ctl({"status"});
    ASSERT_EQ(s.code, 0) << s.err;
    status = ParseJsonText(s.out);
    if (std::stol(Cell(status, "res_count")) > 0) break;
    ASSERT_LT(Clock::now(), until) << "no remote answer counted: " << s.out;
  }
  EXPECT_EQ(Strings(status["columns"]),
            (std::vector<std::string>{"local_req_count", "local_res_count", "req_count", "res_count",
                                      "Remote_wake_times", "local_wake_times", "worker_wake_times",
                                      "readTimes"}));
  // funcs at least: the pipe thread counts a request after queueing it, so
  // this status may be answered before its own count.
  EXPECT_GE(std::stol(Cell(status, "local_req_count")), 1);
  EXPECT_GE(std::stol(Cell(status, "local_res_count")), 1);
  EXPECT_GE(std::stol(Cell(status, "req_count")), 1);
  EXPECT_GE(std::stol(Cell(status, "Remote_wake_times")), 1);

  Result threads = Ctl({"threads"});
  ASSERT_EQ(threads.code, 0) << threads.err;
  Json t = ParseJsonText(threads.out);
  EXPECT_EQ(Strings(t["columns"]),
            (std::vector<std::string>{"ThreadNo", "ProcessTimes", "QueLen", "PluginId", "FunctionNo"}));
  ASSERT_EQ(Count(t["rows"]), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Cell(t, "ThreadNo", i), std::to_string(i));

  Result echo = Ctl({"call", "echo", "0", "colour=blue", "size=3"});
  ASSERT_EQ(echo.code, 0) << echo.err;
  Json e = ParseJsonText(echo.out);
  EXPECT_EQ(Text(e["plugin"]), "echo");
  EXPECT_EQ(Strings(e["columns"]), (std::vector<std::string>{"function_id", "colour", "size"}));
  ASSERT_EQ(Count(e["rows"]), 1u);
  EXPECT_EQ(Cells(e, 0), (std::vector<std::string>{"0", "blue", "3"}));

  Result work = Ctl({"call", "work", "0", "ms=5"});
  ASSERT_EQ(work.code, 0) << work.err;
  EXPECT_EQ(Cell(ParseJsonText(work.out), "asked_ms"), "5");

  // Failures a person can act on, with their exit codes.
  Result no_function = Ctl({"call", "echo", "9"});
  EXPECT_EQ(no_function.code, 4);
  EXPECT_EQ(Text(ParseJsonText(no_function.out)["return_code"]), "-1");
  EXPECT_NE(no_function.err.find("echo has no function 9"), std::string::npos) << no_function.err;

  Result no_plugin = Ctl({"call", "nosuch", "0"});
  EXPECT_EQ(no_plugin.code, 4);
  EXPECT_NE(no_plugin.err.find("unknown"), std::string::npos) << no_plugin.err;

  Result other = Run(CtlPath(), {"--app", "other#1", "--server", server_, "funcs"});
  EXPECT_EQ(other.code, 2);
  EXPECT_NE(other.err.find("no proxy with application other#1"), std::string::npos) << other.err;

  Result ps = Run(CtlPath(), {"--json", "ps"});
  ASSERT_EQ(ps.code, 0) << ps.err;
  Json p = ParseJsonText(ps.out);
  // Where the platform cannot list pipes (Wine cannot list \\.\pipe\),
  // the tool says so; where it can, it lists this host.
  if (kPipesAreSocketFiles) {
    EXPECT_EQ(Text(p["listable"]), "true");  // sockets can always be listed
  }
  if (Text(p["listable"]) == "false") {
    EXPECT_NE(ps.err.find("cannot list"), std::string::npos) << ps.err;
  } else {
    EXPECT_EQ(Text(p["listable"]), "true");
    ASSERT_EQ(Count(p["proxies"]), 1u) << ps.out;
    EXPECT_EQ(Text(p["proxies"][0]["app"]), app_);
    EXPECT_EQ(Text(p["proxies"][0]["server"]), server_);
  }

  EXPECT_EQ(StopHost(), 0);
  const std::string out = ReadFile(host_out_);
  EXPECT_NE(out.find("stopping: progress 5000"), std::string::npos) << out;
}

// A second host with the identities of a running one could never be
// reached: it refuses to start, names the running one, and says how to
// choose other identities; the first one serves on.
TEST_F(EndToEnd, SecondHostWithTheSameIdentitiesExitsNamingTheFirst) {
  StartHost("d", 1, 0);
  Result second = Run(HostPath(), {"--app", app_, "--server", server_, "--module", ModulePath(),
                                   "--log", In("second.log")});
  EXPECT_EQ(second.code, 2) << second.out << second.err;
  EXPECT_EQ(second.out.find("serving"), std::string::npos) << second.out;
  EXPECT_NE(second.err.find("pid " + std::to_string(host_->pid())), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("--app NAME#ID"), std::string::npos) << second.err;
  Result status = Ctl({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(StopHost(), 0);
}

// Unix sockets whose path starts with |prefix|, from /proc/net/unix: a
// listening socket and each connection accepted on it show its path.
int SocketsAt(const std::string& prefix) {
  std::istringstream lines(ReadFile("/proc/net/unix"));
  std::string line;
  int n = 0;
  while (std::getline(lines, line)) {
    const size_t at = line.find(prefix);
    if (at != std::string::npos && line[at - 1] == ' ') ++n;
  }
  return n;
}

// SIGTERM while the proxy handles a local request: the request in hand is
// finished and answered before the host exits, and the host leaves no
// socket or lock file behind.
TEST_F(EndToEnd, StopFinishesTheLocalRequestInHandAndLeavesNoPipeFiles) {
  if (!kPipesAreSocketFiles) GTEST_SKIP() << "pipes are files (and show in /proc/net/unix) on Linux only";
  StartHost("g", 1, 0);
  const std::string n = std::to_string(++runs_);
  ChildProcess tool({CtlPath(), "--app", app_, "--server", server_, "--json", "call", "work", "0",
                     "ms=1500"},
                    In("run" + n + ".out"), In("run" + n + ".err"));
  ASSERT_TRUE(tool.started());
  // In hand once the proxy has connected the tool's answer pipe (before it
  // calls the plug-in): the tool's socket and the accepted connection.
  const std::string answer_pipes = dir_ + "/esb_local_manage_client:";
  auto until = Clock::now() + kDeadline;
  while (SocketsAt(answer_pipes) < 2) {
    ASSERT_LT(Clock::now(), until) << "the proxy never connected the tool's answer pipe";
    ASSERT_EQ(tool.Wait(std::chrono::milliseconds(5)), -1000) << ReadFile(In("run" + n + ".err"));
  }
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(tool.Wait(kDeadline), 0) << ReadFile(In("run" + n + ".err"));
  EXPECT_EQ(Cell(ParseJsonText(ReadFile(In("run" + n + ".out"))), "asked_ms"), "1500");
  EXPECT_EQ(ReadFile(log_).find("in hand"), std::string::npos) << ReadFile(log_);
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("_pipe"), std::string::npos) << name << " left behind";
    EXPECT_EQ(name.find(".lock"), std::string::npos) << name << " left behind";
  }
}

TEST_F(EndToEnd, OutputShowsTheProcessStandardOutputUntilCancelled) {
  StartHost("o", 1, 0);

  Result output = Run(CtlPath(), {"--app", app_, "--server", server_, "output", "--lines", "2"});
  ASSERT_EQ(output.code, 0) << output.err;
  EXPECT_NE(output.out.find("plexa-host " + app_ + "/" + server_ + ": up"), std::string::npos) << output.out;
  EXPECT_NE(output.err.find("redirection cancelled"), std::string::npos) << output.err;

  // The host's output is back in its own file (the ctl tests look there);
  // its log tells the stop.
  EXPECT_EQ(StopHost(), 0);
  const std::string log = ReadFile(log_);
  EXPECT_NE(log.find("stopping: progress 5000"), std::string::npos) << log;
}

}  // namespace
