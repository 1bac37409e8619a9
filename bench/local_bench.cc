// The local channel's round trip: a tool writes a request into the proxy's
// pipe and reads the answer from its own (already cached) pipe. Measured
// against a raw server on the same pipe layer with the same hops (a reader
// thread that parses the bytes into a message and queues it, a handler
// thread that pops it and writes its bytes back over a cached client pipe)
// but none of the proxy's logic: no route test, no packets, no core call.
//
// Both servers run in the same process and the same run, with one tool and
// with eight tools at once (one benchmark thread each).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/affinity.h"
#include "bench/raw_local_server.h"
#include "framework/reference/echo_plugin.h"
#include "framework/reference/reference.h"
#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "mproxy/plugin/mproxy.h"
#include "os/p_os.h"
#include "tests/support/os_test_platform.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

constexpr int kMaxTools = 8;
constexpr uint32_t kBufferSize = 64 * 1024;
constexpr const char* kApp = "bench#1";
constexpr const char* kServer = "local#1";

using raw_local::RawHandler;
using raw_local::RawReader;

// Everything lives until the process ends; Shutdown stops the threads.
struct World {
  plexa::reference::MessageFactory factory;
  plexa::reference::PackService pack;
  plexa::reference::Core core;
  plexa::reference::ConfigNode plugin_config{"plugin"};
  plexa::reference::EchoPlugin target{7};  // the function the requests name
  CMProxy* proxy = new CMProxy;
  std::string proxy_pipe = std::string(kApp) + "#" + kServer + "_pipe";
  std::string raw_pipe = "raw_local_bench_pipe";
  PLEXA2::CNamedPipe* raw_server = nullptr;
  IEsbQueue* raw_queue = nullptr;
  RawReader* raw_reader = nullptr;
  RawHandler* raw_handler = nullptr;

  World() {
    core.Register("target", &target);
    std::snprintf(proxy->app_identity_, sizeof proxy->app_identity_, "%s", kApp);
    std::snprintf(proxy->server_identity_, sizeof proxy->server_identity_, "%s", kServer);
    proxy->core_ = &core;
    proxy->pack_service_ = &pack;
    proxy->message_factory_ = &factory;
    proxy->plugin_config_ = &plugin_config;
    if (proxy->Init() != 0) std::abort();
    proxy->pipe_thread_->Start();
    proxy->local_thread_->Start();
    // Serving once the first read is pending.
    while (proxy->readTimes.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    raw_server = new PLEXA2::CNamedPipe(raw_pipe.c_str());
    if (!raw_server->Create()) std::abort();
    raw_queue = factory.CreateQueue();
    raw_queue->SetMaxLength(mproxy::kQueueCapacity);
    raw_reader = new RawReader(raw_server, &factory, raw_queue);
    raw_handler = new RawHandler(raw_queue, 200);
    raw_reader->Start();
    raw_handler->Start();
  }

  void Shutdown() {
    proxy->StopThreads(nullptr);
    proxy->local_thread_->WaitEnded(5000);
    proxy->pipe_thread_->WaitEnded(5000);
    raw_queue->Push(nullptr, nullptr, 0);
    raw_handler->Stop(5000);
    raw_reader->Stop(5000);
  }

  std::string Request(int32_t client_no) {
    IEsbMessage* message = factory.CreateMessage();
    IEsbItem* route = message->GetItem(esb_tag::kLocalRoute);
    route->SetString(kApp, 0);
    route->SetString(kServer, 2);
    route->SetString("target", 3);
    message->GetItem(esb_tag::kClientNo)->SetInt(client_no, 0);
    const std::string packet = plexa::reference::BuildRequest(
        pack, 2, {{"function_id", "7"}, {"plugin_id", "target"}, {"marker", "bench"}});
    message->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
    int32_t length = 0;
    const char* bytes = message->GetBuffer(&length);
    std::string copy(bytes, static_cast<size_t>(length));
    message->Release();
    return copy;
  }
};

World* g_world = nullptr;

// One tool: its answer pipe and its client side of the server pipe. Made on
// first use by its benchmark thread and kept for every later run.
struct Tool {
  PLEXA2::CNamedPipe* answers = nullptr;
  PLEXA2::CNamedPipe* requests = nullptr;
  std::string request;
  std::vector<char> buffer = std::vector<char>(kBufferSize);
};
Tool g_tools[2][kMaxTools];

Tool& ToolFor(bool raw, int index) {
  Tool& tool = g_tools[raw][index];
  if (tool.answers != nullptr) return tool;
  const int32_t client_no = (raw ? 1000 : 2000) + index;
  char name[mproxy::kAnswerPipeNameSize];
  FormatAnswerPipeName(name, client_no);
  tool.answers = new PLEXA2::CNamedPipe(name);
  if (!tool.answers->Create()) std::abort();
  tool.requests = new PLEXA2::CNamedPipe((raw ? g_world->raw_pipe : g_world->proxy_pipe).c_str());
  if (!tool.requests->Connect()) std::abort();
  tool.request = g_world->Request(client_no);
  return tool;
}

bool RoundTrip(Tool& tool) {
  if (!tool.requests->Write(tool.request.data(), static_cast<uint32_t>(tool.request.size()))) {
    return false;
  }
  uint32_t count = 0;
  // Skip a heartbeat, should one come.
  do {
    if (!tool.answers->Read(tool.buffer.data(), kBufferSize, count, 5000)) return false;
  } while (count == mproxy::kHeartbeatLength);
  return true;
}

void Run(benchmark::State& state, bool raw) {
  Tool& tool = ToolFor(raw, state.thread_index());
  // The first round trip connects and caches the answer pipe.
  if (!RoundTrip(tool)) {
    state.SkipWithError("round trip failed");
    return;
  }
  for (auto _ : state) {
    if (!RoundTrip(tool)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProxyRoundTrip(benchmark::State& state) { Run(state, false); }
void BM_RawRoundTrip(benchmark::State& state) { Run(state, true); }

BENCHMARK(BM_ProxyRoundTrip)->UseRealTime()->Threads(1)->Threads(kMaxTools);
BENCHMARK(BM_RawRoundTrip)->UseRealTime()->Threads(1)->Threads(kMaxTools);

}  // namespace

int main(int argc, char** argv) {
#ifndef _WIN32
  // A private pipe directory under $TMPDIR, removed at exit.
  setenv("PLEXA_PIPE_DIR", os_test::MakeTempTestDir("mproxy-local-bench").c_str(), 1);
#endif
  std::printf("local_bench: %s\n", bench::CoresLine().c_str());
  g_world = new World;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_world->Shutdown();
  return 0;
}
