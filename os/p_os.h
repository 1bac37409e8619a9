// The operating-system support layer: threads, events, locks, named pipes,
// the millisecond tick and the standard-handle calls of output redirection.
//
// One interface, two implementations chosen by the build (os/posix/ and
// os/win/); callers never test the platform. No operating-system type appears
// here: platform state lives behind an opaque pointer.
//
// Stop and signal contract, the same on every platform (tests/os holds it).
// It concerns the blocking calls of this layer (CEvent::Wait and the pipe
// calls Connect, Read, Write) made on a CThread's own thread; the same calls
// made on any other thread are bounded only by their own time limits.
// - Once a stop of the thread has been requested, CEvent::Wait and Read
//   fail at once (kWaitStopped, false), even with an event set or a message
//   waiting: a stopped thread takes no new work. Connect and Write still
//   succeed when they need not wait (a thread finishes the answer it holds);
//   a wait they would need ends at once and they fail.
// - A Signal ends the thread's next wait that nothing else ends: that call
//   fails once as if stopped, and the thread goes on. A call whose own
//   condition is met without waiting (an event set, a message waiting, a
//   write that goes through at once) returns that, and the signal stays
//   pending for the next wait. A signal given while the thread does not
//   wait is kept for its next wait; Start clears it.
// - Time limits: every value below kInfinite is a real limit, 2^31 ms and
//   more included; kInfinite waits without limit.
#ifndef PLEXA_OS_P_OS_H_
#define PLEXA_OS_P_OS_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "os/thread_annotations.h"

namespace PLEXA2 {

// The millisecond tick since the process started, 1 ms resolution, as an
// unsigned 32-bit value that wraps from 0xFFFFFFFF to 0.
uint32_t GetTimeSinceStart();

// A mutual-exclusion lock (not recursive). Thread-safe by nature. A
// capability for clang's lock analysis: fields name it in GUARDED_BY.
class CAPABILITY("mutex") CLock {
 public:
  CLock();
  ~CLock();
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;
  void Lock() ACQUIRE();
  void Unlock() RELEASE();

 private:
  friend class CCondition;
  alignas(8) unsigned char storage_[64];
};

// A condition variable used with a CLock.
class CCondition {
 public:
  CCondition();
  ~CCondition();
  CCondition(const CCondition&) = delete;
  CCondition& operator=(const CCondition&) = delete;
  // REQUIRES: |lock| held. Releases it while waiting; returns true when
  // woken (possibly spuriously), false when |timeout_ms| passed.
  bool Wait(CLock& lock, uint32_t timeout_ms) REQUIRES(lock);
  void NotifyOne();
  void NotifyAll();

 private:
  alignas(8) unsigned char storage_[64];
};

// Holds |lock| for its scope.
class SCOPED_CAPABILITY CLockGuard {
 public:
  explicit CLockGuard(CLock& lock) ACQUIRE(lock) : lock_(lock) { lock_.Lock(); }
  ~CLockGuard() RELEASE() { lock_.Unlock(); }
  CLockGuard(const CLockGuard&) = delete;
  CLockGuard& operator=(const CLockGuard&) = delete;

 private:
  CLock& lock_;
};

struct ThreadState;  // per-platform

// A thread with a virtual body. Thread-safe: Start, Stop, Signal and the
// queries may be called from any thread.
//
// Runs: Start begins a run of Run() on a new thread. A second Start while a
// run has not ended does nothing and returns -1. Once a run has ended (after
// a stop or because Run returned), Start begins a new run: the stop request
// is cleared first. So a stopped thread can be started again.
class CThread {
 public:
  CThread();
  // With a run in progress (which breaks the usage rule: stop first), it
  // requests the stop and waits for the run to end before freeing anything,
  // so the ending run never touches freed state.
  virtual ~CThread();
  CThread(const CThread&) = delete;
  CThread& operator=(const CThread&) = delete;

  // Requests the stop (IsTerminated() turns true, whether or not a run is in
  // progress, and stays true until the next Start), wakes the thread's
  // blocking waits in this layer, then waits at most |time_limit_ms|
  // milliseconds for the run to end. Never kills the thread: a run that
  // outlives the limit still ends by itself, and the object stays valid.
  // Returns 0 when no run is in progress at return, -1 otherwise.
  virtual int32_t Stop(uint32_t time_limit_ms);
  // Wakes the thread's current (or next) blocking wait in this layer without
  // requesting a stop; the wait then fails as if stopped (kWaitStopped or
  // false) once, and the thread goes on. See the contract at the top for a
  // wait whose own condition is met.
  virtual void Signal();
  // The thread body; its result is kept as ExitCode().
  virtual int32_t Run() = 0;

  // 0 when a new run began; -1 when a run is in progress or no thread could
  // be created.
  int32_t Start();
  // True once Stop has been called, until the next Start.
  bool IsTerminated() const;
  // True from Start until Run has returned.
  bool IsRunning() const;
  // Waits at most |time_limit_ms| for the current run to end; true if none
  // is in progress at return.
  bool WaitEnded(uint32_t time_limit_ms);
  int32_t ExitCode() const;

  // The CThread whose body is running on the calling thread, or null.
  static CThread* Current();

 private:
  friend struct ThreadAccess;
  ThreadState* state_;  // null when no memory could be had: Start fails
};

// An event. CEvent(false) is auto-reset: a Set wakes one Wait, and a Set that
// comes before the Wait is kept until a Wait takes it. Thread-safe.
class CEvent {
 public:
  enum : int32_t { kWaitSignalled = 0, kWaitTimeout = 1, kWaitStopped = 2, kWaitFailed = -1 };
  explicit CEvent(bool manual_reset);
  ~CEvent();
  CEvent(const CEvent&) = delete;
  CEvent& operator=(const CEvent&) = delete;
  void Set();
  void Reset();
  // kWaitSignalled when set (an auto-reset event is then reset), kWaitTimeout
  // after |timeout_ms| (0xFFFFFFFF waits without limit), kWaitStopped when
  // the calling CThread was asked to stop or signalled.
  int32_t Wait(uint32_t timeout_ms);

 private:
  struct Impl;
  Impl* impl_;
};

inline constexpr uint32_t kInfinite = 0xFFFFFFFFu;
// How long a client Connect tries a busy or full pipe before it fails.
inline constexpr uint32_t kPipeConnectTimeoutMs = 1000;
// How long one Write may wait for a reader that does not read.
inline constexpr uint32_t kPipeWriteTimeoutMs = 2000;
// The largest message a pipe carries whole; larger writes fail.
inline constexpr uint32_t kPipeMaxMessage = 16u * 1024 * 1024;

// A named pipe between processes of the same user on the same machine,
// carrying whole messages. Given a bare name ("ord#1#gw#3_pipe"); the layer
// makes the system name of it (on Windows \\.\pipe\<name>, on Linux a
// socket file in the per-user runtime directory).
//
// One object is either a serving side (Create, then Read) or a client side
// (Connect, then Write). Not thread-safe: one thread uses an object. A
// serving side is read by one thread for its life: on Windows the system
// ends the I/O that a thread left pending when that thread exits, and the
// client it was serving is lost.
//
// Access: only processes of the same user (and on Windows SYSTEM) may
// connect; remote clients are refused; a client checks that the side it
// reached is served by the same user.
//
// Admission (both platforms alike), so that no client can lock others out:
// - A serving side keeps a bounded number of connections (64 on Linux; 61
//   on Windows, where one of its 62 instances always listens). When it is
//   full, the connection idle the longest makes room (never one that holds part
//   of a message, bytes not yet read, or a raw stream); it is cut so that
//   no byte whose Write returned true is dropped: bytes already sent are
//   still delivered, and its client's next Write fails.
// - A connection that holds an incomplete message for kPipeWriteTimeoutMs
//   (the time a writer itself gives one message) is closed.
// - A newcomer for which no room can be made is never taken and then
//   dropped in silence: it waits until room is made, or it is turned away
//   so that its Connect or its Write fails. A Write that returned true is
//   delivered by a later Read unless the serving side is closed first.
// - The raw-stream mark of OpenPipeForWrite is taken only by a serving side
//   that called AllowRawStreams(); elsewhere it closes that connection.
// Restart: a serving side can be created again under a name whose server
// has gone, also while clients still hold connections to the old one; their
// next Write fails, and Connect reaches the new server.
// Files: where the platform keeps a pipe in files (Linux: the socket and
// its ".lock"), closing the serving side removes them, and so does a normal
// exit of the process for serving sides still open; a serving side made
// later clears the files of servers that crashed.
class CNamedPipe {
 public:
  // Never throws: a name that cannot be copied for want of memory leaves an
  // object whose every call fails.
  explicit CNamedPipe(const char* name) noexcept;
  // Closes the pipe: a serving side stops serving, a client side disconnects.
  ~CNamedPipe();
  CNamedPipe(const CNamedPipe&) = delete;
  CNamedPipe& operator=(const CNamedPipe&) = delete;

  // Sets up the serving side. False when the name is not usable, another
  // live server serves it, or the system refuses. A socket file left by a
  // crashed server does not stop it.
  bool Create();
  // Waits for the next whole message from any client, at most |timeout_ms|
  // (kInfinite: no limit). On true, |count| bytes of it are in |buffer|.
  // False on time-out, on a stop of the calling CThread, on failure, and for
  // a message larger than |size|, which is discarded whole. Several clients
  // may write at once: each message arrives whole and unmixed; a client that
  // connects and writes nothing does not hold up the others.
  bool Read(void* buffer, uint32_t size, uint32_t& count, uint32_t timeout_ms);

  // Opens the client side of a pipe that another process serves, trying at
  // most kPipeConnectTimeoutMs while it is busy. False when nobody serves
  // it, it stays busy, or its server is another user.
  bool Connect();
  // Writes all |length| bytes as one message. False when the peer has gone
  // (never a signal), when the reader does not take them within
  // kPipeWriteTimeoutMs, on a stop of the calling CThread, or when |length|
  // exceeds kPipeMaxMessage.
  bool Write(const void* bytes, uint32_t length);
  // Client side: true when the serving side is known to have gone (its
  // process ended or closed the pipe, or a Write found it gone), so that a
  // Write would fail; false while it is there, and where the platform cannot
  // tell without writing. Never blocks; a caller may poll it to drop dead
  // connections early. True for an object that is not a connected client.
  bool PeerClosed();

  // Serving side, before Create: also take raw byte streams, the
  // connections OpenPipeForWrite makes (a process's redirected output,
  // delivered by Read as it arrives, in pieces of at most |size|). Without
  // it a raw stream is refused as a protocol fault (its connection is
  // closed), on both platforms.
  void AllowRawStreams() { raw_streams_ = true; }

  const std::string& Name() const { return name_; }
  // The last system error code of this object, for diagnostics.
  int32_t LastError() const { return last_error_; }

 private:
  // The platform's work behind Create, Read, Connect and Write; the public
  // calls (os/common) turn any exception, such as std::bad_alloc, into a
  // failure, so that none leaves this layer.
  bool DoCreate();
  bool DoRead(void* buffer, uint32_t size, uint32_t& count, uint32_t timeout_ms);
  bool DoConnect();
  bool DoWrite(const void* bytes, uint32_t length);
  bool DoPeerClosed();

  struct Impl;
  std::string name_;
  Impl* impl_ = nullptr;
  int32_t last_error_ = 0;
  bool unusable_ = false;
  bool raw_streams_ = false;
};

// Pipe names served on this machine by this user, as bare names. False when
// the platform cannot list them (names is then left empty).
bool ListNamedPipes(std::vector<std::string>& names);

// The system path a bare pipe name maps to ("" when the name is unusable).
std::string PipePath(const char* name);

// True when some process serves the bare |name| now (a live server, busy
// or not, or one of another user); |pid| then receives its process id, or
// -1 where the platform cannot tell. False when nobody serves it. For a
// message that names the other process when Create finds the name taken.
bool PipeServerProcess(const char* name, int64_t* pid);

// Why the layer refuses the directory its pipes live in, in one line that
// names the directory, where its name came from, and the reason (say, owned
// by another user); "" when it is usable or not made yet, and on platforms
// without one. For the message of a failed Create or Connect.
std::string PipeDirectoryProblem();

// Standard-handle calls of output redirection. An OsHandle is opaque:
// a HANDLE on Windows, a file descriptor on Linux.
using OsHandle = intptr_t;
inline constexpr OsHandle kInvalidOsHandle = -1;

// Waits at most |timeout_ms| for a free instance of the pipe served under
// the bare |name|; false when nobody serves it or it stays busy.
bool WaitPipeServer(const char* name, uint32_t timeout_ms);
// Opens the pipe served under |name| for writing (the client side, checked
// as Connect checks it); kInvalidOsHandle on failure. It carries a byte
// stream: the serving side's Read delivers the bytes that have arrived, in
// order, at most |size| of them, whatever the sizes of the writes (a write
// larger than the reader's buffer arrives in pieces). A write into it waits
// at most about kPipeWriteTimeoutMs for a reader that does not read, and
// the process goes on: Linux: that write fails, and a later one may go
// through once the reader reads again; Windows: the layer gives that reader
// up (its stream ends) and discards what follows.
// The handle belongs to the caller, who gives it up with ReleaseHandle once
// it is the standard output and error (or no longer needed).
// Linux: a new descriptor each time. Windows: the same handle every time,
// the write end of one pipe of the process whose one relay thread forwards
// into the pipe opened last (dropping the one before: its reader sees the
// end of its stream), or discards while there is none; it stays valid for
// the life of the process, so code that read it with GetStdHandle may go on
// writing into it.
OsHandle OpenPipeForWrite(const char* name);
// Gives up a handle that OpenPipeForWrite or KeepStdStream gave: Linux
// closes the descriptor (descriptors 1 and 2 hold their own copies);
// Windows closes nothing (see OpenPipeForWrite; a kept handle is the
// process's own).
void ReleaseHandle(OsHandle handle);
// The current standard output (|stream| 1) or standard error (2), kept so
// that SetStdOutput / SetStdError can put it back later: Linux: a private
// copy of the descriptor (close-on-exec); Windows: the handle itself.
// kInvalidOsHandle when the stream has no usable handle (Linux: a closed
// descriptor; Windows: none, or INVALID_HANDLE_VALUE).
OsHandle KeepStdStream(int stream);
// Makes |handle| the process's standard output / standard error. With
// kInvalidOsHandle: no handle (Windows: INVALID_HANDLE_VALUE; Linux: the
// descriptor is pointed at /dev/null, never left closed). Writes into a pipe
// whose reader went away must not kill the process.
bool SetStdOutput(OsHandle handle);
bool SetStdError(OsHandle handle);

}  // namespace PLEXA2

#endif  // PLEXA_OS_P_OS_H_
