// The client side of the proxy's local management channel, as a tool on the
// same machine speaks it.
//
// A request is a bus message written into the proxy's pipe
// "<app>#<server>_pipe": tag 9 index 0 the application identity, index 2 the
// server identity, index 3 the target plug-in; tag 12 the client number;
// tag 8 a request packet with "function_id" and any further fields. The
// proxy answers into the pipe the tool serves, "esb_local_manage_client:<n>",
// with the request turned into its answer (the answer packet in tag 8), and
// every 20 seconds writes a 15-byte heartbeat there, which the client skips.
//
// The client number is random for each LocalClient: the proxy keeps answer
// pipes by number until a heartbeat pass finds them dead, so a number used
// again within that time would send our answer into a dead pipe.
//
// Thread safety: a LocalClient is used by one thread.
#ifndef MPROXY_TOOLS_MPROXYCTL_LIB_LOCAL_CLIENT_H_
#define MPROXY_TOOLS_MPROXYCTL_LIB_LOCAL_CLIENT_H_

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/reference/pack.h"
#include "os/p_os.h"
#include "tools/mproxyctl/lib/pipe_names.h"

namespace tools {

using Fields = std::vector<std::pair<std::string, std::string>>;

// The proxies whose pipes this user can see, each with the id and uptime of
// the process that serves it (where the system tells). False when the
// platform cannot list pipes (Wine cannot list \\.\pipe\); |out| is then
// empty.
bool ListProxies(std::vector<ProxyEntry>* out);

// The most a request may take: the proxy reads each request into a buffer
// of this many bytes, and what is beyond it would be cut off.
inline constexpr uint32_t kProxyReadLimit = 10240;

enum class CallStatus {
  kOk,                // an answer arrived (its return code may still be -1)
  kNoProxy,           // nobody serves the proxy's pipe
  kPermissionDenied,  // the pipe belongs to another user
  kTimeout,           // the request went in, no answer came in time
  kTooLarge,          // the request would exceed kProxyReadLimit; not sent
  kStopped,           // a stop request (StopSignal: Ctrl-C, SIGTERM) ended the wait
  kFailed,            // anything else; the error text tells
};

class LocalClient {
 public:
  LocalClient(std::string app, std::string server);
  ~LocalClient();
  LocalClient(const LocalClient&) = delete;
  LocalClient& operator=(const LocalClient&) = delete;

  // Serves this client's answer pipe under a fresh random number.
  CallStatus Open(std::string* error);
  // Asks |plugin| to run |function| with |fields| and waits at most
  // |timeout_ms| for the answer, which |answer| receives. A heartbeat or a
  // late answer to an earlier request does not end the wait, a stop request
  // does (kStopped; run under StopSignal::RunStoppable, at once). A request
  // larger than kProxyReadLimit is refused before it is sent (kTooLarge).
  CallStatus Call(const std::string& plugin, int32_t function, const Fields& fields,
                  uint32_t timeout_ms, plexa::reference::Table* answer, std::string* error);

  int32_t client_no() const { return client_no_; }
  const std::string& app() const { return app_; }
  const std::string& server() const { return server_; }

 private:
  CallStatus ConnectProxy(std::string* error);

  std::string app_;
  std::string server_;
  int32_t client_no_ = 0;
  int32_t sequence_ = 0;
  plexa::reference::PackService pack_;
  std::unique_ptr<PLEXA2::CNamedPipe> answer_pipe_;  // the serving side we own
  std::unique_ptr<PLEXA2::CNamedPipe> proxy_pipe_;   // kept connected between calls
  std::vector<char> buffer_;
};

}  // namespace tools

#endif  // MPROXY_TOOLS_MPROXYCTL_LIB_LOCAL_CLIENT_H_
