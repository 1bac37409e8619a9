// watch: the counters (or the workers) refreshed in place, with rates per
// second. A refresh that gets no answer marks the screen stale, with the
// time since the last answer, and the next refresh tries again; a counter
// that went back means the process was restarted. With --count, the exit
// code is that of the last refresh: a watch that ends stale fails.
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "os/p_proc.h"
#include "tools/mproxyctl/lib/rates.h"
#include "tools/mproxyctl/ctl.h"

namespace ctl {

namespace {

using Clock = std::chrono::steady_clock;

// One decimal is kept, so 0.04 shows as "0.0/s" although the JSON output carries the unrounded
// number. snprintf cuts an overlong text to fit the buffer.
std::string FormatRate(double r) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f/s", r);
  return text;
}

std::string Seconds(double s) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f s", s);
  return text;
}

// The rates of one refresh as JSON cells (null where there is none).
std::vector<std::vector<Json>> RatesJson(const std::vector<std::vector<std::optional<double>>>& rates) {
  std::vector<std::vector<Json>> cells;
  for (const auto& row : rates) {
    // A row without rates still gets its place, so row and column indexes stay those of the input;
    // Screen looks cells up by them.
    cells.emplace_back();
    for (const auto& r : row) cells.back().push_back(r ? Json(*r) : Json(nullptr));
  }
  return cells;
}

// Run asks and times the answers, Screen lays one out as text, and Show or ShowStale writes the
// result. The state that lasts from one refresh to the next lives in Run's local variables; the
// members hold only the options.
class WatchCommand final : public Command {
 public:
  CLI::App* Add(CLI::App& app) override {
    CLI::App* cmd = app.add_subcommand(
        "watch", "refresh status (or threads) in place until Ctrl-C, with rates per second; a refresh "
                 "without answer marks the screen stale and the next one tries again");
    cmd->add_option("WHAT", what_, "status or threads (default status)")
        ->check(CLI::IsMember({"status", "threads"}));
    cmd->add_option("--interval", interval_ms_, "refresh interval (default 1000)")
        ->check(CLI::Range(1u, 3600000u))
        ->type_name("MS");
    cmd->add_option("--count", count_, "stop after N refreshes")->check(CLI::Range(1L, 100000000L));
    return cmd;
  }

  int Run(Session& session) override {
    const bool threads = what_ == "threads";
    const int32_t function = threads ? 2 : 1;
    int code = kOk;
    std::unique_ptr<Channel> channel = session.OpenChannel(&code);
    if (channel == nullptr) return code;
    // Only a human-format run on a terminal (descriptor 1 is standard output) redraws in place;
    // otherwise output is appended.
    const bool tty = session.format() == Format::kHuman && PLEXA2::IsTerminal(1);
    // Lives outside the loop because each rate needs the answer before it.
    tools::AnswerRates keeper(threads ? tools::AnswerRates::Counted::kWorkerProcessTimes
                                      : tools::AnswerRates::Counted::kStatusColumns);
    bool answered = false;
    // Has no meaning until answered is true; the loop returns on an earlier failure, before
    // reading it.
    Clock::time_point last_answer;
    std::string last_screen;
    CallStatus s = CallStatus::kOk;
    std::string error;
    for (long n = 0; !PLEXA2::StopSignal::Requested() && !session.out_closed();) {
      Table t;
      error.clear();
      s = channel->Call("mproxy", function, {}, session.timeout_ms, &t, &error);
      if (PLEXA2::StopSignal::Requested()) break;  // a wait cut short by Ctrl-C is no stale refresh
      // Read after the call, so rates span answer to answer, not the nominal interval: with 1000
      // ms of waiting and a call of 200 ms, dt is about 1.2 s.
      const auto now = Clock::now();
      // Only a failure before the first answer ends the watch here; later ones go to ShowStale and
      // the loop carries on.
      if (s != CallStatus::kOk && !answered) return session.Report(*channel, s, error);
      // A non-zero return code is an answer, not silence, so it ends the watch even after good
      // refreshes.
      if (s == CallStatus::kOk && t.return_code != 0) return session.FunctionFailed("mproxy", function, t);
      if (s == CallStatus::kOk) {
        const double dt = answered ? std::chrono::duration<double>(now - last_answer).count() : 0;
        bool restarted = false;
        auto rates = RatesJson(keeper.Next(t, answered ? dt : 0, &restarted));
        last_screen = Screen(session, t, threads, rates, restarted);
        Show(session, tty, n, Heading(session) + "\n\n" + last_screen, t, rates, restarted,
             answered ? Json(dt) : Json(nullptr));
        answered = true;
        // Not moved by a stale refresh, so the next good answer divides by the whole gap and
        // ShowStale's figure keeps growing.
        last_answer = now;
      } else {
        const double since = std::chrono::duration<double>(now - last_answer).count();
        ShowStale(session, tty, n, since, error, last_screen, s);
      }
      // Stale refreshes count too: with --count 3, one good and two stale ones end the watch,
      // without a last wait.
      ++n;
      if (count_ > 0 && n >= count_) {
        // The screen shows the last refresh as stale; the exit code says so too.
        if (s != CallStatus::kOk) return session.Report(*channel, s, "the last refresh failed: " + error);
        break;
      }
      if (PLEXA2::StopSignal::WaitFor(interval_ms_)) break;
    }
    // A stop request gives the signal's exit code; reaching --count or losing the output gives
    // kOk.
    return PLEXA2::StopSignal::Requested() ? PLEXA2::StopSignal::ExitCode() : kOk;
  }

 private:
  std::string Heading(const Session& session) const {
    return "mproxyctl watch " + what_ + ": " + session.target().app + " / " + session.target().server +
           " at " + UtcNow() + ", every " + std::to_string(interval_ms_) + " ms (Ctrl-C ends)";
  }

  std::string Screen(Session& session, const Table& t, bool threads, const std::vector<std::vector<Json>>& rates,
                     bool restarted) const {
    // After a restart every rate cell reads "restarted". The bounds checks let rates hold fewer
    // rows or cells than the table; those show "-".
    auto rate_text = [&](size_t r, size_t c) -> std::string {
      if (restarted) return "restarted";
      if (r >= rates.size() || c >= rates[r].size() || rates[r][c].is_null()) return "-";
      return FormatRate(rates[r][c].get<double>());
    };
    const Row header = Header(t);
    std::vector<Row> rows;
    Row h;
    if (!threads) {
      h = {"counter", "value", "rate"};
      // The single status row is turned on its side, one line per column. An answer with no row,
      // or a short one, leaves the value empty.
      for (size_t c = 0; c < header.size(); ++c) {
        const std::string value = t.rows.empty() || c >= t.rows[0].size() ? "" : t.rows[0][c];
        rows.push_back({header[c], value, rate_text(0, c)});
      }
    } else {
      // One past the last header index, so no headed column matches unless ProcessTimes is found.
      size_t pt = header.size();
      for (size_t c = 0; c < header.size(); ++c) {
        h.push_back(header[c]);
        if (header[c] == "ProcessTimes") {
          h.push_back("rate");
          pt = c;
        }
      }
      for (size_t r = 0; r < t.rows.size(); ++r) {
        Row row;
        for (size_t c = 0; c < t.rows[r].size(); ++c) {
          row.push_back(t.rows[r][c]);
          // Must follow the same cell as the "rate" heading above, or the later columns shift away
          // from their headings.
          if (c == pt) row.push_back(rate_text(r, c));
        }
        rows.push_back(row);
      }
    }
    std::string text = session.csv ? tools::FormatCsv(h, rows) : tools::FormatTable(h, rows);
    if (restarted) text += "(a counter went back: the process was restarted since the last refresh)\n";
    return text;
  }

  void Show(Session& session, bool tty, long n, const std::string& screen, const Table& t,
            const std::vector<std::vector<Json>>& rates, bool restarted, const Json& interval) {
    if (session.json) {
      Json doc = session.Document();
      doc.update(AnswerJson("mproxy", threads() ? 2 : 1, t, session.row_form()));
      Json r = Json::array();
      // Keyed like the answer's own rows, so a reader can match a rate to its counter.
      for (const auto& row : rates) r.push_back(RowJson(RowKeys(t), row, session.row_form()));
      doc["rates"] = r;
      doc["restarted"] = restarted;
      // The measured seconds between answers, null on the first one; not the --interval value.
      doc["interval_s"] = interval;
      doc["stale"] = false;
      session.PrintJson(doc);
    } else if (session.csv) {
      // Drops the heading, up to and including the first blank line. The caller must join the two
      // with "\n\n": without it, npos + 2 wraps to 1 and the text loses its first character.
      session.Out(screen.substr(screen.find("\n\n") + 2));
    } else {
      // On a terminal the codes move the cursor home and clear the screen; elsewhere an empty line
      // parts the screens, except before the first.
      session.Out((tty ? "\033[H\033[2J" : std::string(n ? "\n" : "")) + screen);
    }
  }

  void ShowStale(Session& session, bool tty, long n, double since, const std::string& error,
                 const std::string& last_screen, CallStatus s) {
    const std::string text = "stale: no answer for " + Seconds(since) + " (" + error + "); trying again";
    if (session.json) {
      // The code here and the kind below map the same statuses; change them together.
      Json doc = session.Document(s == CallStatus::kTimeout ? kTimeout : s == CallStatus::kNoProxy ? kNoProxy : kOther);
      Json e = Json::object();
      e["kind"] = s == CallStatus::kTimeout ? "timeout" : s == CallStatus::kNoProxy ? "no_proxy" : "failed";
      e["message"] = tools::JsonText(error);
      e["hints"] = Json::array();
      doc["error"] = e;
      doc["stale"] = true;
      doc["since_answer_s"] = since;
      session.PrintJson(doc);
    } else if (tty) {
      // The last good screen is repeated under the notice, since clearing has just removed it.
      session.Out("\033[H\033[2J" + Heading(session) + "\n" + tools::Visible(text) + "\n\n" + last_screen);
    } else {
      session.Out(std::string(n ? "\n" : "") + UtcNow() + " " + tools::Visible(text) + "\n");
    }
  }

  bool threads() const { return what_ == "threads"; }

  std::string what_ = "status";
  uint32_t interval_ms_ = 1000;
  // 0 means no limit; the option's range starts at 1, so it can't be given by hand.
  long count_ = 0;
};

const RegisterCommand<WatchCommand> kWatch(40);

}  // namespace

}  // namespace ctl
