// CLocalThread: the local thread of the local channel. It handles the
// requests the pipe thread queued, answers them over the tools' own answer
// pipes (kept open in the client-pipe cache), and every 20 seconds writes a
// heartbeat into each cached pipe and forgets those that no longer take it.
//
// Thread safety: the client-pipe cache and the answer pipes are touched by
// this thread alone and take no lock.
#ifndef MPROXY_LOCAL_LOCAL_THREAD_H_
#define MPROXY_LOCAL_LOCAL_THREAD_H_

#include <cstdint>

#include "mproxy/plugin/mproxy.h"
#include "os/p_os.h"

namespace mproxy {
inline constexpr uint32_t kHeartbeatIntervalMs = 20000;
inline constexpr uint32_t kHeartbeatLength = 15;
// "3=2", "5=33", "11=-1", each ended by a NUL.
inline constexpr char kHeartbeat[kHeartbeatLength + 1] = "3=2\0" "5=33\0" "11=-1";
inline constexpr size_t kAnswerPipeNameSize = 36;
// Answer pipes the cache keeps at most (each holds a descriptor).
inline constexpr size_t kMaxCachedPipes = 64;
}  // namespace mproxy

// True when the tick |now| has passed the deadline |deadline|, both wrapping
// unsigned 32-bit milliseconds: a tick less than 0x10000000 past the
// deadline has passed it; a tick equal to it has not.
bool HeartbeatDeadlinePassed(uint32_t now, uint32_t deadline);

// "esb_local_manage_client:<n>", the client number in signed decimal.
void FormatAnswerPipeName(char (&out)[mproxy::kAnswerPipeNameSize], int32_t client_no);

class CLocalThread : public PLEXA2::CThread {
 public:
  // |proxy| must outlive the thread.
  explicit CLocalThread(CMProxy* proxy) : proxy(proxy) {}
  ~CLocalThread() override = default;

  // Handles requests and heartbeats until stopped: 0 then; -1 at once when
  // the local queue is missing.
  int32_t Run() override;

  // Takes over |message| and handles it to the end, releasing it on every
  // path: 0 answered; -1 no answer pipe; -2 no reader; -3 no writer; -4 the
  // answer could not be written; -5 addressed to another application or
  // server; -6 an exception ended the handling.
  int32_t _HandleReq(IEsbMessage* message);

  // One heartbeat pass over the cache, in ascending client number: a pipe
  // whose write fails is destroyed and its entry removed.
  void HeartbeatPass();

  CMProxy* const proxy;
};

#endif  // MPROXY_LOCAL_LOCAL_THREAD_H_
