// The proxies on the machine, for `ps` and for messages; see proxies.h.
#include "tools/mproxyctl/proxies.h"

#include <cstdio>

#include "os/p_proc.h"

namespace ctl {

namespace {
constexpr char kStartHint[] = "start one for a try:  plexa-host --feed 20 &";
}  // namespace

// The fraction of a second is cut, not rounded. 273906 seconds are 3 * 86400 + 14706, and 14706 is
// 4 h 5 min 6 s, so the text is "3d 04:05:06".
std::string Uptime(double seconds) {
  if (seconds < 0) return "";
  long long s = static_cast<long long>(seconds);
  char text[48];
  if (s >= 86400) {
    std::snprintf(text, sizeof text, "%lldd %02lld:%02lld:%02lld", s / 86400, s / 3600 % 24, s / 60 % 60, s % 60);
  } else {
    // The hours need no % 24 here: below 86400 seconds they stay at 23 or less.
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", s / 3600, s / 60 % 60, s % 60);
  }
  return text;
}

namespace {
// An empty user marks a proxy of this user's own. ProxyHeader and ProxyRows both ask here, so for
// the same list they agree on whether the USER column exists.
bool AnyOtherUsers(const std::vector<tools::ProxyEntry>& proxies) {
  for (const auto& p : proxies) {
    if (!p.user.empty()) return true;
  }
  return false;
}
}  // namespace

Row ProxyHeader(const std::vector<tools::ProxyEntry>& proxies) {
  Row header{"APPLICATION", "SERVER", "PID", "UPTIME", "PIPE"};
  if (AnyOtherUsers(proxies)) header.push_back("USER");
  return header;
}

// Pass the same list as to ProxyHeader: a list with another user's proxy gives rows of six cells,
// one without gives rows of five.
std::vector<Row> ProxyRows(const std::vector<tools::ProxyEntry>& proxies) {
  std::vector<Row> rows;
  const bool with_user = AnyOtherUsers(proxies);
  const std::string me = PLEXA2::CurrentUserName();
  for (const auto& p : proxies) {
    std::string pid = p.pid > 0 ? std::to_string(p.pid) : "?";
    if (p.split) {
      rows.push_back({p.app, p.server, pid, Uptime(p.uptime_s), p.pipe});
    } else {
      // A pipe name that could not be split into application and server still gets its row: the
      // raw name stands in parentheses as the application and the server stays blank.
      rows.push_back({"(" + p.pipe + ")", "", pid, Uptime(p.uptime_s), p.pipe});
    }
    // Once the column is there, this user's own proxies need a name in it too, and their entries
    // carry none.
    if (with_user) rows.back().push_back(p.user.empty() ? me : p.user);
  }
  return rows;
}

void AddOtherUsersProxies(std::vector<tools::ProxyEntry>* proxies) {
  for (const PLEXA2::ForeignPipe& f : PLEXA2::ForeignPipes()) {
    tools::ProxyEntry e;
    // Pipes of other users whose names do not parse as a proxy's are passed over.
    if (!tools::ParseProxyPipe(f.name, &e)) continue;
    // Setting the user is what makes the entry count as another user's: it brings up the USER
    // column and fills "user" in ProxiesJson.
    e.user = f.user;
    e.pid = f.pid;
    // Without a known pid there is no process to ask about, and the uptime keeps the value a new
    // entry starts with.
    if (e.pid > 0) e.uptime_s = PLEXA2::ProcessUptimeSeconds(e.pid);
    proxies->push_back(e);
  }
}

// The first line is the header. A line is taken up to its '\n', which is dropped, so the loop
// counts on the table ending its last line with one as well.
std::vector<std::string> ProxyLines(const std::vector<tools::ProxyEntry>& proxies) {
  std::vector<std::string> lines;
  std::string table = tools::FormatTable(ProxyHeader(proxies), ProxyRows(proxies));
  size_t start = 0;
  for (size_t end; (end = table.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(table.substr(start, end - start));
  }
  return lines;
}

// What is not known becomes null rather than a missing key, so the objects all have the same six
// keys. The uptime is cut to whole seconds: 12.9 gives 12.
Json ProxiesJson(const std::vector<tools::ProxyEntry>& proxies) {
  Json all = Json::array();
  for (const auto& p : proxies) {
    Json j = Json::object();
    j["pipe"] = tools::JsonText(p.pipe);
    j["app"] = p.split ? Json(tools::JsonText(p.app)) : Json(nullptr);
    j["server"] = p.split ? Json(tools::JsonText(p.server)) : Json(nullptr);
    j["pid"] = p.pid > 0 ? Json(p.pid) : Json(nullptr);
    j["uptime_s"] = p.uptime_s >= 0 ? Json(static_cast<int64_t>(p.uptime_s)) : Json(nullptr);
    j["user"] = p.user.empty() ? Json(nullptr) : Json(tools::JsonText(p.user));
    all.push_back(j);
  }
  return all;
}

Json ForeignDirsJson() {
  Json all = Json::array();
  for (const auto& d : PLEXA2::ForeignPipeDirs()) {
    Json j = Json::object();
    j["path"] = tools::JsonText(d.path);
    j["user"] = tools::JsonText(d.user);
    all.push_back(j);
  }
  return all;
}

// The user and the directory are named just when the platform can tell them; the sentence reads
// whole without either.
std::string NoProxyText() {
  std::string user = PLEXA2::CurrentUserName();
  std::string text = "no proxy runs on this machine for this user";
  if (!user.empty()) text += " (" + user + ")";
  std::string dir = PLEXA2::OwnPipeDir();
  if (!dir.empty()) text += ": no proxy pipe in " + dir;
  return text;
}

std::vector<std::string> NoProxyHints() {
  std::vector<std::string> hints{kStartHint};
  for (const auto& d : PLEXA2::ForeignPipeDirs()) {
    hints.push_back("the pipe directory " + d.path + " belongs to " + d.user + "; to reach its proxies: " +
                    PLEXA2::RunAsUserPrefix(d.user) + " mproxyctl ps");
  }
  return hints;
}

std::vector<std::string> PermissionHints() {
  std::vector<std::string> hints;
  for (const auto& d : PLEXA2::ForeignPipeDirs()) {
    hints.push_back("the pipe directory " + d.path + " belongs to " + d.user + ": run the tool as that user, " +
                    PLEXA2::RunAsUserPrefix(d.user) + " mproxyctl ...");
  }
  if (hints.empty()) hints.push_back("run the tool as the user the process runs as");
  return hints;
}

// A result of -1 means nothing was said and the caller goes on with its own message; another value
// is the exit code of a failure already reported. FromStatus relies on this to print one failure,
// not two.
int OtherUsersProxyFailed(Session& session, const std::string& app, const std::string& server) {
  // The comparison is between whole pipe names, so the two identities first go through the same
  // naming as the pipe itself.
  const std::string pipe = tools::ProxyPipeName(app, server);
  for (const PLEXA2::ForeignPipe& f : PLEXA2::ForeignPipes()) {
    if (f.name != pipe) continue;
    std::string text = "the proxy with application " + app + " and server " + server + " is served by user " +
                       f.user;
    if (f.pid > 0) text += " (pid " + std::to_string(f.pid) + ")";
    text += " from " + f.dir + ", not by this user (" + PLEXA2::CurrentUserName() + ")";
    return session.Fail(kDenied, "permission_denied", text,
                        {"reach it as that user: " + PLEXA2::RunAsUserPrefix(f.user) + " mproxyctl --app " + app +
                         " --server " + server + " ..."});
  }
  return -1;
}

int ListingFailed(Session& session) {
  if (!PLEXA2::CanListPipes()) return -1;
  const std::string dir = PLEXA2::OwnPipeDir();
  // Ownership is looked at first, since running as the owner is advice that helps there. The
  // message about the mode below is for a directory not found among those of other users.
  for (const auto& d : PLEXA2::ForeignPipeDirs()) {
    if (d.path != dir) continue;
    return session.Fail(kDenied, "permission_denied",
                        "the pipe directory " + dir + " belongs to " + d.user + ", not to this user",
                        {"run the tool as that user: " + PLEXA2::RunAsUserPrefix(d.user) + " mproxyctl ..."});
  }
  return session.Fail(kDenied, "permission_denied",
                      "the pipe directory " + dir + " cannot be used: it must be a directory of this user's "
                      "that no one else may enter (mode 0700)");
}

}  // namespace ctl
