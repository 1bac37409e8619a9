// How mproxyctl tells about the proxies on the machine: the lines and JSON
// of `ps`, and the advice when none runs or the pipes are another user's.
#ifndef MPROXY_TOOLS_MPROXYCTL_PROXIES_H_
#define MPROXY_TOOLS_MPROXYCTL_PROXIES_H_

#include <string>
#include <vector>

#include "tools/mproxyctl/lib/pipe_names.h"
#include "tools/mproxyctl/ctl.h"

namespace ctl {

// The columns and rows of `ps`: APPLICATION, SERVER, PID, UPTIME, PIPE, and
// USER when some proxy is another user's.
Row ProxyHeader(const std::vector<tools::ProxyEntry>& proxies = {});
std::vector<Row> ProxyRows(const std::vector<tools::ProxyEntry>& proxies);
// Adds the proxies of other users this process can see (root: all), after
// its own.
void AddOtherUsersProxies(std::vector<tools::ProxyEntry>* proxies);
// The table of ProxyRows as lines, for messages.
std::vector<std::string> ProxyLines(const std::vector<tools::ProxyEntry>& proxies);
Json ProxiesJson(const std::vector<tools::ProxyEntry>& proxies);
// Seconds as "3d 04:05:06", "04:05:06"; "" when negative (unknown).
std::string Uptime(double seconds);

// "no proxy runs on this machine for this user (root): ..." and what to do:
// how to start one, and the pipe directories of other users with how to
// reach them.
std::string NoProxyText();
std::vector<std::string> NoProxyHints();
// Whose the pipes are and how to run the tool as that user.
std::vector<std::string> PermissionHints();
// Why the pipes cannot be listed where the platform can list them (the
// pipe directory is another user's or not private): a failure reported
// through |session|, exit 5. Where the platform cannot list pipes at all,
// returns -1 and reports nothing.
int ListingFailed(Session& session);
// When another user (seen by root) serves the proxy of |app| and |server|:
// a failure through |session| that names that user and how to reach the
// proxy (exit 5). Else -1, reporting nothing.
int OtherUsersProxyFailed(Session& session, const std::string& app, const std::string& server);
// The other users' pipe directories as JSON: [{"path", "user"}].
Json ForeignDirsJson();

}  // namespace ctl

#endif  // MPROXY_TOOLS_MPROXYCTL_PROXIES_H_
