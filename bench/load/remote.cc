// The remote part: the proxy's bus intake, workers, packets and core
// against the hand-off floor, the direct call and the bare cores.
#include "bench/load/load.h"

namespace load {
namespace {

// The floor of the hand-off: as many threads as workers, each popping its
// own reference queue, running the function and answering through the same
// sender; no packets, no core.
class HandoffFloor {
 public:
  HandoffFloor(Services& s, int threads, int cost_us) : s_(s), cost_us_(cost_us) {
    for (int n = 0; n < threads; ++n) {
      IEsbQueue* q = s.factory.CreateQueue();
      q->SetMaxLength(mproxy::kQueueCapacity);
      queues_.push_back(q);
    }
    for (int n = 0; n < threads; ++n) threads_.emplace_back([this, n] { Serve(queues_[n]); });
  }
  ~HandoffFloor() {
    stop_.store(true);
    for (IEsbQueue* q : queues_) q->Push(nullptr, nullptr, 0);
    for (std::thread& t : threads_) t.join();
  }
  // The intake's rule: the first empty queue, else the shortest.
  int32_t Deliver(IEsbMessage* m) {
    IEsbQueue* chosen = queues_[0];
    int32_t best = INT32_MAX;
    for (IEsbQueue* q : queues_) {
      const int32_t length = q->GetLength();
      if (length == 0) {
        chosen = q;
        break;
      }
      if (length < best) {
        best = length;
        chosen = q;
      }
    }
    return chosen->Push(m, this, 0);
  }

 private:
  void Serve(IEsbQueue* q) {
    while (!stop_.load()) {
      IEsbMessage* m = q->Pop(kIdlePopTimeoutMs, 0, 0);
      if (m == nullptr) continue;
      BusyWaitUs(cost_us_);
      s_.sender.Send(m, nullptr);
    }
  }
  Services& s_;
  const int cost_us_;
  std::vector<IEsbQueue*> queues_;
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// One slice of a remote point into |into|.
void Slice(Services& s, const Options& o, const char* subject, int window, CMProxy* proxy,
           HandoffFloor* floor, Sample& into) {
  Options slice = o;
  slice.seconds = o.seconds / o.rounds;
  slice.count = std::max<int64_t>(1, o.count / o.rounds);
  Run run(slice.count, window);
  int64_t issued = 0;
  double seconds = 0;
  bool ok;
  const Cost before = Cost::Now();
  if (proxy != nullptr) {
    ok = Drive(s, slice, run, [proxy](IEsbMessage* m) { return proxy->OnMessage(m, nullptr); },
               &issued, &seconds);
  } else {
    ok = Drive(s, slice, run, [floor](IEsbMessage* m) { return floor->Deliver(m); }, &issued,
               &seconds);
  }
  const Cost used = Cost::Now() - before;
  if (!ok) std::fprintf(stderr, "mproxy_load: %s: answers missing\n", subject);
  if (run.busy() > 0) {
    std::fprintf(stderr, "mproxy_load: %s: %" PRId64 " busy answers\n", subject, run.busy());
  }
  into.Take(run.done(issued), seconds, run.Latencies(issued), used);
}

Row RemoteRow(const char* subject, int threads, int cost_us, int window, Sample& sample) {
  Row row;
  row.part = "remote";
  row.subject = subject;
  row.threads = threads;
  row.cost_us = cost_us;
  row.window = window;
  sample.Fill(row);
  return row;
}

// The floor of the machine: |threads| threads each running the function in
// a loop for one slice, with no hand-off at all; what the cores give.
void CoresSlice(Services& s, const Options& o, int threads, int cost_us, Sample& into) {
  const int64_t slice_ns = static_cast<int64_t>(o.seconds / o.rounds * 1e9);
  const int64_t per_thread = std::max<int64_t>(1, o.count / o.rounds / threads);
  std::atomic<int64_t> done{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> crew;
  for (int n = 0; n < threads; ++n) {
    crew.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      const int64_t end = NowNs() + slice_ns;
      int64_t mine = 0;
      while (mine < per_thread && (mine & 15 || NowNs() < end)) {
        BusyWaitUs(cost_us);
        ++mine;
      }
      done.fetch_add(mine);
    });
  }
  const Cost before = Cost::Now();
  const int64_t start = NowNs();
  go.store(true);
  for (std::thread& t : crew) t.join();
  const int64_t elapsed = NowNs() - start;
  (void)s;
  into.Take(done.load(), static_cast<double>(elapsed) / 1e9, {}, Cost::Now() - before);
}

// The function called directly in a loop, on one thread.
Row DirectFloor(Services& s, const Options& o, int cost_us) {
  s.target.cost_us.store(cost_us);
  const std::string& bytes = s.request_packet;
  IUnPacker* reader = s.pack.GetUnPacker(bytes.data(), static_cast<int32_t>(bytes.size()));
  IPacker* writer = s.pack.GetPacker(2);
  std::vector<int32_t> lat;
  lat.reserve(static_cast<size_t>(std::min<int64_t>(o.count, 4000000)));
  const int64_t start = NowNs();
  const int64_t deadline = start + static_cast<int64_t>(o.seconds * 1e9);
  int64_t n = 0, now = start;
  while (n < o.count && now < deadline) {
    writer->BeginPack();
    s.target.ProcessRequest(reader, writer);
    const int64_t t = NowNs();
    if (lat.size() < lat.capacity()) lat.push_back(static_cast<int32_t>(t - now));
    now = t;
    ++n;
  }
  writer->Release();
  reader->Release();
  Row row;
  row.part = "remote";
  row.subject = "floor-direct";
  row.threads = 1;
  row.cost_us = cost_us;
  row.window = 1;
  row.count = n;
  row.per_second = static_cast<double>(n) / (static_cast<double>(now - start) / 1e9);
  Percentiles(lat, row);
  return row;
}

}  // namespace

void RemotePart(const Options& o) {
  std::printf("\n%-7s %-14s %4s %5s %6s %10s %12s %9s %9s %9s %8s %7s\n", "part", "subject", "thr", "us",
              "window", "count", "per_second", "p50_us", "p90_us", "p99_us", "cpu_us", "spin_us");
  Services s;
  for (int cost : o.costs_us) {
    Add(DirectFloor(s, o, cost));
    s.target.cost_us.store(cost);
    for (int workers : o.workers) {
      // Both live through the point; the side not measured waits in its
      // 200 ms pops and costs nothing.
      HandoffFloor floor(s, workers, cost);
      CMProxy* proxy = StartProxy(s, workers, false, "load#1", "remote#1");
      if (proxy == nullptr) {
        std::fprintf(stderr, "mproxy_load: the proxy did not start\n");
        std::exit(1);
      }
      const int full = std::min(kWindowPerWorker * workers, mproxy::kQueueCapacity);
      for (int window : {1, full}) {
        // With the busy function and a full window, the bare cores too.
        const bool cores = cost > 0 && window == full;
        Sample floor_sample, proxy_sample, cores_sample;
        for (int r = 0; r < o.rounds; ++r) {
          Slice(s, o, "floor-handoff", window, nullptr, &floor, floor_sample);
          Slice(s, o, "proxy", window, proxy, nullptr, proxy_sample);
          if (cores) CoresSlice(s, o, workers, cost, cores_sample);
        }
        Add(RemoteRow("floor-handoff", workers, cost, window, floor_sample));
        Add(RemoteRow("proxy", workers, cost, window, proxy_sample));
        if (cores) Add(RemoteRow("floor-cores", workers, cost, window, cores_sample));
      }
      StopProxy(proxy);
    }
  }
}

}  // namespace load
