// The reference framework's building blocks on a request's path, one at a time:
// a push and pop through the bounded queue (no waiting thread), packing and
// unpacking a one-row answer, serialising and parsing a remote request
// message. They bound from below what each step of the proxy can cost.
#include <benchmark/benchmark.h>

#include <cstdio>

#include <string>

#include "bench/affinity.h"
#include "framework/reference/reference.h"

namespace {

// Push then pop on one thread: the queue's lock and ring, no wake-up.
void BM_QueuePushPop(benchmark::State& state) {
  plexa::reference::MessageFactory factory;
  IEsbQueue* queue = factory.CreateQueue();
  queue->SetMaxLength(512);
  IEsbMessage* message = factory.CreateMessage();
  for (auto _ : state) {
    queue->Push(message, nullptr, 0);
    benchmark::DoNotOptimize(queue->Pop(0, 0, 0));
  }
  message->Release();
}
BENCHMARK(BM_QueuePushPop);

// The same with a second thread popping: the hand-off when the consumer is
// already awake is the best case of the worker wake-up.
void BM_QueueHandOff(benchmark::State& state) {
  static plexa::reference::MessageFactory* factory = new plexa::reference::MessageFactory;
  static IEsbQueue* queue = [] {
    IEsbQueue* q = factory->CreateQueue();
    q->SetMaxLength(512);
    return q;
  }();
  static IEsbMessage* message = factory->CreateMessage();
  if (state.thread_index() == 0) {
    for (auto _ : state) {
      while (queue->Push(message, nullptr, 0) != 0) {
      }
    }
  } else {
    // Both threads run the same number of iterations: one pop per push.
    for (auto _ : state) {
      IEsbMessage* m = nullptr;
      while (m == nullptr) m = queue->Pop(200, 0, 0);
      benchmark::DoNotOptimize(m);
    }
  }
}
BENCHMARK(BM_QueueHandOff)->Threads(2)->UseRealTime();

void BM_PackAnswer(benchmark::State& state) {
  plexa::reference::PackService pack;
  for (auto _ : state) {
    IPacker* answer = pack.GetPacker(2);
    answer->BeginPack();
    answer->AddField("result", 'S', 255, 4);
    answer->AddField("count", 'S', 255, 4);
    answer->AddStr("ok");
    answer->AddInt(12345);
    answer->SetReturnCode(0);
    answer->EndPack();
    void* bytes = answer->GetPackBuf();
    benchmark::DoNotOptimize(answer->GetPackLen());
    answer->FreeMem(bytes);
    answer->Release();
  }
}
BENCHMARK(BM_PackAnswer);

void BM_UnpackAnswer(benchmark::State& state) {
  plexa::reference::PackService pack;
  plexa::reference::Table table;
  table.columns = {{"result", 'S', 255, 4}, {"count", 'S', 255, 4}};
  table.rows = {{"ok", "12345"}};
  const std::string bytes = plexa::reference::BuildTable(pack, 2, table);
  for (auto _ : state) {
    IUnPacker* reader = pack.GetUnPacker(bytes.data(), static_cast<int32_t>(bytes.size()));
    benchmark::DoNotOptimize(reader->GetStr("result"));
    benchmark::DoNotOptimize(reader->GetInt("count"));
    reader->Release();
  }
}
BENCHMARK(BM_UnpackAnswer);

// What a worker does with a request packet: open it and read its two fields.
void BM_UnpackRequest(benchmark::State& state) {
  plexa::reference::PackService pack;
  const std::string bytes =
      plexa::reference::BuildRequest(pack, 2, {{"plugin_id", "work"}, {"function_id", "1"}});
  for (auto _ : state) {
    IUnPacker* reader = pack.GetUnPacker(bytes.data(), static_cast<int32_t>(bytes.size()));
    benchmark::DoNotOptimize(reader->GetStr("plugin_id"));
    benchmark::DoNotOptimize(reader->GetInt("function_id"));
    reader->Release();
  }
}
BENCHMARK(BM_UnpackRequest);

// A local request as a tool sends it: route, client number and packet.
IEsbMessage* LocalRequest(plexa::reference::MessageFactory& factory, const std::string& packet) {
  IEsbMessage* m = factory.CreateMessage();
  IEsbItem* route = m->GetItem(esb_tag::kLocalRoute);
  route->SetString("ord#1", 0);
  route->SetString("gw#3", 2);
  route->SetString("work", 3);
  m->GetItem(esb_tag::kClientNo)->SetInt(17, 0);
  m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  return m;
}

void BM_SerialiseRequest(benchmark::State& state) {
  plexa::reference::MessageFactory factory;
  plexa::reference::PackService pack;
  const std::string packet =
      plexa::reference::BuildRequest(pack, 2, {{"plugin_id", "work"}, {"function_id", "1"}});
  for (auto _ : state) {
    IEsbMessage* m = LocalRequest(factory, packet);
    int32_t length = 0;
    benchmark::DoNotOptimize(m->GetBuffer(&length));
    m->Release();
  }
}
BENCHMARK(BM_SerialiseRequest);

void BM_ParseRequest(benchmark::State& state) {
  plexa::reference::MessageFactory factory;
  plexa::reference::PackService pack;
  const std::string packet =
      plexa::reference::BuildRequest(pack, 2, {{"plugin_id", "work"}, {"function_id", "1"}});
  IEsbMessage* source = LocalRequest(factory, packet);
  int32_t length = 0;
  const char* bytes = source->GetBuffer(&length);
  const std::string wire(bytes, static_cast<size_t>(length));
  source->Release();
  for (auto _ : state) {
    IEsbMessage* m = factory.ParseMessage(wire.data(), static_cast<int32_t>(wire.size()));
    benchmark::DoNotOptimize(m);
    m->Release();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(wire.size()));
}
BENCHMARK(BM_ParseRequest);

}  // namespace

// The cores of the affinity mask first: a run pinned with taskset says so.
int main(int argc, char** argv) {
  std::printf("pack_bench: %s\n", bench::CoresLine().c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
