// output: the process's standard output and error, live. Serves the output
// pipe "<app>#<server>_outpipe", asks function 100 (the proxy points the
// process's standard output and error into it), shows what comes until
// Ctrl-C, --duration, --lines, the end of our own standard output (a reader
// such as `head -1` that went away) or the end of the process, then asks
// function 101, which puts back the standard output and error the process
// had before (where it had none, they point nowhere). A stop (Ctrl-C) ends
// the showing at once; the tool still cancels, then exits 130 (143 for
// SIGTERM); a second stop ends that wait too.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "os/p_os.h"
#include "os/p_proc.h"
#include "tools/mproxyctl/lib/pipe_names.h"
#include "tools/mproxyctl/ctl.h"

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kReadSliceMs = 250;
// How often a silent tap makes sure the process still runs.
constexpr auto kAliveCheck = std::chrono::milliseconds(1000);

class OutputCommand final : public Command {
 public:
  CLI::App* Add(CLI::App& app) override {
    CLI::App* cmd = app.add_subcommand(
        "output", "show the process's standard output and error until Ctrl-C (functions 100 and 101); "
                  "afterwards they return to where they were");
    cmd->add_option("--duration", duration_s_, "stop after S seconds")->check(CLI::Range(1L, 100000000L))->type_name("S");
    cmd->add_option("--lines", lines_, "stop after N lines")->check(CLI::Range(1L, 100000000L));
    return cmd;
  }

  int Run(Session& session) override {
    int code = kOk;
    std::unique_ptr<Channel> channel = session.OpenChannel(&code);
    if (channel == nullptr) return code;
    const Target& target = session.target();
    const std::string name = tools::OutputPipeName(target.app, target.server);
    PLEXA2::CNamedPipe out(name.c_str());
    out.AllowRawStreams();  // the proxy's redirected output comes as a raw stream
    if (!out.Create()) {
      return session.Fail(kOther, "failed",
                          "cannot serve the output pipe " + name + ": " + PLEXA2::ErrorText(out.LastError()),
                          {"is another `mproxyctl output` showing this process already?"});
    }
    Table t;
    code = session.Ask(*channel, "mproxy", 100, {}, &t);
    if (code != kOk) {
      // A stop while the redirection was asked for: it may still be made
      // (the proxy handles requests in order), so it is cancelled all the same.
      if (PLEXA2::StopSignal::Requested()) Cancel(session, *channel);
      return code;
    }
    if (t.return_code != 0) return session.FunctionFailed("mproxy", 100, t);
    session.Note("showing the standard output and error of " + target.app + " / " + target.server +
                 " (Ctrl-C ends); afterwards they return to where they were");

    int64_t pid = target.pid;
    if (pid <= 0) PLEXA2::PipeServerProcess(tools::ProxyPipeName(target.app, target.server).c_str(), &pid);
    const std::string ended = Stream(session, out, pid);
    if (!ended.empty()) {
      return session.Fail(kNoProxy, "ended", ended,
                          {"its output ends with it; nothing was left to cancel"});
    }

    code = Cancel(session, *channel);
    return code == kOk && PLEXA2::StopSignal::Requested() ? PLEXA2::StopSignal::ExitCode() : code;
  }

 private:
  // Asks function 101; the exit code. A stop that came while no wait was
  // under way is still pending for the next one: it is taken first, so
  // that only a further stop ends this wait.
  static int Cancel(Session& session, Channel& channel) {
    if (PLEXA2::StopSignal::Requested()) {
      PLEXA2::CEvent unset(false);
      unset.Wait(0);
    }
    Table undo;
    const int code = session.Ask(channel, "mproxy", 101, {}, &undo);
    if (code != kOk) return code;
    if (undo.return_code != 0) return session.FunctionFailed("mproxy", 101, undo);
    session.Note("redirection cancelled: the process's standard output and error are back where they "
                 "were before");
    return kOk;
  }

  // Shows what comes until a stop; "" when it ended for one of ours, else
  // why the process is gone.
  std::string Stream(Session& session, PLEXA2::CNamedPipe& out, int64_t pid) {
    const auto until = Clock::now() + std::chrono::seconds(duration_s_);
    auto next_check = Clock::now() + kAliveCheck;
    std::vector<char> buffer(64 * 1024);
    long lines = 0;
    while (!PLEXA2::StopSignal::Requested()) {
      uint32_t wait = kReadSliceMs;
      if (duration_s_ > 0) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) break;
        wait = static_cast<uint32_t>(std::min<long long>(left, wait));
      }
      uint32_t count = 0;
      if (out.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), count, wait) && count > 0) {
        std::string chunk(buffer.data(), count);
        // A read may bring several lines: with --lines, what follows the
        // last one asked for is not shown.
        bool enough = false;
        for (size_t at = chunk.find('\n'); lines_ > 0 && at != std::string::npos; at = chunk.find('\n', at + 1)) {
          if (++lines < lines_) continue;
          chunk.resize(at + 1);
          enough = true;
          break;
        }
        if (session.json) {
          Json doc = session.Document();
          doc["data"] = tools::JsonText(chunk);
          session.PrintJson(doc);
        } else {
          session.Out(chunk);
        }
        if (session.out_closed() || enough) break;  // our reader went away, or --lines: cancel and end
        next_check = Clock::now() + kAliveCheck;
        continue;
      }
      if (Clock::now() < next_check) continue;
      next_check = Clock::now() + kAliveCheck;
      if (pid > 0 && !PLEXA2::ProcessAlive(pid)) {
        return "the process " + std::to_string(pid) + " (" + session.target().app + " / " +
               session.target().server + ") has ended";
      }
      if (pid <= 0 && !ProxyStillServes(session)) {
        return "the process " + session.target().app + " / " + session.target().server +
               " has ended: nobody serves its pipe any more";
      }
    }
    return "";
  }

  static bool ProxyStillServes(const Session& session) {
    const std::string name = tools::ProxyPipeName(session.target().app, session.target().server);
    int64_t pid = -1;
    return PLEXA2::PipeServerProcess(name.c_str(), &pid);
  }

  long duration_s_ = 0;
  long lines_ = 0;
};

const RegisterCommand<OutputCommand> kOutput(50);

}  // namespace

}  // namespace ctl
