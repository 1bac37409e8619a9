// Round trip through the OS layer's named pipes next to the same round trip
// over a bare Unix-domain socket pair, in one run, so their ratio can be
// read off directly.
//
// Layer: the tool writes a request into the serving side "req"; a CThread
// reads it and answers through a client pipe into "ans", which the tool
// serves and reads. Raw: the tool writes a length-prefixed request into a
// socket pair; an echo thread reads it whole and writes it back.
//
// Both report items/s (round trips per second) and the real time per
// iteration, which is the time of one round trip.
#include <cstdio>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/affinity.h"
#include "benchmark/benchmark.h"
#include "os/p_os.h"
#include "tests/support/os_test_platform.h"

namespace {

using PLEXA2::CNamedPipe;
using PLEXA2::CThread;
using PLEXA2::kInfinite;

// A private pipe directory for the run, so no running program is disturbed.
void UsePrivatePipeDir() {
  // Under $TMPDIR, removed with what is in it at exit.
  static const std::string dir = os_test::MakeTempTestDir("plexa-bench");
  setenv("PLEXA_PIPE_DIR", dir.c_str(), 1);
}

// Reads requests from |req| and answers each through a client of |ans|.
class EchoThread : public CThread {
 public:
  EchoThread(const std::string& req, const std::string& ans) : req_(req.c_str()), ans_(ans) {}
  ~EchoThread() override { Stop(kInfinite); }
  bool Ready() { return req_.Create(); }
  int32_t Run() override {
    CNamedPipe answer(ans_.c_str());
    if (!answer.Connect()) return 1;
    std::vector<char> buffer(1 << 20);
    uint32_t count = 0;
    while (!IsTerminated()) {
      if (!req_.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), count, kInfinite)) continue;
      if (!answer.Write(buffer.data(), count)) return 2;
    }
    return 0;
  }

 private:
  CNamedPipe req_;
  std::string ans_;
};

void BM_LayerRoundTrip(benchmark::State& state) {
  UsePrivatePipeDir();
  static int run = 0;
  std::string tag = std::to_string(getpid()) + "-" + std::to_string(run++);
  std::string req_name = "bench-req-" + tag, ans_name = "bench-ans-" + tag;
  CNamedPipe answers(ans_name.c_str());
  EchoThread echo(req_name, ans_name);
  if (!answers.Create() || !echo.Ready() || echo.Start() != 0) {
    state.SkipWithError("could not set up the pipes");
    return;
  }
  CNamedPipe request(req_name.c_str());
  if (!request.Connect()) {
    state.SkipWithError("could not connect");
    return;
  }
  std::string message(static_cast<size_t>(state.range(0)), 'm');
  std::vector<char> buffer(1 << 20);
  uint32_t count = 0;
  for (auto _ : state) {
    if (!request.Write(message.data(), static_cast<uint32_t>(message.size())) ||
        !answers.Read(buffer.data(), static_cast<uint32_t>(buffer.size()), count, 5000) ||
        count != message.size()) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  echo.Stop(5000);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = recv(fd, p, n, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// One length-prefixed message each way, as the layer frames them.
bool SendMessage(int fd, const char* p, uint32_t n) {
  unsigned char header[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                             static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  return WriteAll(fd, reinterpret_cast<char*>(header), 4) && WriteAll(fd, p, n);
}

bool ReceiveMessage(int fd, std::vector<char>& buffer, uint32_t& n) {
  unsigned char header[4];
  if (!ReadAll(fd, reinterpret_cast<char*>(header), 4)) return false;
  n = header[0] | header[1] << 8 | header[2] << 16 | static_cast<uint32_t>(header[3]) << 24;
  if (n > buffer.size()) return false;
  return ReadAll(fd, buffer.data(), n);
}

void BM_RawSocketRoundTrip(benchmark::State& state) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair failed");
    return;
  }
  std::thread echo([fd = fds[1]] {
    std::vector<char> buffer(1 << 20);
    uint32_t n = 0;
    while (ReceiveMessage(fd, buffer, n) && SendMessage(fd, buffer.data(), n)) {
    }
  });
  std::string message(static_cast<size_t>(state.range(0)), 'm');
  std::vector<char> buffer(1 << 20);
  uint32_t n = 0;
  for (auto _ : state) {
    if (!SendMessage(fds[0], message.data(), static_cast<uint32_t>(message.size())) ||
        !ReceiveMessage(fds[0], buffer, n)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  shutdown(fds[0], SHUT_RDWR);
  echo.join();
  close(fds[0]);
  close(fds[1]);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
}

BENCHMARK(BM_LayerRoundTrip)->Arg(100)->Arg(10240)->UseRealTime();
BENCHMARK(BM_RawSocketRoundTrip)->Arg(100)->Arg(10240)->UseRealTime();

}  // namespace

// The cores of the affinity mask first: a run pinned with taskset says so.
int main(int argc, char** argv) {
  std::printf("os_pipe_bench: %s\n", bench::CoresLine().c_str());
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
