// Child processes for tests; see child_process.h.
#include "tests/support/child_process.h"

#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace test_support {

using Clock = std::chrono::steady_clock;

#ifdef _WIN32

namespace {
// One argument as the C runtime's parser reads it back: quoted, with
// backslashes doubled before a quote and quotes escaped.
std::string Quote(const std::string& arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out += std::string(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  return out + std::string(backslashes * 2, '\\') + "\"";
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& out_path,
                           const std::string& err_path) {
  std::string cmd;
  for (const std::string& a : argv) cmd += (cmd.empty() ? "" : " ") + Quote(a);
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE out = INVALID_HANDLE_VALUE;
  if (out_path.empty()) {
    // An anonymous pipe: the child inherits the writing end only.
    HANDLE read_end = nullptr;
    // Room for what a child writes while the test is not reading.
    if (!CreatePipe(&read_end, &out, &sa, 1 << 20)) return;
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);
    out_handle_ = reinterpret_cast<intptr_t>(read_end);
  } else {
    out = CreateFileA(out_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa, CREATE_ALWAYS,
                      FILE_ATTRIBUTE_NORMAL, nullptr);
  }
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
  if (!started_) start_error_ = static_cast<int>(GetLastError());
  CloseHandle(out);
  CloseHandle(err);
  if (started_) {
    handle_ = reinterpret_cast<intptr_t>(pi.hProcess);
    CloseHandle(pi.hThread);
  }
}

ChildProcess::~ChildProcess() {
  CloseOutput();
  if (started_ && !exited_) {
    TerminateProcess(reinterpret_cast<HANDLE>(handle_), 99);
    Wait(std::chrono::seconds(60));
  }
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

int64_t ChildProcess::pid() const {
  return started_ ? static_cast<int64_t>(GetProcessId(reinterpret_cast<HANDLE>(handle_))) : -1;
}

std::string ChildProcess::ReadOutputUntil(const std::string& text, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = Clock::now() + limit;
  HANDLE h = reinterpret_cast<HANDLE>(out_handle_);
  while (out_handle_ != 0 && got.find(text) == std::string::npos && Clock::now() < until) {
    DWORD ready = 0;
    if (!PeekNamedPipe(h, nullptr, 0, nullptr, &ready, nullptr)) break;  // the child has gone
    if (ready == 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // an anonymous pipe has no timed wait
      continue;
    }
    char buffer[4096];
    DWORD n = 0;
    if (!ReadFile(h, buffer, ready < sizeof buffer ? ready : sizeof buffer, &n, nullptr) || n == 0) break;
    got.append(buffer, n);
  }
  return got;
}

void ChildProcess::CloseOutput() {
  if (out_handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(out_handle_));
  out_handle_ = 0;
}
void ChildProcess::Signal(bool) {}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (exited_ || !started_) return code_;
  if (WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), static_cast<DWORD>(limit.count())) != WAIT_OBJECT_0) {
    return -1000;
  }
  DWORD code = 0;
  GetExitCodeProcess(reinterpret_cast<HANDLE>(handle_), &code);
  code_ = static_cast<int>(code);
  exited_ = true;
  return code_;
}

std::string SelfDir() {
  char buffer[MAX_PATH * 2];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  std::string path(buffer, n);
  return path.substr(0, path.find_last_of("\\/"));
}

#else

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& out_path,
                           const std::string& err_path) {
  int pipe_fds[2] = {-1, -1};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (out_path.empty()) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  }
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  start_error_ = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  started_ = start_error_ == 0;
  posix_spawn_file_actions_destroy(&actions);
  handle_ = pid;
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  out_fd_ = pipe_fds[0];
}

ChildProcess::~ChildProcess() {
  CloseOutput();
  if (started_ && !exited_) {
    ::kill(static_cast<pid_t>(handle_), SIGKILL);
    Wait(std::chrono::seconds(60));
  }
}

int64_t ChildProcess::pid() const { return started_ ? static_cast<int64_t>(handle_) : -1; }

std::string ChildProcess::ReadOutputUntil(const std::string& text, std::chrono::milliseconds limit) {
  std::string got;
  const auto until = Clock::now() + limit;
  while (out_fd_ >= 0 && got.find(text) == std::string::npos && Clock::now() < until) {
    pollfd p{out_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    ssize_t n = ::read(out_fd_, buffer, sizeof buffer);
    if (n <= 0) break;
    got.append(buffer, static_cast<size_t>(n));
  }
  return got;
}

void ChildProcess::CloseOutput() {
  if (out_fd_ >= 0) ::close(out_fd_);
  out_fd_ = -1;
}

void ChildProcess::Signal(bool interrupt) {
  if (started_ && !exited_) ::kill(static_cast<pid_t>(handle_), interrupt ? SIGINT : SIGTERM);
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (exited_ || !started_) return code_;
  // waitpid has no time-out: look at the child with a generous deadline.
  const auto until = Clock::now() + limit;
  int status = 0;
  for (;;) {
    pid_t r = ::waitpid(static_cast<pid_t>(handle_), &status, WNOHANG);
    if (r == static_cast<pid_t>(handle_)) break;
    if (r < 0 || Clock::now() > until) return -1000;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  exited_ = true;
  return code_;
}

std::string SelfDir() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  std::string path = n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
  return path.substr(0, path.find_last_of('/'));
}

#endif

}  // namespace test_support
