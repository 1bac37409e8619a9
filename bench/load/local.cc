// The local part: round trips of tools through the proxy's pipe against a
// raw server with the same hops.
#include "bench/load/load.h"
#include "bench/raw_local_server.h"

namespace load {
namespace {

using raw_local::RawHandler;
using raw_local::RawReader;

// One tool: its own answer pipe, its client side of a server pipe and its
// request bytes. Kept across runs, so that its answer pipe stays cached.
struct Tool {
  PLEXA2::CNamedPipe* answers = nullptr;
  PLEXA2::CNamedPipe* requests = nullptr;
  std::string request;
  std::vector<char> buffer = std::vector<char>(kToolBufferBytes);

  bool RoundTrip() {
    if (!requests->Write(request.data(), static_cast<uint32_t>(request.size()))) {
      std::fprintf(stderr, "mproxy_load: request write to %s failed, error %d\n",
                   requests->Name().c_str(), requests->LastError());
      return false;
    }
    uint32_t count = 0;
    do {  // a heartbeat may come between
      if (!answers->Read(buffer.data(), kToolBufferBytes, count, kLocalReadTimeoutMs)) {
        std::fprintf(stderr, "mproxy_load: no answer on %s, error %d\n", answers->Name().c_str(),
                     answers->LastError());
        return false;
      }
    } while (count == mproxy::kHeartbeatLength);
    return true;
  }
};

// Threads that stay for the whole local part, one per tool: a tool's pipes
// are made and used on one thread only, for their whole life (on Windows a
// thread's pending pipe I/O ends with the thread).
class Crew {
 public:
  explicit Crew(int size) {
    for (int i = 0; i < size; ++i) threads_.emplace_back([this, i] { Loop(i); });
  }
  ~Crew() {
    {
      PLEXA2::CLockGuard guard(lock_);
      stop_ = true;
      start_.NotifyAll();
    }
    for (std::thread& t : threads_) t.join();
  }
  // Runs job(i) on thread i for every i below |count|; returns when all
  // have finished.
  void Run(int count, std::function<void(int)> job) {
    PLEXA2::CLockGuard guard(lock_);
    job_ = std::move(job);
    active_ = count;
    pending_ = count;
    ++generation_;
    start_.NotifyAll();
    while (pending_ > 0) done_.Wait(lock_, 100);
  }

 private:
  void Loop(int i) {
    uint64_t seen = 0;
    for (;;) {
      std::function<void(int)> job;
      {
        PLEXA2::CLockGuard guard(lock_);
        while (!stop_ && generation_ == seen) start_.Wait(lock_, 1000);
        if (stop_) return;
        seen = generation_;
        if (i >= active_) continue;
        job = job_;
      }
      job(i);
      PLEXA2::CLockGuard guard(lock_);
      if (--pending_ == 0) done_.NotifyAll();
    }
  }

  PLEXA2::CLock lock_;
  PLEXA2::CCondition start_, done_;
  std::function<void(int)> job_;  // guarded by lock_
  int active_ = 0, pending_ = 0;  // guarded by lock_
  uint64_t generation_ = 0;       // guarded by lock_
  bool stop_ = false;             // guarded by lock_
  std::vector<std::thread> threads_;
};

class LocalWorld {
 public:
  explicit LocalWorld(Services& s) : s_(s) {
    s.core.Register("echo", &echo_);
    std::snprintf(app_, sizeof app_, "load%d#1", static_cast<int>(PLEXA2::ProcessId()));
    std::snprintf(raw_name_, sizeof raw_name_, "load%d_raw_pipe", static_cast<int>(PLEXA2::ProcessId()));
    // Answer pipe names are machine-wide on Windows: keep ours apart from
    // other programs' by the process id.
    client_base_ = (static_cast<int>(PLEXA2::ProcessId()) % 20000) * 100;
    proxy_ = StartProxy(s, 1, false, app_, "local#1");
    if (proxy_ == nullptr) std::exit(1);
    proxy_->pipe_thread_->Start();
    proxy_->local_thread_->Start();
    while (proxy_->readTimes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    raw_server_ = new PLEXA2::CNamedPipe(raw_name_);
    if (!raw_server_->Create()) {
      std::fprintf(stderr, "mproxy_load: cannot serve %s\n", raw_name_);
      std::exit(1);
    }
    raw_queue_ = s.factory.CreateQueue();
    raw_queue_->SetMaxLength(mproxy::kQueueCapacity);
    raw_reader_ = new RawReader(raw_server_, &s.factory, raw_queue_);
    raw_handler_ = new RawHandler(raw_queue_, kIdlePopTimeoutMs);
    raw_reader_->Start();
    raw_handler_->Start();
  }

  void Shutdown() {
    StopProxy(proxy_);
    raw_queue_->Push(nullptr, nullptr, 0);
    raw_handler_->Stop(5000);
    raw_reader_->Stop(5000);
    crew_.Run(kMaxTools, [this](int i) {
      for (auto& side : tools_) {
        delete side[i].requests;
        delete side[i].answers;
      }
    });
  }

  Tool* ToolFor(bool raw, int index) {
    Tool& tool = tools_[raw][index];
    if (tool.answers != nullptr) return &tool;
    const int32_t client_no = client_base_ + (raw ? 50 : 0) + index;
    char name[mproxy::kAnswerPipeNameSize];
    FormatAnswerPipeName(name, client_no);
    tool.answers = new PLEXA2::CNamedPipe(name);
    if (!tool.answers->Create()) return nullptr;
    char server_pipe[mproxy::kServerPipeNameSize];
    FormatServerPipeName(server_pipe, app_, "local#1");
    tool.requests = new PLEXA2::CNamedPipe(raw ? raw_name_ : server_pipe);
    if (!tool.requests->Connect()) return nullptr;
    tool.request = Request(client_no);
    if (!tool.RoundTrip()) return nullptr;  // connects and caches the answer pipe
    return &tool;
  }

  // Makes the first |tools| tools of one side and their first round trip
  // (which connects and caches the answer pipe), outside any measurement.
  bool Warm(bool raw, int tools) {
    std::atomic<bool> ok{true};
    crew_.Run(tools, [&](int i) {
      if (ToolFor(raw, i) == nullptr) ok.store(false);
    });
    return ok.load();
  }

  // One slice of a local point into |into|.
  void Slice(const Options& o, bool raw, int tools, Sample& into) {
    const int64_t per_tool = std::max<int64_t>(1, o.count / o.rounds / tools);
    std::vector<std::vector<int32_t>> lat(static_cast<size_t>(tools));
    std::atomic<bool> failed{false};
    const Cost before = Cost::Now();
    const int64_t start = NowNs();
    const int64_t deadline = start + static_cast<int64_t>(o.seconds / o.rounds * 1e9);
    crew_.Run(tools, [&](int i) {
      Tool* tool = ToolFor(raw, i);
      if (tool == nullptr) {
        std::fprintf(stderr, "mproxy_load: local tool %d could not start\n", i);
        failed.store(true);
        return;
      }
      std::vector<int32_t>& mine = lat[static_cast<size_t>(i)];
      mine.reserve(static_cast<size_t>(std::min<int64_t>(per_tool, 2000000)));
      int64_t t = NowNs();
      while (static_cast<int64_t>(mine.size()) < per_tool && t < deadline) {
        if (!tool->RoundTrip()) {
          failed.store(true);
          return;
        }
        const int64_t now = NowNs();
        mine.push_back(static_cast<int32_t>(now - t));
        t = now;
      }
    });
    const int64_t elapsed = NowNs() - start;
    const Cost used = Cost::Now() - before;
    if (failed.load()) std::fprintf(stderr, "mproxy_load: a local round trip failed\n");
    std::vector<int32_t> all;
    for (auto& v : lat) all.insert(all.end(), v.begin(), v.end());
    into.Take(static_cast<int64_t>(all.size()), static_cast<double>(elapsed) / 1e9, all, used);
  }

 private:
  std::string Request(int32_t client_no) {
    IEsbMessage* m = s_.factory.CreateMessage();
    IEsbItem* route = m->GetItem(esb_tag::kLocalRoute);
    route->SetString(app_, 0);
    route->SetString("local#1", 2);
    route->SetString("echo", 3);
    m->GetItem(esb_tag::kClientNo)->SetInt(client_no, 0);
    const std::string packet = plexa::reference::BuildRequest(
        s_.pack, 2, {{"function_id", "7"}, {"plugin_id", "echo"}, {"marker", "load"}});
    m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
    int32_t length = 0;
    const char* bytes = m->GetBuffer(&length);
    std::string copy(bytes, static_cast<size_t>(length));
    m->Release();
    return copy;
  }

  Services& s_;
  plexa::reference::EchoPlugin echo_{7};  // the function the requests name
  char app_[32];
  char raw_name_[48];
  int32_t client_base_ = 0;
  CMProxy* proxy_ = nullptr;
  PLEXA2::CNamedPipe* raw_server_ = nullptr;
  IEsbQueue* raw_queue_ = nullptr;
  RawReader* raw_reader_ = nullptr;
  RawHandler* raw_handler_ = nullptr;
  Tool tools_[2][kMaxTools];  // [raw][index]; tool i used by crew thread i only
  Crew crew_{kMaxTools};
};

}  // namespace

void LocalPart(const Options& o) {
  std::printf("\n");
  Services s;
  LocalWorld world(s);
  for (int tools : o.tools) {
    if (!world.Warm(true, tools) || !world.Warm(false, tools)) {
      std::fprintf(stderr, "mproxy_load: local tools could not start\n");
      std::exit(1);
    }
    Sample raw, proxy;
    for (int r = 0; r < o.rounds; ++r) {
      world.Slice(o, true, tools, raw);
      world.Slice(o, false, tools, proxy);
    }
    for (bool is_raw : {true, false}) {
      Row row;
      row.part = "local";
      row.subject = is_raw ? "floor-raw" : "proxy";
      row.threads = tools;
      row.window = tools;
      (is_raw ? raw : proxy).Fill(row);
      Add(row);
    }
  }
  world.Shutdown();
}

}  // namespace load
