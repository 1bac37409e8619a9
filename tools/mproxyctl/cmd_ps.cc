// ps: the proxies on this machine, from the pipes this user can see; with
// --app / --server only those of that application / server identity.
#include <algorithm>

#include "os/p_proc.h"
#include "tools/mproxyctl/ctl.h"
#include "tools/mproxyctl/proxies.h"

namespace ctl {

namespace {

constexpr char kCannotList[] =
    "this platform cannot list named pipes (Wine cannot list \\\\.\\pipe\\); "
    "name the process with --app NAME#ID --server NAME#ID";

class PsCommand final : public Command {
 public:
  CLI::App* Add(CLI::App& app) override {
    return app.add_subcommand("ps", "the proxies running on this machine for this user, with the PID and "
                                    "uptime of the serving process (with --app / --server: those only)");
  }

 private:
  // The tail of "none of the N proxies here", hence the leading space. With both filters it reads
  // " has the application identity A and the server identity B"; with none it is empty.
  static std::string FilterText(const Session& session) {
    std::string text;
    if (!session.app.empty()) text += " has the application identity " + session.app;
    if (!session.server.empty()) {
      text += std::string(text.empty() ? " has" : " and") + " the server identity " + session.server;
    }
    return text;
  }

 public:

  int Run(Session& session) override {
    // A chosen transport may answer the whole command itself. A negative result is no exit code:
    // it means carry on with the listing of this machine.
    if (Transport* t = ChosenTransport()) {
      const int code = t->Ps(session);
      if (code >= 0) return code;
    }
    std::vector<tools::ProxyEntry> proxies;
    const bool listed = tools::ListProxies(&proxies);
    // Called even when the listing failed, so the list can hold entries while listed is false.
    AddOtherUsersProxies(&proxies);
    if (!listed) {
      // Negative again means go on: the failure is then told as an unlistable platform, with exit
      // code kOk.
      int refused = ListingFailed(session);
      if (refused >= 0) return refused;
    }
    // Counted before the filter, so that an empty list can be told apart later: filtered down to
    // nothing, or nothing there at all.
    const size_t all = proxies.size();
    // A pipe whose name does not split into identities matches no filter.
    proxies.erase(std::remove_if(proxies.begin(), proxies.end(),
                                 [&](const tools::ProxyEntry& p) {
                                   // An empty filter lets everything pass; with both set, a proxy
                                   // has to match both to stay.
                                   return (!session.app.empty() && (!p.split || p.app != session.app)) ||
                                          (!session.server.empty() && (!p.split || p.server != session.server));
                                 }),
                  proxies.end());
    if (session.json) {
      Json doc = session.Document();
      doc["listable"] = listed;
      doc["proxies"] = ProxiesJson(proxies);
      doc["foreign_pipe_dirs"] = ForeignDirsJson();
      session.PrintJson(doc);
      // The document already says listable false; the note adds the way round it for people.
      if (!listed) session.Note(kCannotList);
      return kOk;
    }
    if (!listed) {
      session.Out(std::string(kCannotList) + "\n");
      return kOk;
    }
    // The list can shrink to nothing only through a filter, so FilterText has something to say
    // here. With CSV both sentences are skipped and the header goes out alone, which keeps the
    // output parseable.
    if (proxies.empty() && all > 0 && !session.csv) {
      session.Out("none of the " + std::to_string(all) + " proxies here" + FilterText(session) + "\n");
      return kOk;
    }
    if (proxies.empty() && !session.csv) {
      std::string text = NoProxyText() + "\n";
      for (const std::string& h : NoProxyHints()) text += "  " + h + "\n";
      session.Out(text);
      return kOk;
    }
    session.PrintTable(ProxyHeader(proxies), ProxyRows(proxies));
    return kOk;
  }
};

const RegisterCommand<PsCommand> kPs(10);

}  // namespace

}  // namespace ctl
