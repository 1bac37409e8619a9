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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

#include "tests/support/os_test_platform.h"

#ifndef MPROXY_E2E_HOST_NAME
#ifdef _WIN32
#define MPROXY_E2E_HOST_NAME "plexa-host.exe"
#define MPROXY_E2E_CTL_NAME "mproxyctl.exe"
#define MPROXY_E2E_MODULE_NAME "mproxy.dll"
#else
#define MPROXY_E2E_HOST_NAME "plexa-host"
#define MPROXY_E2E_CTL_NAME "mproxyctl"
#define MPROXY_E2E_MODULE_NAME "mproxy.so"
#endif
#endif

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kDeadline = std::chrono::seconds(60);  // generous: Wine starts slowly

#ifdef _WIN32
constexpr char kSep = '\\';
#else
constexpr char kSep = '/';
#endif

std::string Dir(const std::string& path) { return path.substr(0, path.find_last_of("\\/")); }

std::string SelfPath() {
#ifdef _WIN32
  char buffer[MAX_PATH * 2];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  return std::string(buffer, n);
#else
  char buffer[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
#endif
}

std::string BuildDir() { return Dir(Dir(SelfPath())); }
std::string HostPath() { return BuildDir() + kSep + "tools" + kSep + MPROXY_E2E_HOST_NAME; }
std::string CtlPath() { return BuildDir() + kSep + "tools" + kSep + MPROXY_E2E_CTL_NAME; }
std::string ModulePath() { return BuildDir() + kSep + "mproxy" + kSep + MPROXY_E2E_MODULE_NAME; }

int64_t Pid() {
#ifdef _WIN32
  return GetCurrentProcessId();
#else
  return getpid();
#endif
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A fresh private directory for pipes, logs and captured output.
std::string MakeTempDir(const std::string& tag) {
#ifdef _WIN32
  char base[MAX_PATH];
  GetTempPathA(sizeof base, base);
  std::string dir = std::string(base) + "mproxy-e2e-" + tag + "-" + std::to_string(Pid()) + "-" +
                    std::to_string(GetTickCount());
  CreateDirectoryA(dir.c_str(), nullptr);
  return dir;
#else
  return os_test::MakeTempTestDir(("mproxy-e2e-" + tag).c_str());
#endif
}

// A child process whose standard output and error go to files.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path) {
#ifdef _WIN32
    std::string cmd;
    for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + ("\"" + a + "\"");
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    HANDLE err = CreateFileA(err_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOA si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = out;
    si.hStdError = err;
    PROCESS_INFORMATION pi{};
    std::vector<char> line(cmd.begin(), cmd.end());
    line.push_back('\0');
    started_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi) != 0;
    CloseHandle(out);
    CloseHandle(err);
    if (started_) {
      process_ = pi.hProcess;
      CloseHandle(pi.hThread);
    }
#else
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    started_ = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&actions);
#endif
  }

  ~Process() {
    if (started_ && !exited_) {
#ifdef _WIN32
      TerminateProcess(process_, 99);
#else
      kill(pid_, SIGKILL);
#endif
      Wait(kDeadline);
    }
#ifdef _WIN32
    if (process_ != nullptr) CloseHandle(process_);
#endif
  }

  bool started() const { return started_; }
  int64_t pid() const {
#ifdef _WIN32
    return process_ != nullptr ? static_cast<int64_t>(GetProcessId(process_)) : -1;
#else
    return pid_;
#endif
  }

  // The exit code, or -1000 when it did not end within |limit|.
  int Wait(std::chrono::milliseconds limit) {
    if (exited_) return code_;
#ifdef _WIN32
    if (WaitForSingleObject(process_, static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) return -1000;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    code_ = static_cast<int>(code);
#else
    // waitpid has no time-out: look at the child with a generous deadline.
    auto until = Clock::now() + limit;
    int status = 0;
    for (;;) {
      pid_t r = waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      if (r < 0 || Clock::now() > until) return -1000;
      usleep(10000);
    }
    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
#endif
    exited_ = true;
    return code_;
  }

#ifndef _WIN32
  void Terminate() { kill(pid_, SIGTERM); }
#endif

 private:
  bool started_ = false;
  bool exited_ = false;
  int code_ = -1;
#ifdef _WIN32
  HANDLE process_ = nullptr;
#else
  pid_t pid_ = -1;
#endif
};

struct Result {
  int code = -1;
  std::string out, err;
};

// ---- a small JSON reader, enough for mproxyctl's output ----

struct Json {
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  std::string text;  // string, number or bool text
  std::vector<Json> items;
  std::map<std::string, Json> fields;
  const Json& operator[](const std::string& k) const {
    static const Json none;
    auto it = fields.find(k);
    return it == fields.end() ? none : it->second;
  }
};

bool ParseJson(const std::string& s, size_t& i, Json& out) {
  while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
  if (i >= s.size()) return false;
  char c = s[i];
  if (c == '"') {
    out.kind = Json::kString;
    for (++i; i < s.size() && s[i] != '"'; ++i) {
      if (s[i] == '\\' && i + 1 < s.size()) {
        char e = s[++i];
        if (e == 'n') out.text += '\n';
        else if (e == 't') out.text += '\t';
        else if (e == 'r') out.text += '\r';
        else if (e == 'u' && i + 4 < s.size()) out.text += static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16)), i += 4;
        else out.text += e;
      } else {
        out.text += s[i];
      }
    }
    return i++ < s.size();
  }
  if (c == '[' || c == '{') {
    const bool array = c == '[';
    out.kind = array ? Json::kArray : Json::kObject;
    ++i;
    for (;;) {
      while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i < s.size() && s[i] == (array ? ']' : '}')) return ++i, true;
      std::string key;
      if (!array) {
        Json k;
        if (!ParseJson(s, i, k) || k.kind != Json::kString) return false;
        while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
        if (i >= s.size() || s[i++] != ':') return false;
        key = k.text;
      }
      Json v;
      if (!ParseJson(s, i, v)) return false;
      if (array) out.items.push_back(v); else out.fields[key] = v;
      while (i < s.size() && isspace(static_cast<unsigned char>(s[i]))) ++i;
      if (i < s.size() && s[i] == ',') ++i;
    }
  }
  size_t start = i;
  while (i < s.size() && (isalnum(static_cast<unsigned char>(s[i])) || s[i] == '-' || s[i] == '.')) ++i;
  out.text = s.substr(start, i - start);
  out.kind = out.text == "true" || out.text == "false" ? Json::kBool : Json::kNumber;
  return i > start;
}

Json ParseJsonText(const std::string& s) {
  Json j;
  size_t i = 0;
  if (!ParseJson(s, i, j)) ADD_FAILURE() << "not JSON: " << s;
  return j;
}

std::vector<std::string> Strings(const Json& array) {
  std::vector<std::string> v;
  for (const Json& j : array.items) v.push_back(j.text);
  return v;
}

// The value of column |name| in row |row| of a table answer.
std::string Cell(const Json& answer, const std::string& name, size_t row = 0) {
  const auto cols = Strings(answer["columns"]);
  for (size_t c = 0; c < cols.size(); ++c) {
    if (cols[c] == name && row < answer["rows"].items.size()) return answer["rows"].items[row].items.at(c).text;
  }
  ADD_FAILURE() << "no column " << name;
  return "";
}

// ---- the fixture ----

class EndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    host_.reset();  // kills a host a failed test left running
    std::error_code ignored;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ignored);
  }

  void StartHost(const std::string& tag, int workers, int feed) {
    dir_ = MakeTempDir(tag);
    ASSERT_FALSE(dir_.empty());
#ifndef _WIN32
    setenv("PLEXA_PIPE_DIR", dir_.c_str(), 1);
    // The host leaves the proxy's threads to end by themselves after the
    // stop and exits meanwhile; the leak checker of sanitizer builds cannot
    // stop a thread that is exiting at that moment and then fails the exit.
    // Leaks are checked in-process by the other test programs.
    setenv("LSAN_OPTIONS", "detect_leaks=0", 1);
#endif
    app_ = "e2e" + tag + "#" + std::to_string(Pid());
    server_ = "t" + tag + "#" + std::to_string(workers);
    host_out_ = dir_ + kSep + "host.out";
    log_ = dir_ + kSep + "host.log";
    std::vector<std::string> argv{HostPath(), "--app", app_, "--server", server_, "--workers",
                                  std::to_string(workers), "--module", ModulePath(), "--log", log_};
    if (feed > 0) argv.insert(argv.end(), {"--feed", std::to_string(feed)});
    host_ = std::make_unique<Process>(argv, host_out_, dir_ + kSep + "host.err");
    ASSERT_TRUE(host_->started()) << HostPath();
    // Ready once it says so (after OnEvent(1) and the registration).
    auto until = Clock::now() + kDeadline;
    while (ReadFile(host_out_).find("plexa-host: serving:") == std::string::npos) {
      ASSERT_LT(Clock::now(), until) << "the host did not come up:\n"
                                     << ReadFile(host_out_) << ReadFile(dir_ + kSep + "host.err");
      ASSERT_EQ(host_->Wait(std::chrono::milliseconds(20)), -1000)
          << "the host ended early:\n" << ReadFile(host_out_) << ReadFile(dir_ + kSep + "host.err");
    }
  }

  // Stops the host the way an operator does and returns its exit code.
  int StopHost() {
#ifdef _WIN32
    Result r = Run(HostPath(), {"--stop", "--app", app_, "--server", server_});
    EXPECT_EQ(r.code, 0) << r.err;
#else
    host_->Terminate();
#endif
    return host_->Wait(kDeadline);
  }

  Result Run(const std::string& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string n = std::to_string(++runs_);
    Result r;
    {
      Process p(argv, dir_ + kSep + "run" + n + ".out", dir_ + kSep + "run" + n + ".err");
      EXPECT_TRUE(p.started()) << program;
      r.code = p.Wait(kDeadline);
    }
    r.out = ReadFile(dir_ + kSep + "run" + n + ".out");
    r.err = ReadFile(dir_ + kSep + "run" + n + ".err");
    return r;
  }

  // mproxyctl --app <ours> --server <ours> --json <args>
  Result Ctl(std::vector<std::string> args) {
    args.insert(args.begin(), {"--app", app_, "--server", server_, "--json"});
    return Run(CtlPath(), args);
  }

  std::string dir_, app_, server_, host_out_, log_;
  std::unique_ptr<Process> host_;
  int runs_ = 0;
};

TEST_F(EndToEnd, ToolQueriesARunningHostAndTheHostStopsCleanly) {
  StartHost("q", 3, 50);

  Result funcs = Ctl({"funcs"});
  ASSERT_EQ(funcs.code, 0) << funcs.err;
  Json f = ParseJsonText(funcs.out);
  EXPECT_EQ(f["return_code"].text, "0");
  EXPECT_EQ(Strings(f["columns"]), (std::vector<std::string>{"function_id", "function_name"}));
  std::vector<std::vector<std::string>> rows;
  for (const Json& r : f["rows"].items) rows.push_back(Strings(r));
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
  ASSERT_EQ(t["rows"].items.size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(Cell(t, "ThreadNo", i), std::to_string(i));

  Result echo = Ctl({"call", "echo", "0", "colour=blue", "size=3"});
  ASSERT_EQ(echo.code, 0) << echo.err;
  Json e = ParseJsonText(echo.out);
  EXPECT_EQ(e["plugin"].text, "echo");
  EXPECT_EQ(Strings(e["columns"]), (std::vector<std::string>{"function_id", "colour", "size"}));
  ASSERT_EQ(e["rows"].items.size(), 1u);
  EXPECT_EQ(Strings(e["rows"].items[0]), (std::vector<std::string>{"0", "blue", "3"}));

  Result work = Ctl({"call", "work", "0", "ms=5"});
  ASSERT_EQ(work.code, 0) << work.err;
  EXPECT_EQ(Cell(ParseJsonText(work.out), "asked_ms"), "5");

  // Failures a person can act on, with their exit codes.
  Result no_function = Ctl({"call", "echo", "9"});
  EXPECT_EQ(no_function.code, 4);
  EXPECT_EQ(ParseJsonText(no_function.out)["return_code"].text, "-1");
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
#ifndef _WIN32
  EXPECT_EQ(p["listable"].text, "true");  // Linux always lists its sockets
#endif
  if (p["listable"].text == "false") {
    EXPECT_NE(ps.err.find("cannot list"), std::string::npos) << ps.err;
  } else {
    EXPECT_EQ(p["listable"].text, "true");
    ASSERT_EQ(p["proxies"].items.size(), 1u) << ps.out;
    EXPECT_EQ(p["proxies"].items[0]["app"].text, app_);
    EXPECT_EQ(p["proxies"].items[0]["server"].text, server_);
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
                                   "--log", dir_ + kSep + "second.log"});
  EXPECT_EQ(second.code, 2) << second.out << second.err;
  EXPECT_EQ(second.out.find("serving"), std::string::npos) << second.out;
  EXPECT_NE(second.err.find("pid " + std::to_string(host_->pid())), std::string::npos) << second.err;
  EXPECT_NE(second.err.find("--app NAME#ID"), std::string::npos) << second.err;
  Result status = Ctl({"status"});
  EXPECT_EQ(status.code, 0) << status.err;
  EXPECT_EQ(StopHost(), 0);
}

#ifndef _WIN32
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
  StartHost("g", 1, 0);
  const std::string n = std::to_string(++runs_);
  Process tool({CtlPath(), "--app", app_, "--server", server_, "--json", "call", "work", "0",
                "ms=1500"},
               dir_ + kSep + "run" + n + ".out", dir_ + kSep + "run" + n + ".err");
  ASSERT_TRUE(tool.started());
  // In hand once the proxy has connected the tool's answer pipe (before it
  // calls the plug-in): the tool's socket and the accepted connection.
  const std::string answer_pipes = dir_ + "/esb_local_manage_client:";
  auto until = Clock::now() + kDeadline;
  while (SocketsAt(answer_pipes) < 2) {
    ASSERT_LT(Clock::now(), until) << "the proxy never connected the tool's answer pipe";
    ASSERT_EQ(tool.Wait(std::chrono::milliseconds(5)), -1000) << ReadFile(dir_ + kSep + "run" + n + ".err");
  }
  EXPECT_EQ(StopHost(), 0);
  EXPECT_EQ(tool.Wait(kDeadline), 0) << ReadFile(dir_ + kSep + "run" + n + ".err");
  EXPECT_EQ(Cell(ParseJsonText(ReadFile(dir_ + kSep + "run" + n + ".out")), "asked_ms"), "1500");
  EXPECT_EQ(ReadFile(log_).find("in hand"), std::string::npos) << ReadFile(log_);
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("_pipe"), std::string::npos) << name << " left behind";
    EXPECT_EQ(name.find(".lock"), std::string::npos) << name << " left behind";
  }
}
#endif

TEST_F(EndToEnd, OutputShowsTheProcessStandardOutputUntilCancelled) {
  StartHost("o", 1, 0);

  Result output = Run(CtlPath(), {"--app", app_, "--server", server_, "output", "--lines", "2"});
  ASSERT_EQ(output.code, 0) << output.err;
  EXPECT_NE(output.out.find("plexa-host " + app_ + "/" + server_ + ": up"), std::string::npos) << output.out;
  EXPECT_NE(output.err.find("redirection cancelled"), std::string::npos) << output.err;

  // The host's own output now points nowhere; its log still tells the stop.
  EXPECT_EQ(StopHost(), 0);
  const std::string log = ReadFile(log_);
  EXPECT_NE(log.find("stopping: progress 5000"), std::string::npos) << log;
}

}  // namespace
