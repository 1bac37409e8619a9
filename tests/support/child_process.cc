// Child processes for tests; see child_process.h.
#include "tests/support/child_process.h"

#include <cstdlib>
#include <cstring>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace test_support {
namespace {

// Whether environment entry |entry| ("NAME=value") is overridden by one of
// |extra|: the child sees the extra value, not ours.
bool Overridden(const char* entry, const std::vector<std::string>& extra) {
  const char* eq = std::strchr(entry, '=');
  const size_t name = eq != nullptr ? static_cast<size_t>(eq - entry) : std::strlen(entry);
  for (const std::string& e : extra) {
    if (e.size() > name && e[name] == '=' && e.compare(0, name, entry, name) == 0) return true;
  }
  return false;
}

}  // namespace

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

// The job of every child: closed by the system when this program ends,
// which ends the children with it. Null when the system has none to give.
HANDLE ChildrenJob() {
  static const HANDLE job = [] {
    HANDLE j = CreateJobObjectA(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (j != nullptr &&
        !SetInformationJobObject(j, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(j);
      j = nullptr;
    }
    return j;
  }();
  return job;
}

// This process's environment block with |extra| added; empty when there is
// nothing to add (the child then inherits ours).
std::vector<char> EnvironmentWith(const std::vector<std::string>& extra) {
  std::vector<char> block;
  if (extra.empty()) return block;
  char* env = GetEnvironmentStringsA();
  for (const char* e = env; *e != '\0'; e += std::strlen(e) + 1) {
    if (!Overridden(e, extra)) block.insert(block.end(), e, e + std::strlen(e) + 1);
  }
  FreeEnvironmentStringsA(env);
  for (const std::string& e : extra) block.insert(block.end(), e.c_str(), e.c_str() + e.size() + 1);
  block.push_back('\0');
  return block;
}
}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& out_path,
                           const std::string& err_path, const std::vector<std::string>& extra_env) {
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
  std::vector<char> env = EnvironmentWith(extra_env);
  // Suspended until it is in the job, so that nothing it starts escapes.
  started_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED,
                            env.empty() ? nullptr : env.data(), nullptr, &si, &pi) != 0;
  if (!started_) start_error_ = static_cast<int>(GetLastError());
  CloseHandle(out);
  CloseHandle(err);
  if (started_) {
    if (ChildrenJob() != nullptr) AssignProcessToJobObject(ChildrenJob(), pi.hProcess);
    ResumeThread(pi.hThread);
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

void ChildProcess::Kill() {
  if (started_ && !exited_) TerminateProcess(reinterpret_cast<HANDLE>(handle_), 99);
}

bool ChildProcess::Running() { return started_ && Wait(std::chrono::milliseconds(0)) == -1000; }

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

#else

namespace {

// |program| as execve finds it: a name without a slash is looked for on PATH.
std::string FindProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t at = 0; at <= dirs.size();) {
    const size_t end = std::min(dirs.find(':', at), dirs.size());
    const std::string candidate = (end > at ? dirs.substr(at, end - at) : ".") + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return program;
}

// In the new child, before it becomes |path|: only calls that are safe
// after fork in a program with threads. Reports a failure's errno through
// |report| and ends.
[[noreturn]] void BecomeChild(pid_t parent, int report, const int (&fds)[3], const char* path, char* const* argv,
                              char* const* envp) {
  // SIGKILL when the parent ends; it may have ended before this call.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) ::_exit(127);
  bool ready = true;
  for (int i = 0; i < 3 && ready; ++i) {
    // dup2 onto itself keeps close-on-exec: clear it instead.
    ready = fds[i] == i ? ::fcntl(i, F_SETFD, 0) == 0 : ::dup2(fds[i], i) == i;
  }
  if (ready) ::execve(path, argv, envp);
  const int error = errno;
  ssize_t ignored = ::write(report, &error, sizeof error);
  (void)ignored;
  ::_exit(127);
}

int OpenForChild(const std::string& path, int flags) {
  return ::open(path.c_str(), flags | O_CLOEXEC, 0600);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::string& out_path,
                           const std::string& err_path, const std::vector<std::string>& extra_env) {
  // Everything the child needs is made before the fork.
  const std::string path = FindProgram(argv.at(0));
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!Overridden(*e, extra_env)) env.push_back(*e);
  }
  for (const std::string& e : extra_env) env.push_back(const_cast<char*>(e.c_str()));
  env.push_back(nullptr);
  int out_pipe[2] = {-1, -1}, report[2] = {-1, -1};
  if (out_path.empty() && ::pipe2(out_pipe, O_CLOEXEC) != 0) {
    start_error_ = errno;
    return;
  }
  const int fds[3] = {OpenForChild("/dev/null", O_RDONLY),
                      out_path.empty() ? out_pipe[1] : OpenForChild(out_path, O_WRONLY | O_CREAT | O_TRUNC),
                      OpenForChild(err_path, O_WRONLY | O_CREAT | O_TRUNC)};
  const pid_t parent = ::getpid();
  pid_t pid = -1;
  if (fds[0] < 0 || fds[1] < 0 || fds[2] < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    start_error_ = errno;
  } else if ((pid = ::fork()) == 0) {
    BecomeChild(parent, report[1], fds, path.c_str(), args.data(), env.data());
  } else if (pid < 0) {
    start_error_ = errno;
  }
  for (int fd : {fds[0], fds[1], fds[2], report[1]}) {
    if (fd >= 0) ::close(fd);
  }
  if (pid > 0) {
    // The report pipe closes at the exec; an errno in it means no exec.
    int error = 0;
    ssize_t n;
    do {
      n = ::read(report[0], &error, sizeof error);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof error)) {
      start_error_ = error;
      int status = 0;
      ::waitpid(pid, &status, 0);
    } else {
      started_ = true;
      handle_ = pid;
    }
  }
  if (report[0] >= 0) ::close(report[0]);
  out_fd_ = out_pipe[0];
  if (!started_ && out_fd_ >= 0) CloseOutput();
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

void ChildProcess::Kill() {
  if (started_ && !exited_) ::kill(static_cast<pid_t>(handle_), SIGKILL);
}

bool ChildProcess::Running() { return started_ && Wait(std::chrono::milliseconds(0)) == -1000; }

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

#endif

}  // namespace test_support
