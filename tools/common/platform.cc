// Platform mechanics of the tools; see platform.h.
#include "tools/common/platform.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tools {

namespace {
// Gives the tools one interface over Windows and POSIX, with the branch chosen at compile time.
// The stop request is the shared state: g_stop holds the answer, while an event (Windows) or a
// pipe (POSIX) only wakes threads blocked in WaitFor. Handlers and Request set the flag before
// they signal, so a woken waiter finds it set. Neither the flag nor the wake-up object is ever
// reset, so a stop lasts until the process ends. Install has to run before WaitFor can block.
std::atomic<bool> g_stop{false};
#ifdef _WIN32
HANDLE g_stop_event = nullptr;  // manual-reset; made by Install, kept until exit
#else
int g_stop_pipe[2] = {-1, -1};  // [0] polled by waiters, [1] written by handlers
#endif
}  // namespace

std::string JoinPath(const std::string& dir, const std::string& name) {
  // Without a directory the name stays relative; a separator in front would turn it into a path
  // from the root.
  if (dir.empty()) return name;
#ifdef _WIN32
  return dir + "\\" + name;
#else
  return dir + "/" + name;
#endif
}

#ifdef _WIN32

std::string ExecutableDir() {
  char buffer[MAX_PATH * 2];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A result that fills the buffer means the path was cut, so it counts as unknown.
  if (n == 0 || n >= sizeof buffer) return "";
  std::string path(buffer, n);
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? "" : path.substr(0, cut);
}

bool FileExists(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

int64_t ProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

namespace {
void WriteHandle(DWORD which, const std::string& text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

// Windows calls this on a thread of its own, hence the atomic flag. TRUE marks Ctrl-C as handled,
// which keeps the default handler from ending the process before the waiting thread has finished
// its work.
BOOL WINAPI ConsoleHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      g_stop.store(true);
      if (g_stop_event != nullptr) SetEvent(g_stop_event);
      return TRUE;
    default:
      return FALSE;
  }
}
}  // namespace

void WriteStdOutput(const std::string& text) { WriteHandle(STD_OUTPUT_HANDLE, text); }
void WriteStdError(const std::string& text) { WriteHandle(STD_ERROR_HANDLE, text); }

bool Module::Load(const std::string& path) {
  HMODULE h = LoadLibraryA(path.c_str());
  if (h == nullptr) {
    error_ = "LoadLibrary failed, error " + std::to_string(GetLastError());
    return false;
  }
  handle_ = reinterpret_cast<void*>(h);
  return true;
}

void* Module::Symbol(const char* name) const {
  if (handle_ == nullptr) return nullptr;
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void StopSignal::Install() {
  // Made before the handler is registered, so a Ctrl-C that comes at once finds the event. Manual
  // reset leaves it signalled, so it releases all waiters and not just one.
  if (g_stop_event == nullptr) g_stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(&ConsoleHandler, TRUE);
}

void StopSignal::Request() {
  g_stop.store(true);
  if (g_stop_event != nullptr) SetEvent(g_stop_event);
}

bool StopSignal::WaitFor(uint32_t timeout_ms) {
  if (g_stop.load()) return true;
  if (g_stop_event == nullptr) return g_stop.load();
  WaitForSingleObject(g_stop_event, timeout_ms == UINT32_MAX ? INFINITE : timeout_ms);
  // The flag decides, not the result of the wait, so a stop that arrives just as the time runs out
  // still counts.
  return g_stop.load();
}

#else  // POSIX

std::string ExecutableDir() {
  char buffer[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
  if (n <= 0) return "";
  // readlink writes no terminator, so the length it returned has to be used.
  std::string path(buffer, static_cast<size_t>(n));
  size_t cut = path.find_last_of('/');
  return cut == std::string::npos ? "" : path.substr(0, cut);
}

bool FileExists(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link to a regular file counts as one; directories and
  // devices do not.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

int64_t ProcessId() { return static_cast<int64_t>(::getpid()); }

namespace {
void WriteFd(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // A signal that interrupts the write is no failure; the loop goes on with the bytes not yet
    // written. Other errors end it quietly.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void OnSignal(int) {
  // The interrupted code may be about to read errno, so the handler puts it back after write. Only
  // calls permitted in a signal handler may be added here.
  int saved = errno;
  g_stop.store(true);
  if (g_stop_pipe[1] >= 0) {
    char c = 1;
    // The pipe is non-blocking: a full pipe already wakes every waiter.
    (void)!::write(g_stop_pipe[1], &c, 1);
  }
  errno = saved;
}
}  // namespace

void WriteStdOutput(const std::string& text) { WriteFd(1, text); }
void WriteStdError(const std::string& text) { WriteFd(2, text); }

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
  // The pipe comes before the handlers, so that the first signal can already wake a waiter. The
  // test for an existing pipe keeps a repeated call from replacing one that is being polled.
  if (g_stop_pipe[0] < 0 && ::pipe(g_stop_pipe) == 0) {
    for (int fd : g_stop_pipe) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
      ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
  }
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = &OnSignal;
  sigemptyset(&sa.sa_mask);
  // Restarts interrupted system calls where the system supports it. poll is not among them, which
  // is why WaitFor deals with EINTR itself.
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

void StopSignal::Request() { OnSignal(0); }

bool StopSignal::WaitFor(uint32_t timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!g_stop.load()) {
    if (g_stop_pipe[0] < 0) return false;
    int wait_ms = -1;
    if (timeout_ms != UINT32_MAX) {
      // Recomputed from the fixed deadline on each round: a 1000 ms wait interrupted after 400 ms
      // polls again for about 600 ms and not for the full time.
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

#endif

bool StopSignal::Requested() { return g_stop.load(); }

int32_t RandomPositive31() {
  uint64_t seed = 0;
  try {
    std::random_device rd;
    // Assigned only after both draws succeed, so an exception leaves the seed at 0 for the clock
    // and process id to fill.
    seed = (static_cast<uint64_t>(rd()) << 32) ^ rd();
  } catch (...) {
    // No system random source: the clock and the pid below still differ
    // between invocations.
  }
  seed ^= static_cast<uint64_t>(std::chrono::high_resolution_clock::now().time_since_epoch().count());
  seed ^= static_cast<uint64_t>(ProcessId()) << 20;
  std::mt19937_64 mix(seed);
  int32_t n = 0;
  while (n == 0) n = static_cast<int32_t>(mix() & 0x7FFFFFFF);
  // The mask keeps 31 bits, so the result is never negative, and the loop draws again on 0.
  return n;
}

}  // namespace tools
