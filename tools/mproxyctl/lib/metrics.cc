// Metrics of the proxies; see metrics.h.
#include "tools/mproxyctl/lib/metrics.h"

#include <cctype>
#include <cstdlib>
#include <iterator>

namespace tools {

namespace {

enum class Kind { kCounter, kGauge, kInfo };

struct Family {
  std::string name;  // without _total / _info
  Kind kind;
  std::string help;
  std::vector<std::string> samples;  // "{labels} value"
};

struct Known {
  const char* column;
  const char* name;
  Kind kind;
  const char* help;
};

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
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  const unsigned char d = static_cast<unsigned char>(s[i + 1]);
  if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d >= 0xA0) || (c == 0xF0 && d < 0x90) ||
      (c == 0xF4 && d >= 0x90)) {
    return 0;  // overlong, surrogate or beyond U+10FFFF
  }
  return n;
}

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
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    }
  }
  return out;
}

std::string Labels(const std::vector<std::pair<const char*, std::string>>& labels) {
  std::string out = "{";
  for (size_t i = 0; i < labels.size(); ++i) {
    out += std::string(i ? "," : "") + labels[i].first + "=\"" + LabelValue(labels[i].second) + "\"";
  }
  return out + "}";
}

// A metric name from a column the tables above do not know.
std::string SanitizedName(const std::string& prefix, const std::string& column) {
  std::string out = prefix;
  for (char c : column) {
    out += std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(static_cast<unsigned char>(c)))
                                                         : '_';
  }
  return out;
}

// A decimal integer as the proxy writes it; false for anything else.
bool ParseInteger(const std::string& text, long long* out) {
  if (text.empty() || text.size() > 20) return false;
  char* end = nullptr;
  long long v = std::strtoll(text.c_str(), &end, 10);
  if (end == nullptr || *end != '\0') return false;
  *out = v;
  return true;
}

// A 32-bit counter as the unsigned number of the same bits.
long long CounterValue(long long v) { return v < 0 ? v + 4294967296LL : v; }

class Document {
 public:
  Family& Get(const std::string& name, Kind kind, const std::string& help) {
    for (Family& f : families_) {
      if (f.name == name) return f;
    }
    families_.push_back({name, kind, help, {}});
    return families_.back();
  }

  std::string Write(MetricsFormat format) const {
    std::string out;
    const bool om = format == MetricsFormat::kOpenMetrics;
    for (const Family& f : families_) {
      const char* suffix = f.kind == Kind::kCounter ? "_total" : f.kind == Kind::kInfo ? "_info" : "";
      // OpenMetrics names the family without the suffix its samples carry;
      // the older format names it like its samples, and has no info type.
      const std::string family = om ? f.name : f.name + suffix;
      const char* type = f.kind == Kind::kCounter ? "counter" : f.kind == Kind::kInfo && om ? "info" : "gauge";
      out += "# TYPE " + family + " " + type + "\n";
      out += "# HELP " + family + " " + f.help + "\n";
      for (const std::string& s : f.samples) out += f.name + suffix + s + "\n";
    }
    if (om) out += "# EOF\n";
    return out;
  }

 private:
  std::vector<Family> families_;
};

const Known* Find(const Known* begin, const Known* end, const std::string& column) {
  for (const Known* k = begin; k != end; ++k) {
    if (column == k->column) return k;
  }
  return nullptr;
}

void AddStatus(Document& doc, const ProxyMetrics& p) {
  const plexa::reference::Table& t = p.status;
  if (t.rows.empty()) return;
  for (size_t c = 0; c < t.columns.size() && c < t.rows[0].size(); ++c) {
    long long v = 0;
    if (!ParseInteger(t.rows[0][c], &v)) continue;
    const std::string& column = t.columns[c].name;
    const Known* k = Find(std::begin(kStatusColumns), std::end(kStatusColumns), column);
    Family& f = k != nullptr ? doc.Get(k->name, k->kind, k->help)
                             : doc.Get(SanitizedName("mproxy_status_", column), Kind::kGauge,
                                       "Column " + column + " of the proxy's counters.");
    f.samples.push_back(Labels({{"app", p.app}, {"server", p.server}}) + " " +
                        std::to_string(f.kind == Kind::kCounter ? CounterValue(v) : v));
  }
}

void AddThreads(Document& doc, const ProxyMetrics& p) {
  const plexa::reference::Table& t = p.threads;
  int number = -1, plugin = -1, function = -1;
  for (size_t c = 0; c < t.columns.size(); ++c) {
    const std::string& n = t.columns[c].name;
    if (n == "ThreadNo") number = static_cast<int>(c);
    if (n == "PluginId") plugin = static_cast<int>(c);
    if (n == "FunctionNo") function = static_cast<int>(c);
  }
  doc.Get("mproxy_workers", Kind::kGauge, "Worker threads of the proxy.")
      .samples.push_back(Labels({{"app", p.app}, {"server", p.server}}) + " " + std::to_string(t.rows.size()));
  for (size_t r = 0; r < t.rows.size(); ++r) {
    const auto& row = t.rows[r];
    auto cell = [&](int c) { return c >= 0 && static_cast<size_t>(c) < row.size() ? row[c] : std::string(); };
    const std::string worker = number >= 0 ? cell(number) : std::to_string(r);
    const std::string base = Labels({{"app", p.app}, {"server", p.server}, {"worker", worker}});
    for (size_t c = 0; c < t.columns.size() && c < row.size(); ++c) {
      const std::string& column = t.columns[c].name;
      long long v = 0;
      if (static_cast<int>(c) == number || static_cast<int>(c) == plugin || static_cast<int>(c) == function ||
          !ParseInteger(row[c], &v)) {
        continue;
      }
      const Known* k = Find(std::begin(kThreadColumns), std::end(kThreadColumns), column);
      Family& f = k != nullptr ? doc.Get(k->name, k->kind, k->help)
                               : doc.Get(SanitizedName("mproxy_worker_", column), Kind::kGauge,
                                         "Column " + column + " of the proxy's worker states.");
      f.samples.push_back(base + " " + std::to_string(f.kind == Kind::kCounter ? CounterValue(v) : v));
    }
    if (plugin >= 0 || function >= 0) {
      doc.Get("mproxy_worker_request", Kind::kInfo,
              "The latest request the worker began: plug-in (PluginId) and function (FunctionNo); "
              "empty and 0 before the first.")
          .samples.push_back(Labels({{"app", p.app},
                                     {"server", p.server},
                                     {"worker", worker},
                                     {"plugin", cell(plugin)},
                                     {"function", cell(function)}}) +
                             " 1");
    }
  }
}

}  // namespace

const char* MetricsContentType(MetricsFormat format) {
  return format == MetricsFormat::kOpenMetrics ? kOpenMetricsContentType : kPrometheusContentType;
}

MetricsFormat MetricsFormatForAccept(const std::string& accept) {
  return accept.find("application/openmetrics-text") != std::string::npos ? MetricsFormat::kOpenMetrics
                                                                          : MetricsFormat::kPrometheus;
}

std::string FormatMetrics(const std::vector<ProxyMetrics>& proxies, MetricsFormat format) {
  Document doc;
  Family& up = doc.Get("mproxy_up", Kind::kGauge, "Whether the proxy answered its counters and worker states (1) or not (0).");
  for (const ProxyMetrics& p : proxies) {
    up.samples.push_back(Labels({{"app", p.app}, {"server", p.server}}) + (p.up ? " 1" : " 0"));
  }
  for (const ProxyMetrics& p : proxies) {
    if (p.up) AddStatus(doc, p);
  }
  for (const ProxyMetrics& p : proxies) {
    if (p.up) AddThreads(doc, p);
  }
  return doc.Write(format);
}

std::vector<MetricsTarget> MetricsTargets(const std::string& app, const std::string& server, bool* listable) {
  std::vector<MetricsTarget> out;
  *listable = true;
  if (!app.empty() && !server.empty()) {
    out.push_back({app, server});
    return out;
  }
  std::vector<ProxyEntry> proxies;
  if (!ListProxies(&proxies)) {
    *listable = false;
    out.push_back({app.empty() ? "demo#1" : app, server.empty() ? "host#1" : server});
    return out;
  }
  for (const ProxyEntry& p : proxies) {
    if (!p.split || (!app.empty() && p.app != app) || (!server.empty() && p.server != server)) continue;
    out.push_back({p.app, p.server});
  }
  return out;
}

std::vector<MetricsTarget> LocalMetricsSource::Targets() {
  bool listable = true;
  std::vector<MetricsTarget> targets = MetricsTargets(app_, server_, &listable);
  // Forget the clients of proxies no longer listed (they ended).
  for (auto it = clients_.begin(); it != clients_.end();) {
    bool listed = false;
    for (const MetricsTarget& t : targets) listed = listed || (t.app == it->first.first && t.server == it->first.second);
    it = listed ? std::next(it) : clients_.erase(it);
  }
  return targets;
}

bool LocalMetricsSource::Ask(const MetricsTarget& target, int32_t function, uint32_t timeout_ms,
                             plexa::reference::Table* answer, std::string* error) {
  auto& client = clients_[{target.app, target.server}];
  if (client == nullptr) client = std::make_unique<LocalClient>(target.app, target.server);
  if (client->Call("mproxy", function, {}, timeout_ms, answer, error) == CallStatus::kOk) return true;
  client.reset();
  return false;
}

std::vector<ProxyMetrics> MetricsCollector::Collect() {
  std::lock_guard<std::mutex> guard(lock_);
  std::vector<ProxyMetrics> out;
  for (const MetricsTarget& target : source_->Targets()) {
    ProxyMetrics p;
    p.app = target.app;
    p.server = target.server;
    p.up = true;
    for (int32_t function : {1, 2}) {
      plexa::reference::Table& t = function == 1 ? p.status : p.threads;
      std::string error;
      if (!source_->Ask(target, function, timeout_ms_, &t, &error)) {
        p.error = error;
      } else if (t.return_code != 0) {
        const std::string* info = t.Find("error_info");
        p.error = "function " + std::to_string(function) + " failed" + (info ? ": " + *info : "");
      } else {
        continue;
      }
      p.up = false;
      break;
    }
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace tools
