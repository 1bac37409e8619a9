// The bus intake's accepted path: CMProxy::OnMessage handing a request to
// the shortest worker queue, with 1, 8 and 20 workers. Workers are not
// started; the queues are drained outside the timed region.
//
// Reports per call: the time ("time_per_call") and the heap allocations
// made during the timed calls ("allocs_per_call"), counted by this
// program's global operator new. The intake should allocate nothing.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "framework/host/refhost.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/plugin/mproxy_ioc.h"

namespace {
std::atomic<int64_t> g_allocations{0};

void* CountedAlloc(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}
}  // namespace

// The replacements pair malloc with free by design; GCC cannot see that the
// pointers freed here came from the operator new above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  void* p = CountedAlloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace {

// Requests per timed batch: fewer than one queue holds, so that even one
// worker takes them all.
constexpr int kBatch = 256;

void BM_OnMessageAccepted(benchmark::State& state) {
  const int workers = static_cast<int>(state.range(0));
  plexa::host::MessageFactory factory;
  plexa::host::PackService pack;
  plexa::host::Core core;
  plexa::host::ConfigNode plugin("plugin");
  plugin.Child("args").SetAttribute("thread_num", std::to_string(workers));
  CMProxy* proxy = new CMProxy();  // never destroyed, as in the product
  proxy->ioc_->SetDependService(plexa_id::kCore, &core);
  proxy->ioc_->SetDependService(plexa_id::kPackService, &pack);
  proxy->ioc_->SetDependService(plexa_id::kMessageFactory, &factory);
  proxy->ioc_->SetConfig("plugin", &plugin);
  if (proxy->Init() != 0 || proxy->worker_count_ != workers) {
    state.SkipWithError("Init failed");
    return;
  }

  // One set of requests, handed over again and again.
  const std::string packet = plexa::host::BuildRequest(pack, 2, {{"plugin_id", "p"}, {"function_id", "1"}});
  std::vector<IEsbMessage*> messages;
  for (int i = 0; i < kBatch; ++i) {
    plexa::host::Message* m = factory.NewMessage();
    m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
    messages.push_back(m);
  }

  // The counter must see this program's allocations, or a 0 below proves
  // nothing.
  const int64_t probe = g_allocations.load();
  int* probe_int = new int(1);
  benchmark::DoNotOptimize(probe_int);
  delete probe_int;
  if (g_allocations.load() == probe) {
    state.SkipWithError("operator new is not counted");
    return;
  }

  int64_t allocations = 0;
  int64_t refused = 0;
  int next = 0;
  int64_t before = g_allocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    if (proxy->OnMessage(messages[next], nullptr) != 0) ++refused;
    if (++next == kBatch) {
      allocations += g_allocations.load(std::memory_order_relaxed) - before;
      state.PauseTiming();
      next = 0;
      int got = 0;
      for (int n = 0; n < workers; ++n) {
        while (IEsbMessage* m = proxy->worker_queues_[n]->Pop(0, 0, 0)) messages[got++] = m;
      }
      if (got != kBatch) state.SkipWithError("a request was not queued");
      state.ResumeTiming();
      before = g_allocations.load(std::memory_order_relaxed);
    }
  }
  allocations += g_allocations.load(std::memory_order_relaxed) - before;
  // The first |next| slots were handed over last; they come back there.
  int got = 0;
  for (int n = 0; n < workers; ++n) {
    while (IEsbMessage* m = proxy->worker_queues_[n]->Pop(0, 0, 0)) messages[got++] = m;
  }

  state.counters["time_per_call"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate |
                                                                      benchmark::Counter::kInvert);
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.counters["refused"] = benchmark::Counter(static_cast<double>(refused));
  for (IEsbMessage* m : messages) m->Release();
}
BENCHMARK(BM_OnMessageAccepted)->Arg(1)->Arg(8)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
