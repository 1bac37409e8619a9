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
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "os/p_os.h"
#include "os/win/relay_seam.h"
#include "os/win/security_win.h"
#include "os/win/win_util.h"
// After <windows.h> (win_util.h), which it needs.
#include <aclapi.h>
#include <sddl.h>

namespace PLEXA2 {
namespace {

using win::ErrorKind;
using win::OwnedByUserAlone;
using win::OwnerOnlySecurity;
using win::ProcessUser;
using win::SidOf;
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
    kReady,       // bytes for the reader are held (a whole message, or a raw stream's bytes)
    kBroken,      // the instance failed; the next Read drops it
  };

  Instance() = default;
  ~Instance() { CancelAndWait(); }
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  bool Pending() const { return state == State::kConnecting || state == State::kReading; }
  // Cancels the operation in flight, if any, and waits for its end (the
  // system may touch |overlapped| and |message| until then).
  void CancelAndWait() {
    if (!Pending()) return;
    DWORD unused;
    CancelIoEx(pipe.Get(), &overlapped);
    GetOverlappedResult(pipe.Get(), &overlapped, &unused, TRUE);
  }
  // True while part of a message has arrived and the rest has not.
  bool MidMessage() const {
    return state == State::kReading && !raw && (filled > 0 || discarding);
  }

  ScopedHandle pipe;
  ScopedHandle event;  // manual-reset, the overlapped event
  OVERLAPPED overlapped{};
  State state = State::kBroken;
  std::vector<char> message;  // the message so far, |filled| bytes of it
  size_t filled = 0;
  // The message outgrew what the reader takes: its bytes are read and dropped.
  bool discarding = false;
  bool first_message = true;  // no message of this client yet: the raw-stream mark may come
  bool raw = false;           // a raw byte stream (OpenPipeForWrite's), never evicted
  bool refused = false;       // sent the raw-stream mark where none is taken: to be closed
  uint64_t last_active_ms = 0;  // when the client connected or last sent bytes
};

// The first message of a raw byte stream: four 0xFF bytes, never a message
// of this layer's own clients (the same mark the POSIX layer uses).
constexpr unsigned char kRawStreamMark[4] = {0xFF, 0xFF, 0xFF, 0xFF};
// A raw stream is read in pieces of this size: what one Read delivers at most.
constexpr size_t kRawChunkBytes = 64 * 1024;
// Out of instances (the system refuses new ones), a Read tries again this
// often instead of failing at once, so that no reader spins.
constexpr DWORD kCreateRetryMs = 50;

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
  bool serving = false;
  ScopedHandle mutex;
  OwnerOnlySecurity security;
  std::vector<std::unique_ptr<Instance>> instances;
  size_t next_ready = 0;   // where the fair scan for a ready message starts
  size_t read_limit = 0;   // the |size| of the current Read
  // Later instances join the first one's pipe without asking to be first.
  bool first_made = false;
  bool raw_streams = false;  // AllowRawStreams() was called

  // Client side.
  ScopedHandle client;
  ScopedHandle write_event;

  void Fail(DWORD code) { *last_error = static_cast<int32_t>(code); }

  // Creates one instance of the pipe; null (and the cause set) on failure.
  // The first asks to be the pipe's first instance. Where the system refuses
  // that because instances of the name outlive their server (a client of a
  // previous server, ours or a crashed one, still holds its end), it joins
  // them only if that pipe is this user's alone; a pipe of anyone else, or
  // one open to others, is refused (a squatter).
  HANDLE CreateInstanceHandle() {
    const DWORD pipe_mode =
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    const DWORD base_mode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED;
    auto create = [&](DWORD extra) {
      HANDLE h = CreateNamedPipeA(path.c_str(), base_mode | extra, pipe_mode,
                                  static_cast<DWORD>(kMaxInstances), 0, kPipeBufferBytes, 0,
                                  security.Get());
      return h == INVALID_HANDLE_VALUE ? nullptr : h;
    };
    if (first_made) {
      HANDLE h = create(0);
      if (h == nullptr) Fail(GetLastError());
      return h;
    }
    HANDLE h = create(FILE_FLAG_FIRST_PIPE_INSTANCE);
    if (h == nullptr && GetLastError() == ERROR_ACCESS_DENIED) h = create(0);
    if (h == nullptr) {
      Fail(GetLastError());
      return nullptr;
    }
    if (!OwnedByUserAlone(h)) {
      CloseHandle(h);
      Fail(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    first_made = true;
    return h;
  }

  // Adds one instance, listening; false (and the cause set) when the system
  // refuses one or it cannot listen.
  bool AddInstance() {
    auto inst = std::unique_ptr<Instance>(new (std::nothrow) Instance);
    if (inst == nullptr) {
      Fail(ERROR_NOT_ENOUGH_MEMORY);
      return false;
    }
    inst->pipe.Reset(CreateInstanceHandle());
    if (!inst->pipe.Valid()) return false;
    inst->event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!inst->event.Valid()) {
      Fail(GetLastError());
      return false;
    }
    inst->message.resize(kReadChunkBytes);
    instances.push_back(std::move(inst));
    StartConnect(*instances.back());
    if (instances.back()->state == Instance::State::kBroken) {
      instances.pop_back();
      return false;
    }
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
    inst.first_message = true;
    inst.raw = false;
    inst.refused = false;
    if (inst.message.size() > kReadChunkBytes) std::vector<char>(kReadChunkBytes).swap(inst.message);
    ResetOverlapped(inst);
    if (ConnectNamedPipe(inst.pipe.Get(), &inst.overlapped)) {
      Connected(inst);
      return;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
      inst.state = Instance::State::kConnecting;
    } else if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
      // The client came first (and may already have written and gone: its
      // message is still readable).
      Connected(inst);
    } else {
      Fail(error);
      inst.state = Instance::State::kBroken;
    }
  }

  void Connected(Instance& inst) {
    inst.last_active_ms = win::MonotonicMs();
    StartRead(inst);
  }

  // Drops |inst|'s client and waits for the next one.
  void Recycle(Instance& inst) {
    inst.CancelAndWait();
    DisconnectNamedPipe(inst.pipe.Get());
    StartConnect(inst);
  }

  // Takes |n| more bytes just read. |more| when the message goes on.
  // Returns true when bytes are ready for the reader.
  bool TakeBytes(Instance& inst, DWORD n, bool more) {
    if (n > 0) inst.last_active_ms = win::MonotonicMs();
    if (inst.raw) {
      inst.filled += n;
      if (inst.filled == 0) return false;
      inst.state = Instance::State::kReady;
      return true;
    }
    if (!inst.discarding) {
      inst.filled += n;
      if (inst.filled > read_limit || inst.filled > kPipeMaxMessage) inst.discarding = true;
    }
    if (more) return false;
    if (inst.first_message) {
      inst.first_message = false;
      if (!inst.discarding && inst.filled == sizeof kRawStreamMark &&
          std::memcmp(inst.message.data(), kRawStreamMark, sizeof kRawStreamMark) == 0) {
        if (!raw_streams) {  // a protocol fault here: the next Read closes it
          inst.refused = true;
          inst.state = Instance::State::kReady;
          return true;
        }
        inst.raw = true;  // plain bytes from now on
        inst.filled = 0;
        if (inst.message.size() < kRawChunkBytes) inst.message.resize(kRawChunkBytes);
        return false;
      }
    }
    inst.state = Instance::State::kReady;
    return true;
  }

  // Reads on until bytes are ready or a read is in flight.
  void StartRead(Instance& inst) {
    for (;;) {
      char* into;
      size_t room;
      if (inst.raw) {
        into = inst.message.data() + inst.filled;
        room = inst.message.size() - inst.filled;
      } else if (inst.discarding) {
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
        inst.state = Instance::State::kBroken;  // nothing in flight: Recycle waits for nothing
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
    const Instance::State was = inst.state;
    inst.state = Instance::State::kBroken;  // nothing in flight any more
    if (was == Instance::State::kConnecting) {
      if (error == ERROR_SUCCESS || error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
        Connected(inst);
      } else {
        Recycle(inst);
      }
      return;
    }
    if (error == ERROR_SUCCESS || error == ERROR_MORE_DATA) {
      inst.state = Instance::State::kReading;
      if (!TakeBytes(inst, n, error == ERROR_MORE_DATA)) StartRead(inst);
      return;
    }
    Recycle(inst);
  }

  // Drops the client of |inst|, which has a read in flight and nothing
  // buffered, unless bytes arrived meanwhile (then they are taken). True
  // when it was dropped.
  bool Evict(Instance& inst) {
    CancelIoEx(inst.pipe.Get(), &inst.overlapped);
    DWORD n = 0;
    const BOOL ok = GetOverlappedResult(inst.pipe.Get(), &inst.overlapped, &n, TRUE);
    if (ok || GetLastError() == ERROR_MORE_DATA) {  // a message came after all
      Complete(inst);
      return false;
    }
    inst.state = Instance::State::kBroken;  // the read has ended
    Recycle(inst);
    return true;
  }

  // Closes every connection whose message has stayed incomplete, with no
  // byte of it coming, for longer than the write bound (its writer stalled
  // mid-message), as the POSIX layer does. Bytes that have come but were
  // not taken yet (this side was not reading) count as progress. Returns
  // when the next one would expire (UINT64_MAX: none).
  uint64_t DropStalledMessages() {
    uint64_t next = UINT64_MAX;
    const uint64_t now = win::MonotonicMs();
    for (auto& inst : instances) {
      if (!inst->MidMessage() || HasOverlappedIoCompleted(&inst->overlapped)) continue;
      const uint64_t expiry = inst->last_active_ms + kPipeWriteTimeoutMs;
      if (now >= expiry) {
        Recycle(*inst);
      } else {
        next = std::min(next, expiry);
      }
    }
    return next;
  }

  // Keeps one instance listening. Instances are added while there is room;
  // at the cap, the connection idle the longest (connected, nothing of a
  // message buffered, not a raw stream) is dropped so that a newcomer finds
  // a listening instance, as the POSIX layer evicts its longest idle
  // connection. When every connection is busy, none listens and a newcomer's
  // Connect fails (busy) after its wait. A new instance may meet a waiting
  // client at once and so not listen either.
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
      if (instances.size() < kMaxInstances) {
        if (!AddInstance()) return;
        continue;
      }
      Instance* victim = nullptr;
      for (const auto& inst : instances) {
        if (inst->state != Instance::State::kReading || inst->raw || inst->MidMessage() ||
            HasOverlappedIoCompleted(&inst->overlapped)) {
          continue;
        }
        if (victim == nullptr || inst->last_active_ms < victim->last_active_ms) victim = inst.get();
      }
      if (victim == nullptr) return;  // every connection is busy
      Evict(*victim);  // dropped, or it had a message after all: look again
    }
  }

  // Hands what |inst| holds to the reader and reads on.
  bool Deliver(Instance& inst, void* buffer, uint32_t size, uint32_t& count) {
    if (inst.raw) {  // a byte stream: as much as fits, the rest stays for the next Read
      const size_t n = std::min<size_t>(inst.filled, size);
      if (n > 0) std::memcpy(buffer, inst.message.data(), n);
      std::memmove(inst.message.data(), inst.message.data() + n, inst.filled - n);
      inst.filled -= n;
      count = static_cast<uint32_t>(n);
      if (inst.filled == 0) StartRead(inst);
      return true;
    }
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
      const uint64_t stall_expiry = DropStalledMessages();
      // First, since a new instance may come with a message already read.
      KeepOneListening();
      const size_t n = instances.size();
      for (size_t k = 0; k < n; ++k) {
        const size_t i = (next_ready + k) % n;
        if (instances[i]->state == Instance::State::kReady && instances[i]->refused) {
          Recycle(*instances[i]);
          continue;
        }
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
      // With no instance at all (the system refuses them), wait a little and
      // try again rather than fail at once: a reader must not spin.
      const uint64_t wake_at =
          pending == 0 ? win::MonotonicMs() + kCreateRetryMs : stall_expiry;
      const DWORD wait_ms = deadline.RemainingMsBefore(wake_at);
      DWORD which = 0;
      switch (win::WaitForHandles(events, pending, wait_ms, &which)) {
        case win::WaitResult::kTimeout:
          if (deadline.RemainingMs() > 0) continue;  // a retry or a stalled message is due
          if (pending > 0) Fail(WAIT_TIMEOUT);  // else the cause of the last failure stays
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
    DWORD written = 0;
    if (WriteFile(pipe, bytes, length, nullptr, &overlapped)) {
      // Done at once: it went through, whatever stop or signal is pending.
      if (GetOverlappedResult(pipe, &overlapped, &written, FALSE) && written == length) return true;
      Fail(ERROR_WRITE_FAULT);
      client.Reset();
      return false;
    }
    const DWORD start_error = GetLastError();
    if (start_error != ERROR_IO_PENDING) {
      Fail(start_error);  // kPeerGone for 109/232/233
      return false;
    }
    DWORD which = 0;
    const win::WaitResult waited =
        win::WaitForHandles(&overlapped.hEvent, 1, kPipeWriteTimeoutMs, &which);
    if (waited != win::WaitResult::kHandle) CancelIoEx(pipe, &overlapped);
    // Always wait for the end: the system may touch |overlapped| until then.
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
  // Our mutex exists exactly while a server of the name lives (the system
  // drops it with a crashed server's handles), so its existence decides.
  // One that another process made first (not owner-only, or not ours to
  // open) decides nothing, or anyone could keep the name from being served:
  // it is left alone, and FILE_FLAG_FIRST_PIPE_INSTANCE still refuses a
  // second server (where the system enforces it; Wine does not).
  const std::string mutex_name = kMutexPrefix + name_;
  impl->mutex.Reset(CreateMutexA(impl->security.Get(), FALSE, mutex_name.c_str()));
  const DWORD mutex_error = GetLastError();
  if (impl->mutex.Valid() && mutex_error == ERROR_ALREADY_EXISTS) {
    if (OwnedByUserAlone(impl->mutex.Get())) {
      last_error_ = ERROR_ALREADY_EXISTS;
      return false;
    }
    impl->mutex.Reset();  // a squatter's
  } else if (!impl->mutex.Valid() && mutex_error != ERROR_ACCESS_DENIED) {
    last_error_ = static_cast<int32_t>(mutex_error);
    return false;
  }
  impl->serving = true;
  impl->raw_streams = raw_streams_;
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
  if (impl_ == nullptr || !impl_->serving) {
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
    if (impl_->serving) {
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
  // No stop test here: a connection that needs no wait is made even by a
  // stopped thread (the stop rule in p_os.h); only the wait for a busy pipe
  // below ends early.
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
  // A write that goes through at once succeeds even on a stopped thread;
  // only one that has to wait ends early (the stop rule in p_os.h).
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

// ---- Output redirection: one bounded relay for the process ----
//
// Standard output is written synchronously by whoever prints (the C runtime,
// WriteFile on the standard handle), and a synchronous write into a pipe
// whose reader has stopped blocks for ever. So the handle OpenPipeForWrite
// gives out is the write end of a pipe of this process (the source), and a
// relay thread moves its bytes into the tool's pipe (the target) with
// overlapped writes.
//
// One source and one relay serve every redirection of the process: the
// handle given out is the same each time and never closed, since code that
// read it with GetStdHandle may go on writing into it long after (a closed
// value could come to name another object). A new OpenPipeForWrite makes its
// tool's pipe the target; the target before it is closed, and its tool sees
// the end of its stream. While the target does not read, the source fills
// and writers wait; once it has been full for the write bound
// (kPipeWriteTimeoutMs), the relay drops the target (its tool sees the end).
// Without a target the relay reads and discards, so writers never wait for
// nobody. A writer thus waits at most about the bound, as on POSIX.
//
// At a normal exit (exit(), a return from main) the relay is given up to
// the write bound to pass on what it holds, so that the last lines before an
// exit are not lost. The relay reads its source with overlapped I/O so that
// the exit flush can tell a read that has taken bytes (completed) from one
// still waiting for them. A read still marked pending may yet hold bytes:
// the system gives a writer's bytes to the waiting read at once, but the
// read completes only when the relay thread next runs, which on a loaded
// machine can be after the writer has reached its exit. So the flush cancels
// a pending read and waits for its completion: a cancelled read keeps what
// it has taken, and one that comes back empty shows the source drained.
//
// Lock: |Relay::lock| guards the target handles and |writing|; the relay
// thread alone reads the source and writes into the target it took.

namespace {

// What the process may write ahead of the tool before writers wait.
constexpr DWORD kRelayBufferBytes = 64 * 1024;
// How often a relay whose write into the tool waits looks at its source.
constexpr DWORD kRelaySliceMs = 50;
// How often the exit flush cancels again a read that has not completed.
constexpr int kCancelAgainMs = 10;
constexpr SIZE_T kRelayStackBytes = 64 * 1024;

struct Relay {
  ScopedHandle source;      // overlapped read end of the pipe the process writes into
  ScopedHandle writer;      // its write end: the handle every OpenPipeForWrite gives
  ScopedHandle event;       // manual-reset, for the overlapped writes
  ScopedHandle read_event;  // manual-reset, for the overlapped reads of |source|
  OVERLAPPED read{};        // the relay's read of |source|; the exit flush looks at it
  ScopedHandle thread;      // the relay thread; runs until the process ends
  std::atomic<bool> forwarding{false};  // bytes read from |source| not yet passed on
  // Completed reads of |source| (set after |forwarding|) and the bytes of the
  // latest: how the exit flush learns what a read it cancelled held.
  std::atomic<uint32_t> reads_done{0};
  std::atomic<DWORD> last_read_bytes{0};

  SRWLOCK lock = SRWLOCK_INIT;
  ScopedHandle target;   // the current tool's pipe (overlapped client end), or none
  ScopedHandle next;     // a target that came while |writing|: it takes over after
  bool writing = false;  // the relay is writing into |target|, which must stay open
};

// Made by the first OpenPipeForWrite; never freed (no static destructor).
// A bare SRWLOCK, outside the lock annotations: what it guards is said in
// words (|g_relay| once made, and each Relay's fields as marked).
SRWLOCK g_relay_lock = SRWLOCK_INIT;
Relay* g_relay = nullptr;

// The tests' hook between a read and the passing on, and how often the exit
// flush has waited for the relay (relay_seam.h).
std::atomic<relay_seam::AfterReadHook> g_after_read_hook{nullptr};
std::atomic<uint32_t> g_exit_flush_waits{0};

// Bytes waiting in |source| (0 when it cannot be asked).
DWORD Waiting(HANDLE source) {
  DWORD available = 0;
  if (!PeekNamedPipe(source, nullptr, 0, nullptr, &available, nullptr)) return 0;
  return available;
}

// True when the relay's read of its source is no longer pending: it has
// taken bytes, or the relay is between two reads.
bool ReadNotPending(const Relay& relay) {
  const volatile ULONG_PTR* status = &relay.read.Internal;
  return *status != static_cast<ULONG_PTR>(STATUS_PENDING);
}

bool HasTarget(Relay& relay) {
  AcquireSRWLockShared(&relay.lock);
  const bool has = relay.target.Valid() || relay.next.Valid();
  ReleaseSRWLockShared(&relay.lock);
  return has;
}

// At exit: waits, at most the write bound, for the relay to pass on what it
// holds for a tool (without one it holds nothing worth waiting for).
void FlushRelayAtExit() {
  AcquireSRWLockShared(&g_relay_lock);
  Relay* relay = g_relay;
  ReleaseSRWLockShared(&g_relay_lock);
  if (relay == nullptr) return;
  const uint64_t end = win::MonotonicMs() + kPipeWriteTimeoutMs;
  // A relay ended by the system (a DLL's exit runs after every other thread
  // has gone) holds nothing it could still pass on.
  const auto can_pass_on = [&] {
    return WaitForSingleObject(relay->thread.Get(), 0) == WAIT_TIMEOUT && HasTarget(*relay) &&
           win::MonotonicMs() < end;
  };
  const auto wait_a_little = [] {
    g_exit_flush_waits.fetch_add(1);
    Sleep(1);
  };
  while (can_pass_on()) {
    if (relay->forwarding.load() || ReadNotPending(*relay) || Waiting(relay->source.Get()) > 0) {
      wait_a_little();  // bytes in hand, or the relay is between two reads
      continue;
    }
    const uint32_t before = relay->reads_done.load();
    // The cancel fails when the read has already completed; it is made again
    // now and then, in case it came before the system had the read in hand.
    for (int waited = 0; relay->reads_done.load() == before && can_pass_on(); ++waited) {
      if (waited % kCancelAgainMs == 0) CancelIoEx(relay->source.Get(), &relay->read);
      wait_a_little();
    }
    const DWORD held = relay->last_read_bytes.load();
    // Drained when the one read that completed since was the cancelled one,
    // empty; else the relay passes on what came, and the flush looks again.
    if (relay->reads_done.load() == before + 1 && held == 0) return;
  }
}

// Writes |n| bytes into |to|. Waits while the tool does not read, but gives
// up (false) once the source has stayed full for the write bound (with
// |always_bounded|, once the write bound has passed); also false when the
// tool has gone.
bool RelayWrite(Relay& relay, HANDLE to, const char* bytes, DWORD n, bool always_bounded = false) {
  OVERLAPPED overlapped{};
  ScopedHandle own_event;
  if (always_bounded) own_event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  overlapped.hEvent = always_bounded ? own_event.Get() : relay.event.Get();
  if (overlapped.hEvent == nullptr) return false;
  ResetEvent(overlapped.hEvent);
  if (!WriteFile(to, bytes, n, nullptr, &overlapped) && GetLastError() != ERROR_IO_PENDING) return false;
  uint64_t full_since = 0;
  while (WaitForSingleObject(overlapped.hEvent, kRelaySliceMs) == WAIT_TIMEOUT) {
    if (!always_bounded && Waiting(relay.source.Get()) < kRelayBufferBytes) {
      full_since = 0;  // writers still have room: nobody waits yet
      continue;
    }
    const uint64_t now = win::MonotonicMs();
    if (full_since == 0) full_since = now;
    if (now - full_since >= kPipeWriteTimeoutMs) {
      CancelIoEx(to, &overlapped);
      break;
    }
  }
  DWORD written = 0;  // always wait for the end: the system may touch |overlapped| until then
  return GetOverlappedResult(to, &overlapped, &written, TRUE) && written == n;
}

// Passes |n| bytes on to the current target, or drops them without one.
void Forward(Relay& relay, const char* bytes, DWORD n) {
  AcquireSRWLockExclusive(&relay.lock);
  const HANDLE to = relay.target.Get();
  relay.writing = relay.target.Valid();
  ReleaseSRWLockExclusive(&relay.lock);
  if (to == nullptr || to == INVALID_HANDLE_VALUE) return;
  const bool passed = RelayWrite(relay, to, bytes, n);
  AcquireSRWLockExclusive(&relay.lock);
  relay.writing = false;
  // A tool that has gone or stalled is dropped; a newer one takes over.
  if (relay.next.Valid()) {
    relay.target.Reset(relay.next.Release());
  } else if (!passed) {
    relay.target.Reset();
  }
  ReleaseSRWLockExclusive(&relay.lock);
}

DWORD WINAPI RelayMain(void* arg) {
  Relay* relay = static_cast<Relay*>(arg);
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kRelayBufferBytes]);
  while (buffer != nullptr) {
    DWORD got = 0;
    ResetEvent(relay->read_event.Get());
    relay->read = OVERLAPPED{};
    relay->read.hEvent = relay->read_event.Get();
    if (!ReadFile(relay->source.Get(), buffer.get(), kRelayBufferBytes, nullptr, &relay->read) &&
        GetLastError() != ERROR_IO_PENDING) {
      break;
    }
    // A read cancelled by the exit flush (FlushRelayAtExit) ends as aborted.
    if (!GetOverlappedResult(relay->source.Get(), &relay->read, &got, TRUE)) {
      if (GetLastError() != ERROR_OPERATION_ABORTED) break;
      got = 0;
    }
    relay->forwarding.store(true);
    relay->last_read_bytes.store(got);
    relay->reads_done.fetch_add(1);
    if (relay_seam::AfterReadHook hook = g_after_read_hook.load(std::memory_order_relaxed)) hook();
    if (got > 0) Forward(*relay, buffer.get(), got);
    relay->forwarding.store(false);
  }
  // Only a failure of the source itself ends the relay (never seen: the
  // writer is never closed); writers then fail instead of waiting.
  return 0;
}

// The process's relay, made on first use; null when it cannot be made (a
// later call tries again).
Relay* TheRelay() {
  AcquireSRWLockExclusive(&g_relay_lock);
  Relay* made = g_relay;
  if (made == nullptr) {
    std::unique_ptr<Relay> relay(new (std::nothrow) Relay);
    // The source: a one-instance pipe of a name of this process's own, read
    // overlapped, written synchronously (as standard output is written). The
    // first connection is ours: nobody else can take the one instance.
    const std::string source_path = std::string(kPipePrefix) + "plexa-output-relay-" +
                                    std::to_string(GetCurrentProcessId());
    if (relay != nullptr) {
      relay->event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      relay->read_event.Reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
      relay->source.Reset(CreateNamedPipeA(
          source_path.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 0,
          kRelayBufferBytes, 0, nullptr));
    }
    if (relay != nullptr && relay->source.Valid()) {
      relay->writer.Reset(CreateFileA(source_path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
    }
    // The relay's code must stay loaded while it runs, which is until the
    // process ends: the thread holds a reference to this module for good.
    HMODULE module = nullptr;
    if (relay != nullptr && relay->event.Valid() && relay->read_event.Valid() && relay->writer.Valid() &&
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&RelayMain),
                           &module)) {
      relay->thread.Reset(CreateThread(nullptr, kRelayStackBytes, &RelayMain, relay.get(),
                                       STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
      if (!relay->thread.Valid()) FreeLibrary(module);
    }
    if (relay != nullptr && relay->thread.Valid()) {
      made = g_relay = relay.release();
      std::atexit(FlushRelayAtExit);
    }
  }
  ReleaseSRWLockExclusive(&g_relay_lock);
  return made;
}

}  // namespace

namespace relay_seam {
void SetAfterReadHook(AfterReadHook hook) { g_after_read_hook.store(hook); }
uint32_t ExitFlushWaits() { return g_exit_flush_waits.load(); }
}  // namespace relay_seam

OsHandle OpenPipeForWrite(const char* name) {
  const std::string path = PipePath(name);
  if (path.empty()) return kInvalidOsHandle;
  Relay* relay = TheRelay();
  if (relay == nullptr) return kInvalidOsHandle;
  ScopedHandle target(OpenClientEnd(path, FILE_FLAG_OVERLAPPED));
  if (!target.Valid()) return kInvalidOsHandle;
  // The tool's side reads a raw byte stream from here on (the mark first).
  if (!RelayWrite(*relay, target.Get(), reinterpret_cast<const char*>(kRawStreamMark), sizeof kRawStreamMark,
                  /*always_bounded=*/true)) {
    return kInvalidOsHandle;
  }
  AcquireSRWLockExclusive(&relay->lock);
  if (relay->writing) {
    relay->next.Reset(target.Release());  // the relay closes the old target when its write ends
  } else {
    relay->target.Reset(target.Release());
  }
  ReleaseSRWLockExclusive(&relay->lock);
  return reinterpret_cast<OsHandle>(relay->writer.Get());
}

namespace {
bool SetStd(DWORD which, OsHandle handle) {
  HANDLE h = handle == kInvalidOsHandle ? INVALID_HANDLE_VALUE : reinterpret_cast<HANDLE>(handle);
  return SetStdHandle(which, h) != 0;
}
}  // namespace

bool SetStdOutput(OsHandle handle) { return SetStd(STD_OUTPUT_HANDLE, handle); }
bool SetStdError(OsHandle handle) { return SetStd(STD_ERROR_HANDLE, handle); }

// Closes nothing: code of the process may have read the handle with
// GetStdHandle and go on writing into it, and a handle value closed here
// could then name whatever the process opens next.
void ReleaseHandle(OsHandle) {}

OsHandle KeepStdStream(int stream) {
  if (stream != 1 && stream != 2) return kInvalidOsHandle;
  HANDLE h = GetStdHandle(stream == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return kInvalidOsHandle;
  return reinterpret_cast<OsHandle>(h);
}

}  // namespace PLEXA2
