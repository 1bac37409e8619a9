// The helpers of manage_test_util.h; the platform halves are at the end.
#include "tests/mproxy_manage/manage_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "framework/esb.h"
#include "framework/iknown.h"
#include "mproxy/plugin/mproxy_ioc.h"
#include "mproxy/remote/remote_thread.h"
#include "tests/support/os_test_platform.h"

#ifdef _WIN32
#include <windows.h>
// After <windows.h>, which it needs.
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

// The plug-in's init entry point, linked from the proxy's library.
extern "C" int32_t MProxyInit(IKnown* instance, void* reserved);

namespace manage_test {

using plexa::reference::Table;

// The request goes through its packed form and back, so the manager reads it as it would one from
// a channel. Failing to get a reader or a writer fails the test but does not throw: the caller
// then gets an Outcome with result 0 and a default table, so a result of 0 alone does not prove
// that ProcessRequest ran.
Outcome Call(CMProxyMng& manager, plexa::reference::PackService& pack, Fields fields) {
  Outcome out;
  const std::string bytes = plexa::reference::BuildRequest(pack, 2, fields);
  // The packed text is a named local, so the buffer stays valid until the reader is released,
  // whether or not the reader copies it.
  IUnPacker* request = pack.GetUnPacker(bytes.data(), static_cast<int32_t>(bytes.size()));
  EXPECT_NE(request, nullptr);
  if (request == nullptr) return out;
  IPacker* answer = pack.GetPacker(request->GetVersion());
  EXPECT_NE(answer, nullptr);
  if (answer == nullptr) {
    request->Release();
    return out;
  }
  answer->BeginPack();
  out.result = manager.ProcessRequest(request, answer);
  // The packet carries only 0 or -1, while out.result keeps the exact value: a result of 5 gives
  // return code -1 in the packet and 5 in the Outcome.
  answer->SetReturnCode(out.result == 0 ? 0 : -1);
  answer->EndPack();
  void* packed = answer->GetPackBuf();
  // The table is read before FreeMem gives the buffer back, and FreeMem goes through the writer,
  // so the writer is released only after both.
  out.table = plexa::reference::ReadTable(pack, packed, answer->GetPackLen());
  answer->FreeMem(packed);
  answer->Release();
  request->Release();
  return out;
}

Outcome CallFunction(CMProxyMng& manager, plexa::reference::PackService& pack, int32_t function_id) {
  return Call(manager, pack, {{"function_id", std::to_string(function_id)}});
}

std::vector<std::string> ColumnNames(const Table& table) {
  std::vector<std::string> names;
  for (const auto& c : table.columns) names.push_back(c.name);
  return names;
}

std::vector<std::string> ColumnValues(const Table& table, const std::string& name) {
  std::vector<std::string> values;
  // The column count serves as "not found", since no valid index reaches it. The loop does not
  // stop at a match, so of duplicate names the last one wins: looking for "a" in a, b, a gives
  // index 2.
  size_t col = table.columns.size();
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (table.columns[i].name == name) col = i;
  }
  if (col == table.columns.size()) return values;
  // A row too short to have the column yields an empty string, so the result keeps one entry per
  // row and indexes still match the rows.
  for (const auto& row : table.rows) values.push_back(col < row.size() ? row[col] : "");
  return values;
}

// ---- identities ----

namespace {
// Atomic, so that calls from several threads still draw different numbers.
std::atomic<unsigned> g_identity_counter{0};

using os_test::ProcessId;
}  // namespace

// The order of the four lines must match Decode. Line breaks are the only separator, so no value
// may contain one.
std::string Identities::Encode() const {
  return app_name + "\n" + app_id + "\n" + server_name + "\n" + server_id;
}

// A line that is absent leaves its member empty; nothing reports a short text.
Identities Identities::Decode(const std::string& text) {
  Identities ids;
  std::istringstream in(text);
  std::getline(in, ids.app_name);
  std::getline(in, ids.app_id);
  std::getline(in, ids.server_name);
  std::getline(in, ids.server_id);
  return ids;
}

Identities UniqueIdentities() {
  os_test::EnsurePipeTestDir();
  Identities ids;
  ids.app_name = "mgt";
  // The process id separates programs running at once and the counter separates calls within one:
  // in process 4711 the first two calls give "4711-0" and "4711-1", and the first output pipe is
  // then "mgt#4711-0#svr#7_outpipe".
  ids.app_id = std::to_string(ProcessId()) + "-" + std::to_string(g_identity_counter++);
  ids.server_name = "svr";
  ids.server_id = "7";
  return ids;
}

namespace {
void SetPub(plexa::reference::ConfigNode& pub, const Identities& ids) {
  pub.Child("AppInfo")
      .SetAttribute("AppName", ids.app_name)
      .SetAttribute("AppID", ids.app_id)
      .SetAttribute("SvrName", ids.server_name)
      .SetAttribute("SvrID", ids.server_id);
}
}  // namespace

CMProxy* NewProxy() {
  // The vector itself is on the heap and never freed. A plain static vector would be destroyed at
  // exit, and the proxies would no longer be reachable from it.
  static auto* kept = new std::vector<CMProxy*>;
  kept->push_back(new CMProxy);
  return kept->back();
}

CMProxy* NewProxyWithIdentities(const Identities& ids) {
  CMProxy* proxy = NewProxy();
  // The node outlives the call only as long as SetConfig reads it: "pub" is
  // read at once and not kept.
  plexa::reference::ConfigNode pub("pub");
  SetPub(pub, ids);
  EXPECT_EQ(1, proxy->ioc_->SetConfig("pub", &pub));
  return proxy;
}

// ---- WiredProxy ----

WiredProxy::WiredProxy(int32_t workers, int32_t queue_limit) {
  // The queue limit, the worker count and the identities are all set before Wire and Init below,
  // so that they are in place when the proxy is wired and initialised.
  proxy = NewProxy();
  factory.SetQueueLimit(queue_limit);
  plugin.Child("args").SetAttribute("thread_num", std::to_string(workers));
  SetPub(pub, UniqueIdentities());
  plexa::reference::PluginServices services;
  services.core = &core;
  services.pack = &pack;
  services.factory = &factory;
  services.plugin = &plugin;
  services.pub = &pub;
  // The lambda keeps a pointer to this object, which is one reason why a WiredProxy must not be
  // copied or moved.
  services.attach = [this](IMessageService* service) { return bus.Attach(service); };
  services.name = "mproxy";
  EXPECT_TRUE(hosted.Adopt(proxy, &MProxyInit)) << hosted.error();
  EXPECT_TRUE(hosted.Wire(services)) << hosted.error();
  // A failed Init is recorded and not reported as a test failure, so a test can set up a
  // configuration that must be refused and check init_result itself.
  init_result = hosted.Init() ? 0 : -1;
  // The core reaches the proxy's functions through the facet the host gets
  // for "com.korvane.plexa.Manager".
  EXPECT_EQ(0, core.Register("mproxy", hosted.manager()));
}

WiredProxy::~WiredProxy() {
  // Worker slots may be null, and so may queues, so each is checked. The steps per worker are
  // wake, stop, wait, delete: without the wake a worker blocked on an empty queue might not notice
  // the stop in time.
  for (int32_t n = 0; n < proxy->worker_count_; ++n) {
    CRemoteThread* worker = proxy->workers_[n];
    if (worker == nullptr) continue;
    // As the proxy's own stop does: a null message wakes a waiting take.
    if (proxy->worker_queues_[n] != nullptr) proxy->worker_queues_[n]->Push(nullptr, nullptr, 0);
    worker->Stop(os_test::kEndsWithinMs);
    if (!worker->WaitEnded(os_test::kEndsWithinMs)) {
      ADD_FAILURE() << "worker " << n << " did not end";
      continue;  // never destroy a running thread
    }
    // The OS layer joins an ended thread only in the destructor (or the
    // next Start): delete the worker so that its thread is joined, not left
    // behind. The proxy itself is never destroyed.
    proxy->workers_[n] = nullptr;
    delete worker;
  }
  // The bus stops last, so it is still there for workers that are finishing.
  bus.Stop();
}

void WiredProxy::StartWorkers() {
  for (int32_t n = 0; n < proxy->worker_count_; ++n) {
    if (proxy->workers_[n] != nullptr) {
      EXPECT_EQ(0, proxy->workers_[n]->Start());
    }
  }
  EXPECT_TRUE(bus.WaitRegistrations(1, os_test::kEndsWithinMs));
}

// An answer can arrive and still leave *ok false, because *ok finally takes the value of table.ok.
// In that case return_code is already filled in; when no answer comes it is left untouched.
Table WiredProxy::Remote(Fields fields, bool* ok, int32_t* return_code) {
  *ok = false;
  plexa::reference::Message* request = factory.NewMessage();
  const std::string bytes = plexa::reference::BuildRequest(pack, 2, fields);
  request->GetItem(esb_tag::kPacket)->SetRawData(bytes.data(), static_cast<int32_t>(bytes.size()));
  IEsbMessage* answer = bus.RequestAndWait(proxy, request, os_test::kEndsWithinMs);
  if (answer == nullptr) return Table();
  auto* message = plexa::reference::Message::From(answer);
  if (return_code != nullptr) *return_code = message->IntAt(esb_tag::kReturnCode);
  Table table;
  // The packet belongs to the answer message, so it is unpacked into the table before the answer
  // is released.
  if (const plexa::reference::Item* packet = message->FindItem(esb_tag::kPacket)) {
    table = plexa::reference::ReadTable(pack, packet->raw());
  }
  answer->Release();
  *ok = table.ok;
  return table;
}

// Only a delivery that returns 0 hands the message over. On any other result it is still ours and
// is released here.
bool WiredProxy::DeliverEmpty() {
  plexa::reference::Message* message = factory.NewMessage();
  message->GetItem(esb_tag::kClientNo)->SetInt(1, 0);
  if (bus.Deliver(proxy, message) == 0) return true;
  message->Release();
  return false;
}

// ---- reading the output pipe ----

bool ReadUntilAll(PLEXA2::CNamedPipe& pipe, const std::vector<std::string>& wanted,
                  uint32_t timeout_ms, std::string* received) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The search covers everything received so far, not just the last chunk, so a marker split over
  // two reads ("redirected.o", then "ut") is still found. Text already in |received| on entry
  // counts too.
  auto all_there = [&] {
    for (const auto& w : wanted) {
      if (received->find(w) == std::string::npos) return false;
    }
    return true;
  };
  std::vector<char> buffer(64 * 1024);
  while (!all_there()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The cast drops fractions of a millisecond, so one is added: with 0.4 ms left the read gets 1
    // and not 0.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    uint32_t count = 0;
    // A failed read does not end the loop; it tries again until the deadline, since the child may
    // not have connected or written yet.
    if (pipe.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), count,
                  static_cast<uint32_t>(left))) {
      received->append(buffer.data(), count);
    }
  }
  return true;
}

// The timeout applies to each read, and the loop ends at the first read that fails. With 200 ms
// and three chunks arriving in turn, the call can therefore last longer than 200 ms.
void Drain(PLEXA2::CNamedPipe& pipe, uint32_t timeout_ms, std::string* received) {
  std::vector<char> buffer(64 * 1024);
  uint32_t count = 0;
  while (pipe.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), count, timeout_ms)) {
    received->append(buffer.data(), count);
  }
}

// ---- platform halves ----

namespace {
constexpr char kChildRoleVariable[] = "MPROXY_MANAGE_CHILD";
constexpr char kChildArgVariable[] = "MPROXY_MANAGE_CHILD_ARG";

// Works only while a test is running, because googletest has no current test info outside one.
[[maybe_unused]] std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name();
}
}  // namespace

std::vector<std::string> MarkersThatFollow(const std::string& tag) {
#ifdef _WIN32
  // msvcrt's printf keeps the handle its descriptor 1 took at start-up.
  return {tag + ".out", tag + ".err"};
#else
  // Linux stdio writes to descriptors 1 and 2 by number, so its output follows when those
  // descriptors are replaced.
  return {tag + ".out", tag + ".err", tag + ".printf", tag + ".fprintf"};
#endif
}

#ifdef _WIN32

ChildProcess::~ChildProcess() {
  if (process_ == -1) return;
  HANDLE h = reinterpret_cast<HANDLE>(process_);
  // A zero timeout only asks whether the process has ended. TerminateProcess returns before the
  // process is gone, hence the second wait.
  if (WaitForSingleObject(h, 0) != WAIT_OBJECT_0) {
    TerminateProcess(h, 99);
    WaitForSingleObject(h, INFINITE);
  }
  CloseHandle(h);
}

bool ChildProcess::RunIfChild(const Body& body) {
  const char* role = std::getenv(kChildRoleVariable);
  // The role is the full name of the test, so only the test that started the child takes the
  // child's branch.
  if (role == nullptr || CurrentTestName() != role) return false;
  const char* arg = std::getenv(kChildArgVariable);
  body(arg != nullptr ? arg : "");
  return true;
}

// The body is not used here: the new process starts from main and reaches its own copy through
// RunIfChild.
bool ChildProcess::Start(const std::string& arg, const Body&) {
  char exe[MAX_PATH];
  const DWORD length = GetModuleFileNameA(nullptr, exe, sizeof exe);
  // A length equal to the buffer size means the path was cut off.
  if (length == 0 || length >= sizeof exe) return false;
  std::string command = "\"" + std::string(exe) + "\" --gtest_filter=" + CurrentTestName();
  // The child's failure report goes to our own output: hand it inheritable
  // copies of our standard handles (whatever their inheritance flag is).
  HANDLE out = nullptr, err = nullptr;
  HANDLE self = GetCurrentProcess();
  DuplicateHandle(self, GetStdHandle(STD_OUTPUT_HANDLE), self, &out, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  DuplicateHandle(self, GetStdHandle(STD_ERROR_HANDLE), self, &err, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = nullptr;
  startup.hStdOutput = out;
  startup.hStdError = err;
  PROCESS_INFORMATION info{};
  // The child inherits a copy of the environment when it is created. The variables are removed
  // right after that, or a later RunIfChild in this process could take itself for the child.
  SetEnvironmentVariableA(kChildRoleVariable, CurrentTestName().c_str());
  SetEnvironmentVariableA(kChildArgVariable, arg.c_str());
  const BOOL started = CreateProcessA(nullptr, &command[0], nullptr, nullptr, TRUE, 0, nullptr,
                                      nullptr, &startup, &info);
  SetEnvironmentVariableA(kChildRoleVariable, nullptr);
  SetEnvironmentVariableA(kChildArgVariable, nullptr);
  // The child has its own inherited handles by now; ours would only stay open for the rest of the
  // run.
  if (out != nullptr) CloseHandle(out);
  if (err != nullptr) CloseHandle(err);
  if (!started) return false;
  CloseHandle(info.hThread);
  process_ = reinterpret_cast<intptr_t>(info.hProcess);
  return true;
}

bool ChildProcess::Wait(uint32_t timeout_ms, int* exit_code, int* signal) {
  *exit_code = -1;
  *signal = 0;
  if (process_ == -1) return false;
  HANDLE h = reinterpret_cast<HANDLE>(process_);
  // On a timeout process_ is kept, so Wait can be called again and the destructor can still end
  // the child.
  if (WaitForSingleObject(h, timeout_ms) != WAIT_OBJECT_0) return false;
  DWORD code = 0;
  GetExitCodeProcess(h, &code);
  *exit_code = static_cast<int>(code);
  CloseHandle(h);
  process_ = -1;
  return true;
}

void WriteMarkers(const std::string& tag) {
  DWORD written = 0;
  const std::string out = tag + ".out", err = tag + ".err";
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), out.data(), static_cast<DWORD>(out.size()), &written,
            nullptr);
  WriteFile(GetStdHandle(STD_ERROR_HANDLE), err.data(), static_cast<DWORD>(err.size()), &written,
            nullptr);
}

bool StdHandlesAreNoHandle() {
  return GetStdHandle(STD_OUTPUT_HANDLE) == INVALID_HANDLE_VALUE &&
         GetStdHandle(STD_ERROR_HANDLE) == INVALID_HANDLE_VALUE;
}

std::string StdHandlesIdentity() {
  return std::to_string(reinterpret_cast<uintptr_t>(GetStdHandle(STD_OUTPUT_HANDLE))) + "/" +
         std::to_string(reinterpret_cast<uintptr_t>(GetStdHandle(STD_ERROR_HANDLE)));
}

bool PointStdStreamsAtFile(const std::string& path) {
  // Append access makes each write go to the end of the file. The handle is shared by both streams
  // and stays open on success, because the process goes on using it.
  HANDLE file = CreateFileA(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  return SetStdHandle(STD_OUTPUT_HANDLE, file) && SetStdHandle(STD_ERROR_HANDLE, file);
}

void LeaveWithoutStdStreams() {
  SetStdHandle(STD_OUTPUT_HANDLE, INVALID_HANDLE_VALUE);
  SetStdHandle(STD_ERROR_HANDLE, INVALID_HANDLE_VALUE);
}

size_t ThreadCount() {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return 0;
  size_t count = 0;
  THREADENTRY32 entry{};
  // Thread32First fails unless dwSize is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
    // The snapshot holds the threads of the whole system, so those of other processes are filtered
    // out here.
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
  }
  CloseHandle(snapshot);
  return count;
}

#else  // Linux

namespace {

// Mirrors the child's failures to the standard error it had before its
// body ran, since the body redirects or cancels descriptors 1 and 2.
class FailureMirror : public ::testing::EmptyTestEventListener {
 public:
  explicit FailureMirror(int fd) : fd_(fd) {}
  void OnTestPartResult(const ::testing::TestPartResult& result) override {
    if (!result.failed()) return;
    std::string text = std::string("[child] ") + (result.file_name() ? result.file_name() : "?") +
                       ":" + std::to_string(result.line_number()) + ": " + result.message() + "\n";
    // Written straight to the descriptor, because stdio would send the text to wherever the body
    // has pointed the output.
    ssize_t ignored = ::write(fd_, text.data(), text.size());
    (void)ignored;
  }

 private:
  int fd_;
};

}  // namespace

ChildProcess::~ChildProcess() {
  if (alive_fd_ >= 0) ::close(alive_fd_);
  // A successful Wait resets process_ to -1. Without that, the kill below could hit an unrelated
  // process that has been given the same id.
  if (process_ == -1) return;
  const pid_t pid = static_cast<pid_t>(process_);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

bool ChildProcess::RunIfChild(const Body&) { return false; }

bool ChildProcess::Start(const std::string& arg, const Body& body) {
  // The child holds the write end of |alive| until it ends: the parent's
  // read end then sees end-of-file, which Wait can wait for with a bound.
  int alive[2];
  if (::pipe2(alive, O_CLOEXEC) != 0) return false;
  // Text still buffered at the fork would exist in both processes and be printed twice.
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(alive[0]);
    ::close(alive[1]);
    return false;
  }
  // The parent must close its copy of the write end, or its read end would never see end-of-file.
  if (pid > 0) {
    ::close(alive[1]);
    alive_fd_ = alive[0];
    process_ = pid;
    return true;
  }
  // The child: no destructors, no atexit handlers of the parent's (they
  // would remove the parent's pipe directory), only the body.
  ::close(alive[0]);
  // Duplicated before the body runs, so it keeps pointing at the original standard error whatever
  // happens to descriptor 2.
  const int report_fd = ::dup(2);
  ::testing::UnitTest::GetInstance()->listeners().Append(new FailureMirror(report_fd));
  body(arg);
  // _exit does not flush stdio, so buffered output would be lost without these two calls.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(::testing::Test::HasFailure() ? 1 : 0);
}

bool ChildProcess::Wait(uint32_t timeout_ms, int* exit_code, int* signal) {
  *exit_code = -1;
  *signal = 0;
  if (process_ == -1) return false;
  // Nothing is ever written to this pipe, so poll wakes up only when the last write end closes.
  pollfd ended{alive_fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&ended, 1, static_cast<int>(timeout_ms));
  } while (r < 0 && errno == EINTR);
  if (r <= 0) return false;
  const pid_t pid = static_cast<pid_t>(process_);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  process_ = -1;
  ::close(alive_fd_);
  alive_fd_ = -1;
  // A child killed by a signal has no exit code: after SIGKILL the caller gets exit code -1 and
  // signal 9.
  if (WIFEXITED(status)) *exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) *signal = WTERMSIG(status);
  return true;
}

void WriteMarkers(const std::string& tag) {
  const std::string out = tag + ".out", err = tag + ".err";
  ssize_t ignored = ::write(1, out.data(), out.size());
  ignored = ::write(2, err.data(), err.size());
  (void)ignored;
  // Each stdio marker is flushed at once, so all four arrive in the order in which they are
  // written here.
  std::printf("%s.printf", tag.c_str());
  std::fflush(stdout);
  std::fprintf(stderr, "%s.fprintf", tag.c_str());
  std::fflush(stderr);
}

namespace {
bool IsDevNull(int fd) {
  struct stat st, null_st;
  if (::fstat(fd, &st) != 0 || ::stat("/dev/null", &null_st) != 0) return false;
  // Compares the device number and not the path, so any descriptor open on the null device
  // matches.
  return S_ISCHR(st.st_mode) && st.st_rdev == null_st.st_rdev;
}
}  // namespace

bool StdHandlesAreNoHandle() { return IsDevNull(1) && IsDevNull(2); }

// Names the file behind each descriptor by device and inode. Descriptors put back with dup2
// therefore compare equal to the originals, and a closed one gives "closed/".
std::string StdHandlesIdentity() {
  std::string id;
  for (int fd : {1, 2}) {
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      id += "closed/";
      continue;
    }
    id += std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) + "/";
  }
  return id;
}

bool PointStdStreamsAtFile(const std::string& path) {
  // Text buffered earlier must go to the old target, not into the new file.
  std::fflush(stdout);
  std::fflush(stderr);
  // Close-on-exec applies only to this temporary descriptor; dup2 does not copy the flag to 1 and
  // 2.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool pointed = ::dup2(fd, 1) == 1 && ::dup2(fd, 2) == 2;
  ::close(fd);
  return pointed;
}

void LeaveWithoutStdStreams() {
  // Once the descriptors are closed, buffered text could no longer be written. Descriptors opened
  // afterwards may be given the numbers 1 and 2.
  std::fflush(stdout);
  std::fflush(stderr);
  ::close(1);
  ::close(2);
}

size_t ThreadCount() {
  size_t count = 0;
  // The directory has one entry per thread; "." and ".." are not counted. If it cannot be opened
  // the result is 0.
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(tasks)) count += e->d_name[0] != '.';
    ::closedir(tasks);
  }
  return count;
}

#endif

}  // namespace manage_test
