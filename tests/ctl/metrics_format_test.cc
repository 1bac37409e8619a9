// The metrics document: names, types, label escaping and counter values as
// Prometheus and OpenMetrics consumers read them. The real consumers
// (promtool, Prometheus) are driven by metrics_prometheus_test.sh.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/mproxyctl/lib/metrics.h"

namespace {

using tools::FormatMetrics;
using tools::MetricsFormat;
using tools::ProxyMetrics;

plexa::reference::Table MakeTable(const std::vector<std::string>& columns, const std::vector<std::vector<std::string>>& rows) {
  plexa::reference::Table t;
  t.ok = true;
  for (const auto& c : columns) t.columns.push_back({c, 'S', 255, 4});
  t.rows = rows;
  return t;
}

ProxyMetrics Proxy(const std::string& app, const std::string& server, const std::string& req_count,
                   const std::string& plugin = "echo") {
  ProxyMetrics p;
  p.app = app;
  p.server = server;
  p.up = true;
  p.status = MakeTable({"local_req_count", "local_res_count", "req_count", "res_count", "Remote_wake_times",
                        "local_wake_times", "worker_wake_times", "readTimes"},
                       {{"1", "2", req_count, "4", "5", "6", "7", "8"}});
  p.threads = MakeTable({"ThreadNo", "ProcessTimes", "QueLen", "PluginId", "FunctionNo"},
                        {{"0", "9", "3", plugin, "0"}, {"1", "0", "0", "", "0"}});
  return p;
}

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
      "# TYPE mproxy_worker_request info",
      "mproxy_worker_request_info{app=\"demo#1\",server=\"host#1\",worker=\"0\",plugin=\"echo\",function=\"0\"} 1",
      "mproxy_worker_request_info{app=\"demo#1\",server=\"host#1\",worker=\"1\",plugin=\"\",function=\"0\"} 1",
  };
  for (const char* line : lines) EXPECT_TRUE(Has(om, line)) << line << "\nin\n" << om;
  EXPECT_EQ(om.substr(om.size() - 6), "# EOF\n");
  // The worker's number is a label, not a series of its own.
  EXPECT_EQ(om.find("ThreadNo"), std::string::npos);
  EXPECT_EQ(om.find("mproxy_worker_threadno"), std::string::npos);
}

TEST(MetricsFormat, PrometheusTextNamesFamiliesLikeTheirSamplesAndHasNoInfoType) {
  const std::string text = FormatMetrics({Proxy("demo#1", "host#1", "3")}, MetricsFormat::kPrometheus);
  EXPECT_TRUE(Has(text, "# TYPE mproxy_remote_requests_total counter")) << text;
  EXPECT_TRUE(Has(text, "# TYPE mproxy_worker_request_info gauge")) << text;
  EXPECT_EQ(text.find("# EOF"), std::string::npos);
  EXPECT_EQ(text.find(" info\n"), std::string::npos);
}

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
    const std::string om = FormatMetrics({Proxy("a#1", "s#1", "1", c.plugin)}, MetricsFormat::kOpenMetrics);
    EXPECT_NE(om.find("plugin=\"" + c.label + "\",function="), std::string::npos) << om;
  }
}

TEST(MetricsFormat, ProxiesShareFamiliesAndOneThatDidNotAnswerIsOnlyDown) {
  ProxyMetrics down;
  down.app = "gone#1";
  down.server = "s#1";
  down.error = "no proxy";
  const std::string om =
      FormatMetrics({Proxy("a#1", "s#1", "1"), down, Proxy("b#1", "s#2", "2")}, MetricsFormat::kOpenMetrics);
  EXPECT_TRUE(Has(om, "mproxy_up{app=\"gone#1\",server=\"s#1\"} 0")) << om;
  EXPECT_EQ(om.find("gone#1"), om.rfind("gone#1")) << "only mproxy_up names the absent proxy\n" << om;
  // Each family once, its samples together.
  size_t type = om.find("# TYPE mproxy_remote_requests counter");
  ASSERT_NE(type, std::string::npos);
  EXPECT_EQ(om.find("# TYPE mproxy_remote_requests counter", type + 1), std::string::npos);
  size_t a = om.find("mproxy_remote_requests_total{app=\"a#1\"");
  size_t b = om.find("mproxy_remote_requests_total{app=\"b#1\"");
  ASSERT_NE(b, std::string::npos);
  EXPECT_EQ(b, om.find('\n', a) + 1) << "the two samples follow each other\n" << om;
}

TEST(MetricsFormat, ColumnsBeyondTheKnownOnesBecomeGauges) {
  ProxyMetrics p = Proxy("a#1", "s#1", "1");
  p.status.columns.push_back({"New Count", 'S', 255, 4});
  p.status.rows[0].push_back("12");
  p.status.columns.push_back({"note", 'S', 255, 4});
  p.status.rows[0].push_back("text, not a number");
  const std::string om = FormatMetrics({p}, MetricsFormat::kOpenMetrics);
  EXPECT_TRUE(Has(om, "# TYPE mproxy_status_new_count gauge")) << om;
  EXPECT_TRUE(Has(om, "mproxy_status_new_count{app=\"a#1\",server=\"s#1\"} 12")) << om;
  EXPECT_EQ(om.find("mproxy_status_note"), std::string::npos);
}

TEST(MetricsFormat, AcceptHeaderChoosesTheFormat) {
  EXPECT_EQ(tools::MetricsFormatForAccept(
                "application/openmetrics-text;version=1.0.0,application/openmetrics-text;version=0.0.1;q=0.75,"
                "text/plain;version=0.0.4;q=0.5,*/*;q=0.1"),
            MetricsFormat::kOpenMetrics);
  EXPECT_EQ(tools::MetricsFormatForAccept("text/plain"), MetricsFormat::kPrometheus);
  EXPECT_EQ(tools::MetricsFormatForAccept(""), MetricsFormat::kPrometheus);
}

}  // namespace
