// mproxyctl as an operator meets it, driving the real programs: the
// command line, the messages and exit codes when things go wrong, the
// choice of process, another user's pipes, the output tap, rates and the
// output formats.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "os/p_proc.h"
#include "tests/ctl/ctl_rig.h"
#include "tests/support/os_test_platform.h"
#include "tests/support/platform_constants.h"

#include "tests/support/test_process.h"

#include <filesystem>
#include <thread>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#endif

namespace ctl_test {
namespace {

bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The schema of the documents, as docs/ publishes it.
const Json& Schema() {
  static const Json schema = [] {
    std::ifstream in(std::string(MPROXY_SOURCE_DIR) + "/docs/mproxyctl.schema.json");
    Json j = Json::parse(in, nullptr, false);
    return j.is_discarded() ? Json() : j;
  }();
  return schema;
}

// Checks the fields every JSON document has: those the schema requires,
// and the fields of a document it names with the types it gives.
void ExpectEnvelope(const Json& doc, const std::string& command, int exit_code) {
  ASSERT_TRUE(doc.is_object()) << doc;
  ASSERT_TRUE(Schema().contains("required")) << "docs/mproxyctl.schema.json not read";
  for (const Json& field : Schema()["required"]) EXPECT_TRUE(doc.contains(field.get<std::string>())) << field << doc;
  for (const auto& item : doc.items()) {
    ASSERT_TRUE(Schema()["properties"].contains(item.key())) << "not in the schema: " << item.key();
  }
  EXPECT_EQ(doc.value("schema_version", 0), 2) << doc;
  EXPECT_EQ(Schema().value("schema_version", 0), 2);
  EXPECT_EQ(doc.value("command", ""), command) << doc;
  EXPECT_EQ(doc.value("exit_code", -1), exit_code) << doc;
  ASSERT_TRUE(doc.contains("time") && doc["time"].is_string()) << doc;
  EXPECT_EQ(doc["time"].get<std::string>().size(), 24u) << doc;  // 2026-12-23T15:20:01.123Z
  ASSERT_TRUE(doc.contains("error")) << doc;
  EXPECT_EQ(doc["error"].is_null(), exit_code == 0) << doc;
}

using Mproxyctl = CtlTest;

// Usage errors need no running proxy: each is refused before anything is
// sent, with exit 1 and a message that names what is wrong; with --json the
// same as one JSON error document.
TEST_F(Mproxyctl, UsageErrorsSayWhatIsWrong) {
  const std::string big(11000, 'x');
  static const struct {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"call"}, "call needs PLUGIN and FUNCTION"},
      {{"call", "echo"}, "call echo needs FUNCTION"},
      {{"call", "echo", "99999999999999"}, "not 99999999999999 (it is out of range)"},
      {{"call", "echo", "2147483648"}, "out of range"},
      {{"call", "echo", "x1"}, "FUNCTION must be a number, not x1"},
      {{"call", "echo", "0", "novalue"}, "name=value, not novalue"},
      {{"call", "echo", "0", "function_id=3"}, "function_id is the FUNCTION argument"},
      {{"call", "mproxy", "100"}, "mproxyctl output"},
      {{"call", "mproxy", "101"}, "--force"},
      {{"--app", "nohash", "funcs"}, "NAME#ID"},
      {{"--pid=0", "funcs"}, "a process id is a positive number, not 0"},
      {{"watch", "--count=0"}, "--count"},
      {{"watch", "bogus"}, "bogus"},
      {{"bogus"}, "bogus"},
      {{"help", "bogus"}, "no command bogus"},
      {{"--app=big#1", "--server=s#1", "call", "echo", "0", "f=" + big}, "more than the 10240 bytes"},
  };
  for (const auto& c : cases) {
    std::string line;
    for (const std::string& a : c.args) line += " " + a.substr(0, 40);
    Result r = Ctl(c.args);
    EXPECT_EQ(r.code, 1) << line << "\n" << r.err;
    EXPECT_TRUE(Has(r.err, c.message)) << line << "\n" << r.err;
    std::vector<std::string> json_args = c.args;
    json_args.insert(json_args.begin(), "--json");
    Result j = Ctl(json_args);
    EXPECT_EQ(j.code, 1) << line;
    Json doc = j.json();
    ASSERT_TRUE(doc.is_object()) << line << "\n" << j.out;
    EXPECT_EQ(doc["exit_code"], 1) << line;
    EXPECT_TRUE(Has(doc["error"].dump(), c.message)) << line << "\n" << j.out;
  }
}

TEST_F(Mproxyctl, HelpAndVersion) {
  Result version = Ctl({"--version"});
  EXPECT_EQ(version.code, 0);
  EXPECT_TRUE(Has(version.out, "mproxyctl 1.")) << version.out;
  static const struct {
    std::vector<std::string> args;
    const char* shows;
  } cases[] = {
      {{"--help"}, "Exit codes:"},
      {{"help"}, "Exit codes:"},
      {{"help", "watch"}, "--interval"},
      {{"watch", "--help"}, "--interval"},
      {{"help", "output"}, "--lines"},
      {{"call", "--help"}, "--force"},
  };
  for (const auto& c : cases) {
    Result r = Ctl(c.args);
    EXPECT_EQ(r.code, 0) << c.args[0];
    EXPECT_TRUE(Has(r.out, c.shows)) << c.args[0] << ":\n" << r.out;
  }
  Result none = Ctl({});
  EXPECT_EQ(none.code, 1);
  EXPECT_TRUE(Has(none.err, "Usage:")) << none.err;
}

TEST_F(Mproxyctl, EveryCommandPrintsOneJsonShape) {
  Host& h = StartHost("shape", 50);
  static const struct {
    std::vector<std::string> args;
    const char* command;
  } cases[] = {
      {{"funcs"}, "funcs"},
      {{"status"}, "status"},
      {{"threads"}, "threads"},
      {{"call", "clock", "0"}, "call"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    Result r = CtlOn(h, args);
    ASSERT_EQ(r.code, 0) << r.err;
    Json doc = r.json();
    ExpectEnvelope(doc, c.command, 0);
    EXPECT_EQ(doc["app"], h.app);
    EXPECT_EQ(doc["return_code"], 0);
    EXPECT_TRUE(doc["columns"].is_array() && doc["rows"].is_array()) << doc;
  }
  // Exit 4: one document, the answer and the plug-in's error_info first.
  Result failed = CtlOn(h, {"--json", "call", "echo", "9"});
  EXPECT_EQ(failed.code, 4);
  Json doc = failed.json();
  ExpectEnvelope(doc, "call", 4);
  EXPECT_EQ(doc["error"]["kind"], "function_failed");
  EXPECT_EQ(doc["return_code"], -1);
  EXPECT_EQ(doc["error"]["message"].get<std::string>().rfind("echo: echo has no function 9", 0), 0u) << doc;
  Result human = CtlOn(h, {"call", "echo", "9"});
  EXPECT_EQ(human.err.rfind("mproxyctl: echo: echo has no function 9", 0), 0u) << human.err;
  EXPECT_TRUE(Has(human.err, "the plug-in is unknown")) << human.err;

  // watch: one document a refresh, with a timestamp, rates as numbers or
  // null (none on the first refresh). Rates are per second: interval_s is
  // about the 1000 ms asked for or more (and below this test's own limit),
  // and each rate times it is the counter's increase between the two.
  Result watch = CtlOn(h, {"--json", "watch", "--count", "2", "--interval", "1000"});
  ASSERT_EQ(watch.code, 0) << watch.err;
  std::vector<Json> docs;
  size_t start = 0;
  for (size_t end; (end = watch.out.find('\n', start)) != std::string::npos; start = end + 1) {
    docs.push_back(Json::parse(watch.out.substr(start, end - start)));
  }
  ASSERT_EQ(docs.size(), 2u) << watch.out;
  for (const Json& d : docs) ExpectEnvelope(d, "watch", 0);
  EXPECT_TRUE(docs[0]["rates"][0]["local_req_count"].is_null()) << docs[0];
  EXPECT_TRUE(docs[1]["rates"][0]["local_req_count"].is_number()) << docs[1];
  ASSERT_TRUE(docs[1]["interval_s"].is_number());
  EXPECT_EQ(docs[1]["restarted"], false);
  const double interval_s = docs[1]["interval_s"].get<double>();
  EXPECT_GE(interval_s, 0.9);  // the 1000 ms wait, give or take the clocks' ticks
  EXPECT_LT(interval_s, 120.0);
  int grew = 0;
  for (size_t c = 0; c < docs[1]["columns"].size(); ++c) {
    const std::string column = docs[1]["columns"][c].get<std::string>();
    SCOPED_TRACE(column);
    ASSERT_TRUE(docs[0]["rows"][0][column].is_number_integer() && docs[1]["rows"][0][column].is_number_integer())
        << docs[0] << docs[1];
    const long before = docs[0]["rows"][0][column].get<long>();
    const long after = docs[1]["rows"][0][column].get<long>();
    ASSERT_TRUE(docs[1]["rates"][0][column].is_number()) << docs[1];
    EXPECT_NEAR(docs[1]["rates"][0][column].get<double>() * interval_s, static_cast<double>(after - before), 1e-6);
    grew += after > before ? 1 : 0;
  }
  EXPECT_GT(grew, 0) << "no counter grew between the refreshes: the rates say nothing";
}

// JSON rows are objects keyed by column, the proxy's own numbers as
// integers and every plug-in's texts as texts; --json-rows=array gives the
// same cells as positional texts, for scripts written before.
TEST_F(Mproxyctl, JsonRowsAreObjectsWithNumbers) {
  Host& h = StartHost("rows");
  static const struct {
    std::vector<std::string> args;
    std::vector<std::string> numbers, texts;  // columns of every row
    bool still;  // the same answer twice (counters and workers move)
  } cases[] = {
      {{"funcs"}, {"function_id"}, {"function_name"}, true},
      {{"status"},
       {"local_req_count", "local_res_count", "req_count", "res_count", "Remote_wake_times",
        "local_wake_times", "worker_wake_times", "readTimes"},
       {},
       false},
      {{"threads"}, {"ThreadNo", "ProcessTimes", "QueLen", "FunctionNo"}, {"PluginId"}, false},
      {{"call", "mproxy", "2"}, {"ThreadNo", "ProcessTimes", "QueLen", "FunctionNo"}, {"PluginId"}, false},
      {{"call", "echo", "0", "n=5"}, {}, {"function_id", "n"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "--json");
    Json doc = CtlOn(h, args).json();
    ExpectEnvelope(doc, c.args[0], 0);
    ASSERT_TRUE(doc["rows"].is_array() && !doc["rows"].empty()) << doc;
    for (const Json& row : doc["rows"]) {
      ASSERT_TRUE(row.is_object()) << doc;
      std::set<std::string> keys, columns;
      for (const auto& cell : row.items()) keys.insert(cell.key());
      for (const Json& column : doc["columns"]) columns.insert(column.get<std::string>());
      EXPECT_EQ(keys, columns) << doc;
      for (const std::string& n : c.numbers) EXPECT_TRUE(row[n].is_number_integer()) << n << " " << doc;
      for (const std::string& t : c.texts) EXPECT_TRUE(row[t].is_string()) << t << " " << doc;
    }
    args.insert(args.begin(), "--json-rows=array");
    Json positional = CtlOn(h, args).json();
    ExpectEnvelope(positional, c.args[0], 0);
    ASSERT_EQ(positional["rows"].size(), doc["rows"].size()) << positional;
    for (size_t r = 0; r < doc["rows"].size(); ++r) {
      ASSERT_TRUE(positional["rows"][r].is_array()) << positional;
      for (size_t col = 0; col < doc["columns"].size(); ++col) {
        const Json& old = positional["rows"][r][col];
        const Json& cell = doc["rows"][r][doc["columns"][col].get<std::string>()];
        ASSERT_TRUE(old.is_string()) << positional;
        if (c.still) {
          EXPECT_EQ(old, cell.is_string() ? cell : Json(cell.dump())) << positional;
        }
      }
    }
  }
  // A column name that repeats keeps every cell: the second is keyed name#2.
  Json twice = CtlOn(h, {"--json", "call", "echo", "0", "a=1", "a=2"}).json();
  EXPECT_EQ(twice["rows"][0]["a"], "1") << twice;
  EXPECT_EQ(twice["rows"][0]["a#2"], "2") << twice;
  Result bad = CtlOn(h, {"--json-rows=table", "status"});
  EXPECT_EQ(bad.code, 1) << bad.out;
}

TEST_F(Mproxyctl, HumanFormsCsvAndVertical) {
  Host& h = StartHost("forms");
  // One shape for a command: status stays a table with its header.
  Result table = CtlOn(h, {"status"});
  ASSERT_EQ(table.code, 0) << table.err;
  EXPECT_EQ(table.out.rfind("local_req_count  local_res_count", 0), 0u) << table.out;
  Result vertical = CtlOn(h, {"status", "--vertical"});
  EXPECT_TRUE(Has(vertical.out, "\nreq_count  ")) << vertical.out;
  Result csv = CtlOn(h, {"--csv", "call", "echo", "0", "greeting=hi, there", "q=say \"x\""});
  ASSERT_EQ(csv.code, 0) << csv.err;
  EXPECT_EQ(csv.out, "function_id,greeting,q\r\n0,\"hi, there\",\"say \"\"x\"\"\"\r\n");
}

// A plug-in's answer that holds control bytes: human output shows them
// visibly; JSON carries them escaped.
TEST_F(Mproxyctl, ControlCharactersInAnAnswerAreShownVisibly) {
  Host& h = StartHost("ctrl");
  static const struct {
    const char* value;
    const char* shown;
  } cases[] = {
      {"\x1b[2J\x1b]0;title\x07", "\\e[2J\\e]0;title\\x07"},
      {"red\x1b[31m", "red\\e[31m"},
      {"a\rb", "a\\rb"},
      {"c1\xc2\x9b" "2J", "c1\\u009b2J"},
  };
  for (const auto& c : cases) {
    for (const char* form : {"", "--vertical", "--csv"}) {
      std::vector<std::string> args{"call", "echo", "0", std::string("v=") + c.value};
      if (form[0] != '\0') args.push_back(form);
      Result r = CtlOn(h, args);
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << c.shown << " " << form;
      EXPECT_EQ(r.out.find('\x07'), std::string::npos) << c.shown << " " << form;
      EXPECT_TRUE(Has(r.out, c.shown)) << form << ": " << r.out;
    }
    Result j = CtlOn(h, {"--json", "call", "echo", "0", std::string("v=") + c.value});
    ASSERT_EQ(j.code, 0);
    EXPECT_EQ(j.out.find('\x1b'), std::string::npos);
    EXPECT_EQ(j.json()["rows"][0]["v"], c.value);
  }
}

TEST_F(Mproxyctl, WhichProcess) {
  // None: where it looked and how to start one.
  // Where pipes cannot be listed (Wine), it says so and that the default
  // identities were tried.
  Result none = Ctl({"status"});
  EXPECT_EQ(none.code, 2);
  Result none_json = Ctl({"--json", "funcs"});
  EXPECT_EQ(none_json.json()["error"]["kind"], "no_proxy") << none_json.out;
  // Named identities nobody serves: the system's error in words.
  Result named = Ctl({"--app", "x#1", "--server", "y#1", "status"});
  EXPECT_EQ(named.code, 2);
  EXPECT_TRUE(std::regex_search(named.err, std::regex("[a-z]\\.? \\(error [0-9]+\\)"))) << named.err;
  if (!PLEXA2::CanListPipes()) {
    EXPECT_TRUE(Has(none.err, "cannot list named pipes")) << none.err;
    EXPECT_TRUE(Has(none.err, "default identities")) << none.err;
    GTEST_SKIP() << "this platform cannot list pipes";
  }
  EXPECT_TRUE(Has(none.err, "no proxy runs on this machine for this user")) << none.err;
  EXPECT_TRUE(Has(none.err, "plexa-host --feed 20 &")) << none.err;

  Host& a = StartHost("which");
  Host& b = StartHost("which");
  // Two: say so and list them, with the serving process of each.
  Result two = Ctl({"status"});
  EXPECT_EQ(two.code, 1);
  EXPECT_TRUE(Has(two.err, "2 proxies run here")) << two.err;
  EXPECT_TRUE(Has(two.err, a.server) && Has(two.err, b.server)) << two.err;
  EXPECT_FALSE(Has(two.err, "demo#1")) << two.err;

  Result ps = Ctl({"--json", "ps"});
  ASSERT_EQ(ps.code, 0);
  Json list = ps.json();
  ExpectEnvelope(list, "ps", 0);
  ASSERT_EQ(list["proxies"].size(), 2u) << list;
  for (const Json& p : list["proxies"]) {
    const int64_t pid = p["server"] == a.server ? a.process->pid() : b.process->pid();
    EXPECT_EQ(p["pid"], pid) << p;
    EXPECT_TRUE(p["uptime_s"].is_number()) << p;
  }
  Result human = Ctl({"ps"});
  EXPECT_EQ(human.out.rfind("APPLICATION  SERVER  PID", 0), 0u) << human.out;
  EXPECT_TRUE(Has(human.out, std::to_string(b.process->pid()))) << human.out;

  // --pid picks one; --server alone too.
  Result by_pid = Ctl({"--json", "--pid", std::to_string(b.process->pid()), "funcs"});
  ASSERT_EQ(by_pid.code, 0) << by_pid.err;
  EXPECT_EQ(by_pid.json()["server"], b.server);
  Result by_server = Ctl({"--json", "funcs", "--server=" + a.server});
  ASSERT_EQ(by_server.code, 0) << by_server.err;
  EXPECT_EQ(by_server.json()["server"], a.server);
  Result no_pid = Ctl({"--pid", "999999999", "funcs"});
  EXPECT_EQ(no_pid.code, 2);
  EXPECT_TRUE(Has(no_pid.err, "no proxy with pid 999999999")) << no_pid.err;
}

// One tool inside a slow function: another's request times out, and the
// message says first that the channel serves one request at a time.
TEST_F(Mproxyctl, ABusyProxyIsSaidToBeBusyFirst) {
  Host& h = StartHost("busy");
  std::string err_path;
  auto slow = Spawn({"--app", h.app, "--server", h.server, "call", "work", "0", "ms=4000", "--timeout=60000"},
                    &err_path);
  ASSERT_TRUE(slow->started());
  // The slow call is running once threads shows it in progress.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  for (;;) {
    Result t = CtlOn(h, {"--json", "threads", "--timeout=200"});
    if (t.code == 3) break;  // already busy: the local channel waits on work
    ASSERT_LT(std::chrono::steady_clock::now(), until) << t.out << t.err;
  }
  Result status = CtlOn(h, {"status", "--timeout=300"});
  EXPECT_EQ(status.code, 3);
  const size_t busy = status.err.find("serves one request at a time");
  const size_t identities = status.err.find("check --app and --server");
  EXPECT_NE(busy, std::string::npos) << status.err;
  EXPECT_LT(busy, identities) << status.err;
  EXPECT_EQ(slow->Wait(kDeadline), 0) << ReadFile(err_path);
}

// watch goes on through refreshes without answer, marked stale, and through
// a restart of the process, marked restarted.
TEST_F(Mproxyctl, WatchMarksStaleAndRestartedAndGoesOn) {
  const std::string app = "watch#" + std::to_string(PLEXA2::ProcessId());
  Host& h = StartHost("watch", 0, app, "w#1");
  std::string err_path;
  auto watch = Spawn({"--app", h.app, "--server", h.server, "watch", "--interval", "100", "--timeout", "300"},
                     &err_path);
  ASSERT_TRUE(watch->started());
  std::string json_err_path;
  auto json_watch = Spawn({"--app", h.app, "--server", h.server, "--json", "watch", "--interval", "100",
                           "--timeout", "300"},
                          &json_err_path);
  ASSERT_TRUE(json_watch->started());
  std::string json_seen = json_watch->ReadOutputUntil("\"interval_s\":0", kDeadline);
  std::string seen = watch->ReadOutputUntil("/s\n", kDeadline);
  ASSERT_TRUE(Has(seen, "/s")) << seen;  // a second refresh with rates
  // The busy proxy leaves refreshes without answer.
  Result slow_start = CtlOn(h, {"call", "work", "0", "ms=1500", "--timeout=50"});
  EXPECT_EQ(slow_start.code, 3);  // we do not wait for it
  seen = watch->ReadOutputUntil("stale: no answer for", kDeadline);
  EXPECT_TRUE(Has(seen, "stale: no answer for")) << seen;
  EXPECT_TRUE(Has(seen, "UTC") || Has(seen, "Z ")) << seen;
  // A new process under the same identities: the counters start again.
  EXPECT_EQ(StopHost(h), 0);
  StartHost("watch", 0, app, "w#1");
  seen = watch->ReadOutputUntil("restarted", kDeadline);
  EXPECT_TRUE(Has(seen, "restarted")) << seen;
  seen = watch->ReadOutputUntil("/s\n", kDeadline);  // and rates again after it
  EXPECT_TRUE(Has(seen, "/s")) << seen;
  // Its reader gone, the watch ends by itself, as in `watch | head`.
  watch->CloseOutput();
  EXPECT_EQ(watch->Wait(kDeadline), 0) << ReadFile(err_path);

  // The same in JSON: one document a refresh, a stale one with the error
  // and the time since the last answer, a restarted one with null rates.
  json_seen += json_watch->ReadOutputUntil("\"restarted\":true", kDeadline);
  json_watch->CloseOutput();
  EXPECT_EQ(json_watch->Wait(kDeadline), 0) << ReadFile(json_err_path);
  bool stale = false, restarted = false;
  size_t start = 0;
  for (size_t end; (end = json_seen.find('\n', start)) != std::string::npos; start = end + 1) {
    const Json doc = Json::parse(json_seen.substr(start, end - start), nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json_seen.substr(start, end - start);
    if (doc.value("stale", false)) {
      ExpectEnvelope(doc, "watch", doc["exit_code"].get<int>());
      EXPECT_NE(doc["exit_code"], 0);
      EXPECT_TRUE(doc["since_answer_s"].is_number()) << doc;
      stale = true;
    } else if (doc.value("restarted", false)) {
      ExpectEnvelope(doc, "watch", 0);
      EXPECT_TRUE(doc["rates"][0]["local_req_count"].is_null()) << doc;
      restarted = true;
    }
  }
  EXPECT_TRUE(stale) << json_seen;
  EXPECT_TRUE(restarted) << json_seen;
}

std::vector<std::vector<std::string>> CsvLines(const std::string& text) {
  std::vector<std::vector<std::string>> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.emplace_back();
    std::istringstream cells(line);
    for (std::string cell; std::getline(cells, cell, ',');) lines.back().push_back(cell);
  }
  return lines;
}

// status --all: a row per proxy, of the application named, with the counters
// of the second sample and rates per second over the time between the two;
// a proxy that does not answer is a row "down", the others keep theirs.
TEST_F(Mproxyctl, StatusAllGivesEveryProxyARowWithRates) {
  if (!test_platform::kPipesAreSocketFiles) {
    GTEST_SKIP() << "Wine cannot list pipes: status --all asks only the proxy named there";
  }
  const std::string app = "fleet#" + std::to_string(PLEXA2::ProcessId());
  Host& idle = StartHost("fleet", 0, app, "a#1");
  StartHost("fleet", 20, app, "b#1");
  Host& busy = StartHost("fleet", 0, app, "c#1");
  StartHost("other", 0, "other#" + std::to_string(PLEXA2::ProcessId()), "d#1");  // filtered out by --app
  const std::vector<std::string> all{"--app", app, "status", "--all", "--interval", "500", "--timeout", "1000"};
  const std::set<std::string> servers{"a#1", "b#1", "c#1"};
  struct Case {
    const char* form;
    std::vector<std::string> args;
  };
  // Keeps |busy| inside a slow function, so that its local channel answers
  // nothing else for about 10 s (the work plug-in's longest call): waits
  // until it is free, starts the call, and waits until it is busy.
  auto make_busy = [&] {
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (CtlOn(busy, {"status", "--timeout=500"}).code != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the host stayed busy";
    }
    CtlOn(busy, {"call", "work", "0", "ms=10000", "--timeout=50"});
    while (CtlOn(busy, {"status", "--timeout=200"}).code != 3) {
      ASSERT_LT(std::chrono::steady_clock::now(), until) << "the host never got busy";
    }
  };
  const Case cases[] = {{"json", {"--json"}}, {"csv", {"--csv"}}, {"human", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.form);
    make_busy();
    std::vector<std::string> args = c.args;
    args.insert(args.end(), all.begin(), all.end());
    Result r = Ctl(args);
    EXPECT_EQ(r.code, 0) << r.out << r.err;  // some proxies answered
    EXPECT_TRUE(Has(r.err, app + " / c#1 did not answer")) << r.err;
    if (std::string(c.form) == "json") {
      const Json doc = r.json();
      ExpectEnvelope(doc, "status", 0);
      ASSERT_TRUE(doc["fleet"].is_array()) << r.out;
      ASSERT_EQ(doc["fleet"].size(), 3u) << r.out;
      const double interval = doc["interval_s"].get<double>();
      EXPECT_GE(interval, 0.5) << r.out;
      for (const Json& row : doc["fleet"]) {
        const std::string server = row["server"];
        EXPECT_EQ(row["app"], app);
        EXPECT_TRUE(servers.count(server)) << server;
        if (server == "c#1") {
          EXPECT_EQ(row["state"], "down") << row;
          EXPECT_TRUE(row["error"].is_string()) << row;
          EXPECT_TRUE(row["counters"]["req_count"].is_null()) << row;
          EXPECT_TRUE(row["rates"]["req_count"].is_null()) << row;
          continue;
        }
        EXPECT_EQ(row["state"], "up") << row;
        EXPECT_TRUE(row["error"].is_null()) << row;
        ASSERT_TRUE(row["counters"]["local_wake_times"].is_number_integer()) << row;
        // Between the starts of the two samples the tool asked exactly
        // twice (functions 1 and 2), and the proxy counts each read of its
        // pipe before the request is handled: the rate is 2 over that time,
        // per second.
        EXPECT_NEAR(row["rates"]["local_wake_times"].get<double>() * interval, 2.0, 1e-6) << row;
        if (server == "a#1") {
          EXPECT_EQ(row["rates"]["req_count"].get<double>(), 0.0) << row;  // no remote traffic
        } else {
          EXPECT_GT(row["rates"]["req_count"].get<double>(), 0.0) << row;  // fed 20 requests a second
        }
        EXPECT_EQ(row["pid"].is_number_integer(), true) << row;
      }
    } else if (std::string(c.form) == "csv") {
      const auto lines = CsvLines(r.out);
      ASSERT_EQ(lines.size(), 4u) << r.out;
      const auto& head = lines[0];
      ASSERT_GE(head.size(), 6u) << r.out;
      EXPECT_EQ(std::vector<std::string>(head.begin(), head.begin() + 4),
                (std::vector<std::string>{"APPLICATION", "SERVER", "PID", "STATE"}));
      const size_t req = std::find(head.begin(), head.end(), "req_count") - head.begin();
      ASSERT_LT(req + 1, head.size()) << r.out;
      EXPECT_EQ(head[req + 1], "req_count/s");
      for (size_t i = 1; i < lines.size(); ++i) {
        ASSERT_EQ(lines[i].size(), head.size()) << r.out;
        EXPECT_EQ(lines[i][0], app);
        EXPECT_EQ(lines[i][3], lines[i][1] == "c#1" ? "down" : "up") << r.out;
        if (lines[i][1] == "a#1") {
          EXPECT_EQ(lines[i][req + 1], "0.0") << r.out;
        }
        if (lines[i][1] == "c#1") {
          EXPECT_EQ(lines[i][req + 1], "") << r.out;
        }
      }
    } else {
      EXPECT_TRUE(Has(r.out, "STATE")) << r.out;
      EXPECT_FALSE(Has(r.out, "d#1")) << r.out;
      const std::regex counted(R"(\b[0-9]+ \([0-9]+\.[0-9]/s\))");
      std::istringstream in(r.out);
      int rows = 0;
      for (std::string line; std::getline(in, line);) {
        if (!Has(line, app)) continue;
        ++rows;
        EXPECT_EQ(Has(line, " down "), Has(line, "c#1")) << line;
        EXPECT_EQ(std::regex_search(line, counted), !Has(line, "c#1")) << line;
      }
      EXPECT_EQ(rows, 3) << r.out;
    }
  }
  // One sample: counters without rates.
  Result once = Ctl({"--json", "--app", app, "--server", idle.server, "status", "--all", "--interval", "0"});
  ASSERT_EQ(once.code, 0) << once.err;
  const Json doc = once.json();
  EXPECT_TRUE(doc["interval_s"].is_null()) << once.out;
  ASSERT_EQ(doc["fleet"].size(), 1u) << once.out;
  EXPECT_TRUE(doc["fleet"][0]["counters"]["req_count"].is_number_integer()) << once.out;
  EXPECT_TRUE(doc["fleet"][0]["rates"]["req_count"].is_null()) << once.out;
  // Nobody of that application: exit 2, as for one proxy.
  EXPECT_EQ(Ctl({"--app", "nobody#1", "status", "--all"}).code, 2);
}

// Over NATS: the hosts that answer discovery, one row each, with rates.
TEST_F(Mproxyctl, StatusAllOverNats) {
  const std::string url = StartBroker();
  if (url.empty()) GTEST_SKIP() << "no nats-server here";
  const std::string app = "natsfleet#" + std::to_string(PLEXA2::ProcessId());
  StartHost("nats", 0, app, "n1#1", {"--nats", url});
  StartHost("nats", 20, app, "n2#1", {"--nats", url});
  // Both serve over the broker once discovery lists them.
  const auto until = std::chrono::steady_clock::now() + kDeadline;
  Json doc;
  for (;;) {
    Result r = Ctl({"--nats", url, "--json", "--app", app, "status", "--all", "--interval", "500"});
    doc = r.json();
    if (r.code == 0 && doc["fleet"].size() == 2 && doc["fleet"][0]["state"] == "up" &&
        doc["fleet"][1]["state"] == "up") {
      break;
    }
    ASSERT_LT(std::chrono::steady_clock::now(), until) << r.out << r.err;
  }
  ExpectEnvelope(doc, "status", 0);
  const double interval = doc["interval_s"].get<double>();
  for (const Json& row : doc["fleet"]) {
    EXPECT_TRUE(row["machine"].is_string()) << row;  // discovery tells the machine
    EXPECT_NEAR(row["rates"]["local_wake_times"].get<double>() * interval, 0.0, 1e-6) << row;  // not the local pipe
    const double remote = row["rates"]["req_count"].get<double>() * interval;
    EXPECT_NEAR(remote, std::round(remote), 1e-6) << row;  // a whole number of requests
  }
  EXPECT_EQ(doc["fleet"][0]["server"], "n1#1");
  EXPECT_GT(doc["fleet"][1]["rates"]["req_count"].get<double>(), 0.0) << doc;  // fed, and our two asks
  Result csv = Ctl({"--nats", url, "--csv", "--app", app, "status", "--all", "--interval", "200"});
  ASSERT_EQ(csv.code, 0) << csv.err;
  const auto lines = CsvLines(csv.out);
  ASSERT_EQ(lines.size(), 3u) << csv.out;
  EXPECT_EQ(lines[0][2], "MACHINE") << csv.out;
}

TEST_F(Mproxyctl, OutputTap) {
  Host& h = StartHost("tap");
  // `output | head -1`: the reader goes after one line; the tool still
  // cancels the redirection and ends cleanly, not by SIGPIPE.
  std::string err_path;
  auto head = Spawn({"--app", h.app, "--server", h.server, "output"}, &err_path);
  ASSERT_TRUE(head->started());
  EXPECT_TRUE(Has(head->ReadOutputUntil("\n", kDeadline), ": up ")) << ReadFile(err_path);
  head->CloseOutput();
  EXPECT_EQ(head->Wait(kDeadline), 0) << ReadFile(err_path);
  const std::string err = ReadFile(err_path);
  EXPECT_TRUE(Has(err, "afterwards they return to where they were")) << err;  // said before it starts
  EXPECT_TRUE(Has(err, "redirection cancelled")) << err;
  EXPECT_TRUE(Has(err, "back where they were before")) << err;

  // The process ends while the tap shows its output.
  auto tap = Spawn({"--app", h.app, "--server", h.server, "output"}, &err_path);
  EXPECT_TRUE(Has(tap->ReadOutputUntil("\n", kDeadline), ": up "));
  EXPECT_EQ(StopHost(h), 0);
  EXPECT_EQ(tap->Wait(kDeadline), 2) << ReadFile(err_path);
  EXPECT_TRUE(Has(ReadFile(err_path), "has ended")) << ReadFile(err_path);
}

// The ticks "PROGRAM APP/SERVER: up N s" in |text|, in order.
std::vector<int> Ticks(const std::string& text) {
  std::vector<int> ticks;
  static const std::regex tick(R"(: up ([0-9]+) s)");
  for (std::sregex_iterator i(text.begin(), text.end(), tick), end; i != end; ++i) {
    ticks.push_back(std::stoi((*i)[1]));
  }
  return ticks;
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// output --lines N shows N lines, and once it has ended (function 101) the
// process's standard output is back where it was: its next lines land in
// its own file again, and the lines the tool showed never did.
TEST_F(Mproxyctl, OutputShowsItsLinesThenTheOutputGoesBack) {
  Host& h = StartHost("back");
  Result r = CtlOn(h, {"output", "--lines", "3"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(Lines(r.out).size(), 3u) << r.out;
  ASSERT_FALSE(r.out.empty());
  EXPECT_EQ(r.out.back(), '\n') << r.out;
  const std::vector<int> shown = Ticks(r.out);
  ASSERT_FALSE(shown.empty()) << r.out;
  std::string own;
  ASSERT_TRUE(test_support::WaitUntil([&] {
    own = ReadFile(h.out_path);
    const std::vector<int> there = Ticks(own);
    return !there.empty() && there.back() > shown.back();
  }, kDeadline)) << "the host's own output never came back after tick " << shown.back() << ":\n" << own;
  for (int t : shown) EXPECT_FALSE(Has(own, ": up " + std::to_string(t) + " s\n")) << t << " in both:\n" << own;
  if (!test_platform::kWindows) {  // where the descriptor points, as the system tells
    const auto fd = std::filesystem::read_symlink("/proc/" + std::to_string(h.process->pid()) + "/fd/1");
    EXPECT_TRUE(std::filesystem::equivalent(fd, h.out_path)) << fd << " is not " << h.out_path;
  }
}

// Messages that point the way: a slip in the command's name, a plug-in the
// host does not carry, a call that outlasts --timeout (its own function
// may take longer: that comes first).
TEST_F(Mproxyctl, MessagesPointTheWay) {
  Host& h = StartHost("msgs");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::vector<std::string> said;  // on standard error, in this order
  };
  const Case cases[] = {
      {{"stauts"}, 1, {"did you mean `mproxyctl status`?"}},
      {{"wacth"}, 1, {"did you mean `mproxyctl watch`?"}},
      {{"call", "nosuch", "0"}, 4, {"carries no plug-in nosuch (it carries ", "echo", "work"}},
      {{"call", "work", "0", "ms=1500", "--timeout=200"}, 3,
       {"the function may take longer", "--timeout MS", "serves one request at a time"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
    Result r = CtlOn(h, c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    size_t at = 0;
    for (const std::string& part : c.said) {
      const size_t found = r.err.find(part, at);
      EXPECT_NE(found, std::string::npos) << part << " (in order) in: " << r.err;
      if (found != std::string::npos) at = found;
    }
  }
}

#ifndef _WIN32
// A read that brings more lines than --lines still wants shows only those:
// the tool is held (SIGSTOP) while the host's lines gather in the pipe, so
// that its next read takes them at once.
TEST_F(Mproxyctl, OutputLinesCutsARead) {
  Host& h = StartHost("lines");
  std::string err_path;
  auto tool = Spawn({"--app", h.app, "--server", h.server, "output", "--lines", "2"}, &err_path);
  ASSERT_TRUE(tool->started());
  ASSERT_TRUE(test_support::WaitUntil([&] { return Has(ReadFile(err_path), "showing the standard output"); },
                                      kDeadline))
      << ReadFile(err_path);
  ASSERT_EQ(::kill(static_cast<pid_t>(tool->pid()), SIGSTOP), 0);
  const std::string fd1 = "/proc/" + std::to_string(h.process->pid()) + "/fd/1";
  EXPECT_EQ(std::filesystem::read_symlink(fd1).string().rfind("socket:", 0), 0u);  // into the tool's pipe
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));  // about three lines, one a second
  ASSERT_EQ(::kill(static_cast<pid_t>(tool->pid()), SIGCONT), 0);
  std::string out = tool->ReadOutputUntil("\n\x01never", kDeadline);
  EXPECT_EQ(tool->Wait(kDeadline), 0) << ReadFile(err_path);
  EXPECT_EQ(Lines(out).size(), 2u) << out;
  EXPECT_TRUE(Has(ReadFile(err_path), "redirection cancelled")) << ReadFile(err_path);
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::read_symlink(fd1), h.out_path));
}

// Ctrl-C and SIGTERM end every wait at once, with the shells' exit codes:
// a call inside a slow function (which would answer, exit 0, were it
// waited for), a watch between refreshes, an output tap (which still
// cancels its redirection). Linux: the test sends the signals.
TEST_F(Mproxyctl, StopsEndEveryWaitAtOnce) {
  Host& h = StartHost("stops");
  struct Case {
    std::vector<std::string> args;
    const char* running;  // on standard output once it waits; "" for a call
    bool interrupt;       // SIGINT, else SIGTERM
    int code;
    const char* said;     // on standard error
  };
  const Case cases[] = {
      {{"call", "work", "0", "ms=8000", "--timeout=60000"}, "", true, 130, "stopped by Ctrl-C (SIGINT) waiting"},
      {{"call", "work", "0", "ms=8000", "--timeout=60000"}, "", false, 143, "stopped by SIGTERM waiting"},
      {{"watch", "--interval=60000"}, "local_req_count", true, 130, ""},
      {{"output"}, ": up ", false, 143, "back where they were before"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.interrupt ? " SIGINT" : " SIGTERM"));
    std::vector<std::string> args{"--app", h.app, "--server", h.server};
    args.insert(args.end(), c.args.begin(), c.args.end());
    std::string err_path;
    auto tool = Spawn(args, &err_path);
    ASSERT_TRUE(tool->started());
    if (*c.running != '\0') {
      EXPECT_TRUE(Has(tool->ReadOutputUntil(c.running, kDeadline), c.running)) << ReadFile(err_path);
    } else {
      // The call is in the slow function once another request finds the
      // local channel busy.
      const auto until = std::chrono::steady_clock::now() + kDeadline;
      while (CtlOn(h, {"status", "--timeout=200"}).code != 3) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << ReadFile(err_path);
      }
    }
    tool->Signal(c.interrupt);
    EXPECT_EQ(tool->Wait(kDeadline), c.code) << ReadFile(err_path);
    EXPECT_TRUE(Has(ReadFile(err_path), c.said)) << ReadFile(err_path);
    // The slow function ends before the next case asks.
    const auto until = std::chrono::steady_clock::now() + kDeadline;
    while (CtlOn(h, {"status", "--timeout=2000"}).code != 0) {
      ASSERT_LT(std::chrono::steady_clock::now(), until);
    }
  }
}

// Pipes of another user: the tool says whose they are and how to reach
// them, and exits 5 where access is refused. (Linux: pipes live in
// directories; Windows keeps one namespace, where access shows as denied.)
TEST_F(Mproxyctl, AnotherUsersPipes) {
  const bool root = ::geteuid() == 0;
  const std::string foreign = dir_ + "/foreign";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  // Root makes it another user's; anyone else makes it unfit (open to others).
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(::chmod(foreign.c_str(), 0755), 0);
  }
  ::setenv("PLEXA_PIPE_DIR", foreign.c_str(), 1);
  // As root the hint says how to become that user: sudo, or runuser where
  // sudo is not installed.
  bool sudo = false;
  std::istringstream path(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "");
  for (std::string dir; std::getline(path, dir, ':');) sudo = sudo || ::access((dir + "/sudo").c_str(), X_OK) == 0;
  const std::string expected = !root ? "mode 0700" : sudo ? "sudo -u " : "runuser -u ";
  static const std::vector<std::string> commands[] = {
      {"ps"}, {"status"}, {"--app", "a#1", "--server", "b#1", "status"}};
  for (const auto& args : commands) {
    Result r = Ctl(args);
    EXPECT_EQ(r.code, 5) << args.back() << ": " << r.err << r.out;
    EXPECT_TRUE(Has(r.err, expected)) << r.err;
    EXPECT_FALSE(Has(r.err + r.out, "Wine")) << r.err << r.out;
  }
  ::setenv("PLEXA_PIPE_DIR", dir_.c_str(), 1);
  if (!root) return;
  // Beside this user's own (empty) directory, another user's is named with
  // the way to reach it.
  const std::string other =
      os_test::TempBase() + "/plexa-" + std::to_string(3000000000u + static_cast<unsigned>(::getpid()));
  ASSERT_EQ(::mkdir(other.c_str(), 0700), 0) << other;
  ASSERT_EQ(::chown(other.c_str(), 3000000000u + static_cast<unsigned>(::getpid()), 0), 0);
  ::unsetenv("PLEXA_PIPE_DIR");
  Result ps = Ctl({"--json", "ps"});
  ::setenv("PLEXA_PIPE_DIR", dir_.c_str(), 1);
  std::error_code ignored;
  std::filesystem::remove(other, ignored);
  bool named = false;
  const Json list = ps.json();
  for (const Json& d : list["foreign_pipe_dirs"]) named = named || d["path"] == other;
  EXPECT_TRUE(named) << ps.out;
}
#endif

}  // namespace
}  // namespace ctl_test
