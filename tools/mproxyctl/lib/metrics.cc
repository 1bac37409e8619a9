// Metrics of the proxies; see metrics.h.
#include "tools/mproxyctl/lib/metrics.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <iterator>
#include <set>
#include <thread>
#include <tuple>

namespace tools {

namespace {

// The kind fixes three things later on: the suffix of the sample names (_total, _info or none),
// the word in the TYPE line, and whether a negative column value is rewritten as an unsigned one.
enum class Kind { kCounter, kGauge, kInfo };

// A family gathers its samples from many calls, proxy by proxy, and is written as one block,
// because both text formats want the lines of a family together.
struct Family {
  std::string name;  // without _total / _info
  Kind kind;
  std::string help;
  // Each entry is put straight behind the sample name, so one without labels has to begin with its
  // own space, as the exporter's figures do.
  std::vector<std::string> samples;  // "{labels} value"
};

// The column is matched exactly, case included. The name leaves out _total, since Document::Write
// adds the suffix that the kind calls for.
struct Known {
  const char* column;
  const char* name;
  Kind kind;
  const char* help;
};

// The metric names follow what is counted and not the column's wording: worker_wake_times, for
// instance, becomes mproxy_local_takes. A numeric status column without an entry here is still
// published, but as a gauge whose name is built from the column.
constexpr Known kStatusColumns[] = {
    {"local_req_count", "mproxy_local_requests", Kind::kCounter,
     "Requests read from the proxy's pipe and queued for the local thread (local_req_count)."},
    {"local_res_count", "mproxy_local_answers", Kind::kCounter,
     "Answers the local thread packed for a tool's answer pipe (local_res_count)."},
    {"req_count", "mproxy_remote_requests", Kind::kCounter,
     "Bus messages a worker took with a non-empty request packet (req_count)."},
    {"res_count", "mproxy_remote_answers", Kind::kCounter,
     "Answers the workers were about to send over the bus (res_count)."},
    {"Remote_wake_times", "mproxy_worker_takes", Kind::kCounter,
     "Messages the workers took from their queues (Remote_wake_times)."},
    {"local_wake_times", "mproxy_pipe_reads", Kind::kCounter,
     "Successful reads from the proxy's pipe (local_wake_times)."},
    {"worker_wake_times", "mproxy_local_takes", Kind::kCounter,
     "Messages the local thread took from the local queue (worker_wake_times)."},
    {"readTimes", "mproxy_pipe_read_attempts", Kind::kCounter,
     "Read attempts on the proxy's pipe (readTimes)."},
};

// Consulted for the worker table only. ThreadNo, PluginId and FunctionNo need no entry, because
// AddThreads leaves them out before it looks here.
constexpr Known kThreadColumns[] = {
    {"ProcessTimes", "mproxy_worker_messages", Kind::kCounter,
     "Messages the worker took from its queue (ProcessTimes)."},
    {"QueLen", "mproxy_worker_queue_length", Kind::kGauge,
     "Messages waiting in the worker's queue (QueLen)."},
};

// The number of bytes of the valid UTF-8 sequence at |i|, 0 when none.
size_t Utf8Sequence(const std::string& s, size_t i) {
  const unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  // A sequence cut off by the end of the text counts as invalid. This check also keeps the reads
  // of the following bytes, including the second byte below, inside the string.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  const unsigned char d = static_cast<unsigned char>(s[i + 1]);
  // The lead byte narrows what the second may be. E0 80 80 would be a longer spelling of U+0000
  // and ED A0 80 would be the surrogate U+D800, though both have well-formed continuation bytes.
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
      (c == 0xF4 && d >= 0x90)) {
    return 0;  // overlong, surrogate or beyond U+10FFFF
  }
  return n;
}

// Works from left to right, taking one byte or one whole sequence per step. Help texts go through
// here too, so a change to the escapes also changes HelpText, which undoes one of them for the
// older format.
std::string LabelValue(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c), ++i;
    } else if (size_t n = Utf8Sequence(text, i)) {
      out.append(text, i, n), i += n;
    } else {  // the byte as the character of the same number (U+0080..U+00FF)
      // Splits the eight bits over two bytes. A lone E9 gives C0 | 3 = C3 and then 80 | 29 = A9,
      // which is U+00E9. Only one input byte is consumed, so the next one is judged afresh.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    }
  }
  return out;
}

// Label names are written as they stand and only the values are escaped, so the names must be
// valid label names already. Two labels come out as {app="a",server="b"}, and an empty list as {}.
std::string Labels(const std::vector<std::pair<const char*, std::string>>& labels) {
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    out += std::string(i ? "," : "") + labels[i].first + "=\"" + LabelValue(labels[i].second) + "\"";
  }
  return out + "}";
}

using LabelList = std::vector<std::pair<const char*, std::string>>;

// The labels naming |p|: app and server, with machine and pid where
// another proxy of the document has the same app and server (OpenMetrics
// forbids two samples of one family with the same labels).
LabelList HostLabels(const ProxyMetrics& p, bool repeated) {
  LabelList out = {{"app", p.app}, {"server", p.server}};
  if (repeated) {
    out.push_back({"machine", p.machine});
    out.push_back({"pid", std::to_string(p.pid)});
  }
  return out;
}

// A # HELP text: UTF-8 as label values are, with the escapes of |format|
// (backslash and newline in both; the double quote in OpenMetrics only).
std::string HelpText(const std::string& text, MetricsFormat format) {
  std::string utf8 = LabelValue(text);  // escapes \\, \" and \n
  if (format == MetricsFormat::kOpenMetrics) return utf8;
  std::string out;
  for (size_t i = 0; i < utf8.size(); ++i) {
    // Dropping only the backslash leaves the quote to be copied by the next round.
    if (utf8[i] == '\\' && i + 1 < utf8.size() && utf8[i + 1] == '"') continue;  // 0.0.4 keeps " as it is
    out += utf8[i];
    // Copies both characters of an escape at once, so that the second backslash of an escaped
    // backslash is not taken for the start of another escape. A source text of backslash and quote
    // arrives as \\\" and leaves as \\".
    if (utf8[i] == '\\' && i + 1 < utf8.size()) out += utf8[++i];
  }
  return out;
}

// A metric name from a column the tables above do not know.
std::string SanitizedName(const std::string& prefix, const std::string& column) {
  // Different columns can end up with the same name here, as Que-Len and que_len do. Document::Get
  // tells them apart by their origin, so this function need not be unique.
  std::string out = prefix;
  for (char c : column) {
    out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                                         : '_';
  }
  return out;
}

// Eight hex digits of the FNV-1a hash of |text|: a stable suffix.
std::string ShortHash(const std::string& text) {
  // The multiplication is meant to wrap at 32 bits, as this hash is defined. The result depends on
  // the text alone, so a suffixed family keeps its name from one scrape and one run to the next.
  uint32_t h = 2166136261u;
  for (unsigned char c : text) h = (h ^ c) * 16777619u;
  char out[9];
  std::snprintf(out, sizeof out, "%08x", h);
  return out;
}

// Whole numbers are written without decimals and others with three: 1700000000 stays as it is and
// 0.12345 becomes 0.123. The value must lie within the range of long long, or the cast is
// undefined. A double with a fraction is below 2^53 in size, so its text fits the buffer.
std::string Number(double v) {
  char out[32];
  if (v == static_cast<double>(static_cast<long long>(v))) return std::to_string(static_cast<long long>(v));
  std::snprintf(out, sizeof out, "%.3f", v);
  return out;
}

// A decimal integer as the proxy writes it; false for anything else.
bool ParseInteger(const std::string& text, long long* out) {
  // The empty text has to be refused here, since strtoll would turn it into 0 and leave the end
  // pointer on the terminator. Twenty characters are the length of the smallest long long, sign
  // included.
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  // The number must reach the end of the text, so 12ms and 1.5 are refused, and the output is left
  // as it was.
  if (end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

// A 32-bit counter as the unsigned number of the same bits.
long long CounterValue(long long v) { return v < 0 ? v + 4294967296LL : v; }

// The names a family of |kind| takes: its own and its samples'.
std::vector<std::string> NamesOf(const std::string& name, Kind kind) {
  // A counter x claims x, x_total and x_created, the last because OpenMetrics reserves it for the
  // counter's creation time. Claiming all of them keeps a gauge called x_total from clashing with
  // the counter's samples.
  if (kind == Kind::kCounter) return {name, name + "_total", name + "_created"};
  if (kind == Kind::kInfo) return {name, name + "_info"};
  return {name};
}

// Callers fetch a family with Get and append finished samples to it, and Write then prints the
// families in the order they were first fetched. The origin, not the name, identifies a family, so
// the same column of several proxies shares one, while two columns that merely sanitize alike do
// not.
class Document {
 public:
  // The family |origin| (what it is made from, e.g. a column) writes to:
  // |name| unless that or one of its sample names belongs to a family of
  // another origin, else |name| with a suffix from |origin|.
  Family& Get(const std::string& name, Kind kind, const std::string& help, const std::string& origin) {
    auto known = origins_.find(origin);
    // For a known origin the name, kind and help passed in are ignored. That is why FormatMetrics
    // can register a family with its help text once and fetch it later with an empty one.
    if (known != origins_.end()) return families_[known->second];
    std::string chosen = name;
    // The first try hashes the origin alone and the later ones append 1, 2 and so on, until none
    // of the names that the kind needs is taken.
    for (int attempt = 0; Taken(chosen, kind); ++attempt) {
      chosen = name + "_" + ShortHash(origin + (attempt ? std::to_string(attempt) : ""));
    }
    for (const std::string& n : NamesOf(chosen, kind)) taken_.insert(n);
    // The size before the push is the index the new family is about to get, so this line must stay
    // ahead of push_back.
    origins_[origin] = families_.size();
    families_.push_back({chosen, kind, help, {}});
    return families_.back();
  }

  std::string Write(MetricsFormat format) const {
    std::string out;
    const bool om = format == MetricsFormat::kOpenMetrics;
    for (const Family& f : families_) {
      // A registered family may stay empty, such as mproxy_build when every proxy is down, and
      // then gets no header lines.
      if (f.samples.empty()) continue;
      const char* suffix = f.kind == Kind::kCounter ? "_total" : f.kind == Kind::kInfo ? "_info" : "";
      // OpenMetrics names the family without the suffix its samples carry;
      // the older format names it like its samples, and has no info type.
      const std::string family = om ? f.name : f.name + suffix;
      // For the build family OpenMetrics gets "# TYPE mproxy_build info" and the older format "#
      // TYPE mproxy_build_info gauge". The sample line is mproxy_build_info in both.
      const char* type = f.kind == Kind::kCounter ? "counter" : f.kind == Kind::kInfo && om ? "info" : "gauge";
      out += "# TYPE " + family + " " + type + "\n";
      out += "# HELP " + family + " " + HelpText(f.help, format) + "\n";
      for (const std::string& s : f.samples) out += f.name + suffix + s + "\n";
    }
    // OpenMetrics requires this closing line, by which a reader can tell a complete document from
    // a truncated one.
    if (om) out += "# EOF\n";
    return out;
  }

 private:
  bool Taken(const std::string& name, Kind kind) const {
    for (const std::string& n : NamesOf(name, kind)) {
      if (taken_.count(n) != 0) return true;
    }
    return false;
  }

  std::deque<Family> families_;  // a deque: Get's references stay valid
  std::map<std::string, size_t> origins_;
  // Holds the sample names as well as the family names, as NamesOf lists them.
  std::set<std::string> taken_;
};

const Known* Find(const Known* begin, const Known* end, const std::string& column) {
  for (const Known* k = begin; k != end; ++k) {
    if (column == k->column) return k;
  }
  return nullptr;
}

// Only the first row is read, as the counters belong to the proxy as a whole. Columns that do not
// hold an integer are passed over without a word.
void AddStatus(Document& doc, const ProxyMetrics& p, const std::string& labels) {
  const plexa::reference::Table& t = p.status;
  if (t.rows.empty()) return;
  // Both limits are needed, because a row may have fewer cells than the table has columns.
  for (size_t c = 0; c < t.columns.size() && c < t.rows[0].size(); ++c) {
    long long v = 0;
    if (!ParseInteger(t.rows[0][c], &v)) continue;
    const std::string& column = t.columns[c].name;
    const Known* k = Find(std::begin(kStatusColumns), std::end(kStatusColumns), column);
    // The status: prefix keeps this origin apart from worker:, so a column that occurs in both
    // tables gets a family for each.
    Family& f = k != nullptr ? doc.Get(k->name, k->kind, k->help, std::string("status:") + column)
                             : doc.Get(SanitizedName("mproxy_status_", column), Kind::kGauge,
                                       "Column " + column + " of the proxy's counters.", "status:" + column);
    // A counter cell of -1 is written as 4294967295, while a gauge keeps its sign. The kind is
    // read from the family, which covers known and unknown columns alike.
    f.samples.push_back(labels + " " + std::to_string(f.kind == Kind::kCounter ? CounterValue(v) : v));
  }
}

void AddThreads(Document& doc, const ProxyMetrics& p, const LabelList& host) {
  const plexa::reference::Table& t = p.threads;
  // The columns are found by name, so their order in the answer does not matter. -1 stands for a
  // column that is absent, and it never equals a column index in the loop below.
  int number = -1, plugin = -1, function = -1;
  for (size_t c = 0; c < t.columns.size(); ++c) {
    const std::string& n = t.columns[c].name;
    if (n == "ThreadNo") number = static_cast<int>(c);
    if (n == "PluginId") plugin = static_cast<int>(c);
    if (n == "FunctionNo") function = static_cast<int>(c);
  }
  // An answer without rows still gives a sample, with the value 0.
  doc.Get("mproxy_workers", Kind::kGauge, "Worker threads of the proxy.", "workers")
      .samples.push_back(Labels(host) + " " + std::to_string(t.rows.size()));
  for (size_t r = 0; r < t.rows.size(); ++r) {
    const auto& row = t.rows[r];
    LabelList labels = host;
    // Without a ThreadNo cell the row's position serves as the label, so that the workers' samples
    // still differ from one another.
    labels.push_back({"worker", number >= 0 && static_cast<size_t>(number) < row.size() ? row[number]
                                                                                       : std::to_string(r)});
    const std::string base = Labels(labels);
    for (size_t c = 0; c < t.columns.size() && c < row.size(); ++c) {
      const std::string& column = t.columns[c].name;
      long long v = 0;
      // The latest request's plug-in and function change with every
      // request: as labels they would churn series, as values they mean nothing.
      if (static_cast<int>(c) == number || static_cast<int>(c) == plugin || static_cast<int>(c) == function ||
          !ParseInteger(row[c], &v)) {
        continue;
      }
      const Known* k = Find(std::begin(kThreadColumns), std::end(kThreadColumns), column);
      Family& f = k != nullptr ? doc.Get(k->name, k->kind, k->help, "worker:" + column)
                               : doc.Get(SanitizedName("mproxy_worker_", column), Kind::kGauge,
                                         "Column " + column + " of the proxy's worker states.", "worker:" + column);
      f.samples.push_back(base + " " + std::to_string(f.kind == Kind::kCounter ? CounterValue(v) : v));
    }
  }
}

void AddExporter(Document& doc, const ExporterStats& s) {
  doc.Get("mproxy_exporter_hosts_known", Kind::kGauge,
          "Proxies the exporter asked: found, remembered within the retention, and named.", "exporter:known")
      .samples.push_back(" " + std::to_string(s.hosts_known));
  doc.Get("mproxy_exporter_hosts_answering", Kind::kGauge, "Proxies that answered in time.", "exporter:answering")
      .samples.push_back(" " + std::to_string(s.hosts_answering));
  doc.Get("mproxy_exporter_collection_seconds", Kind::kGauge, "How long asking the proxies took.",
          "exporter:seconds")
      .samples.push_back(" " + Number(s.collection_seconds));
  doc.Get("mproxy_exporter_discovery_ok", Kind::kGauge,
          "Whether the latest search for proxies worked (1) or failed, e.g. the broker is gone (0).",
          "exporter:discovery")
      .samples.push_back(s.discovery_ok ? " 1" : " 0");
}

}  // namespace

// The result starts as down with no error text. SettleProxyMetrics decides both once the answers
// are in.
ProxyMetrics MetricsOf(const MetricsTarget& target) {
  ProxyMetrics p;
  p.app = target.app;
  p.server = target.server;
  p.machine = target.machine;
  p.pid = target.pid;
  p.start_time_s = target.start_time_s;
  p.module_version = target.module_version;
  return p;
}

const char* MetricsContentType(MetricsFormat format) {
  return format == MetricsFormat::kOpenMetrics ? kOpenMetricsContentType : kPrometheusContentType;
}

// A plain substring search: the type may stand anywhere in the list, and an empty header gives the
// Prometheus format.
MetricsFormat MetricsFormatForAccept(const std::string& accept) {
  return accept.find("application/openmetrics-text") != std::string::npos ? MetricsFormat::kOpenMetrics
                                                                          : MetricsFormat::kPrometheus;
}

std::string FormatMetrics(const std::vector<ProxyMetrics>& proxies, MetricsFormat format,
                          const FormatOptions& options) {
  Document doc;
  // The fixed families first, so that no column's family takes their names.
  doc.Get("mproxy_up", Kind::kGauge, "Whether the proxy answered its counters and worker states (1) or not (0).",
          "up");
  doc.Get("mproxy_build", Kind::kInfo,
          "The exporter's version (tool_version) and the proxy module's (module_version).", "build");
  doc.Get("mproxy_start_time_seconds", Kind::kGauge, "When the proxy's process started, in seconds since the epoch.",
          "start");
  doc.Get("mproxy_workers", Kind::kGauge, "Worker threads of the proxy.", "workers");
  std::map<std::pair<std::string, std::string>, int> seen;
  for (const ProxyMetrics& p : proxies) ++seen[{p.app, p.server}];
  std::vector<LabelList> hosts;
  // The counts must be complete before the first labels are made, so that both proxies of a pair
  // get machine and pid, not just the second.
  for (const ProxyMetrics& p : proxies) hosts.push_back(HostLabels(p, seen[{p.app, p.server}] > 1));
  for (size_t i = 0; i < proxies.size(); ++i) {
    // Every proxy gets this sample, including those that are down. It is the only one a proxy that
    // is down has.
    doc.Get("mproxy_up", Kind::kGauge, "", "up").samples.push_back(Labels(hosts[i]) + (proxies[i].up ? " 1" : " 0"));
  }
  for (size_t i = 0; i < proxies.size(); ++i) {
    const ProxyMetrics& p = proxies[i];
    // When one function answered and the other failed, the proxy is down and the half that did
    // arrive is not published either.
    if (!p.up) continue;
    LabelList build = hosts[i];
    build.push_back({"tool_version", options.tool_version});
    build.push_back({"module_version", p.module_version.empty() ? "unknown" : p.module_version});
    doc.Get("mproxy_build", Kind::kInfo, "", "build").samples.push_back(Labels(build) + " 1");
    // An unknown start time is 0 and is left out, as it would otherwise read as a start in 1970.
    if (p.start_time_s > 0) {
      doc.Get("mproxy_start_time_seconds", Kind::kGauge, "", "start")
          .samples.push_back(Labels(hosts[i]) + " " + Number(p.start_time_s));
    }
  }
  // A pass of its own over all proxies puts every status family ahead of the families that the
  // worker columns create.
  for (size_t i = 0; i < proxies.size(); ++i) {
    if (proxies[i].up) AddStatus(doc, proxies[i], Labels(hosts[i]));
  }
  for (size_t i = 0; i < proxies.size(); ++i) {
    if (proxies[i].up) AddThreads(doc, proxies[i], hosts[i]);
  }
  if (options.exporter != nullptr) AddExporter(doc, *options.exporter);
  return doc.Write(format);
}

std::vector<MetricsTarget> MetricsTargets(const std::string& app, const std::string& server, bool* listable) {
  std::vector<MetricsTarget> out;
  *listable = true;
  if (!app.empty() && !server.empty()) {
    // With both identities given nothing is looked up, so a proxy that is not running is still a
    // target and shows up as down.
    out.push_back(TargetNamed(app, server));
    return out;
  }
  std::vector<ProxyEntry> proxies;
  if (!ListProxies(&proxies)) {
    *listable = false;
    out.push_back(TargetNamed(app.empty() ? "demo#1" : app, server.empty() ? "host#1" : server));
    return out;
  }
  const double now = static_cast<double>(std::time(nullptr));
  for (const ProxyEntry& p : proxies) {
    if (!p.split || (!app.empty() && p.app != app) || (!server.empty() && p.server != server)) continue;
    MetricsTarget t = TargetNamed(p.app, p.server);
    t.pid = p.pid > 0 ? p.pid : 0;
    // The start is cut to whole seconds: with now at 1000 and an uptime of 0.5 it is 999. A
    // negative uptime counts as unknown and leaves 0.
    if (p.uptime_s >= 0) t.start_time_s = static_cast<double>(static_cast<long long>(now - p.uptime_s));
    out.push_back(t);
  }
  return out;
}

// The status answer is judged first, and the first failure supplies the error text. If function 1
// is fine and function 2 returns -1 with error_info "busy", the text is "function 2 failed: busy".
// A table's return code is looked at only if its answer arrived.
void SettleProxyMetrics(ProxyMetrics* p, bool status_answered, const std::string& status_error,
                        bool threads_answered, const std::string& threads_error) {
  p->up = false;
  const std::pair<bool, const std::string*> answered[] = {{status_answered, &status_error},
                                                          {threads_answered, &threads_error}};
  for (int function : {1, 2}) {
    const plexa::reference::Table& t = function == 1 ? p->status : p->threads;
    if (!answered[function - 1].first) {
      p->error = *answered[function - 1].second;
      return;
    }
    if (t.return_code != 0) {
      const std::string* info = t.Find("error_info");
      p->error = "function " + std::to_string(function) + " failed" + (info ? ": " + *info : "");
      return;
    }
  }
  p->up = true;
}

bool LocalMetricsSource::Targets(std::vector<MetricsTarget>* targets, std::string* error) {
  (void)error;
  // The flag is not passed on: when pipes cannot be listed, the fallback target counts as found,
  // so this source never reports a failed discovery.
  bool listable = true;
  *targets = MetricsTargets(app_, server_, &listable);
  // Forget the clients of proxies no longer listed (they ended).
  std::lock_guard<std::mutex> guard(lock_);
  // A client lent to a running collection is not in the map, so it is not dropped here and may be
  // put back afterwards.
  for (auto it = clients_.begin(); it != clients_.end();) {
    bool listed = false;
    for (const MetricsTarget& t : *targets) listed = listed || (t.app == it->first.first && t.server == it->first.second);
    it = listed ? std::next(it) : clients_.erase(it);
  }
  return true;
}

// The client leaves the map while it is in use, which keeps each one to a single thread. A second
// collection that asks the same proxy meanwhile finds none and makes its own.
std::unique_ptr<LocalClient> LocalMetricsSource::TakeClient(const MetricsTarget& target) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = clients_.find({target.app, target.server});
  if (it == clients_.end() || it->second == nullptr) return std::make_unique<LocalClient>(target.app, target.server);
  std::unique_ptr<LocalClient> client = std::move(it->second);
  clients_.erase(it);
  return client;
}

void LocalMetricsSource::ReturnClient(const MetricsTarget& target, std::unique_ptr<LocalClient> client) {
  std::lock_guard<std::mutex> guard(lock_);
  // If two collections asked the same proxy, the later return replaces the earlier client, which
  // is destroyed.
  clients_[{target.app, target.server}] = std::move(client);
}

void LocalMetricsSource::AskAll(const std::vector<MetricsTarget>& targets, uint32_t budget_ms,
                                std::vector<ProxyMetrics>* out) {
  out->clear();
  // All entries are made before any thread starts, because the threads hold pointers into the
  // vector and its growth would move the elements.
  for (const MetricsTarget& t : targets) out->push_back(MetricsOf(t));
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(budget_ms);
  auto ask = [this, until](const MetricsTarget& target, ProxyMetrics* p) {
    std::unique_ptr<LocalClient> client = TakeClient(target);
    bool answered[2] = {false, false};
    std::string errors[2];
    for (int function : {1, 2}) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      plexa::reference::Table& t = function == 1 ? p->status : p->threads;
      // Both functions share one deadline, so the second gets what the first left over. Nothing
      // left must end the loop here, as a negative count cast to unsigned would become a very long
      // wait.
      if (left.count() <= 0) {
        errors[function - 1] = "no answer within the collection's deadline";
        break;
      }
      answered[function - 1] = client->Call("mproxy", function, {}, static_cast<uint32_t>(left.count()), &t,
                                            &errors[function - 1]) == CallStatus::kOk;
      // After a failed first function the second is not asked. Its error text stays empty, which
      // does no harm because the first failure is the one reported.
      if (!answered[function - 1] || t.return_code != 0) break;
    }
    SettleProxyMetrics(p, answered[0], errors[0], answered[1], errors[1]);
    // A client goes back only if both answers arrived; a non-zero return code from function 2 does
    // not prevent that. Otherwise it is destroyed here, and the next collection starts with a new
    // one.
    if (answered[0] && answered[1]) ReturnClient(target, std::move(client));
  };
  std::vector<std::thread> threads;
  // The last target is asked on the calling thread, so three targets need two extra threads and a
  // single one needs none. Writing i + 1 on the left avoids the wrap of size() - 1 when there are
  // no targets.
  for (size_t i = 0; i + 1 < targets.size(); ++i) threads.emplace_back(ask, std::cref(targets[i]), &(*out)[i]);
  if (!targets.empty()) ask(targets.back(), &out->back());
  // The threads use the caller's targets and write into its vector, so all must have ended before
  // this returns.
  for (std::thread& t : threads) t.join();
}

bool LocalMetricsSource::CallOne(const MetricsTarget& target, const std::string& plugin, int32_t function,
                                 uint32_t budget_ms, plexa::reference::Table* answer, std::string* error) {
  std::unique_ptr<LocalClient> client = TakeClient(target);
  // Only the arrival of an answer counts here, so the caller has to check the return code in the
  // table. On failure the client is dropped.
  if (client->Call(plugin, function, {}, budget_ms, answer, error) != CallStatus::kOk) return false;
  ReturnClient(target, std::move(client));
  return true;
}

namespace {

// The start time is left out on purpose, as it can differ between two discoveries of one process.
// Unknown pids are 0 and compare equal.
bool SameProcess(const MetricsTarget& a, const MetricsTarget& b) {
  return a.app == b.app && a.server == b.server && a.machine == b.machine && a.pid == b.pid;
}

}  // namespace

bool MetricsCollector::Refresh() {
  // Held for the whole search, whereas lock_ is taken only once the search is over, so readers of
  // the known list need not wait for a slow one. The order is always refresh_lock_ and then lock_.
  std::lock_guard<std::mutex> one(refresh_lock_);
  std::vector<MetricsTarget> found;
  std::string error;
  const bool ok = source_->Targets(&found, &error);
  const auto now = options_.now();
  std::lock_guard<std::mutex> guard(lock_);
  // Set after a failed search too, so Known() does not start another one on each call.
  found_once_ = true;
  discovery_ok_ = ok;
  discovery_error_ = ok ? std::string() : error;
  if (!ok) return false;
  std::set<std::pair<std::string, std::string>> identities;
  for (const MetricsTarget& t : found) identities.insert({t.app, t.server});
  std::vector<Remembered> next;
  for (const MetricsTarget& t : found) {
    Remembered r{t, now};
    for (const Remembered& old : known_) {
      // The start time as first seen: a new discovery's differs by its delay.
      if (SameProcess(old.target, t) && old.target.start_time_s > 0) r.target.start_time_s = old.target.start_time_s;
    }
    next.push_back(r);
  }
  for (const Remembered& old : known_) {
    bool still = false;
    for (const MetricsTarget& t : found) still = still || SameProcess(old.target, t);
    // Kept while within the retention, unless a process of the same
    // identities was found (a restart replaces it).
    if (!still && identities.count({old.target.app, old.target.server}) == 0 &&
        now - old.last_seen <= std::chrono::seconds(options_.retention_s)) {
      // The old entry keeps its last_seen, so the retention runs from the last real sighting: with
      // 300 seconds it is still kept at exactly 300 and gone at the first refresh after that.
      next.push_back(old);
    }
  }
  known_ = std::move(next);
  return true;
}

std::vector<MetricsTarget> MetricsCollector::Known() {
  bool found_once = false;
  {
    // The lock must be released before Refresh is called, because Refresh takes it itself and a
    // std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> guard(lock_);
    found_once = found_once_;
  }
  if (!found_once) Refresh();
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<MetricsTarget> out;
  for (const Remembered& r : known_) out.push_back(r.target);
  // A fixed order that does not depend on how discovery listed the proxies. Static targets not
  // among them follow at the end, in the order given.
  std::sort(out.begin(), out.end(), [](const MetricsTarget& a, const MetricsTarget& b) {
    return std::tie(a.server, a.app, a.machine, a.pid) < std::tie(b.server, b.app, b.machine, b.pid);
  });
  for (const MetricsTarget& s : options_.static_targets) {
    bool found = false;
    for (const Remembered& r : known_) {
      // A static target without an app is covered by any known proxy with its server identity.
      // Otherwise it is added as given, with the app still empty.
      found = found || (r.target.server == s.server && (s.app.empty() || r.target.app == s.app));
    }
    if (!found) out.push_back(s);
  }
  return out;
}

Collection MetricsCollector::Ask(const std::vector<MetricsTarget>& targets, uint32_t budget_ms) {
  Collection c;
  const auto started = std::chrono::steady_clock::now();
  std::string why;
  if (!source_->Reachable(&why)) {
    c.ok = false;
    c.error = why;
    c.stats.discovery_ok = false;
    return c;
  }
  // The caller may shorten the configured time-out but not extend it.
  source_->AskAll(targets, std::min(budget_ms, options_.timeout_ms), &c.proxies);
  c.stats.hosts_known = c.proxies.size();
  for (const ProxyMetrics& p : c.proxies) c.stats.hosts_answering += p.up ? 1 : 0;
  c.stats.collection_seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  return c;
}

Collection MetricsCollector::Collect(uint32_t budget_ms, bool refresh) {
  if (refresh) Refresh();
  const std::vector<MetricsTarget> targets = Known();
  bool ok = false;
  std::string error;
  {
    // Read after Known(), which may itself have run the first discovery and set these values.
    std::lock_guard<std::mutex> guard(lock_);
    ok = discovery_ok_;
    error = discovery_error_;
  }
  // A failed discovery with nothing known would be an empty fleet; with
  // hosts known, they are asked and the failure is a figure of its own.
  if (!ok && targets.empty()) {
    Collection c;
    c.ok = false;
    c.error = error;
    c.stats.discovery_ok = false;
    return c;
  }
  Collection c = Ask(targets, budget_ms);
  // Both must hold: the result of the last discovery must not hide that Ask found the source
  // unreachable.
  c.stats.discovery_ok = c.stats.discovery_ok && ok;
  return c;
}

Collection MetricsCollector::CollectOne(const std::string& app, const std::string& server, uint32_t budget_ms) {
  std::vector<MetricsTarget> targets;
  for (const MetricsTarget& t : Known()) {
    // The outside identities only select among known targets. With an empty app several proxies
    // can match, and all of them are asked.
    if (t.server == server && (app.empty() || t.app == app)) targets.push_back(t);
  }
  if (targets.empty()) {
    Collection c;
    c.known = false;
    c.error = "no host " + (app.empty() ? server : app + " / " + server) +
              " is known (found, remembered or named with --target)";
    return c;
  }
  Collection c = Ask(targets, budget_ms);
  // Taken only after the answers are in, so that a slow proxy does not hold up other threads.
  std::lock_guard<std::mutex> guard(lock_);
  c.stats.discovery_ok = c.stats.discovery_ok && discovery_ok_;
  return c;
}

}  // namespace tools
