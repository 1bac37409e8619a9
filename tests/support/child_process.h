// A program run as a child process, for tests that drive the real programs
// (plexa-host, mproxyctl) the way an operator runs them.
//
// Standard output and error go to files, or standard output to a pipe that
// the test reads and may close early (as `| head -1` does). Standard input
// is empty (Linux: /dev/null). Children inherit the test's environment
// (PLEXA_PIPE_DIR, say), plus what the test adds.
//
// A child never outlives the test program, however it ends (an assertion
// that aborts, a crash, ctest's SIGKILL at its time-out): on Linux the
// child asks for SIGKILL when its parent ends (PR_SET_PDEATHSIG); on
// Windows every child is in one job object that kills its processes when
// the program's last handle to it closes, as it does at any exit. Linux
// sends that signal when the *thread* that started the child ends: start
// a child from the test's own thread, or from a thread that lives as long
// as the child (a thread that runs a child to its end is fine).
//
// Thread safety: one object is used by one thread.
#ifndef TESTS_SUPPORT_CHILD_PROCESS_H_
#define TESTS_SUPPORT_CHILD_PROCESS_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

class ChildProcess {
 public:
  // Starts |argv| (argv[0] the program's path) with standard output and
  // error into the files |out_path| and |err_path|; |out_path| "" means a
  // pipe that ReadOutput reads (Linux only: started() is false elsewhere).
  // An |argv[0]| without a directory is looked for on PATH. |extra_env|:
  // "NAME=value" entries added to the inherited environment.
  ChildProcess(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path,
               const std::vector<std::string>& extra_env = {});
  // Kills a child that is still running and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  // Why the start failed: the system's error code (GetLastError on
  // Windows, errno of the start on Linux); 0 after a start.
  int start_error() const { return start_error_; }
  int64_t pid() const;
  // Reads from the output pipe until |text| has appeared or |limit| passed;
  // what was read.
  std::string ReadOutputUntil(const std::string& text, std::chrono::milliseconds limit);
  // Closes our end of the output pipe: the child's next write fails.
  void CloseOutput();
  // Asks the child to end (Linux: SIGTERM; SIGINT with |interrupt|; Windows:
  // no-op, use the program's own stop).
  void Signal(bool interrupt = false);
  // A signal number is not a choice between the two: say which one.
  void Signal(int) = delete;
  // Ends the child at once (SIGKILL; TerminateProcess); Wait reaps it.
  void Kill();
  // True until the child has ended (reaping it when it has).
  bool Running();
  // The exit code (128 + signal number when a signal ended it), or -1000
  // when it did not end within |limit|.
  int Wait(std::chrono::milliseconds limit);

 private:
  bool started_ = false;
  int start_error_ = 0;
  bool exited_ = false;
  int code_ = -1;
  int out_fd_ = -1;         // Linux: the pipe's reading end
  intptr_t out_handle_ = 0;  // Windows: the pipe's reading end
  intptr_t handle_ = 0;  // the process: a pid on Linux, a HANDLE on Windows
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
