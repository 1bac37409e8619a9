// The programs' part of the OS layer on Windows; see p_proc.h.
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <thread>

#include "os/common/stoppable_body.h"
#include "os/p_os.h"
#include "os/p_proc.h"
#include "os/win/security_win.h"
#include "os/win/win_util.h"

#include <new>

namespace PLEXA2 {

namespace {

// Wraps the Win32 calls for paths, output, error texts and processes, and keeps one process-wide
// stop. Console events, a named event set by another process and direct requests all end in
// MarkStop, which records the signal number, raises the flag and sets whichever events exist.
// Install makes those events and has to come first: without it RunStoppable calls its body
// directly and WaitFor cannot block. Once raised, the flag stays raised.
std::atomic<bool> g_stop{false};
std::atomic<int> g_stop_signal{0};  // the signal number the first stop request stands for
HANDLE g_stop_event = nullptr;  // manual-reset; made by Install, kept until exit
// Auto-reset, set once per stop request: RunStoppable sees each request.
HANDLE g_request_event = nullptr;

constexpr int kInterrupt = 2;   // SIGINT's number, as the shells count
constexpr int kTerminate = 15;  // SIGTERM's

void MarkStop(int signal_number) {
  int none = 0;
  // Succeeds only while the value is 0, so the first request decides the exit code: Ctrl+C
  // followed by a close event keeps 2, and ExitCode gives 130.
  g_stop_signal.compare_exchange_strong(none, signal_number);
  // Raised before the events are set, so that a WaitFor woken by its event finds the flag true
  // when it reads it again.
  g_stop.store(true);
  if (g_stop_event != nullptr) SetEvent(g_stop_event);
  if (g_request_event != nullptr) SetEvent(g_request_event);
}

void WriteHandle(DWORD which, const std::string& text) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

BOOL WINAPI ConsoleHandler(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      // TRUE keeps the default handler from ending the process at once; the program has to notice
      // the stop itself.
      MarkStop(kInterrupt);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      MarkStop(kTerminate);
      return TRUE;
    default:
      return FALSE;
  }
}

// The event of a named stop, in the session's namespace ("Local\\"); a
// backslash would name a namespace, so it becomes '_'.
std::string StopEventName(const std::string& name) {
  std::string event = "Local\\" + name;
  // Starts at 6, the length of the prefix, whose own backslash must stay: "a\b" becomes
  // "Local\a_b".
  for (size_t i = 6; i < event.size(); ++i) {
    if (event[i] == '\\') event[i] = '_';
  }
  return event;
}

// 100-ns intervals since 1601 of a FILETIME.
uint64_t Ticks(const FILETIME& t) {
  // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
  return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

}  // namespace

std::string ExecutableDir() {
  char buffer[MAX_PATH * 2];
  DWORD n = GetModuleFileNameA(nullptr, buffer, sizeof buffer);
  // A path that does not fit is cut and reported as the full buffer size, so that counts as
  // failure too.
  if (n == 0 || n >= sizeof buffer) return "";
  std::string path(buffer, n);
  size_t cut = path.find_last_of("\\/");
  return cut == std::string::npos ? "" : path.substr(0, cut);
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  // With an empty directory, as ExecutableDir returns on failure, the name stays relative instead
  // of becoming "\name", which is the drive's root.
  return dir.empty() ? name : dir + "\\" + name;
}

bool FileExists(const std::string& path) {
  DWORD a = GetFileAttributesA(path.c_str());
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

int64_t ProcessId() { return static_cast<int64_t>(GetCurrentProcessId()); }

std::string ModuleFileName(const std::string& base) { return base + ".dll"; }

bool LocalTime(std::time_t t, std::tm* out) { return localtime_s(out, &t) == 0; }

void WriteStdOutput(const std::string& text) { WriteHandle(STD_OUTPUT_HANDLE, text); }
void WriteStdError(const std::string& text) { WriteHandle(STD_ERROR_HANDLE, text); }

// In text mode the C runtime would turn each "\n" into "\r\n". WriteStdOutput bypasses the runtime
// and is not affected.
void BinaryStdOutput() { _setmode(1, _O_BINARY); }

bool IsTerminal(int stream) { return _isatty(stream) != 0; }

std::string UserStateDir(std::string* error) {
  char local[MAX_PATH];
  DWORD length = GetEnvironmentVariableA("LOCALAPPDATA", local, sizeof local);
  if (length == 0 || length >= sizeof local) {
    if (error != nullptr) *error = "LOCALAPPDATA is not set";
    return "";
  }
  // %LOCALAPPDATA% exists for every user; only our level may be missing.
  std::string dir = std::string(local) + "\\plexa";
  // A directory left by an earlier call is success, so this may be called repeatedly.
  if (!CreateDirectoryA(dir.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
    if (error != nullptr) *error = dir + ": " + ErrorText(static_cast<int32_t>(GetLastError()));
    return "";
  }
  return dir;
}

void IgnoreBrokenPipe() {}  // a failed WriteFile never raises anything

std::string ErrorText(int32_t code) {
  // "error 5: Access is denied." from the layer's one translation point,
  // turned round so that the words come first, as on Linux.
  std::string text = win::WindowsErrorText(static_cast<DWORD>(code));
  size_t colon = text.find(": ");
  if (colon == std::string::npos) return text;
  // "error 5: Access is denied." becomes "Access is denied. (error 5)"; the 2 skips the colon and
  // the space.
  return text.substr(colon + 2) + " (" + text.substr(0, colon) + ")";
}

bool IsPermissionError(int32_t code) { return code == ERROR_ACCESS_DENIED; }

bool Module::Load(const std::string& path) {
  HMODULE h = LoadLibraryA(path.c_str());
  if (h == nullptr) {
    error_ = "LoadLibrary failed: " + ErrorText(static_cast<int32_t>(GetLastError()));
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
  // Made only when missing, so a second Install keeps the handles that others may be waiting on.
  // The handler is registered last, when the events are in place.
  if (g_stop_event == nullptr) g_stop_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  if (g_request_event == nullptr) g_request_event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
  SetConsoleCtrlHandler(&ConsoleHandler, TRUE);
}

void StopSignal::Request() { MarkStop(kTerminate); }

int StopSignal::ExitCode() {
  const int signal_number = g_stop_signal.load();
  return signal_number == 0 ? 0 : 128 + signal_number;
}

int32_t StopSignal::RunStoppable(const std::function<int32_t()>& body) {
  // Declared before the thread object and so destroyed after it: the callback's handle stays open
  // as long as that object lives.
  win::ScopedHandle ended(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  if (g_request_event == nullptr || !ended.Valid()) return body();
  const HANDLE ended_event = ended.Get();
  StoppableBody thread(body, [ended_event] { SetEvent(ended_event); });
  if (thread.Start() != 0) return body();
  // The order counts: when both are set the lower index is reported, so the body's end wins over a
  // request. A failed wait also leaves the loop.
  const HANDLE waits[2] = {ended_event, g_request_event};
  while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) thread.Signal();
  thread.WaitEnded(kInfinite);
  return thread.ExitCode();
}

bool StopSignal::Requested() { return g_stop.load(); }

bool StopSignal::WaitFor(uint32_t timeout_ms) {
  if (g_stop.load()) return true;
  if (g_stop_event == nullptr) return g_stop.load();
  WaitForSingleObject(g_stop_event, timeout_ms == UINT32_MAX ? INFINITE : timeout_ms);
  return g_stop.load();
}

struct NamedStopListener::Impl {
  HANDLE event = nullptr;
  std::thread watch;
};

NamedStopListener::NamedStopListener(const std::string& name) {
  // Owner-only, as the pipes: no other user may set it. One that another
  // process made first is refused, or whoever made it could stop us (or
  // keep it set from the start).
  win::OwnerOnlySecurity security;
  const std::string event_name = StopEventName(name);
  HANDLE event = security.Init() ? CreateEventA(security.Get(), TRUE, FALSE, event_name.c_str()) : nullptr;
  if (event == nullptr) {
    problem_ = "cannot make the stop event " + event_name + ": " + ErrorText(static_cast<int32_t>(GetLastError()));
    return;
  }
  // CreateEventA opens an existing event of that name and reports it only through GetLastError,
  // which must be read before another call changes it. An existing event that is the user's alone
  // is accepted, so one request can reach several listeners.
  if (GetLastError() == ERROR_ALREADY_EXISTS && !win::OwnedByUserAlone(event)) {
    CloseHandle(event);
    problem_ = "another process made the stop event " + event_name + " first; it is refused";
    return;
  }
  impl_ = new (std::nothrow) Impl;
  if (impl_ == nullptr) {
    CloseHandle(event);
    return;
  }
  impl_->event = event;
  // The handle is captured by value, so the watch never touches impl_.
  impl_->watch = std::thread([event] {
    WaitForSingleObject(event, INFINITE);
    StopSignal::Request();
  });
}

NamedStopListener::~NamedStopListener() {
  if (impl_ == nullptr) return;
  // Setting the event ourselves ends the watch; the stop is under way then.
  SetEvent(impl_->event);
  // Joined before the handle is closed, as the watch may still be waiting on it; destroying a
  // joinable std::thread would end the process.
  impl_->watch.join();
  CloseHandle(impl_->event);
  delete impl_;
}

NamedStop RequestNamedStop(const std::string& name) {
  // SetEvent needs the first right, and the ownership check needs READ_CONTROL to read the owner
  // and DACL.
  HANDLE e = OpenEventA(EVENT_MODIFY_STATE | READ_CONTROL, FALSE, StopEventName(name).c_str());
  if (e == nullptr) return NamedStop::kNobody;
  if (!win::OwnedByUserAlone(e)) {  // a squatter's: no host of ours listens there
    CloseHandle(e);
    return NamedStop::kNobody;
  }
  // kAsked says that the event was set, not that the listener has stopped.
  SetEvent(e);
  CloseHandle(e);
  return NamedStop::kAsked;
}

bool ProcessAlive(int64_t pid) {
  // Process ids are 32 bits wide: unchecked, 4294967300 would be cut to 4 and name another
  // process.
  if (pid <= 0 || pid > 0xFFFFFFFFll) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  // Being denied access shows that the process exists; other errors count as not alive.
  if (h == nullptr) return GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process can still be opened while someone holds a handle to it, but its handle is
  // then signalled, so only a timeout means alive.
  const bool alive = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return alive;
}

double ProcessUptimeSeconds(int64_t pid) {
  if (pid <= 0 || pid > 0xFFFFFFFFll) return -1;
  HANDLE h = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return -1;
  FILETIME created, exited, kernel, user, now;
  const bool ok = GetProcessTimes(h, &created, &exited, &kernel, &user) != 0;
  CloseHandle(h);
  if (!ok) return -1;
  GetSystemTimeAsFileTime(&now);
  // If the clock was set back, the unsigned difference would wrap to a huge uptime.
  if (Ticks(now) < Ticks(created)) return 0;
  // Ten million ticks make a second: 25,000,000 give 2.5.
  return static_cast<double>(Ticks(now) - Ticks(created)) / 1e7;
}

std::string CurrentUserName() {
  char name[256];
  DWORD n = sizeof name;
  return GetUserNameA(name, &n) ? std::string(name) : std::string();
}

std::string OwnPipeDir() { return ""; }

std::vector<ForeignPipeDir> ForeignPipeDirs() { return {}; }
std::vector<ForeignPipe> ForeignPipes() { return {}; }

bool CanListPipes() {
  WIN32_FIND_DATAA found;
  // Only a probe: the entry found is not read.
  HANDLE search = FindFirstFileA("\\\\.\\pipe\\*", &found);
  if (search == INVALID_HANDLE_VALUE) return false;
  FindClose(search);
  return true;
}

std::string RunAsUserPrefix(const std::string& user) { return "runas /user:" + user; }

}  // namespace PLEXA2
