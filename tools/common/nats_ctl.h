// mproxyctl's commands over the remote channel (`mproxyctl --nats URL ...`):
// ps (discovery), funcs, status, threads, call and watch, through the
// broker to a worker of the proxy that serves plexa.mgmt.<server>.<name>.
// `output` is local only (it redirects the process's standard handles into
// a pipe on the process's own machine) and says so.
//
// Exit codes as on the local channel: 0 done, 1 usage, 2 no proxy serves
// the subject, 3 no answer in time, 4 return code -1 (also the busy answer
// and other error answers), 5 the broker cannot be reached or refuses the
// credentials, 6 other failure.
//
// Thread safety: one command at a time, on the tool's main thread.
#ifndef MPROXY_TOOLS_COMMON_NATS_CTL_H_
#define MPROXY_TOOLS_COMMON_NATS_CTL_H_

#include <cstdint>
#include <string>
#include <vector>

namespace tools {

struct NatsCtlOptions {
  std::string urls;       // --nats; empty: PLEXA_NATS_URL
  std::string auth_file;  // --nats-auth; empty: the environment's credentials
  std::string server;     // --server NAME#ID; empty: the only host discovery finds, else host#1
  std::string name = "mproxy";  // --name: the proxy's service name
  bool json = false;
  uint32_t timeout_ms = 5000;
  uint32_t interval_ms = 1000;  // watch
  long count = 0;               // watch: refreshes, 0 until Ctrl-C
  uint32_t window_ms = 500;     // ps: how long answers are collected
};

// The lines mproxyctl's usage text adds for these options.
extern const char kNatsCtlUsage[];

// True when the remote channel is asked for (--nats or PLEXA_NATS_URL).
bool NatsWanted(const NatsCtlOptions& options);

// Runs |args| (the command and its arguments); returns the exit code.
int RunNatsCommand(const NatsCtlOptions& options, const std::vector<std::string>& args);

}  // namespace tools

#endif  // MPROXY_TOOLS_COMMON_NATS_CTL_H_
