// A program run as a child process, for tests that drive the real programs
// (plexa-host, mproxyctl) the way an operator runs them.
//
// Standard output and error go to files, or standard output to a pipe that
// the test reads and may close early (as `| head -1` does).
// Children inherit the test's environment (PLEXA_PIPE_DIR, say).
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
  ChildProcess(const std::vector<std::string>& argv, const std::string& out_path, const std::string& err_path);
  // Kills a child that is still running and waits for it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return started_; }
  // Why the start failed: the system's error code (GetLastError on
  // Windows, posix_spawn's result on Linux); 0 after a start.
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

// The directory of the running test program.
std::string SelfDir();

}  // namespace test_support

#endif  // TESTS_SUPPORT_CHILD_PROCESS_H_
