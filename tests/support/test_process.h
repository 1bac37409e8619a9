// What tests and benchmarks need of the process they run in and of the
// files they leave: this process's id and build directory, waits on what can
// be observed, whole files read, temporary directories that go when the
// program ends (or, after a kill, when the next test program starts), and
// a raw client socket. With child_process.h this is the test-process
// library (CMake target test_process), the one place where the suite's
// platform differences live; tests/support/platform_constants.h names the
// differences a test body must branch on.
//
// Thread safety: every function may be called from any thread.
#ifndef TESTS_SUPPORT_TEST_PROCESS_H_
#define TESTS_SUPPORT_TEST_PROCESS_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace test_support {

// A generous bound for a wait on something that will happen (never a
// timing claim): Wine and sanitizer builds start programs slowly.
inline constexpr std::chrono::milliseconds kWaitLimit{10000};

int64_t ProcessId();

// The parent of the running program's directory: the build directory for
// the suite's programs (<build>/tests/<program>). PLEXA2::ExecutableDir
// and PLEXA2::JoinPath (os/p_proc.h) give the rest of a path.
std::string BuildDir();
// <build>/<folder>/<file>: where the programs under test are.
std::string InBuild(const std::string& folder, const std::string& file);

// Polls |done| until it holds (true) or |limit| passed (false), first
// often, then every 20 ms: a wait for a state that no event announces (a
// file's text, a counter of the code under test). Never a way to order
// threads.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = kWaitLimit);

// Sets the environment variable |name| of this process (and so of the
// children it starts from now on).
void SetEnv(const std::string& name, const std::string& value);

// The whole file ("" when it cannot be read).
std::string ReadFile(const std::string& path);

// The directory for temporary files: $TMPDIR, else the system's (as
// std::filesystem::temp_directory_path finds it); "" when it is unusable.
std::string TempBase();

// A fresh directory "<TempBase()>/<stem>-XXXXXX" only this user may enter
// (0700), removed with everything in it when the program exits normally or
// RemoveTempDir is called. A program killed outright (ctest's time-out
// sends SIGKILL to the test and all its descendants) cannot remove its own:
// a file "<dir>.owner" beside each names its owner, and the first
// MakeTempDir of every later program removes the directories whose owner
// has ended. Aborts when none can be made.
std::string MakeTempDir(const std::string& stem);
// Removes |dir| (made by MakeTempDir) now, whatever its modes.
void RemoveTempDir(const std::string& dir);
// Removes the directories under |base| that MakeTempDir made for programs
// that have ended (and their owner files); the number removed. MakeTempDir calls it once per
// program on TempBase().
int RemoveTempDirsOfEndedPrograms(const std::string& base);

// True while process |pid| runs (a zombie, ended but not yet waited for,
// counts as ended).
bool ProcessRunning(int64_t pid);

// Linux: a client socket connected to the Unix socket at |path| (blocking,
// close-on-exec), or -1; RawConnect waits while the server's backlog is
// full, TryRawConnect fails at once then. Windows: -1 (a pipe is not a
// socket there).
int RawConnect(const std::string& path);
int TryRawConnect(const std::string& path);

}  // namespace test_support

#endif  // TESTS_SUPPORT_TEST_PROCESS_H_
