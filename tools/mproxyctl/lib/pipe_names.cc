// Pipe names; see pipe_names.h.
#include "tools/mproxyctl/lib/pipe_names.h"

#include <algorithm>

namespace tools {

namespace {
constexpr char kPipeSuffix[] = "_pipe";
}  // namespace

std::string ProxyPipeName(const std::string& app, const std::string& server) {
  return app + "#" + server + kPipeSuffix;
}

std::string OutputPipeName(const std::string& app, const std::string& server) {
  return app + "#" + server + "_outpipe";
}

bool ParseProxyPipe(const std::string& pipe, ProxyEntry* entry) {
  // Leaves out the closing NUL that sizeof counts.
  const size_t n = sizeof kPipeSuffix - 1;
  // A bare "_pipe" is refused, as are the names OutputPipeName makes, which end in "tpipe". On
  // false, the entry is left untouched.
  if (pipe.size() <= n || pipe.compare(pipe.size() - n, n, kPipeSuffix) != 0) return false;
  std::string base = pipe.substr(0, pipe.size() - n);
  *entry = ProxyEntry{};
  entry->pipe = pipe;
  // With three '#' the second one is the border: "A#1#S#2" splits into "A#1" and "S#2". Any other
  // count still reports the pipe, unsplit.
  if (std::count(base.begin(), base.end(), '#') != 3) return true;
  size_t first = base.find('#');
  size_t second = base.find('#', first + 1);
  std::string app = base.substr(0, second);
  std::string server = base.substr(second + 1);
  // Every part must be there: "#1#S#2" or "A##S#2" would not name identities.
  size_t sh = server.find('#');
  // The server part holds exactly one '#', so the find above always succeeds.
  if (first == 0 || second == first + 1 || sh == 0 || sh + 1 == server.size()) return true;
  entry->split = true;
  entry->app = app;
  entry->server = server;
  return true;
}

}  // namespace tools
