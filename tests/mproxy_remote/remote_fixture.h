// Test helpers of the remote channel: a proxy wired to the reference framework's
// factory, packet service and core (with a sample plug-in registered), a
// recording sender, and request builders.
//
// Thread safety: RecordingSender may be called from any thread (the workers
// and the intake send through it). HostedProxy is driven by the test's
// thread; its proxy's workers run on their own threads between
// StartWorkers and StopWorkers.
//
// Ownership: a HostedProxy owns the host objects; the CMProxy it wires is
// never destroyed (the product never destroys it either). When its workers
// cannot be stopped the host objects are leaked too, so that a stuck worker
// never touches freed memory.
#ifndef TESTS_MPROXY_REMOTE_REMOTE_FIXTURE_H_
#define TESTS_MPROXY_REMOTE_REMOTE_FIXTURE_H_

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "framework/esb.h"
#include "framework/reference/hosted_plugin.h"
#include "framework/reference/reference.h"
#include "framework/services.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/plugin/mproxy_ioc.h"
#include "mproxy/remote/remote_thread.h"
#include "tests/support/keep_alive.h"

namespace remote_test {

using plexa::reference::Message;

// A generous bound for "it ended / it arrived"; never a timing claim.
inline constexpr uint32_t kBoundMs = 10000;

// The proxy's Chinese texts as GBK bytes, written out here on their own so
// that a wrong constant in the product cannot pass.
inline const std::string kBusyBytes(
    "\xB9\xDC\xC0\xED\xB4\xFA\xC0\xED\xC3\xA6\xA3\xAC\xBB\xBA\xB4\xE6\xBF\xD5\xBC\xE4\xD2\xD1\xC2"
    "\xFA",
    24);
inline const std::string kEmptyPacketBytes(
    "\xB9\xDC\xC0\xED\xC7\xEB\xC7\xF3\xB1\xA8\xCE\xC4\xCE\xAA\xBF\xD5", 16);

inline constexpr char kSamplePlugin[] = "sample";
inline constexpr int32_t kEchoFunction = 1;     // answers column "echo" = request's "text"
inline constexpr int32_t kFailingFunction = 2;  // writes column "partial", then fails

// The management facet of a sample plug-in. Thread-safe (the workers call it
// at once).
class SampleManager : public plexa::reference::ManagerBase {
 public:
  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls.fetch_add(1);
      cv_.notify_all();
    }
    const int32_t function = request->GetInt("function_id");
    if (function == kEchoFunction) {
      const char* text = request->GetStr("text");
      answer->AddField("echo", 'S', 255, 4);
      answer->AddStr(text != nullptr ? text : "");
      return 0;
    }
    answer->AddField("partial", 'S', 255, 4);
    answer->AddStr("written");
    return -1;
  }

  // True when at least |count| calls were made within the bound.
  bool WaitCalls(int64_t count, uint32_t ms = kBoundMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return calls.load() >= count; });
  }

  std::atomic<int64_t> calls{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

// A sender that keeps what it takes. Registrations (tag 100 with a value)
// are counted and released; with an inline acknowledger set, each
// registration is acknowledged synchronously, inside Send, before Send
// returns. Everything else is kept for the test. With a nonzero result the
// sender refuses everything (the caller keeps the message).
class RecordingSender : public IMessageSender {
 public:
  explicit RecordingSender(plexa::reference::MessageFactory& factory) : factory_(factory) {}
  ~RecordingSender() {
    for (IEsbMessage* m : kept_) m->Release();
  }

  void SetResult(int32_t result) { result_.store(result); }
  void AckInline(IMessageService* to) { ack_to_.store(to); }

  int32_t Send(IEsbMessage* message, IKnown*) override {
    sends_.fetch_add(1);
    const int32_t result = result_.load();
    if (result != 0) return result;
    Message* m = Message::From(message);
    if (m->HasValueAt(esb_tag::kRegistration, 1) || m->HasValueAt(esb_tag::kRegistration, 2)) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        last_service_name_ = m->TextAt(esb_tag::kRegistration, 2) ? m->TextAt(esb_tag::kRegistration, 2) : "";
        last_server_identity_ = m->TextAt(esb_tag::kRegistration, 1) ? m->TextAt(esb_tag::kRegistration, 1) : "";
        last_prepare_ = {m->IntAt(1), m->IntAt(2)};
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        registrations_.fetch_add(1);
        cv_.notify_all();
      }
      message->Release();
      if (IMessageService* to = ack_to_.load()) {
        Message* ack = factory_.NewMessage();
        ack->GetItem(esb_tag::kAck)->SetInt(2, 0);
        to->OnMessage(ack, nullptr);
      }
      return 0;
    }
    std::lock_guard<std::mutex> lock(mu_);
    kept_.push_back(m);
    cv_.notify_all();
    return 0;
  }

  // True when at least |count| messages were kept within the bound.
  bool WaitKept(size_t count, uint32_t ms = kBoundMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return kept_.size() >= count; });
  }
  // True when at least |count| registrations came within the bound.
  bool WaitRegistrations(int64_t count, uint32_t ms = kBoundMs) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms),
                        [&] { return registrations_.load() >= count; });
  }
  // The kept messages, oldest first; the caller owns them.
  std::vector<Message*> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Message*> out;
    out.swap(kept_);
    return out;
  }
  size_t KeptCount() {
    std::lock_guard<std::mutex> lock(mu_);
    return kept_.size();
  }
  int64_t Sends() const { return sends_.load(); }
  int64_t Registrations() const { return registrations_.load(); }
  std::string LastServiceName() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_service_name_;
  }
  std::string LastServerIdentity() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_server_identity_;
  }
  std::pair<int32_t, int32_t> LastPrepare() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_prepare_;
  }

 private:
  plexa::reference::MessageFactory& factory_;
  std::atomic<int32_t> result_{0};
  std::atomic<IMessageService*> ack_to_{nullptr};
  std::atomic<int64_t> sends_{0}, registrations_{0};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Message*> kept_;  // guarded by mu_
  std::string last_service_name_, last_server_identity_;  // guarded by mu_
  std::pair<int32_t, int32_t> last_prepare_{0, 0};        // guarded by mu_
};

// A packet service that hands out the reference framework's readers but can be
// told to give no writer.
class WriterlessPackService : public IPackService {
 public:
  explicit WriterlessPackService(IPackService& real) : real_(real) {}
  int32_t QueryInterface(const char* id, IKnown** out) override { return real_.QueryInterface(id, out); }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  IUnPacker* GetUnPacker(const void* bytes, int32_t length) override {
    return real_.GetUnPacker(bytes, length);
  }
  IPacker* GetPacker(int32_t version) override { return give_writer ? real_.GetPacker(version) : nullptr; }
  bool give_writer = true;

 private:
  IPackService& real_;
};

// The host side of one proxy: factory, packet service, core with the sample
// plug-in, configuration nodes, and the proxy wired to them as a host wires
// it (not initialised: the tests call Init). The recording sender is given
// to the proxy only on UseSender.
class HostedProxy {
 public:
  explicit HostedProxy(int workers)
      : factory(std::make_unique<plexa::reference::MessageFactory>()),
        pack(std::make_unique<plexa::reference::PackService>()),
        core(std::make_unique<plexa::reference::Core>()),
        sample(std::make_unique<SampleManager>()),
        plugin_node(std::make_unique<plexa::reference::ConfigNode>("plugin")),
        pub_node(std::make_unique<plexa::reference::ConfigNode>("pub")),
        sender(std::make_unique<RecordingSender>(*factory)),
        proxy(test_support::KeepAlive(new CMProxy())) {
    core->Register(kSamplePlugin, sample.get());
    plugin_node->Child("args").SetAttribute("thread_num", std::to_string(workers));
    pub_node->Child("AppInfo")
        .SetAttribute("AppName", "app")
        .SetAttribute("AppID", "1")
        .SetAttribute("SvrName", "svr")
        .SetAttribute("SvrID", "2");
    plexa::reference::PluginServices services;
    services.core = core.get();
    services.pack = pack.get();
    services.factory = factory.get();
    services.plugin = plugin_node.get();
    services.pub = pub_node.get();
    services.name = "mproxy_svc";
    EXPECT_TRUE(hosted.Adopt(proxy, nullptr) && hosted.Wire(services)) << hosted.error();
  }

  ~HostedProxy() {
    if (StopWorkers()) {
      // Ended workers are destroyed so that the OS layer joins their
      // threads; the product keeps them to the process's end instead.
      for (int32_t n = 0; n < proxy->worker_count_; ++n) {
        delete proxy->workers_[n];
        proxy->workers_[n] = nullptr;
      }
    } else {
      ADD_FAILURE() << "a worker did not end; leaking the host objects";
      factory.release();
      pack.release();
      core.release();
      sample.release();
      plugin_node.release();
      pub_node.release();
      sender.release();
    }
  }

  // Starts the workers only: the local channel has no part in these tests.
  void StartWorkers() {
    for (int32_t n = 0; n < proxy->worker_count_; ++n) {
      if (proxy->workers_[n] != nullptr) {
        ASSERT_EQ(0, proxy->workers_[n]->Start());
      }
    }
  }
  // The product's stop, then a generous wait for every worker's end.
  bool StopWorkers() {
    proxy->StopThreads(nullptr);
    bool ended = true;
    for (int32_t n = 0; n < proxy->worker_count_; ++n) {
      if (proxy->workers_[n] != nullptr) ended = proxy->workers_[n]->WaitEnded(kBoundMs) && ended;
    }
    return ended;
  }

  // The bytes of a request packet naming |plugin| and |function|.
  std::string RequestPacket(const std::string& plugin, int32_t function, const std::string& text = "") {
    return plexa::reference::BuildRequest(
        *pack, 2, {{"plugin_id", plugin}, {"function_id", std::to_string(function)}, {"text", text}});
  }
  // A new bus message carrying |packet| in tag 8 (none when |packet| is null).
  Message* NewRequest(const std::string* packet) {
    Message* m = factory->NewMessage();
    m->Prepare(3, 1);
    if (packet != nullptr) {
      m->GetItem(esb_tag::kPacket)->SetRawData(packet->data(), static_cast<int32_t>(packet->size()));
    }
    return m;
  }
  Message* NewRequest(const std::string& plugin, int32_t function, const std::string& text = "") {
    const std::string packet = RequestPacket(plugin, function, text);
    return NewRequest(&packet);
  }
  IEsbQueue* Queue(int n) { return proxy->worker_queues_[n]; }
  void UseSender() { proxy->SetSender(sender.get()); }

  std::unique_ptr<plexa::reference::MessageFactory> factory;
  std::unique_ptr<plexa::reference::PackService> pack;
  std::unique_ptr<plexa::reference::Core> core;
  std::unique_ptr<SampleManager> sample;
  std::unique_ptr<plexa::reference::ConfigNode> plugin_node;
  std::unique_ptr<plexa::reference::ConfigNode> pub_node;
  // Not given to the proxy until the test says so (UseSender).
  std::unique_ptr<RecordingSender> sender;
  CMProxy* const proxy;  // never destroyed
  plexa::reference::HostedPlugin hosted;
};

// The reader's view of an answer's packet (tag 8).
inline plexa::reference::Table AnswerTable(IPackService& pack, Message* answer) {
  int32_t length = 0;
  const void* bytes = answer->GetItem(esb_tag::kPacket)->GetRawData(&length, 0);
  return plexa::reference::ReadTable(pack, bytes, length);
}

inline std::string TextAt(Message* m, int32_t tag) {
  const char* text = m->TextAt(tag, 0);
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace remote_test

#endif  // TESTS_MPROXY_REMOTE_REMOTE_FIXTURE_H_
