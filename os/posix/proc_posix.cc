// The programs' part of the OS layer on Linux; see p_proc.h.
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "os/common/stoppable_body.h"
#include "os/p_os.h"
#include "os/p_proc.h"

namespace PLEXA2 {

namespace {

std::atomic<bool> g_stop{false};
std::atomic<int> g_stop_signal{0};  // the signal of the first stop request
int g_stop_pipe[2] = {-1, -1};  // [0] polled by waiters, [1] written by handlers
// Written once per stop request, drained by RunStoppable, which thus sees
// each request (the bytes of |g_stop_pipe| stay, for every waiter).
int g_request_pipe[2] = {-1, -1};

void WriteFd(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void OnSignal(int signal_number) {
  int saved = errno;
  int none = 0;
  g_stop_signal.compare_exchange_strong(none, signal_number);
  g_stop.store(true);
  char c = 1;
  // The pipes are non-blocking: a full pipe already wakes every waiter.
  if (g_stop_pipe[1] >= 0) (void)!::write(g_stop_pipe[1], &c, 1);
  if (g_request_pipe[1] >= 0) (void)!::write(g_request_pipe[1], &c, 1);
  errno = saved;
}

bool MakeWakePipe(int (&fds)[2]) {
  if (fds[0] >= 0) return true;
  if (::pipe(fds) != 0) return false;
  for (int fd : fds) {
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
  return true;
}

void Drain(int fd) {
  char bytes[64];
  while (::read(fd, bytes, sizeof bytes) > 0) {
  }
}

std::string UserName(uid_t uid) {
  struct passwd pw;
  struct passwd* found = nullptr;
  char buffer[4096];
  if (::getpwuid_r(uid, &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr) return pw.pw_name;
  return std::to_string(static_cast<unsigned long>(uid));
}

}  // namespace

std::string ExecutableDir() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  std::string path(buffer, static_cast<size_t>(n));
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? "" : path.substr(0, cut);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : dir + "/" + name;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t ProcessId() { return static_cast<int64_t>(::getpid()); }

std::string ModuleFileName(const std::string& base) { return base + ".so"; }

bool LocalTime(std::time_t t, std::tm* out) { return ::localtime_r(&t, out) != nullptr; }

void WriteStdOutput(const std::string& text) { WriteFd(1, text); }
void WriteStdError(const std::string& text) { WriteFd(2, text); }

void BinaryStdOutput() {}  // bytes are bytes

bool IsTerminal(int stream) { return ::isatty(stream) == 1; }

std::string UserStateDir(std::string* error) {
  std::string dir;
  const char* state = std::getenv("XDG_STATE_HOME");
  const char* home = std::getenv("HOME");
  if (state != nullptr && state[0] == '/') {
    dir = std::string(state) + "/plexa";
  } else if (home != nullptr && home[0] == '/') {
    dir = std::string(home) + "/.local/state/plexa";
  } else {
    if (error != nullptr) *error = "neither XDG_STATE_HOME nor HOME is set";
    return "";
  }
  // Each missing level, owner-only, as the XDG base directories are.
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    const std::string level = dir.substr(0, slash);
    if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) {
      if (error != nullptr) *error = level + ": " + ErrorText(errno);
      return "";
    }
    if (slash == std::string::npos) break;
  }
  return dir;
}

void IgnoreBrokenPipe() { ::signal(SIGPIPE, SIG_IGN); }

std::string ErrorText(int32_t code) {
  char buffer[256];
  // The GNU strerror_r returns the text, which may or may not be |buffer|.
  const char* text = ::strerror_r(code, buffer, sizeof buffer);
  return std::string(text != nullptr ? text : "unknown error") + " (error " + std::to_string(code) + ")";
}

bool IsPermissionError(int32_t code) { return code == EACCES || code == EPERM; }

bool Module::Load(const std::string& path) {
  // RTLD_LOCAL: the module keeps its own copy of the OS layer to itself.
  handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* e = ::dlerror();
    error_ = e != nullptr ? e : "dlopen failed";
    return false;
  }
  return true;
}

void* Module::Symbol(const char* name) const {
  return handle_ == nullptr ? nullptr : ::dlsym(handle_, name);
}

void StopSignal::Install() {
  MakeWakePipe(g_stop_pipe);
  MakeWakePipe(g_request_pipe);
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

void StopSignal::Request() { OnSignal(SIGTERM); }

int StopSignal::ExitCode() {
  const int signal_number = g_stop_signal.load();
  return signal_number == 0 ? 0 : 128 + signal_number;
}

int32_t StopSignal::RunStoppable(const std::function<int32_t()>& body) {
  int ended[2] = {-1, -1};
  if (g_request_pipe[0] < 0 || !MakeWakePipe(ended)) return body();
  int32_t result = 0;
  {
    StoppableBody thread(body, [&ended] {
      char c = 1;
      (void)!::write(ended[1], &c, 1);
    });
    if (thread.Start() != 0) {
      result = body();
    } else {
      for (;;) {
        pollfd fds[2] = {{ended[0], POLLIN, 0}, {g_request_pipe[0], POLLIN, 0}};
        const int n = ::poll(fds, 2, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 || (fds[0].revents & (POLLIN | POLLHUP)) != 0) break;
        if ((fds[1].revents & POLLIN) != 0) {
          Drain(g_request_pipe[0]);
          thread.Signal();
        }
      }
      thread.WaitEnded(kInfinite);
      result = thread.ExitCode();
    }
  }
  ::close(ended[0]);
  ::close(ended[1]);
  return result;
}

bool StopSignal::Requested() { return g_stop.load(); }

bool StopSignal::WaitFor(uint32_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!g_stop.load()) {
    if (g_stop_pipe[0] < 0) return false;
    int wait_ms = -1;
    if (timeout_ms != UINT32_MAX) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      wait_ms = static_cast<int>(left);
    }
    struct pollfd p{g_stop_pipe[0], POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms);
    if (r < 0 && errno != EINTR) break;
    // The byte stays in the pipe, so that every waiter sees the stop.
  }
  return g_stop.load();
}

struct NamedStopListener::Impl {};
NamedStopListener::NamedStopListener(const std::string&) {}
NamedStopListener::~NamedStopListener() = default;
NamedStop RequestNamedStop(const std::string&) { return NamedStop::kUnsupported; }

bool ProcessAlive(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

double ProcessUptimeSeconds(int64_t pid) {
  if (pid <= 0 || pid > INT_MAX) return -1;
  // Field 22 of /proc/<pid>/stat is the start in clock ticks after boot; the
  // command name (field 2) may hold blanks and parentheses, so count from
  // its last ')'.
  std::ifstream stat_file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(stat_file)), std::istreambuf_iterator<char>());
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(stat.substr(close + 1));
  std::string field;
  unsigned long long start_ticks = 0;
  for (int n = 3; fields >> field; ++n) {
    if (n == 22) {
      start_ticks = std::strtoull(field.c_str(), nullptr, 10);
      break;
    }
  }
  std::ifstream uptime_file("/proc/uptime");
  double since_boot = -1;
  if (!(uptime_file >> since_boot) || start_ticks == 0) return -1;
  long hz = ::sysconf(_SC_CLK_TCK);
  if (hz <= 0) return -1;
  double up = since_boot - static_cast<double>(start_ticks) / static_cast<double>(hz);
  return up < 0 ? 0 : up;
}

std::string CurrentUserName() { return UserName(::geteuid()); }

std::string OwnPipeDir() {
  // The pipe layer names the directory (PLEXA_PIPE_DIR or the per-user
  // default); a pipe path is that directory, '/' and the file.
  std::string path = PipePath("x");
  return path.size() > 2 ? path.substr(0, path.size() - 2) : "";
}

std::vector<ForeignPipeDir> ForeignPipeDirs() {
  std::vector<ForeignPipeDir> found;
  const uid_t me = ::geteuid();
  auto consider = [&](const std::string& path) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid == me) return;
    found.push_back({path, UserName(st.st_uid)});
  };
  const char* env = ::getenv("PLEXA_PIPE_DIR");
  if (env != nullptr && env[0] != '\0') {
    // A directory given by name: whose it is matters when it is not ours.
    consider(env);
    return found;
  }
  // The pipe layer's per-user places: <TMPDIR or /tmp>/plexa-<uid>, and
  // /run/user/<uid>/plexa where the session has a runtime directory.
  auto numbered = [](const std::string& dir, const std::string& prefix, const std::string& suffix,
                     const std::function<void(const std::string&)>& each) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return;
    while (dirent* e = ::readdir(d)) {
      const std::string file = e->d_name;
      if (file.size() <= prefix.size() || file.compare(0, prefix.size(), prefix) != 0) continue;
      if (file.find_first_not_of("0123456789", prefix.size()) != std::string::npos) continue;
      each(dir + "/" + file + suffix);
    }
    ::closedir(d);
  };
  const char* tmp = ::getenv("TMPDIR");
  numbered(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp", "plexa-", "", consider);
  numbered("/run/user", "", "/plexa", consider);
  return found;
}

bool CanListPipes() { return true; }

namespace {
// True when |program| is an executable file in one of PATH's directories.
bool OnPath(const std::string& program) {
  const char* path = ::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}
}  // namespace

std::string RunAsUserPrefix(const std::string& user) {
  // runuser (util-linux) is there where sudo is not installed, as in
  // containers and minimal systems; it works for root, who meets other
  // users' pipes.
  if (!OnPath("sudo") && OnPath("runuser")) return "runuser -u " + user + " --";
  return "sudo -u " + user;
}

}  // namespace PLEXA2
