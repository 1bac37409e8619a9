// The fuzz targets' shared rig.
#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "framework/reference/echo_plugin.h"
#include "framework/reference/hosted_plugin.h"
#include "framework/reference/reference.h"
#include "mproxy/manage/mproxy_mng.h"
#include "mproxy/plugin/mproxy_ioc.h"
#include "tests/support/os_test_platform.h"

// The plug-in's init entry point, linked from the proxy's library.
extern "C" int32_t MProxyInit(IKnown* instance, void* reserved);

namespace fuzz {
namespace {

// The fuzzer's own standard output and error, saved at start.
class StdHandles {
 public:
  StdHandles() : out_(::dup(1)), err_(::dup(2)) {}
  // Puts both back. When function 100 left a pipe as standard output, the
  // descriptor it opened for it (never closed by the proxy) is found by its
  // inode and closed.
  void Restore() {
    struct stat now, saved;
    if (::fstat(1, &now) == 0 && ::fstat(out_, &saved) == 0 && S_ISSOCK(now.st_mode) &&
        (now.st_ino != saved.st_ino || now.st_dev != saved.st_dev)) {
      for (int fd = 3; fd < 4096; ++fd) {
        struct stat st;
        if (fd == out_ || fd == err_ || ::fstat(fd, &st) != 0) continue;
        if (st.st_ino == now.st_ino && st.st_dev == now.st_dev) ::close(fd);
      }
    }
    ::dup2(out_, 1);
    ::dup2(err_, 2);
  }

 private:
  int out_, err_;
};

// The proxy's manager; functions 100 and 101 run with the standard handles
// put back afterwards.
class RestoringManager : public plexa::reference::ManagerBase {
 public:
  explicit RestoringManager(IManager* inner) : inner_(inner) {}
  int32_t QueryInterface(const char* id, IKnown** out) override {
    return inner_->QueryInterface(id, out);
  }
  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override {
    const int32_t number = request->GetInt("function_id");
    const int32_t result = inner_->ProcessRequest(request, answer);
    if (number == 100 || number == 101) handles_.Restore();
    return result;
  }
  int32_t Reserved1(intptr_t v) override { return inner_->Reserved1(v); }

 private:
  IManager* inner_;
  StdHandles handles_;
};

// Takes every message the proxy sends and gives it back at once, or refuses
// it while the rig says so.
class SinkSender : public IMessageSender {
 public:
  explicit SinkSender(std::atomic<bool>& refuse) : refuse_(refuse) {}
  int32_t Send(IEsbMessage* message, IKnown*) override {
    if (refuse_.load()) return 1;
    int32_t length = 0;
    if (message->GetBuffer(&length) == nullptr) std::abort();  // the answer must serialise
    message->Release();
    return 0;
  }

 private:
  std::atomic<bool>& refuse_;
};

// Serves a pipe and throws away what arrives.
class Drain : public PLEXA2::CThread {
 public:
  explicit Drain(PLEXA2::CNamedPipe* pipe) : pipe_(pipe) {}
  int32_t Run() override {
    static thread_local char buffer[1 << 16];
    uint32_t count = 0;
    while (!IsTerminated()) pipe_->Read(buffer, sizeof buffer, count, 200);
    return 0;
  }

 private:
  PLEXA2::CNamedPipe* pipe_;
};

void Serve(const char* name, bool raw_streams = false) {
  auto* server = new PLEXA2::CNamedPipe(name);
  if (raw_streams) server->AllowRawStreams();
  if (!server->Create()) std::abort();
  (new Drain(server))->Start();
}

Rig* MakeRig() {
  UsePrivatePipeDir();
  Rig* rig = new Rig;
  CMProxy& proxy = rig->proxy;
  rig->plugin.AddChild("args").SetAttribute("thread_num", std::to_string(kWorkers));
  auto& info = rig->pub.AddChild("AppInfo");
  info.SetAttribute("AppName", "fz");
  info.SetAttribute("AppID", "1");
  info.SetAttribute("SvrName", "srv");
  info.SetAttribute("SvrID", "1");
  plexa::reference::PluginServices services;
  services.core = &rig->core;
  services.pack = &rig->pack;
  services.factory = &rig->factory;
  services.plugin = &rig->plugin;
  services.pub = &rig->pub;
  services.sender = new SinkSender(rig->refuse_sends);
  // The wiring holds nothing the proxy needs afterwards.
  plexa::reference::HostedPlugin hosted;
  if (!hosted.Adopt(&proxy, &MProxyInit) || !hosted.Wire(services) || !hosted.Init()) std::abort();
  for (int32_t n = 0; n < kWorkers; ++n) proxy.worker_queues_[n]->SetMaxLength(kWorkerQueuePlaces);

  rig->core.Register("echo", new plexa::reference::EchoPlugin);
  rig->core.Register("mproxy", new RestoringManager(proxy.manager_));
  rig->local = proxy.local_thread_;

  for (int32_t client : kLiveClients) {
    char name[mproxy::kAnswerPipeNameSize];
    FormatAnswerPipeName(name, client);
    Serve(name);
  }
  char output[83];
  FormatOutputPipeName(output, proxy.app_identity_, proxy.server_identity_);
  Serve(output, true);  // what function 100 connects to, as a tool serves it
  return rig;
}

}  // namespace

void UsePrivatePipeDir() {
  // Under $TMPDIR, removed with what is in it when the fuzzer exits.
  static const std::string dir = os_test::MakeTempTestDir("mproxy-fuzz");
  ::setenv("PLEXA_PIPE_DIR", dir.c_str(), 1);
}

Rig& GetRig() {
  static Rig* rig = MakeRig();
  return *rig;
}

void ArmDyingClient(Rig& rig) {
  if (rig.dying_server != nullptr) return;
  char name[mproxy::kAnswerPipeNameSize];
  FormatAnswerPipeName(name, kDyingClient);
  rig.dying_server = new PLEXA2::CNamedPipe(name);
  if (!rig.dying_server->Create()) std::abort();
}

void KillDyingClient(Rig& rig) {
  delete rig.dying_server;
  rig.dying_server = nullptr;
}

void TrimClientCache(Rig& rig) {
  auto& cache = rig.proxy.client_pipes_;
  for (auto it = cache.begin(); it != cache.end();) {
    const int32_t n = it->first;
    if (n == kLiveClients[0] || n == kLiveClients[1] || n == kDyingClient) {
      ++it;
    } else {
      delete it->second;
      it = cache.erase(it);
    }
  }
}

namespace {
std::string Serialise(IEsbMessage* m) {
  int32_t length = 0;
  const char* bytes = m->GetBuffer(&length);
  std::string out(bytes, static_cast<size_t>(length));
  m->Release();
  return out;
}
}  // namespace

std::string LocalRequestBytes(Rig& rig, int32_t client_no, const char* plugin,
                              const std::string& packet) {
  IEsbMessage* m = rig.factory.CreateMessage();
  m->GetItem(esb_tag::kLocalRoute)->SetString(kApp, 0);
  m->GetItem(esb_tag::kLocalRoute)->SetString(kServer, 2);
  if (plugin != nullptr) m->GetItem(esb_tag::kLocalRoute)->SetString(plugin, 3);
  m->GetItem(esb_tag::kClientNo)->SetInt(client_no, 0);
  m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  return Serialise(m);
}

std::string RemoteRequestBytes(Rig& rig, const std::string& packet) {
  IEsbMessage* m = rig.factory.CreateMessage();
  m->Prepare(1, 1);
  m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  return Serialise(m);
}

}  // namespace fuzz
