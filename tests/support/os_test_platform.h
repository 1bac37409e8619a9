// Platform helpers of the OS layer's tests: the few things the shared test
// sources (tests/os/) cannot say without naming the platform. Everything
// else in those tests is the same source on Linux and Windows.
//
// Thread-safety: PipeName and EnsurePipeTestDir may be called from any
// thread; the standard-output helpers change process-wide state and belong
// to one test at a time.
#ifndef TESTS_SUPPORT_OS_TEST_PLATFORM_H_
#define TESTS_SUPPORT_OS_TEST_PLATFORM_H_

#include <cstddef>
#include <string>

#include "os/p_os.h"

namespace os_test {

// Linux: points PLEXA_PIPE_DIR at a fresh 0700 directory made for this test
// program (removed at exit), so tests never meet a running program's pipes.
// Windows: nothing to do. Idempotent. Returns the directory ("" on Windows).
const std::string& EnsurePipeTestDir();

// A pipe name unique to this process and call: "<stem>-<pid>-<n>".
std::string PipeName(const char* stem);

// A name longer than any the platform accepts.
std::string OverlongPipeName();

// The process's standard output, saved so a test can restore it; and back.
// Save returns an owned duplicate (Linux) or the current handle (Windows).
OsHandle SaveStdOutput();
void RestoreStdOutput(OsHandle saved);
// Writes |text| through the process's current standard output, as a plug-in
// printing would. True when all of it was written.
bool WriteStdOutput(const std::string& text);
// Closes a handle the test owns (one OpenPipeForWrite gave).
void CloseOsHandle(OsHandle handle);

}  // namespace os_test

#endif  // TESTS_SUPPORT_OS_TEST_PLATFORM_H_
