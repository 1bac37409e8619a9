// The bus intake: CMProxy::OnMessage handing a request to a worker queue,
// measured in the three states a bus thread meets.
//
//   BM_OnMessageNotStarted/N   workers not started (nobody to wake): the
//                              intake's own cost; the queues are drained
//                              outside the timed region.
//   BM_OnMessageIdleWorkers/N  N workers started and asleep in their queues:
//                              every call wakes one. Each call alternates
//                              with the floor, a bare Push into a reference
//                              queue whose one consumer sleeps in its Pop
//                              (push-and-wake), each first in turn, so that
//                              both meet the same machine; "floor_p50_ns"
//                              and "ratio_p50" tell.
//   BM_OnMessageBusyWorkers/N  N workers kept busy by a window of requests
//                              in flight, each answered by a function of
//                              10 us: sustained load, where the workers
//                              find their next request without a wake-up.
//                              "wakes_per_call" tells how often a call still
//                              had a sleeper to wake.
//
// Per call: "p50_ns"/"p99_ns" from a clock read around every call (the
// idle and busy forms) or the mean ("time_per_call"), and the heap
// allocations made by the calling thread during the calls
// ("allocs_per_call"), counted by this program's allocator entry points
// (malloc and operator new alike). The intake should allocate nothing. The
// program prints the cores of its affinity mask first (run it under taskset).
#include <cstdio>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "bench/affinity.h"
#include "bench/alloc_count.h"
#include "framework/reference/hosted_plugin.h"
#include "framework/reference/reference.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/plugin/mproxy_ioc.h"
#include "mproxy/remote/remote_thread.h"

// The plug-in's init entry point, linked from the proxy's library.
extern "C" int32_t MProxyInit(IKnown* instance, void* reserved);

namespace {

using plexa::reference::Queue;

// Requests per timed batch of the not-started form: fewer than one queue
// holds, so that even one worker takes them all.
constexpr int kBatch = 256;
// The management function's busy time under sustained load (us).
constexpr int kBusyCostUs = 10;
// Requests in flight per worker under sustained load: enough that a worker
// rarely runs dry, far below the 512 a queue holds.
constexpr int kBusyWindowPerWorker = 4;
// Bound of every wait for an answer or a sleeper (ns), so that a fault ends
// the benchmark with an error instead of hanging.
constexpr int64_t kWaitBoundNs = 5'000'000'000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void BusyWaitUs(int us) {
  const int64_t end = NowNs() + static_cast<int64_t>(us) * 1000;
  while (NowNs() < end) {
  }
}

// Polls |done| (yielding) until it holds; false after kWaitBoundNs.
template <typename Done>
bool Await(Done done) {
  const int64_t end = NowNs() + kWaitBoundNs;
  while (!done()) {
    if (NowNs() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// The target plug-in: busy for |cost_us|, then one answer column.
class WorkManager final : public plexa::reference::ManagerBase {
 public:
  int32_t ProcessRequest(IUnPacker*, IPacker* answer) override {
    const int cost = cost_us.load(std::memory_order_relaxed);
    if (cost > 0) BusyWaitUs(cost);
    answer->AddField("result", 'S', 255, 4);
    answer->AddStr("ok");
    return 0;
  }
  std::atomic<int> cost_us{0};
};

// Takes the answers: counts and releases them.
class CountingSender final : public IMessageSender {
 public:
  int32_t Send(IEsbMessage* message, IKnown*) override {
    if (plexa::reference::Message::From(message)->HasValueAt(esb_tag::kErrorNo)) busy.fetch_add(1);
    message->Release();
    answered.fetch_add(1, std::memory_order_release);
    return 0;
  }
  std::atomic<int64_t> answered{0};
  std::atomic<int64_t> busy{0};
};

// A proxy with |workers| workers on the reference framework; never destroyed, as
// in the product.
struct Rig {
  plexa::reference::MessageFactory factory;
  plexa::reference::PackService pack;
  plexa::reference::Core core;
  plexa::reference::ConfigNode plugin{"plugin"};
  WorkManager target;
  CountingSender sender;
  std::string packet;
  CMProxy* proxy = nullptr;
  plexa::reference::HostedPlugin hosted;
  bool started = false;

  explicit Rig(int workers) {
    core.Register("p", &target);
    plugin.Child("args").SetAttribute("thread_num", std::to_string(workers));
    proxy = new CMProxy();
    plexa::reference::PluginServices services;
    services.core = &core;
    services.pack = &pack;
    services.factory = &factory;
    services.plugin = &plugin;
    services.sender = &sender;
    packet = plexa::reference::BuildRequest(pack, 2, {{"plugin_id", "p"}, {"function_id", "1"}});
    if (!hosted.Adopt(proxy, &MProxyInit) || !hosted.Wire(services) || !hosted.Init() ||
        proxy->worker_count_ != workers) {
      proxy = nullptr;
    }
  }
  ~Rig() { Stop(); }

  // Starts the workers (worker 0 acknowledged beforehand, so it serves at
  // once) and waits until every one sleeps in its queue.
  bool Start() {
    if (proxy->registration_event_ != nullptr) proxy->registration_event_->Set();
    for (int n = 0; n < proxy->worker_count_; ++n) proxy->workers_[n]->Start();
    started = true;
    return Await([&] {
      for (int n = 0; n < proxy->worker_count_; ++n) {
        if (QueueOf(n)->Sleepers() == 0) return false;
      }
      return true;
    });
  }
  void Stop() {
    if (!started) return;
    proxy->StopThreads(nullptr);
    for (int n = 0; n < proxy->worker_count_; ++n) proxy->workers_[n]->WaitEnded(5000);
    started = false;
  }
  Queue* QueueOf(int n) { return static_cast<Queue*>(proxy->worker_queues_[n]); }
  int64_t Wakes() {
    int64_t sum = 0;
    for (int n = 0; n < proxy->worker_count_; ++n) sum += QueueOf(n)->Wakes();
    return sum;
  }
  IEsbMessage* NewRequest() {
    plexa::reference::Message* m = factory.NewMessage();
    if (m != nullptr) {
      m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
    }
    return m;
  }
};

// The counter must see this program's allocations, or a 0 proves nothing.
bool AllocationsCounted() {
  alloc_count::CountThisThread(true);
  const int64_t before = alloc_count::ThisThread();
  int* probe = new int(1);
  benchmark::DoNotOptimize(probe);
  delete probe;
  alloc_count::CountThisThread(false);
  return alloc_count::ThisThread() != before;
}

double Quantile(std::vector<int32_t>& ns, double q) {
  if (ns.empty()) return 0;
  std::sort(ns.begin(), ns.end());
  return ns[static_cast<size_t>(q * static_cast<double>(ns.size() - 1) + 0.5)];
}

void BM_OnMessageNotStarted(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  Rig rig(workers);
  if (rig.proxy == nullptr) {
    state.SkipWithError("Init failed");
    return;
  }
  // One set of requests, handed over again and again.
  std::vector<IEsbMessage*> messages;
  for (int i = 0; i < kBatch; ++i) messages.push_back(rig.NewRequest());
  if (!AllocationsCounted()) {
    state.SkipWithError("operator new is not counted");
    return;
  }

  int64_t refused = 0;
  int next = 0;
  const int64_t allocs_before = alloc_count::ThisThread();
  alloc_count::CountThisThread(true);
  for (auto _ : state) {
    if (rig.proxy->OnMessage(messages[next], nullptr) != 0) ++refused;
    if (++next == kBatch) {
      alloc_count::CountThisThread(false);
      state.PauseTiming();
      next = 0;
      int got = 0;
      for (int n = 0; n < workers; ++n) {
        while (IEsbMessage* m = rig.QueueOf(n)->Pop(0, 0, 0)) messages[got++] = m;
      }
      if (got != kBatch) state.SkipWithError("a request was not queued");
      state.ResumeTiming();
      alloc_count::CountThisThread(true);
    }
  }
  alloc_count::CountThisThread(false);
  // The first |next| slots were handed over last; they come back there.
  int got = 0;
  for (int n = 0; n < workers; ++n) {
    while (IEsbMessage* m = rig.QueueOf(n)->Pop(0, 0, 0)) messages[got++] = m;
  }
  state.counters["time_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                      benchmark::Counter::kInvert);
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(alloc_count::ThisThread() - allocs_before) / static_cast<double>(state.iterations()));
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused));
  for (IEsbMessage* m : messages) m->Release();
}
BENCHMARK(BM_OnMessageNotStarted)->Arg(1)->Arg(8)->Arg(20);

// The floor of a call that wakes a sleeper: one consumer sleeping in a
// reference queue's Pop, a bare Push that wakes it.
class PushAndWakeFloor {
 public:
  PushAndWakeFloor() : consumer_([this] { Serve(); }) {}
  ~PushAndWakeFloor() {
    stop_.store(true);
    queue_.Push(nullptr, nullptr, 0);
    consumer_.join();
  }
  Queue& queue() { return queue_; }
  int64_t taken() const { return taken_.load(std::memory_order_acquire); }

 private:
  void Serve() {
    while (!stop_.load()) {
      if (IEsbMessage* m = queue_.Pop(200, 0, 0)) {
        m->Release();
        taken_.fetch_add(1, std::memory_order_release);
      }
    }
  }
  Queue queue_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> taken_{0};
  std::thread consumer_;
};

void BM_OnMessageIdleWorkers(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  Rig rig(workers);
  if (rig.proxy == nullptr || !rig.Start()) {
    state.SkipWithError("the workers did not start");
    return;
  }
  PushAndWakeFloor floor;
  if (!AllocationsCounted()) {
    state.SkipWithError("operator new is not counted");
    return;
  }
  std::vector<int32_t> proxy_ns, floor_ns;
  proxy_ns.reserve(1 << 20);
  floor_ns.reserve(1 << 20);
  const int64_t allocs_before = alloc_count::ThisThread();
  int64_t wakes_before = rig.Wakes();
  bool floor_first = true;
  for (auto _ : state) {
    // The floor and the proxy, each against a sleeping consumer, in turns
    // first: the second wake-up of a pair may meet the first one's work.
    IEsbMessage* bare = rig.NewRequest();
    IEsbMessage* request = rig.NewRequest();
    const int64_t floor_taken = floor.taken();
    const int64_t answered = rig.sender.answered.load(std::memory_order_acquire);
    if (!Await([&] { return floor.queue().Sleepers() > 0 && rig.QueueOf(0)->Sleepers() > 0; })) {
      state.SkipWithError("a consumer did not go back to sleep");
      break;
    }
    auto push_floor = [&] {
      const int64_t t0 = NowNs();
      floor.queue().Push(bare, nullptr, 0);
      const int64_t t1 = NowNs();
      if (floor_ns.size() < floor_ns.capacity()) floor_ns.push_back(static_cast<int32_t>(t1 - t0));
    };
    if (floor_first) push_floor();
    alloc_count::CountThisThread(true);
    const int64_t t0 = NowNs();
    rig.proxy->OnMessage(request, nullptr);
    const int64_t t1 = NowNs();
    alloc_count::CountThisThread(false);
    if (!floor_first) push_floor();
    floor_first = !floor_first;
    state.SetIterationTime(static_cast<double>(t1 - t0) / 1e9);
    if (proxy_ns.size() < proxy_ns.capacity()) proxy_ns.push_back(static_cast<int32_t>(t1 - t0));
    if (!Await([&] {
          return floor.taken() > floor_taken &&
                 rig.sender.answered.load(std::memory_order_acquire) > answered;
        })) {
      state.SkipWithError("an answer is missing");
      break;
    }
  }
  const double calls = static_cast<double>(std::max<int64_t>(1, state.iterations()));
  const double p50 = Quantile(proxy_ns, 0.5), floor_p50 = Quantile(floor_ns, 0.5);
  state.counters["p50_ns"] = p50;
  state.counters["p99_ns"] = Quantile(proxy_ns, 0.99);
  state.counters["floor_p50_ns"] = floor_p50;
  state.counters["floor_p99_ns"] = Quantile(floor_ns, 0.99);
  state.counters["ratio_p50"] = floor_p50 > 0 ? p50 / floor_p50 : 0;
  state.counters["wakes_per_call"] = static_cast<double>(rig.Wakes() - wakes_before) / calls;
  state.counters["allocs_per_call"] = static_cast<double>(alloc_count::ThisThread() - allocs_before) / calls;
}
BENCHMARK(BM_OnMessageIdleWorkers)->Arg(1)->Arg(20)->UseManualTime();

void BM_OnMessageBusyWorkers(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  Rig rig(workers);
  if (rig.proxy == nullptr || !rig.Start()) {
    state.SkipWithError("the workers did not start");
    return;
  }
  rig.target.cost_us.store(kBusyCostUs);
  if (!AllocationsCounted()) {
    state.SkipWithError("operator new is not counted");
    return;
  }
  const int64_t window = static_cast<int64_t>(kBusyWindowPerWorker) * workers;
  std::vector<int32_t> ns;
  ns.reserve(1 << 22);
  int64_t sent = 0;
  const int64_t answered_before = rig.sender.answered.load();
  int64_t wakes_before = -1;
  const int64_t allocs_before = alloc_count::ThisThread();
  for (auto _ : state) {
    // Keeps |window| requests in flight: the workers stay busy.
    while (sent - (rig.sender.answered.load(std::memory_order_acquire) - answered_before) >= window) {
    }
    IEsbMessage* request = rig.NewRequest();
    // The first window only fills the queues: the sustained state begins
    // after it.
    const bool steady = sent >= window;
    if (steady && wakes_before < 0) wakes_before = rig.Wakes();
    alloc_count::CountThisThread(steady);
    const int64_t t0 = NowNs();
    rig.proxy->OnMessage(request, nullptr);
    const int64_t t1 = NowNs();
    alloc_count::CountThisThread(false);
    ++sent;
    state.SetIterationTime(static_cast<double>(t1 - t0) / 1e9);
    if (steady && ns.size() < ns.capacity()) ns.push_back(static_cast<int32_t>(t1 - t0));
  }
  const double calls = static_cast<double>(std::max<size_t>(1, ns.size()));
  state.counters["p50_ns"] = Quantile(ns, 0.5);
  state.counters["p99_ns"] = Quantile(ns, 0.99);
  state.counters["wakes_per_call"] =
      wakes_before < 0 ? 0 : static_cast<double>(rig.Wakes() - wakes_before) / calls;
  state.counters["allocs_per_call"] = static_cast<double>(alloc_count::ThisThread() - allocs_before) / calls;
  if (!Await([&] { return rig.sender.answered.load() - answered_before == sent; })) {
    state.SkipWithError("an answer is missing");
  }
  state.counters["busy_answers"] = static_cast<double>(rig.sender.busy.load());
}
BENCHMARK(BM_OnMessageBusyWorkers)->Arg(1)->Arg(8)->Arg(20)->UseManualTime();

}  // namespace

// The cores of the affinity mask first: a run pinned with taskset says so.
int main(int argc, char** argv) {
  std::printf("remote_bench: %s\n", bench::CoresLine().c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
