// The programs' part of the OS layer: what plexa-host and mproxyctl need of
// the system beyond p_os.h. The process itself (where it lives, its id, its
// standard streams, loading a module, the stop request of Ctrl-C), other
// processes (alive, uptime) and the users whose pipes a
// tool may meet.
//
// One interface, two implementations chosen by the build (os/posix/proc_
// posix.cc, os/win/proc_win.cc); callers never test the platform.
//
// Thread safety: every function may be called from any thread; StopSignal's
// Install must run once, before other threads wait on it; IgnoreBrokenPipe
// changes process-wide state.
#ifndef PLEXA_OS_P_PROC_H_
#define PLEXA_OS_P_PROC_H_

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace PLEXA2 {

// ---- this process ----

// The directory of the running executable ("" when unknown), without a
// trailing separator.
std::string ExecutableDir();
// |dir| joined with |name| by the platform's separator.
std::string JoinPath(const std::string& dir, const std::string& name);
bool FileExists(const std::string& path);
int64_t ProcessId();
// |base| with the platform's suffix of a loadable module ("mproxy.so",
// "mproxy.dll").
std::string ModuleFileName(const std::string& base);
// |t| as local time; false when the system cannot tell.
bool LocalTime(std::time_t t, std::tm* out);

// Writes |text| to the process's current standard output (error) handle
// (Windows: GetStdHandle each time, so a SetStdHandle redirection is
// followed; the C runtime's stdout would keep the handle it found at start).
// Fails quietly when the handle is invalid, as it is by design after a
// redirection was cancelled.
void WriteStdOutput(const std::string& text);
void WriteStdError(const std::string& text);
// Standard output carries bytes as they are written (Windows: no "\n" to
// "\r\n" translation by the C runtime). Call before the first output.
void BinaryStdOutput();
// True when the standard output (|stream| 1) or error (2) is a terminal.
bool IsTerminal(int stream);
// The plexa programs' per-user state directory (Linux: $XDG_STATE_HOME/plexa,
// else ~/.local/state/plexa; Windows: %LOCALAPPDATA%\plexa), made (Linux:
// owner-only) with its missing parents. "" when there is none or it cannot be
// made; |error| (may be null) then says why.
std::string UserStateDir(std::string* error);
// From now on a write into a pipe whose reader has gone fails with an error
// (EPIPE) instead of ending the process (SIGPIPE). Nothing to do on Windows.
void IgnoreBrokenPipe();
// A system error code (errno; GetLastError) as text: "Connection refused
// (error 111)".
std::string ErrorText(int32_t code);
// True for the codes that mean "access denied".
bool IsPermissionError(int32_t code);

// A module loaded by path; never unloaded (the framework's plug-ins live
// until the process ends, and their instance is never destroyed).
class Module {
 public:
  // Loads |path|; on failure error() tells why.
  bool Load(const std::string& path);
  // The exported function |name|, or null.
  void* Symbol(const char* name) const;
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

// The process-wide stop request: Ctrl-C and SIGTERM (Windows: the console
// control events) only mark it and wake waiters; the waiting thread does the
// work.
class StopSignal {
 public:
  // Installs the handlers. Call once, on the main thread, before starting
  // other threads (on Linux the handlers see a self-pipe made here).
  static void Install();
  // Marks the stop from ordinary code (not a handler), as a SIGTERM would.
  static void Request();
  static bool Requested();
  // Waits at most |timeout_ms| (UINT32_MAX: no limit) for the stop; true
  // when it was requested.
  static bool WaitFor(uint32_t timeout_ms);
  // The exit code of a program that a stop ended, after the shells' rule of
  // 128 + the signal's number: 130 for SIGINT (Ctrl-C; Windows: also
  // Ctrl-Break), 143 for SIGTERM and Request() (Windows: the console closed,
  // a shutdown), 129 for SIGHUP; from the first stop request; 0 before one.
  static int ExitCode();
  // Runs |body| on a CThread of its own while the calling thread waits for
  // it to return or for a stop. Each stop request (one Ctrl-C, one SIGTERM,
  // one Request) signals that thread (CThread::Signal): its current or next
  // blocking wait in this layer (CEvent::Wait, the pipe calls) fails at
  // once, once, and the body goes on, expected to look at Requested(); a
  // body that begins a further wait after a stop (to undo something) gets
  // it ended by a further stop request. Returns what |body| returned. Where
  // no thread can be had, runs |body| on the calling thread, whose waits
  // then end only by their own limits. Call after Install, from one thread.
  static int32_t RunStoppable(const std::function<int32_t()>& body);
};

// A stop that another process asks for by name (`plexa-host --stop`).
// Windows: a named event in the session's namespace, owner-only
// (RequestNamedStop sets only such an event, kNobody otherwise); Linux offers none
// (SIGTERM is the way there): the listener does nothing and
// RequestNamedStop answers kUnsupported.
class NamedStopListener {
 public:
  // Listens for stop requests under |name| on a thread of its own; one that
  // comes calls StopSignal::Request().
  explicit NamedStopListener(const std::string& name);
  // Stops listening and joins the thread.
  ~NamedStopListener();
  // Why nothing listens, in words ("" while it listens, and where named
  // stops do not exist): Windows: the event cannot be made, or another
  // process made one under that name first (the event is owner-only, as the
  // pipes, and one made by someone else is refused).
  const std::string& Problem() const { return problem_; }
  NamedStopListener(const NamedStopListener&) = delete;
  NamedStopListener& operator=(const NamedStopListener&) = delete;

 private:
  struct Impl;
  Impl* impl_ = nullptr;
  std::string problem_;
};
enum class NamedStop { kAsked, kNobody, kUnsupported };
NamedStop RequestNamedStop(const std::string& name);

// ---- other processes ----

// True while process |pid| exists (also when it belongs to another user).
bool ProcessAlive(int64_t pid);
// How long process |pid| has run, in seconds; negative when unknown.
double ProcessUptimeSeconds(int64_t pid);

// ---- users ----

// A directory where another user's pipes live (Linux: /tmp/plexa-<uid>).
struct ForeignPipeDir {
  std::string path;
  std::string user;  // the owner's login name, else its number
};
// The name of the user this process runs as ("" when unknown).
std::string CurrentUserName();
// The directory this user's pipes live in ("" where pipes have no directory,
// as on Windows).
std::string OwnPipeDir();
// The pipe directories of other users that exist on this machine (never on
// Windows, where all pipes share one namespace).
std::vector<ForeignPipeDir> ForeignPipeDirs();
// A pipe served from another user's pipe directory.
struct ForeignPipe {
  std::string name;  // bare
  std::string user;  // the directory's owner
  std::string dir;
  int64_t pid;       // the serving process; -1 when unknown
};
// The live pipes in the other users' pipe directories this process may
// read: root (and sudo) sees every user's; others none, as those
// directories are owner-only. Never any on Windows.
std::vector<ForeignPipe> ForeignPipes();
// True where ListNamedPipes can work at all (not under Wine, which cannot
// list \\.\pipe\).
bool CanListPipes();
// How to run a command as |user|: "sudo -u bob", or "runuser -u bob --"
// where sudo is not installed; "runas /user:bob" on Windows.
std::string RunAsUserPrefix(const std::string& user);

}  // namespace PLEXA2

#endif  // PLEXA_OS_P_PROC_H_
