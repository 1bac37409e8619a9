// The platform halves of tests/support/os_test_platform.h.
#include "tests/support/os_test_platform.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace os_test {
namespace {

// Gives the OS layer's tests one set of helpers with a body for each platform. On Linux the first
// request for a pipe name or path prefix also makes the pipe directory and sets PLEXA_PIPE_DIR, so
// it has to come before the tested code reads that variable. Pipe names draw on this counter,
// which threads share. The output helpers act on the process's real standard output, descriptor 1
// or the standard handle, and are used in the order save, redirect, write, restore.
std::atomic<unsigned> g_name_counter{0};

#ifndef _WIN32
std::string g_pipe_dir;  // set once by EnsurePipeTestDir
#endif

}  // namespace

std::string MakeTempTestDir(const char* stem) {
#ifdef _WIN32
  (void)stem;
  return std::string();
#else
  return test_support::MakeTempDir(stem);
#endif
}

const std::string& EnsurePipeTestDir() {
#ifdef _WIN32
  static const std::string kNone;
  return kNone;
#else
  // A function-local static is initialized once even when threads race here; the others wait until
  // the variable is set.
  static const std::string& dir = [] () -> const std::string& {
    g_pipe_dir = MakeTempTestDir("plexa-os-test");
    // The last argument, 1, replaces a value inherited from the environment.
    setenv("PLEXA_PIPE_DIR", g_pipe_dir.c_str(), 1);
    return g_pipe_dir;
  }();
  return dir;
#endif
}

std::string PipeName(const char* stem) {
  EnsurePipeTestDir();
  // In process 42 the stem "a" gives "a-42-0" and, if the next call has the same stem, "a-42-1".
  return std::string(stem) + "-" + std::to_string(ProcessId()) + "-" +
         std::to_string(g_name_counter.fetch_add(1));
}

std::string OverlongPipeName() { return std::string(300, 'n'); }

#ifdef _WIN32
std::string PipePathPrefix() { return "\\\\.\\pipe\\"; }
const char* PathSeparators() { return "\\"; }
#else
std::string PipePathPrefix() { return EnsurePipeTestDir() + "/"; }
const char* PathSeparators() { return "/"; }
#endif

#ifdef _WIN32

PLEXA2::OsHandle SaveStdOutput() { return reinterpret_cast<PLEXA2::OsHandle>(GetStdHandle(STD_OUTPUT_HANDLE)); }

void RestoreStdOutput(PLEXA2::OsHandle saved) {
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(saved));
}

bool WriteStdOutput(const std::string& text) {
  DWORD written = 0;
  return WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
                   &written, nullptr) &&
         written == text.size();
}

void CloseOsHandle(PLEXA2::OsHandle handle) { PLEXA2::ReleaseHandle(handle); }

bool WriteOsHandle(PLEXA2::OsHandle handle, const void* bytes, size_t size) {
  DWORD written = 0;
  return WriteFile(reinterpret_cast<HANDLE>(handle), bytes, static_cast<DWORD>(size), &written,
                   nullptr) &&
         written == size;
}

size_t OpenHandleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
  // Wine answers 0 there: count the handle values that name an object.
  size_t open = 0;
  // Handle values are multiples of four, so this probes 4, 8 and so on up to 65532.
  for (uintptr_t value = 4; value < (1u << 16); value += 4) {
    DWORD flags = 0;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++open;
  }
  return open;
}

#else

PLEXA2::OsHandle SaveStdOutput() {
  // Text still in the stdio buffer must reach the old output before descriptor 1 is pointed
  // elsewhere.
  std::fflush(stdout);
  return static_cast<PLEXA2::OsHandle>(dup(1));
}

void RestoreStdOutput(PLEXA2::OsHandle saved) {
  std::fflush(stdout);
  // dup2 closes the redirected descriptor 1 itself; the duplicate is then closed, so a saved
  // handle serves for one restore.
  dup2(static_cast<int>(saved), 1);
  close(static_cast<int>(saved));
}

bool WriteStdOutput(const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    // A write may take only part of the text; the loop goes on from |done|.
    ssize_t n = write(1, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void CloseOsHandle(PLEXA2::OsHandle handle) { PLEXA2::ReleaseHandle(handle); }

bool WriteOsHandle(PLEXA2::OsHandle handle, const void* bytes, size_t size) {
  // A redirected process has SIGPIPE ignored (SetStdOutput does it): a
  // write into a reader that went away fails, as here without the signal.
  const int fd = static_cast<int>(handle);
  ssize_t n = send(fd, bytes, size, MSG_NOSIGNAL);
  // send works on sockets alone; for a pipe or a file it fails with ENOTSOCK and a plain write
  // follows.
  if (n < 0 && errno == ENOTSOCK) n = write(fd, bytes, size);
  return n == static_cast<ssize_t>(size);
}

size_t OpenHandleCount() {
  size_t open = 0;
  // The descriptor opendir uses is counted too: with 0, 1 and 2 open the result is 4. Compare two
  // counts rather than reading one as exact.
  if (DIR* d = opendir("/proc/self/fd")) {
    while (dirent* e = readdir(d)) open += e->d_name[0] != '.';
    closedir(d);
  }
  return open;
}

#endif

}  // namespace os_test
