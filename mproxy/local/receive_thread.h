// CReceiveThread: the pipe thread of the local channel. It serves the
// proxy's own pipe, turns every request read there into a bus message and
// queues it for the local thread. It never answers.
//
// Thread safety: the only user of the server pipe and its receive buffer.
#ifndef MPROXY_LOCAL_RECEIVE_THREAD_H_
#define MPROXY_LOCAL_RECEIVE_THREAD_H_

#include <cstdint>

#include "mproxy/plugin/mproxy.h"
#include "os/p_os.h"

namespace mproxy {
inline constexpr uint32_t kReceiveBufferSize = 10240;
inline constexpr size_t kServerPipeNameSize = 80;
}  // namespace mproxy

class CReceiveThread : public PLEXA2::CThread {
 public:
  // |proxy| must outlive the thread.
  explicit CReceiveThread(CMProxy* proxy) : proxy(proxy) {}
  ~CReceiveThread() override = default;

  // Sets up the server pipe and reads requests until stopped: 0 then; -1
  // at once when the pipe cannot be set up, no receive buffer can be had, or
  // the local queue is missing. A new run after a stop first closes the
  // server pipe of the run before, which nobody reads any more.
  int32_t Run() override;

  CMProxy* const proxy;
};

// "<application>#<server>_pipe" into 80 bytes.
void FormatServerPipeName(char (&out)[mproxy::kServerPipeNameSize], const char* app_identity,
                          const char* server_identity);

#endif  // MPROXY_LOCAL_RECEIVE_THREAD_H_
