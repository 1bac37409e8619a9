// Named pipes on Windows (\\.\pipe\<name>) and the standard-handle calls of
// output redirection.
//
// Serving side: message-mode, inbound, overlapped instances, each with its
// own ConnectNamedPipe and ReadFile in flight, so several clients are served
// at once and an idle client holds only its own instance. One Read waits on
// every instance's event plus the calling CThread's wake events. Access: a
// DACL of the current user and SYSTEM only, PIPE_REJECT_REMOTE_CLIENTS,
// FILE_FLAG_FIRST_PIPE_INSTANCE, and a named mutex held while serving (which
// also catches a second server where the flag is not enforced, as in Wine).
//
// Client side: opened with SECURITY_IDENTIFICATION (the server may learn who
// we are but not act as us) and checked to be served by a process of the
// same user before any byte is written.
//
// Thread-safety: one CNamedPipe is used by one thread. The free functions
// are thread-safe.
#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "os/p_os.h"
#include "os/win/win_util.h"
// After <windows.h> (win_util.h), which it needs.
#include <sddl.h>

namespace PLEXA2 {
namespace {

using win::ErrorKind;
using win::ScopedHandle;
using win::WindowsError;

constexpr size_t kMaxNameChars = 256;
// Instances created at once; more are added (up to kMaxInstances) whenever
// every instance has a client, so idle clients never lock others out.
constexpr size_t kInitialInstances = 8;
// WaitForMultipleObjects takes 64 handles; two go to the stop/signal events.
constexpr size_t kMaxInstances = MAXIMUM_WAIT_OBJECTS - 2;
constexpr DWORD kPipeBufferBytes = 64 * 1024;
// One ReadFile asks for this many bytes; longer messages take more reads.
constexpr size_t kReadChunkBytes = 16 * 1024;
// Connect waits for a busy pipe in slices this long, checking for a stop.
constexpr DWORD kConnectSliceMs = 20;
constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr char kMutexPrefix[] = "Local\\plexa-pipe-";

// The TOKEN_USER of |token| in |buffer|; false on failure.
bool ReadTokenUser(HANDLE token, std::vector<unsigned char>* buffer) {
  DWORD needed = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &needed);
  if (needed == 0) return false;
  buffer->resize(needed);
  return GetTokenInformation(token, TokenUser, buffer->data(), needed, &needed) != 0;
}

bool ProcessUser(HANDLE process, std::vector<unsigned char>* buffer) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return false;
  ScopedHandle token(raw);
  return ReadTokenUser(token.Get(), buffer);
}

PSID SidOf(std::vector<unsigned char>& token_user) {
  return reinterpret_cast<TOKEN_USER*>(token_user.data())->User.Sid;
}

// A security descriptor that admits only the current user and SYSTEM.
// Owns the descriptor (LocalFree).
class OwnerOnlySecurity {
 public:
  OwnerOnlySecurity() = default;
  ~OwnerOnlySecurity() {
    if (descriptor_ != nullptr) LocalFree(descriptor_);
  }
  OwnerOnlySecurity(const OwnerOnlySecurity&) = delete;
  OwnerOnlySecurity& operator=(const OwnerOnlySecurity&) = delete;

  // True when built; else GetLastError tells why.
  bool Init() {
    std::vector<unsigned char> user;
    if (!ProcessUser(GetCurrentProcess(), &user)) return false;
    char* sid_text = nullptr;
    if (!ConvertSidToStringSidA(SidOf(user), &sid_text)) return false;
    // P: protected, nothing inherited; GA to the user and to SYSTEM only.
    const std::string sddl = std::string("D:P(A;;GA;;;") + sid_text + ")(A;;GA;;;SY)";
    LocalFree(sid_text);
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorA(sddl.c_str(), SDDL_REVISION_1,
                                                              &descriptor_, nullptr)) {
      return false;
    }
    attributes_.nLength = sizeof(attributes_);
    attributes_.lpSecurityDescriptor = descriptor_;
    attributes_.bInheritHandle = FALSE;
    return true;
  }
  SECURITY_ATTRIBUTES* Get() { return &attributes_; }

 private:
  PSECURITY_DESCRIPTOR descriptor_ = nullptr;
  SECURITY_ATTRIBUTES attributes_{};
};

// True when the process serving the client end |pipe| runs as our user, so
// nobody else can pose as the server (a name squatter of another user).
// Sets the last error to ERROR_ACCESS_DENIED when it does not.
bool ServedBySameUser(HANDLE pipe) {
  ULONG pid = 0;
  if (!GetNamedPipeServerProcessId(pipe, &pid)) return false;
  if (pid == GetCurrentProcessId()) return true;
  ScopedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  std::vector<unsigned char> ours, theirs;
  if (!process.Valid() || !ProcessUser(process.Get(), &theirs) ||
      !ProcessUser(GetCurrentProcess(), &ours)) {
    return false;
  }
  if (!EqualSid(SidOf(ours), SidOf(theirs))) {
    SetLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  return true;
}

// Opens the client end of |path|; null on failure (GetLastError says why).
// |flags| adds FILE_FLAG_OVERLAPPED for this layer's own clients.
HANDLE OpenClientEnd(const std::string& path, DWORD flags) {
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         flags | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  if (!ServedBySameUser(h)) {
    const DWORD error = GetLastError();
    CloseHandle(h);
    SetLastError(error == ERROR_SUCCESS ? ERROR_ACCESS_DENIED : error);
    return nullptr;
  }
  return h;
}

}  // namespace

std::string PipePath(const char* name) {
  if (name == nullptr || name[0] == '\0') return std::string();
  const size_t length = std::strlen(name);
  // Only the pipe namespace: no separator may lead anywhere else.
  if (length > kMaxNameChars || std::strpbrk(name, "\\/") != nullptr) return std::string();
  // Win32 normalizes \\.\ paths: ".." would become \\.\ itself, "." the
  // pipe root, and trailing dots and spaces are trimmed ("a." would reach
  // "a"). Such names are refused rather than let them alias or escape.
  if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || name[length - 1] == '.' ||
      name[length - 1] == ' ') {
    return std::string();
  }
  return std::string(kPipePrefix) + name;
}

// ---- The serving side's instances ----

namespace {

// One pipe instance and the operation it has in flight. Owns its handles and
// buffer; the destructor cancels the operation and waits for it, since the
// system writes into |overlapped| and |message| until then.
struct Instance {
  enum class State {
    kConnecting,  // ConnectNamedPipe in flight
    kReading,     // ReadFile in flight
    kReady,       // a whole message is held, waiting for a Read to take it
    kBroken,      // the instance failed; the next Read drops it
  };

  Instance() = default;
  ~Instance() {
    if (Pending()) {
      DWORD unused;
      CancelIoEx(pipe.Get(), &overlapped);
      GetOverlappedResult(pipe.Get(), &overlapped, &unused, TRUE);
    }
  }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool Pending() const { return state == State::kConnecting || state == State::kReading; }

  ScopedHandle pipe;
  ScopedHandle event;  // manual-reset, the overlapped event
  OVERLAPPED overlapped{};
  State state = State::kBroken;
  std::vector<char> message;  // the message so far, |filled| bytes of it
  size_t filled = 0;
  // The message outgrew what the reader takes: its bytes are read and dropped.
  bool discarding = false;
};

}  // namespace

struct CNamedPipe::Impl {
  explicit Impl(int32_t* last_error) : last_error(last_error) {}
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // Members are destroyed in reverse order: the instances (pipes) go before
  // the mutex, so a new server never meets our leftover instances.
  int32_t* last_error;  // the owner's LastError()
  std::string path;

  // Serving side.
  ScopedHandle mutex;
  OwnerOnlySecurity security;
  std::vector<std::unique_ptr<Instance>> instances;
  size_t next_ready = 0;   // where the fair scan for a ready message starts
  size_t read_limit = 0;   // the |size| of the current Read

  // Client side.
  ScopedHandle client;
  ScopedHandle write_event;

  void Fail(DWORD code) { *last_error = static_cast<int32_t>(code); }

  bool AddInstance() {
    auto inst = std::unique_ptr<Instance>(new (std::nothrow) Instance);
    if (inst == nullptr) return false;
    const DWORD open_mode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED |
                            (instances.empty() ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);
    const DWORD pipe_mode =
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    inst->pipe.Reset(CreateNamedPipeA(path.c_str(), open_mode, pipe_mode,
                                      static_cast<DWORD>(kMaxInstances), 0, kPipeBufferBytes, 0,
                                      security.Get()));
    if (!inst->pipe.Valid()) {
      Fail(GetLastError());
      return false;
    }
    inst->event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!inst->event.Valid()) {
      Fail(GetLastError());
      return false;
    }
    inst->message.resize(kReadChunkBytes);
    instances.push_back(std::move(inst));
    StartConnect(*instances.back());
    return true;
  }

  void ResetOverlapped(Instance& inst) {
    std::memset(&inst.overlapped, 0, sizeof(inst.overlapped));
    inst.overlapped.hEvent = inst.event.Get();
  }

  // Waits for the next client on |inst| (or takes one that came first).
  void StartConnect(Instance& inst) {
    inst.filled = 0;
    inst.discarding = false;
    ResetOverlapped(inst);
    if (ConnectNamedPipe(inst.pipe.Get(), &inst.overlapped)) {
      StartRead(inst);
      return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      inst.state = Instance::State::kConnecting;
    } else if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
      // The client came first (and may already have written and gone: its
      // message is still readable).
      StartRead(inst);
    } else {
      Fail(error);
      inst.state = Instance::State::kBroken;
    }
  }

  // Drops |inst|'s client and waits for the next one.
  void Recycle(Instance& inst) {
    DisconnectNamedPipe(inst.pipe.Get());
    StartConnect(inst);
  }

  // Takes |n| more bytes just read. |more| when the message goes on.
  // Returns true when the message is complete.
  bool TakeBytes(Instance& inst, DWORD n, bool more) {
    if (!inst.discarding) {
      inst.filled += n;
      if (inst.filled > read_limit || inst.filled > kPipeMaxMessage) inst.discarding = true;
    }
    if (more) return false;
    inst.state = Instance::State::kReady;
    return true;
  }

  // Reads on until a message is complete or a read is in flight.
  void StartRead(Instance& inst) {
    for (;;) {
      char* into;
      size_t room;
      if (inst.discarding) {
        into = inst.message.data();  // dropped bytes land anywhere
        room = std::min(inst.message.size(), kReadChunkBytes);
      } else {
        if (inst.message.size() < inst.filled + kReadChunkBytes) {
          inst.message.resize(inst.filled + kReadChunkBytes);
        }
        into = inst.message.data() + inst.filled;
        room = inst.message.size() - inst.filled;
      }
      ResetOverlapped(inst);
      const BOOL ok = ReadFile(inst.pipe.Get(), into, static_cast<DWORD>(room), nullptr,
                               &inst.overlapped);
      const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
      if (error == ERROR_IO_PENDING) {
        inst.state = Instance::State::kReading;
        return;
      }
      if (error != ERROR_SUCCESS && error != ERROR_MORE_DATA) {
        Recycle(inst);  // the client has gone (or the instance failed)
        return;
      }
      DWORD n = 0;
      GetOverlappedResult(inst.pipe.Get(), &inst.overlapped, &n, FALSE);
      if (TakeBytes(inst, n, error == ERROR_MORE_DATA)) return;
    }
  }

  // Moves |inst| on after its operation in flight ended.
  void Complete(Instance& inst) {
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(inst.pipe.Get(), &inst.overlapped, &n, FALSE);
    const DWORD error = ok ? ERROR_SUCCESS : GetLastError();
    if (error == ERROR_IO_INCOMPLETE) return;  // not done after all
    if (inst.state == Instance::State::kConnecting) {
      if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
        StartRead(inst);
      } else {
        Recycle(inst);
      }
      return;
    }
    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
      if (!TakeBytes(inst, n, error == ERROR_MORE_DATA)) StartRead(inst);
      return;
    }
    Recycle(inst);
  }

  // Keeps one instance listening while there is room for one more. A new
  // instance may meet a waiting client at once and so not listen either.
  void KeepOneListening() {
    // A failed instance serves nobody again: it gives its slot back, so that
    // failures cannot use up the instances one by one.
    for (size_t i = instances.size(); i-- > 0;) {
      if (instances[i]->state != Instance::State::kBroken) continue;
      instances.erase(instances.begin() + static_cast<std::ptrdiff_t>(i));
      if (next_ready > i) --next_ready;
    }
    if (next_ready >= instances.size()) next_ready = 0;
    for (;;) {
      for (const auto& inst : instances) {
        if (inst->state == Instance::State::kConnecting) return;
      }
      if (instances.size() >= kMaxInstances || !AddInstance()) return;
    }
  }

  // Hands the message held by |inst| to the reader and reads on.
  bool Deliver(Instance& inst, void* buffer, uint32_t size, uint32_t& count) {
    const bool fits = !inst.discarding && inst.filled <= size;
    if (fits) {
      if (inst.filled > 0) std::memcpy(buffer, inst.message.data(), inst.filled);
      count = static_cast<uint32_t>(inst.filled);
    } else {
      Fail(ERROR_MORE_DATA);
    }
    inst.filled = 0;
    inst.discarding = false;
    if (inst.message.size() > kReadChunkBytes) {
      // Do not keep a large message's memory for every later small one.
      std::vector<char>(kReadChunkBytes).swap(inst.message);
    }
    StartRead(inst);
    return fits;
  }

  bool Read(void* buffer, uint32_t size, uint32_t& count, uint32_t timeout_ms) {
    win::Deadline deadline(timeout_ms);
    read_limit = size;
    HANDLE events[kMaxInstances];
    size_t owners[kMaxInstances];
    for (;;) {
      if (win::StopRequestedNow()) {  // a stopped thread gets no more messages
        Fail(ERROR_OPERATION_ABORTED);
        return false;
      }
      // First, since a new instance may come with a message already read.
      KeepOneListening();
      const size_t n = instances.size();
      for (size_t k = 0; k < n; ++k) {
        const size_t i = (next_ready + k) % n;
        if (instances[i]->state == Instance::State::kReady) {
          next_ready = (i + 1) % n;
          return Deliver(*instances[i], buffer, size, count);
        }
      }
      DWORD pending = 0;
      for (size_t i = 0; i < instances.size(); ++i) {
        if (instances[i]->Pending()) {
          events[pending] = instances[i]->event.Get();
          owners[pending++] = i;
        }
      }
      if (pending == 0) return false;  // every instance failed; the cause is set
      DWORD which = 0;
      switch (win::WaitForHandles(events, pending, deadline.RemainingMs(), &which)) {
        case win::WaitResult::kTimeout:
          Fail(WAIT_TIMEOUT);
          return false;
        case win::WaitResult::kWoken:
          Fail(ERROR_OPERATION_ABORTED);
          return false;
        case win::WaitResult::kFailed:
          Fail(GetLastError());
          return false;
        case win::WaitResult::kHandle:
          break;
      }
      Complete(*instances[owners[which]]);
      // Move on every other finished instance too, so the lowest-numbered
      // busy instance cannot starve the rest (the scan above is fair).
      for (DWORD k = 0; k < pending; ++k) {
        Instance& inst = *instances[owners[k]];
        if (k != which && inst.Pending() && HasOverlappedIoCompleted(&inst.overlapped)) {
          Complete(inst);
        }
      }
    }
  }

  bool Write(const void* bytes, uint32_t length) {
    OVERLAPPED overlapped{};
    overlapped.hEvent = write_event.Get();
    HANDLE pipe = client.Get();
    if (!WriteFile(pipe, bytes, length, nullptr, &overlapped)) {
      const DWORD error = GetLastError();
      if (error != ERROR_IO_PENDING) {
        Fail(error);  // kPeerGone for 109/232/233
        return false;
      }
    }
    DWORD which = 0;
    const win::WaitResult waited =
        win::WaitForHandles(&overlapped.hEvent, 1, kPipeWriteTimeoutMs, &which);
    if (waited != win::WaitResult::kHandle) CancelIoEx(pipe, &overlapped);
    // Always wait for the end: the system may touch |overlapped| until then.
    DWORD written = 0;
    const BOOL ok = GetOverlappedResult(pipe, &overlapped, &written, TRUE);
    if (ok && written == length) return true;  // it went through, stop or not
    const DWORD error = GetLastError();
    if (waited == win::WaitResult::kTimeout) {
      Fail(WAIT_TIMEOUT);
    } else if (waited == win::WaitResult::kWoken) {
      Fail(ERROR_OPERATION_ABORTED);
    } else {
      Fail(ok ? ERROR_WRITE_FAULT : error);
    }
    if (waited != win::WaitResult::kHandle) {
      // Part of the message may have gone: drop the connection so the server
      // discards that part instead of gluing it to the next message.
      client.Reset();
    }
    return false;
  }
};

CNamedPipe::~CNamedPipe() { delete impl_; }

bool CNamedPipe::DoCreate() {
  if (impl_ != nullptr) {  // already a serving or a client side
    last_error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  std::unique_ptr<Impl> impl(new (std::nothrow) Impl(&last_error_));
  if (impl == nullptr) {
    last_error_ = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  impl->path = PipePath(name_.c_str());
  if (impl->path.empty()) {
    last_error_ = ERROR_INVALID_NAME;
    return false;
  }
  if (!impl->security.Init()) {
    last_error_ = static_cast<int32_t>(GetLastError());
    return false;
  }
  // The mutex exists exactly while a server of the name lives (the system
  // drops it with a crashed server's handles), so its existence decides.
  const std::string mutex_name = kMutexPrefix + name_;
  impl->mutex.Reset(CreateMutexA(impl->security.Get(), FALSE, mutex_name.c_str()));
  const DWORD mutex_error = GetLastError();
  if (!impl->mutex.Valid() || mutex_error == ERROR_ALREADY_EXISTS) {
    last_error_ = static_cast<int32_t>(impl->mutex.Valid() ? ERROR_ALREADY_EXISTS : mutex_error);
    return false;
  }
  for (size_t i = 0; i < kInitialInstances; ++i) {
    if (!impl->AddInstance()) {
      if (i == 0) return false;  // not even the first: the system refused
      break;                     // serve with fewer
    }
  }
  last_error_ = 0;
  impl_ = impl.release();
  return true;
}

bool CNamedPipe::DoRead(void* buffer, uint32_t size, uint32_t& count, uint32_t timeout_ms) {
  count = 0;
  if (impl_ == nullptr || impl_->instances.empty()) {
    last_error_ = ERROR_INVALID_HANDLE;
    return false;
  }
  if (buffer == nullptr && size > 0) {
    last_error_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  return impl_->Read(buffer, size, count, timeout_ms);
}

bool CNamedPipe::DoConnect() {
  if (impl_ != nullptr) {
    // A serving side stays one; a client side (whose connection a failed
    // write may have closed) connects anew, as on the other platforms.
    if (impl_->mutex.Valid() || !impl_->instances.empty()) {
      last_error_ = ERROR_INVALID_HANDLE;
      return false;
    }
    delete impl_;
    impl_ = nullptr;
  }
  const std::string path = PipePath(name_.c_str());
  if (path.empty()) {
    last_error_ = ERROR_INVALID_NAME;
    return false;
  }
  if (win::WakeRequestedNow()) {
    last_error_ = ERROR_OPERATION_ABORTED;
    return false;
  }
  std::unique_ptr<Impl> impl(new (std::nothrow) Impl(&last_error_));
  if (impl == nullptr) {
    last_error_ = ERROR_NOT_ENOUGH_MEMORY;
    return false;
  }
  win::Deadline deadline(kPipeConnectTimeoutMs);
  for (;;) {
    HANDLE h = OpenClientEnd(path, FILE_FLAG_OVERLAPPED);
    if (h != nullptr) {
      impl->client.Reset(h);
      break;
    }
    const DWORD error = GetLastError();
    const DWORD left = deadline.RemainingMs();
    if (WindowsError(error) != ErrorKind::kBusy || left == 0) {
      last_error_ = static_cast<int32_t>(error);
      return false;
    }
    // Wakes as soon as an instance frees; sliced to notice a stop. (0 would
    // mean "the server's default", hence at least 1.)
    WaitNamedPipeA(path.c_str(), std::max<DWORD>(1, std::min(left, kConnectSliceMs)));
    if (win::WakeRequestedNow()) {
      last_error_ = ERROR_OPERATION_ABORTED;
      return false;
    }
  }
  // The pipe is message-typed, so every write is one message whatever the
  // client's read mode; this end never reads, so its mode stays as opened.
  impl->write_event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!impl->write_event.Valid()) {
    last_error_ = static_cast<int32_t>(GetLastError());
    return false;
  }
  last_error_ = 0;
  impl_ = impl.release();
  return true;
}

bool CNamedPipe::DoWrite(const void* bytes, uint32_t length) {
  if (impl_ == nullptr || !impl_->client.Valid()) {
    last_error_ = ERROR_PIPE_NOT_CONNECTED;
    return false;
  }
  if (length > kPipeMaxMessage || (bytes == nullptr && length > 0)) {
    last_error_ = ERROR_INVALID_PARAMETER;
    return false;
  }
  if (win::WakeRequestedNow()) {
    last_error_ = ERROR_OPERATION_ABORTED;
    return false;
  }
  return impl_->Write(bytes, length);
}

// A client's handle carries no read right, so a gone server shows only at the
// next write; until that failed write, the answer is "not known to be gone".
bool CNamedPipe::DoPeerClosed() { return impl_ == nullptr || !impl_->client.Valid(); }

// Pipes live in the system's namespace: no directory to refuse.
std::string PipeDirectoryProblem() { return std::string(); }

bool ListNamedPipes(std::vector<std::string>& names) {
  names.clear();
  WIN32_FIND_DATAA found;
  HANDLE search = FindFirstFileA("\\\\.\\pipe\\*", &found);
  // Wine cannot list the pipe namespace; the caller learns it cannot be done.
  if (search == INVALID_HANDLE_VALUE) return false;
  do {
    names.emplace_back(found.cFileName);
  } while (FindNextFileA(search, &found));
  FindClose(search);
  return true;
}

bool PipeServerProcess(const char* name, int64_t* pid) {
  *pid = -1;
  const std::string path = PipePath(name);
  if (path.empty()) return false;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const ErrorKind kind = WindowsError(GetLastError());
    return kind == ErrorKind::kBusy || kind == ErrorKind::kAccess;
  }
  ULONG id = 0;
  if (GetNamedPipeServerProcessId(h, &id)) *pid = static_cast<int64_t>(id);
  CloseHandle(h);
  return true;
}

bool WaitPipeServer(const char* name, uint32_t timeout_ms) {
  const std::string path = PipePath(name);
  if (path.empty()) return false;
  // 0 would mean "the server's default time-out"; kInfinite is
  // NMPWAIT_WAIT_FOREVER, the same value.
  return WaitNamedPipeA(path.c_str(), timeout_ms == 0 ? 1 : timeout_ms) != 0;
}

OsHandle OpenPipeForWrite(const char* name) {
  const std::string path = PipePath(name);
  if (path.empty()) return kInvalidOsHandle;
  // Not overlapped: the C runtime and others write through it synchronously.
  HANDLE h = OpenClientEnd(path, 0);
  return h == nullptr ? kInvalidOsHandle : reinterpret_cast<OsHandle>(h);
}

namespace {
bool SetStd(DWORD which, OsHandle handle) {
  HANDLE h = handle == kInvalidOsHandle ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
  return SetStdHandle(which, h) != 0;
}
}  // namespace

bool SetStdOutput(OsHandle handle) { return SetStd(STD_OUTPUT_HANDLE, handle); }
bool SetStdError(OsHandle handle) { return SetStd(STD_ERROR_HANDLE, handle); }

}  // namespace PLEXA2
