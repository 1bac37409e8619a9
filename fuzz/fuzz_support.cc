// The fuzz targets' shared rig.
#include "fuzz/fuzz_support.h"

#include <cstdlib>
#include <cstring>
#include <unistd.h>

#include "framework/host/refhost.h"
#include "mproxy/manage/mproxy_mng.h"
#include "mproxy/plugin/mproxy_ioc.h"

namespace fuzz {
namespace {

// Answers every request with its own fields, one column each.
class EchoPlugin : public plexa::host::ManagerBase {
 public:
  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override {
    const int32_t columns = request->GetColCount();
    for (int32_t c = 0; c < columns; ++c) answer->AddField(request->GetColName(c), 'S', 255, 4);
    for (int32_t c = 0; c < columns; ++c) answer->AddStr(request->GetValue(0, c));
    return request->GetInt("fail") != 0 ? -1 : 0;
  }
};

// The proxy's manager without the functions that redirect the process's
// standard handles.
class GuardedManager : public plexa::host::ManagerBase {
 public:
  explicit GuardedManager(IManager* inner) : inner_(inner) {}
  int32_t QueryInterface(const char* id, IKnown** out) override {
    return inner_->QueryInterface(id, out);
  }
  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override {
    const uint32_t number = static_cast<uint32_t>(request->GetInt("function_id"));
    if (number == 100 || number == 101) return -1;
    return inner_->ProcessRequest(request, answer);
  }
  int32_t Reserved1(intptr_t v) override { return inner_->Reserved1(v); }

 private:
  IManager* inner_;
};

// Takes every message the proxy sends and gives it back at once.
class SinkSender : public IMessageSender {
 public:
  int32_t Send(IEsbMessage* message, IKnown*) override {
    message->GetBuffer(&length_);  // the answer must serialise
    message->Release();
    return 0;
  }

 private:
  int32_t length_ = 0;
};

// Serves the answer pipe of the live client and throws away what arrives.
class Drain : public PLEXA2::CThread {
 public:
  explicit Drain(PLEXA2::CNamedPipe* pipe) : pipe_(pipe) {}
  int32_t Run() override {
    static char buffer[1 << 16];
    uint32_t count = 0;
    while (!IsTerminated()) pipe_->Read(buffer, sizeof buffer, count, 200);
    return 0;
  }

 private:
  PLEXA2::CNamedPipe* pipe_;
};

Rig* MakeRig() {
  // Pipes of this process live in a directory of its own.
  char dir[] = "/tmp/mproxy-fuzz-XXXXXX";
  if (mkdtemp(dir) != nullptr) setenv("PLEXA_PIPE_DIR", dir, 1);

  Rig* rig = new Rig;
  CMProxy& proxy = rig->proxy;
  IIoC* ioc = nullptr;
  proxy.QueryInterface(plexa_id::kIoC, reinterpret_cast<IKnown**>(&ioc));
  ioc->SetDependService(plexa_id::kCore, static_cast<ICoreService*>(&rig->core));
  ioc->SetDependService(plexa_id::kPackService, static_cast<IPackService*>(&rig->pack));
  ioc->SetDependService(plexa_id::kMessageFactory,
                        static_cast<IEsbMessageFactory*>(&rig->factory));
  rig->plugin.AddChild("args").SetAttribute("thread_num", "1");
  ioc->SetConfig("plugin", &rig->plugin);
  auto& info = rig->pub.AddChild("AppInfo");
  info.SetAttribute("AppName", "fz");
  info.SetAttribute("AppID", "1");
  info.SetAttribute("SvrName", "srv");
  info.SetAttribute("SvrID", "1");
  ioc->SetConfig("pub", &rig->pub);
  proxy.SetSender(new SinkSender);
  if (proxy.Init() != 0) std::abort();

  rig->core.Register("echo", new EchoPlugin);
  rig->core.Register("mproxy", new GuardedManager(proxy.manager_));
  rig->local = proxy.local_thread_;

  char name[mproxy::kAnswerPipeNameSize];
  FormatAnswerPipeName(name, kLiveClient);
  auto* server = new PLEXA2::CNamedPipe(name);
  if (!server->Create()) std::abort();
  (new Drain(server))->Start();
  auto* client = new PLEXA2::CNamedPipe(name);
  if (!client->Connect()) std::abort();
  proxy.client_pipes_[kLiveClient] = client;
  return rig;
}

}  // namespace

Rig& GetRig() {
  static Rig* rig = MakeRig();
  return *rig;
}

std::string LocalRequestBytes(Rig& rig, int32_t client_no, const char* plugin,
                              const std::string& packet) {
  IEsbMessage* m = rig.factory.CreateMessage();
  m->GetItem(esb_tag::kLocalRoute)->SetString(kApp, 0);
  m->GetItem(esb_tag::kLocalRoute)->SetString(kServer, 2);
  if (plugin != nullptr) m->GetItem(esb_tag::kLocalRoute)->SetString(plugin, 3);
  m->GetItem(esb_tag::kClientNo)->SetInt(client_no, 0);
  m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  int32_t length = 0;
  const char* bytes = m->GetBuffer(&length);
  std::string out(bytes, static_cast<size_t>(length));
  m->Release();
  return out;
}

std::string RemoteRequestBytes(Rig& rig, const std::string& packet) {
  IEsbMessage* m = rig.factory.CreateMessage();
  m->Prepare(1, 1);
  m->GetItem(esb_tag::kPacket)->SetRawData(packet.data(), static_cast<int32_t>(packet.size()));
  int32_t length = 0;
  const char* bytes = m->GetBuffer(&length);
  std::string out(bytes, static_cast<size_t>(length));
  m->Release();
  return out;
}

}  // namespace fuzz
