// The names of the proxy's pipes, and telling the two identities apart in
// the name of a pipe found on the machine. Pure functions, kept apart so
// that they can be tested and fuzzed alone.
//
// Thread safety: pure functions.
#ifndef MPROXY_TOOLS_MPROXYCTL_LIB_PIPE_NAMES_H_
#define MPROXY_TOOLS_MPROXYCTL_LIB_PIPE_NAMES_H_

#include <string>

namespace tools {

// "<app>#<server>_pipe": where the proxy reads requests.
std::string ProxyPipeName(const std::string& app, const std::string& server);
// "<app>#<server>_outpipe": where the proxy sends the process's output.
std::string OutputPipeName(const std::string& app, const std::string& server);

// A proxy found by its pipe. |split| is false when the pipe name cannot be
// told apart into two identities unambiguously (app and server then empty).
struct ProxyEntry {
  std::string pipe;
  bool split = false;
  std::string app;
  std::string server;
  int64_t pid = -1;          // the serving process; -1 when unknown
  double uptime_s = -1;      // how long it has run; negative when unknown
  std::string user;          // another user who serves it; "" for this user's
};
// Splits "<A>#<a>#<S>#<s>_pipe" (exactly three '#', no part empty) into app
// "A#a" and server "S#s". False for a name that is not a proxy pipe (does
// not end in "_pipe"); true with |split| false for one whose identities
// cannot be told apart.
bool ParseProxyPipe(const std::string& pipe, ProxyEntry* entry);

}  // namespace tools

#endif  // MPROXY_TOOLS_MPROXYCTL_LIB_PIPE_NAMES_H_
