// Platform mechanics the tools need and the OS layer does not offer: where
// the running program lives, the process id, writing to whatever the
// process's standard output is *now*, loading a module at run time, and a
// stop request from Ctrl-C / SIGTERM that a thread can wait for.
//
// Thread safety: every function may be called from any thread; StopSignal's
// Install must run once, before other threads wait on it.
#ifndef MPROXY_TOOLS_COMMON_PLATFORM_H_
#define MPROXY_TOOLS_COMMON_PLATFORM_H_

#include <cstdint>
#include <string>

namespace tools {

// The directory of the running executable ("" when unknown), without a
// trailing separator.
std::string ExecutableDir();
// |dir| joined with |name| by the platform's separator.
std::string JoinPath(const std::string& dir, const std::string& name);
bool FileExists(const std::string& path);
int64_t ProcessId();

// Writes |text| to the process's current standard output handle (Windows:
// GetStdHandle each time, so a SetStdHandle redirection is followed; the C
// runtime's stdout would keep the handle it found at start). Fails quietly
// when the handle is invalid, as it is by design after a redirection was
// cancelled.
void WriteStdOutput(const std::string& text);
void WriteStdError(const std::string& text);

// A positive 31-bit number from the system's random source mixed with the
// clock and the process id, for names that must not repeat across
// invocations.
int32_t RandomPositive31();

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
  // Marks the stop from ordinary code (not a handler).
  static void Request();
  static bool Requested();
  // Waits at most |timeout_ms| (UINT32_MAX: no limit) for the stop; true
  // when it was requested.
  static bool WaitFor(uint32_t timeout_ms);
};

}  // namespace tools

#endif  // MPROXY_TOOLS_COMMON_PLATFORM_H_
