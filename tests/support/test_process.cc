// The test-process library's files, waits and ids; see test_process.h.
#include "tests/support/test_process.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "os/p_proc.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#endif

namespace test_support {
namespace {

namespace fs = std::filesystem;

// The directories MakeTempDir made and not yet removed; never destroyed, so
// that the exit handler never meets a destroyed list.
std::mutex& TempDirsLock() {
  static std::mutex* const lock = new std::mutex;
  return *lock;
}
std::vector<std::string>& TempDirs() {
  static std::vector<std::string>* const dirs = new std::vector<std::string>;
  return *dirs;
}
int64_t g_owner_pid = 0;  // the process whose exit removes them (not a forked child's)

void RemoveAll(const std::string& dir) {
  std::error_code ignored;
  // A test may leave a directory without rights (another user's pipes);
  // give each back to the owner before removing, never following links.
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::none, ignored);
       it != fs::recursive_directory_iterator(); it.increment(ignored)) {
    if (it->is_directory(ignored) && !it->is_symlink(ignored)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
  }
  fs::remove_all(dir, ignored);
}

// Beside each directory, a file that names its owner: what lets a later
// program tell a killed program's directory from a live one's, without a
// longer name (pipe paths are short) or a file inside (tests list those).
constexpr char kOwnerSuffix[] = ".owner";
constexpr char kOwnerText[] = "temporary test directory of process ";

// The owner file stays while the directory does (Windows keeps a file that
// a child still holds open), so that a later sweep removes the rest.
void RemoveWithOwner(const std::string& dir) {
  RemoveAll(dir);
  std::error_code ignored;
  if (!fs::exists(dir, ignored)) fs::remove(dir + kOwnerSuffix, ignored);
}

void RemoveTempDirsAtExit() {
  if (ProcessId() != g_owner_pid) return;
  std::lock_guard<std::mutex> hold(TempDirsLock());
  for (const std::string& dir : TempDirs()) RemoveWithOwner(dir);
  TempDirs().clear();
}

// Only what this user owns is ever swept.
bool OwnedByThisUser(const fs::path& path) {
#ifdef _WIN32
  (void)path;
  return true;
#else
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && st.st_uid == ::geteuid();
#endif
}

std::string RandomSuffix() {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  static std::mutex lock;
  static std::mt19937_64 random{std::random_device{}() ^ static_cast<uint64_t>(ProcessId())};
  std::lock_guard<std::mutex> hold(lock);
  std::string s;
  for (int i = 0; i < 6; ++i) s += kChars[random() % (sizeof kChars - 1)];
  return s;
}

}  // namespace

int64_t ProcessId() { return PLEXA2::ProcessId(); }

std::string BuildDir() {
  const std::string self = PLEXA2::ExecutableDir();
  return self.substr(0, self.find_last_of("\\/"));
}

std::string InBuild(const std::string& folder, const std::string& file) {
  return PLEXA2::JoinPath(PLEXA2::JoinPath(BuildDir(), folder), file);
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return done();
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
  }
  return true;
}

void SetEnv(const std::string& name, const std::string& value) {
#ifdef _WIN32
  _putenv_s(name.c_str(), value.c_str());
#else
  ::setenv(name.c_str(), value.c_str(), 1);
#endif
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string TempBase() {
  std::error_code error;
  const fs::path base = fs::temp_directory_path(error);
  return error ? std::string() : base.string();
}

std::string MakeTempDir(const std::string& stem) {
  static const bool swept = [] {
    RemoveTempDirsOfEndedPrograms(TempBase());
    g_owner_pid = ProcessId();
    return std::atexit(RemoveTempDirsAtExit) == 0;
  }();
  (void)swept;
  const std::string base = TempBase();
  for (int attempt = 0; attempt < 100 && !base.empty(); ++attempt) {
    const std::string dir = PLEXA2::JoinPath(base, stem + "-" + RandomSuffix());
    std::error_code error;
    if (!fs::create_directory(dir, error)) continue;
    fs::permissions(dir, fs::perms::owner_all, error);
    std::ofstream(dir + kOwnerSuffix, std::ios::binary) << kOwnerText << ProcessId() << "\n";
    std::lock_guard<std::mutex> hold(TempDirsLock());
    TempDirs().push_back(dir);
    return dir;
  }
  std::fprintf(stderr, "no temporary directory for %s under '%s'\n", stem.c_str(), base.c_str());
  std::abort();
}

void RemoveTempDir(const std::string& dir) {
  RemoveWithOwner(dir);
  std::lock_guard<std::mutex> hold(TempDirsLock());
  auto& dirs = TempDirs();
  for (auto it = dirs.begin(); it != dirs.end(); ++it) {
    if (*it == dir) {
      dirs.erase(it);
      break;
    }
  }
}

int RemoveTempDirsOfEndedPrograms(const std::string& base) {
  // (A file written in text mode on Windows ends in "\r\n".)
  static const std::regex kOwnerFile(std::string(kOwnerText) + "([0-9]{1,10})\r?\n");
  int removed = 0;
  std::error_code error;
  std::vector<std::string> ended;
  for (const auto& entry : fs::directory_iterator(base, error)) {
    const std::string path = entry.path().string();
    if (path.size() <= sizeof kOwnerSuffix || path.compare(path.size() - (sizeof kOwnerSuffix - 1), std::string::npos,
                                                            kOwnerSuffix) != 0) {
      continue;
    }
    const std::string text = ReadFile(path);
    std::smatch match;
    if (!std::regex_match(text, match, kOwnerFile) || !OwnedByThisUser(entry.path())) continue;
    const int64_t owner = std::stoll(match[1].str());
    if (owner != ProcessId() && !PLEXA2::ProcessAlive(owner)) ended.push_back(path.substr(0, path.size() - (sizeof kOwnerSuffix - 1)));
  }
  for (const std::string& dir : ended) {
    RemoveWithOwner(dir);
    ++removed;
  }
  return removed;
}

bool ProcessRunning(int64_t pid) {
#ifdef _WIN32
  return PLEXA2::ProcessAlive(pid);
#else
  // The state is the field after the command name, which may hold blanks
  // and parentheses: read from the last ')'.
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  const char state = stat[close + 2];
  return state != 'Z' && state != 'X';
#endif
}

namespace {

int ConnectUnix(const std::string& path, bool wait_for_room) {
#ifdef _WIN32
  (void)path;
  (void)wait_for_room;
  return -1;
#else
  // A connect without blocking fails (EAGAIN) when the backlog is full.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | (wait_for_room ? 0 : SOCK_NONBLOCK), 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  if (!wait_for_room) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return fd;
#endif
}

}  // namespace

int RawConnect(const std::string& path) { return ConnectUnix(path, true); }
int TryRawConnect(const std::string& path) { return ConnectUnix(path, false); }

}  // namespace test_support
