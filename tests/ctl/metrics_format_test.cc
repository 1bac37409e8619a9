// The metrics document: names, types, label escaping and counter values as
// Prometheus and OpenMetrics consumers read them. The real consumers
// (promtool, Prometheus) are driven by metrics_prometheus_test.sh.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tools/mproxyctl/lib/metrics.h"

namespace {

using tools::FormatMetrics;
using tools::MetricsFormat;
using tools::ProxyMetrics;

// Builds a table as if a proxy had answered it. Every value is text, so the formatter has to parse
// the counters itself; each row needs as many cells as there are columns.
plexa::reference::Table MakeTable(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows) {
  plexa::reference::Table t;
  t.ok = true;
  for (const auto& c : columns) t.columns.push_back({c, 'S', 255, 4});
  t.rows = rows;
  return t;
}

// A proxy that answered, with two workers. |req_count| is the one counter a test chooses, and
// |plugin| becomes the PluginId of worker 0.
ProxyMetrics Proxy(const std::string& app, const std::string& server, const std::string& req_count,
                   const std::string& plugin = "echo") {
  ProxyMetrics p;
  p.app = app;
  p.server = server;
  p.up = true;
  // The fixed counters all differ, so a value printed under the wrong metric name shows up in the
  // expected lines.
  p.status = MakeTable({"local_req_count", "local_res_count", "req_count", "res_count", "Remote_wake_times",
                        "local_wake_times", "worker_wake_times", "readTimes"},
                       {{"1", "2", req_count, "4", "5", "6", "7", "8"}});
  // Worker 0 has handled 9 messages and has 3 queued, worker 1 is idle. The number of rows is what
  // mproxy_workers reports, here 2.
  p.threads = MakeTable({"ThreadNo", "ProcessTimes", "QueLen", "PluginId", "FunctionNo"},
                        {{"0", "9", "3", plugin, "0"}, {"1", "0", "0", "", "0"}});
  return p;
}

// Matches a whole line, not a part of one: looking for "x 1" does not find "x 10". The newline put
// in front lets the first line of the text match as well.
bool Has(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsFormat, OpenMetricsNamesFamiliesWithoutTheSuffixTheirSamplesCarry) {
  const std::string om = FormatMetrics({Proxy("demo#1", "host#1", "3")}, MetricsFormat::kOpenMetrics);
  const char* lines[] = {
      "# TYPE mproxy_up gauge",
      "mproxy_up{app=\"demo#1\",server=\"host#1\"} 1",
      "# TYPE mproxy_local_requests counter",
      "mproxy_local_requests_total{app=\"demo#1\",server=\"host#1\"} 1",
      "mproxy_local_answers_total{app=\"demo#1\",server=\"host#1\"} 2",
      "mproxy_remote_requests_total{app=\"demo#1\",server=\"host#1\"} 3",
      "mproxy_remote_answers_total{app=\"demo#1\",server=\"host#1\"} 4",
      "mproxy_worker_takes_total{app=\"demo#1\",server=\"host#1\"} 5",
      "mproxy_pipe_reads_total{app=\"demo#1\",server=\"host#1\"} 6",
      "mproxy_local_takes_total{app=\"demo#1\",server=\"host#1\"} 7",
      "mproxy_pipe_read_attempts_total{app=\"demo#1\",server=\"host#1\"} 8",
      "mproxy_workers{app=\"demo#1\",server=\"host#1\"} 2",
      "# TYPE mproxy_worker_messages counter",
      "mproxy_worker_messages_total{app=\"demo#1\",server=\"host#1\",worker=\"0\"} 9",
      "# TYPE mproxy_worker_queue_length gauge",
      "mproxy_worker_queue_length{app=\"demo#1\",server=\"host#1\",worker=\"0\"} 3",
      "# TYPE mproxy_build info",
      "mproxy_build_info{app=\"demo#1\",server=\"host#1\",tool_version=\"unknown\",module_version=\"unknown\"} 1",
  };
  for (const char* line : lines) EXPECT_TRUE(Has(om, line)) << line << "\nin\n" << om;
  // The terminator is six characters with its newline, and comparing the tail proves that nothing
  // follows it.
  EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");
  // The worker's number is a label, not a series of its own.
  EXPECT_EQ(om.find("ThreadNo"), std::string::npos);
  // A column the formatter does not know becomes a gauge of its own, so ThreadNo must be
  // recognised or it would appear under this name.
  EXPECT_EQ(om.find("mproxy_worker_threadno"), std::string::npos);
}

TEST(MetricsFormat, PrometheusTextNamesFamiliesLikeTheirSamplesAndHasNoInfoType) {
  const std::string text = FormatMetrics({Proxy("demo#1", "host#1", "3")}, MetricsFormat::kPrometheus);
  // Here the TYPE line carries the full sample name with _total, where OpenMetrics drops the
  // suffix. Build info is declared a gauge because this format knows no info type.
  EXPECT_TRUE(Has(text, "# TYPE mproxy_remote_requests_total counter")) << text;
  EXPECT_TRUE(Has(text, "# TYPE mproxy_build_info gauge")) << text;
  EXPECT_EQ(text.find("# EOF"), std::string::npos);
  EXPECT_EQ(text.find(" info\n"), std::string::npos);
}

// The proxy's counters are 32 bits wide and arrive as signed text, so a negative value is one past
// 2147483647. Adding 4294967296 restores it: -2147483648 becomes 2147483648 and -1 becomes
// 4294967295.
TEST(MetricsFormat, CountersAreTheUnsignedNumberOfTheProxysBits) {
  struct Case {
    const char* value;
    const char* shown;
  } cases[] = {{"0", "0"}, {"2147483647", "2147483647"}, {"-2147483648", "2147483648"}, {"-1", "4294967295"}};
  for (const Case& c : cases) {
    const std::string om = FormatMetrics({Proxy("a#1", "s#1", c.value)}, MetricsFormat::kOpenMetrics);
    EXPECT_TRUE(Has(om, std::string("mproxy_remote_requests_total{app=\"a#1\",server=\"s#1\"} ") + c.shown))
        << c.value << "\n" << om;
  }
}

// Quote, backslash and newline are escaped. Bytes that are not valid UTF-8 are each taken as the
// code point of the same number and encoded: 0xD6 becomes C3 96, 0xB8 becomes C2 B8.
TEST(MetricsFormat, LabelValuesAreEscapedAndAlwaysUtf8) {
  struct Case {
    std::string plugin;
    std::string label;
  } cases[] = {
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"a\nb", "a\\nb"},
      {"\xe4\xb8\xad", "\xe4\xb8\xad"},          // UTF-8 stays
      {"\xd6\xd0", "\xc3\x96\xc3\x90"},          // GBK bytes: each as U+00XX
      {"\xe4\xb8", "\xc3\xa4\xc2\xb8"},          // a cut sequence
  };
  for (const Case& c : cases) {
    // The text goes in as the application name, because app is a label of mproxy_up while the
    // plug-in's name appears in no label.
    const std::string om = FormatMetrics({Proxy(c.plugin, "s#1", "1")}, MetricsFormat::kOpenMetrics);
    EXPECT_TRUE(Has(om, "mproxy_up{app=\"" + c.label + "\",server=\"s#1\"} 1")) << om;
  }
}

TEST(MetricsFormat, ProxiesShareFamiliesAndOneThatDidNotAnswerIsOnlyDown) {
  // |up| is left unset and both tables stay empty, as for a proxy that gave no answer.
  ProxyMetrics down;
  down.app = "gone#1";
  down.server = "s#1";
  down.error = "no proxy";
  const std::string om =
      FormatMetrics({Proxy("a#1", "s#1", "1"), down, Proxy("b#1", "s#2", "2")}, MetricsFormat::kOpenMetrics);
  EXPECT_TRUE(Has(om, "mproxy_up{app=\"gone#1\",server=\"s#1\"} 0")) << om;
  // First and last occurrence coincide, so the name stands in the document once, in the mproxy_up
  // line checked just above.
  EXPECT_EQ(om.find("gone#1"), om.rfind("gone#1")) << "only mproxy_up names the absent proxy\n" << om;
  // Each family once, its samples together.
  size_t type = om.find("# TYPE mproxy_remote_requests counter");
  ASSERT_NE(type, std::string::npos);
  EXPECT_EQ(om.find("# TYPE mproxy_remote_requests counter", type + 1), std::string::npos);
  size_t a = om.find("mproxy_remote_requests_total{app=\"a#1\"");
  size_t b = om.find("mproxy_remote_requests_total{app=\"b#1\"");
  ASSERT_NE(b, std::string::npos);
  // The second sample has to start right after the newline that ends the first, so no other line
  // can stand between them.
  EXPECT_EQ(b, om.find('\n', a) + 1) << "the two samples follow each other\n" << om;
}

TEST(MetricsFormat, ColumnsBeyondTheKnownOnesBecomeGauges) {
  ProxyMetrics p = Proxy("a#1", "s#1", "1");
  // The name is lower-cased, its space becomes an underscore and the table's prefix goes in front:
  // "New Count" gives mproxy_status_new_count. Each added column needs a cell in the row, or the
  // two no longer line up.
  p.status.columns.push_back({"New Count", 'S', 255, 4});
  p.status.rows[0].push_back("12");
  p.status.columns.push_back({"note", 'S', 255, 4});
  p.status.rows[0].push_back("text, not a number");
  const std::string om = FormatMetrics({p}, MetricsFormat::kOpenMetrics);
  EXPECT_TRUE(Has(om, "# TYPE mproxy_status_new_count gauge")) << om;
  EXPECT_TRUE(Has(om, "mproxy_status_new_count{app=\"a#1\",server=\"s#1\"} 12")) << om;
  // A column whose value is not a number is left out altogether; it gives neither a sample nor a
  // zero.
  EXPECT_EQ(om.find("mproxy_status_note"), std::string::npos);
}

// OpenMetrics is used when the client names it, even beside text/plain. A client that does not ask
// for it, or sends no preference, gets the older text format.
TEST(MetricsFormat, AcceptHeaderChoosesTheFormat) {
  EXPECT_EQ(tools::MetricsFormatForAccept(
                "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
                "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"),
            MetricsFormat::kOpenMetrics);
  EXPECT_EQ(tools::MetricsFormatForAccept("text/plain"), MetricsFormat::kPrometheus);
  EXPECT_EQ(tools::MetricsFormatForAccept(""), MetricsFormat::kPrometheus);
}

// The series of a document: every sample line without its value.
std::set<std::string> Series(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    // The value follows the last space, so the cut is made from the right; a space inside a label
    // value stays part of the series.
    if (!line.empty() && line[0] != '#') out.insert(line.substr(0, line.rfind(' ')));
  }
  return out;
}

// PluginId and FunctionNo change with each request a worker takes. As labels they would start a
// new series every time, so two documents that differ only in them must have the same series.
TEST(MetricsFormat, TheWorkersLatestRequestMakesNoNewSeries) {
  ProxyMetrics before = Proxy("a#1", "s#1", "1", "echo");
  ProxyMetrics after = Proxy("a#1", "s#1", "1", "clock");
  after.threads.rows[0][4] = "7";  // another function
  const std::string a = FormatMetrics({before}, MetricsFormat::kOpenMetrics);
  const std::string b = FormatMetrics({after}, MetricsFormat::kOpenMetrics);
  EXPECT_EQ(Series(a), Series(b)) << a << "\n" << b;
  EXPECT_EQ(a.find("echo"), std::string::npos) << a;
  EXPECT_EQ(a.find("plugin="), std::string::npos) << a;
}

// Machine and pid become labels only where app and server repeat. The third proxy has both set as
// well, yet its samples go without them because its identity is unique.
TEST(MetricsFormat, RepeatedIdentitiesAreToldApartByMachineAndPid) {
  ProxyMetrics one = Proxy("a#1", "s#1", "1");
  one.machine = "m1";
  one.pid = 11;
  ProxyMetrics two = Proxy("a#1", "s#1", "2");
  two.machine = "m2";
  two.pid = 22;
  ProxyMetrics other = Proxy("b#1", "s#2", "3");
  other.machine = "m3";
  other.pid = 33;
  for (MetricsFormat format : {MetricsFormat::kOpenMetrics, MetricsFormat::kPrometheus}) {
    const std::string text = FormatMetrics({one, two, other}, format);
    for (const char* line : {"mproxy_up{app=\"a#1\",server=\"s#1\",machine=\"m1\",pid=\"11\"} 1",
                             "mproxy_up{app=\"a#1\",server=\"s#1\",machine=\"m2\",pid=\"22\"} 1",
                             "mproxy_up{app=\"b#1\",server=\"s#2\"} 1",
                             "mproxy_remote_requests_total{app=\"a#1\",server=\"s#1\",machine=\"m2\",pid=\"22\"} 2",
                             "mproxy_worker_queue_length{app=\"a#1\",server=\"s#1\",machine=\"m1\",pid=\"11\",worker=\"0\"} 3"}) {
      EXPECT_TRUE(Has(text, line)) << line << "\nin\n" << text;
    }
    // No two samples with the same name and labels.
    std::istringstream in(text);
    std::set<std::string> seen;
    for (std::string line; std::getline(in, line);) {
      if (line.empty() || line[0] == '#') continue;
      // insert() reports false for a series already seen, which is how a repeated sample is
      // caught.
      EXPECT_TRUE(seen.insert(line.substr(0, line.rfind(' '))).second) << "repeated: " << line;
    }
  }
}

// The tool's version comes from the options and the module's from the proxy. Where neither is
// given, both labels read "unknown", as the first test expects.
TEST(MetricsFormat, BuildInfoAndStartTime) {
  ProxyMetrics p = Proxy("a#1", "s#1", "1");
  p.module_version = "20080302";
  p.start_time_s = 1798250145;
  tools::FormatOptions options;
  options.tool_version = "1.2";
  const std::string om = FormatMetrics({p}, MetricsFormat::kOpenMetrics, options);
  EXPECT_TRUE(Has(om, "# TYPE mproxy_build info")) << om;
  EXPECT_TRUE(Has(om, "mproxy_build_info{app=\"a#1\",server=\"s#1\",tool_version=\"1.2\",module_version=\"20080302\"} 1"))
      << om;
  EXPECT_TRUE(Has(om, "# TYPE mproxy_start_time_seconds gauge")) << om;
  EXPECT_TRUE(Has(om, "mproxy_start_time_seconds{app=\"a#1\",server=\"s#1\"} 1798250145")) << om;
}

TEST(MetricsFormat, ExporterFiguresOnlyWhenAskedFor) {
  tools::ExporterStats stats;
  stats.hosts_known = 3;
  stats.hosts_answering = 2;
  stats.collection_seconds = 0.25;
  stats.discovery_ok = false;
  tools::FormatOptions options;
  // The options hold a pointer, so |stats| must outlive the call to FormatMetrics. In the output
  // the seconds have three decimals, 0.25 giving 0.250, and a bool is 0 or 1.
  options.exporter = &stats;
  const std::string om = FormatMetrics({Proxy("a#1", "s#1", "1")}, MetricsFormat::kOpenMetrics, options);
  for (const char* line : {"# TYPE mproxy_exporter_hosts_known gauge", "mproxy_exporter_hosts_known 3",
                           "mproxy_exporter_hosts_answering 2", "mproxy_exporter_collection_seconds 0.250",
                           "mproxy_exporter_discovery_ok 0"}) {
    EXPECT_TRUE(Has(om, line)) << line << "\nin\n" << om;
  }
  EXPECT_EQ(FormatMetrics({Proxy("a#1", "s#1", "1")}, MetricsFormat::kOpenMetrics).find("mproxy_exporter"),
            std::string::npos);
}

TEST(MetricsFormat, HelpTextIsEscapedForEachFormat) {
  ProxyMetrics p = Proxy("a#1", "s#1", "1");
  // One name with all the awkward cases: a backslash, a quote, a newline and a lone byte 0xD6 that
  // is not UTF-8. It reaches the help text as it was received, so the escaping happens there.
  p.status.columns.push_back({"odd\\\"name\nx\xd6", 'S', 255, 4});
  p.status.rows[0].push_back("5");
  const std::string om = FormatMetrics({p}, MetricsFormat::kOpenMetrics);
  const std::string text = FormatMetrics({p}, MetricsFormat::kPrometheus);
  // OpenMetrics escapes \ " and newline; the 0.0.4 format \ and newline.
  EXPECT_NE(om.find("Column odd\\\\\\\"name\\nx\xc3\x96 of the proxy's counters.\n"), std::string::npos) << om;
  EXPECT_NE(text.find("Column odd\\\\\"name\\nx\xc3\x96 of the proxy's counters.\n"), std::string::npos) << text;
  // Every line is a comment, a sample or empty: no help text broke a line.
  std::istringstream in(om);
  // rfind with position 0 tests for a prefix. A raw newline in the help text would leave a line
  // starting with "x", which has neither prefix.
  for (std::string line; std::getline(in, line);) EXPECT_TRUE(line.rfind("# ", 0) == 0 || line.rfind("mproxy_", 0) == 0) << line;
}

// Turning column names into metric names can make two of them equal, with each other or with a
// built-in metric. Each case forces such a clash and checks that every column still gets a family
// of its own.
TEST(MetricsFormat, DifferentColumnsNeverShareAFamily) {
  struct Case {
    bool worker;
    std::vector<std::string> columns;
  } cases[] = {
      {false, {"New Count", "new_count", "NEW-COUNT"}},  // the same once lower-cased and made a name
      {true, {"messages"}},                              // mproxy_worker_messages is ProcessTimes'
      {true, {"messages_total"}},                        // the sample name of ProcessTimes' counter
      {true, {"queue_length"}},                          // QueLen's
  };
  for (const Case& c : cases) {
    ProxyMetrics p = Proxy("a#1", "s#1", "1");
    // A reference into |p|, so the columns added below are part of what is formatted.
    plexa::reference::Table& t = c.worker ? p.threads : p.status;
    for (size_t i = 0; i < c.columns.size(); ++i) {
      t.columns.push_back({c.columns[i], 'S', 255, 4});
      // Column i holds 100 + i in every row, values that occur nowhere else in the document and so
      // identify the column's samples later.
      for (auto& row : t.rows) row.push_back(std::to_string(100 + i));
    }
    const std::string om = FormatMetrics({p}, MetricsFormat::kOpenMetrics);
    std::istringstream in(om);
    std::map<std::string, int> types;
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("# TYPE ", 0) == 0) {
        // The name starts after the seven characters of "# TYPE " and ends at the last space,
        // before the type. A second declaration of the same family would make the count 2.
        EXPECT_EQ(++types[line.substr(7, line.rfind(' ') - 7)], 1) << line << "\n" << om;
      }
    }
    // Each column's value is in the document under a family of its own.
    std::set<std::string> families;
    for (size_t i = 0; i < c.columns.size(); ++i) {
      const std::string value = " " + std::to_string(100 + i) + "\n";
      // Works back from the value to the metric: find the value at the end of a line, go to the
      // start of that line, and take the text up to the brace as the name.
      const size_t at = om.find(value);
      ASSERT_NE(at, std::string::npos) << c.columns[i] << "\n" << om;
      const size_t start = om.rfind('\n', at) + 1;
      families.insert(om.substr(start, om.find('{', start) - start));
    }
    // The set drops repeats, so it is as large as the list of columns only if no two share a name.
    EXPECT_EQ(families.size(), c.columns.size()) << om;
    // The built-in metrics keep their names and values; it is the added column that has to give
    // way.
    EXPECT_TRUE(Has(om, "mproxy_worker_messages_total{app=\"a#1\",server=\"s#1\",worker=\"0\"} 9")) << om;
    EXPECT_TRUE(Has(om, "mproxy_worker_queue_length{app=\"a#1\",server=\"s#1\",worker=\"0\"} 3")) << om;
  }
}

// A source whose hosts and answers the test sets.
class ScriptedSource final : public tools::MetricsSource {
 public:
  // The targets are handed over even when discovery fails, so a test can set both independently.
  // The return value and |error| report the failure.
  bool Targets(std::vector<tools::MetricsTarget>* targets, std::string* error) override {
    *targets = found;
    if (!discovery_works) *error = "the broker connection is down";
    return discovery_works;
  }
  void AskAll(const std::vector<tools::MetricsTarget>& targets, uint32_t, std::vector<ProxyMetrics>* out) override {
    out->clear();
    for (const tools::MetricsTarget& t : targets) {
      ProxyMetrics p = Proxy(t.app, t.server, "1");
      p.machine = t.machine;
      p.pid = t.pid;
      // Whether a host answers depends on its server name alone. The timeout is ignored, since the
      // answers are made up on the spot.
      p.up = answering.count(t.server) != 0;
      out->push_back(p);
    }
  }
  std::string NoTargets() const override { return "none"; }
  std::string NoTargetsHint() const override { return "none"; }

  // Tests change these three between collections to play hosts that appear, fall silent or
  // restart.
  std::vector<tools::MetricsTarget> found;
  std::set<std::string> answering;
  bool discovery_works = true;
};

tools::MetricsTarget Host(const std::string& server, int64_t pid) {
  tools::MetricsTarget t = tools::TargetNamed("app#1", server);
  t.machine = "m";
  t.pid = pid;
  return t;
}

// The collector owns the source, so |source| is valid only as long as |collector| is. |now| is the
// collector's clock and moves only when a test advances it.
struct Fleet {
  ScriptedSource* source;
  std::unique_ptr<tools::MetricsCollector> collector;
  std::chrono::steady_clock::time_point now;
};

std::unique_ptr<Fleet> MakeFleet(uint32_t retention_s, std::vector<tools::MetricsTarget> named = {}) {
  auto fleet = std::make_unique<Fleet>();
  auto source = std::make_unique<ScriptedSource>();
  // The raw pointer is taken before the move below leaves |source| empty.
  fleet->source = source.get();
  tools::CollectorOptions options;
  options.retention_s = retention_s;
  options.static_targets = std::move(named);
  Fleet* f = fleet.get();
  // The clock captures the address of the Fleet on the heap, which stays the same when the
  // unique_ptr is returned. Capturing the local |fleet| by reference would dangle after the
  // return.
  options.now = [f] { return f->now; };
  fleet->collector = std::make_unique<tools::MetricsCollector>(std::move(source), options);
  return fleet;
}

// The pid is part of the key, so an old process and its successor under the same server name count
// as two entries.
std::map<std::string, bool> UpByServer(const tools::Collection& c) {
  std::map<std::string, bool> out;
  for (const ProxyMetrics& p : c.proxies) out[p.server + "/" + std::to_string(p.pid)] = p.up;
  return out;
}

TEST(MetricsCollector, ASilentHostStaysDownForTheRetentionThenGoes) {
  auto fleet = MakeFleet(60);
  fleet->source->found = {Host("gw#1", 1), Host("gw#2", 2)};
  fleet->source->answering = {"gw#1", "gw#2"};
  EXPECT_EQ(UpByServer(fleet->collector->Collect(1000, true)),
            (std::map<std::string, bool>{{"gw#1/1", true}, {"gw#2/2", true}}));
  // gw#2 is killed: discovery no longer finds it, nor does it answer.
  fleet->source->found = {Host("gw#1", 1)};
  fleet->source->answering = {"gw#1"};
  // The last answer of gw#2 was at second 0. At 59 it is within the retention of 60 and reported
  // down; at 61 it is gone, so being reported down does not extend its time.
  fleet->now += std::chrono::seconds(59);
  EXPECT_EQ(UpByServer(fleet->collector->Collect(1000, true)),
            (std::map<std::string, bool>{{"gw#1/1", true}, {"gw#2/2", false}}));
  fleet->now += std::chrono::seconds(2);
  EXPECT_EQ(UpByServer(fleet->collector->Collect(1000, true)), (std::map<std::string, bool>{{"gw#1/1", true}}));
}

TEST(MetricsCollector, ARestartedHostReplacesItsOldProcess) {
  auto fleet = MakeFleet(60);
  fleet->source->found = {Host("gw#1", 1)};
  fleet->source->answering = {"gw#1"};
  fleet->collector->Collect(1000, true);
  // No time passes here. The old process goes because a new pid took its identity, not because the
  // retention ran out.
  fleet->source->found = {Host("gw#1", 5)};
  EXPECT_EQ(UpByServer(fleet->collector->Collect(1000, true)), (std::map<std::string, bool>{{"gw#1/5", true}}));
}

TEST(MetricsCollector, FailedDiscoveryIsNeverAnEmptyFleet) {
  auto fleet = MakeFleet(60);
  fleet->source->discovery_works = false;
  // Nothing known: the collection fails.
  tools::Collection c = fleet->collector->Collect(1000, true);
  EXPECT_FALSE(c.ok);
  EXPECT_EQ(c.error, "the broker connection is down");
  // Hosts known: they are asked, and the failure is the exporter's figure.
  fleet->source->discovery_works = true;
  fleet->source->found = {Host("gw#1", 1)};
  fleet->source->answering = {"gw#1"};
  EXPECT_TRUE(fleet->collector->Collect(1000, true).stats.discovery_ok);
  // Discovery now fails and finds nothing, yet gw#1 is asked because the earlier collection
  // remembered it.
  fleet->source->found.clear();
  fleet->source->discovery_works = false;
  c = fleet->collector->Collect(1000, true);
  EXPECT_TRUE(c.ok);
  EXPECT_FALSE(c.stats.discovery_ok);
  EXPECT_EQ(UpByServer(c), (std::map<std::string, bool>{{"gw#1/1", true}}));
}

TEST(MetricsCollector, OneHostIsAskedOnlyWhenKnown) {
  auto fleet = MakeFleet(60);
  fleet->source->found = {Host("gw#1", 1)};
  // The source would answer for "../gw#2" as well, so an empty result shows that the collector
  // refused the name before asking.
  fleet->source->answering = {"gw#1", "../gw#2"};
  EXPECT_EQ(UpByServer(fleet->collector->CollectOne("", "gw#1", 1000)), (std::map<std::string, bool>{{"gw#1/1", true}}));
  const tools::Collection c = fleet->collector->CollectOne("", "../gw#2", 1000);
  EXPECT_FALSE(c.known);
  EXPECT_TRUE(c.proxies.empty());
}

TEST(MetricsCollector, NamedTargetsAreAskedFoundOrNot) {
  // The first name leaves the application open and is matched by its server alone, so the found
  // app#1 host takes its place instead of being listed twice.
  auto fleet = MakeFleet(60, {tools::TargetNamed("", "gw#1"), tools::TargetNamed("app#9", "gw#9")});
  fleet->source->found = {Host("gw#1", 1)};
  fleet->source->answering = {"gw#1"};
  const tools::Collection c = fleet->collector->Collect(1000, true);
  // gw#1 once (found, it stands for its name), gw#9 as named, down.
  EXPECT_EQ(UpByServer(c), (std::map<std::string, bool>{{"gw#1/1", true}, {"gw#9/0", false}}));
  EXPECT_EQ(c.stats.hosts_known, 2u);
  EXPECT_EQ(c.stats.hosts_answering, 1u);
  // Being named is enough to be known: gw#9 is asked for and returned although discovery never
  // found it, with the application it was named with.
  const tools::Collection one = fleet->collector->CollectOne("", "gw#9", 1000);
  ASSERT_EQ(one.proxies.size(), 1u);
  EXPECT_EQ(one.proxies[0].app, "app#9");
}

}  // namespace
