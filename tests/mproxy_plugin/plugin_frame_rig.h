// What the plug-in frame's tests share: test doubles that never allocate
// on lookups (so they can be read while the allocation-failure injector is
// armed), the teardown that stops every thread of a proxy before freeing
// it, and a host-like rig that wires a proxy step by step (the tests wire
// it partly or wrongly on purpose, so the rig keeps its own wiring).
//
// Every proxy a test makes is torn down by DestroyProxy, which stops every
// thread and waits for it to end before anything is freed.
#ifndef TESTS_MPROXY_PLUGIN_PLUGIN_FRAME_RIG_H_
#define TESTS_MPROXY_PLUGIN_PLUGIN_FRAME_RIG_H_

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "framework/reference/reference.h"
#include "framework/plugin.h"
#include "mproxy/local/local_thread.h"
#include "mproxy/local/receive_thread.h"
#include "mproxy/manage/mproxy_mng.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/plugin/mproxy_ioc.h"
#include "mproxy/remote/remote_thread.h"
#include "tests/support/alloc_fail.h"
#include "tests/support/mocks.h"
#include "tests/support/os_test_platform.h"

// The exported functions, linked into this program from the proxy's static
// library (the module itself is tested by plugin_load_tests).
extern "C" int32_t GetMProxyInfo(int32_t flag, PluginInfo* info);
extern "C" IKnown* GetMProxyInstance();
extern "C" int32_t MProxyInit(IKnown* instance, void* reserved);
extern "C" const char* GetMProxyDependSvr(void* reserved);

namespace plugin_frame {

using ::testing::_;
using ::testing::InSequence;
using ::testing::Invoke;
using ::testing::IsNull;
using ::testing::NiceMock;
using ::testing::Return;

inline constexpr size_t kCountOnly = static_cast<size_t>(-1);  // arms without ever failing

// ---- test doubles -------------------------------------------------------

// A configuration node whose lookups never allocate (so it can be read while
// the allocation-failure injector is armed).
class FakeNode : public IConfigNode {
 public:
  int32_t QueryInterface(const char*, IKnown** out) override {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  int32_t AddRef() override { return ++refs; }
  int32_t Release() override {
    ++releases;
    return --refs;
  }
  IConfigNode* GetChild(const char* name) override {
    if (name == nullptr) return nullptr;
    for (auto& c : children)
      if (c.first == name) return c.second.get();
    return nullptr;
  }
  const char* GetAttribute(const char* name) override {
    if (name == nullptr) return nullptr;
    for (auto& a : attributes)
      if (a.first == name) return a.second.c_str();
    return nullptr;
  }
  FakeNode& Child(const std::string& name) {
    for (auto& c : children)
      if (c.first == name) return *c.second;
    children.emplace_back(name, std::make_unique<FakeNode>());
    return *children.back().second;
  }
  FakeNode& Set(const std::string& name, const std::string& value) {
    for (auto& a : attributes)
      if (a.first == name) {
        a.second = value;
        return *this;
      }
    attributes.emplace_back(name, value);
    return *this;
  }

  std::atomic<int32_t> refs{0};
  std::atomic<int32_t> releases{0};
  std::vector<std::pair<std::string, std::unique_ptr<FakeNode>>> children;
  std::vector<std::pair<std::string, std::string>> attributes;
};

// A bounded-wait queue that records what it is asked. Pop waits at most its
// time-out (a negative one is bounded to 1 s here) for an entry; a pushed
// null is taken like any entry and wakes the popping thread.
class SimpleQueue : public IEsbQueue {
 public:
  int32_t SetMaxLength(int32_t length) override {
    max_length = length;
    ++set_max_calls;
    return 0;
  }
  int32_t Push(IEsbMessage* message, void*, int32_t) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(message);
      ++pushes;
      if (message == nullptr) ++null_pushes;
    }
    cv_.notify_all();
    if (on_push) on_push(message);
    return 0;
  }
  IEsbMessage* Pop(int32_t timeout_ms, int32_t, int32_t) override {
    if (pops.fetch_add(1) == 0 && on_first_pop) on_first_pop();
    std::unique_lock<std::mutex> lock(mu_);
    const int32_t wait = timeout_ms < 0 ? 1000 : timeout_ms;
    cv_.wait_for(lock, std::chrono::milliseconds(wait), [&] { return !items_.empty(); });
    if (items_.empty()) return nullptr;
    IEsbMessage* message = items_.front();
    items_.pop_front();
    return message;
  }
  int32_t GetLength() override {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int32_t>(items_.size());
  }

  std::function<void(IEsbMessage*)> on_push;  // host thread (set before use)
  std::function<void()> on_first_pop;         // popping thread (set before start)
  std::atomic<int32_t> max_length{0};
  std::atomic<int32_t> set_max_calls{0};
  std::atomic<int32_t> pushes{0};
  std::atomic<int32_t> null_pushes{0};
  std::atomic<int32_t> pops{0};

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<IEsbMessage*> items_;
};

// Hands out queue i at its i-th CreateQueue (null past the list or where
// listed in null_at); CreateMessage counts and gives null. Never allocates
// in CreateQueue, so Init can run under the injector.
class FakeFactory : public IEsbMessageFactory {
 public:
  explicit FakeFactory(int count = mproxy::kMaxWorkers + 1) {
    for (int i = 0; i < count; ++i) {
      owned.push_back(std::make_unique<SimpleQueue>());
      handout.push_back(owned.back().get());
    }
  }
  int32_t QueryInterface(const char*, IKnown** out) override {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  int32_t AddRef() override { return 0; }
  int32_t Release() override { return 0; }
  IEsbQueue* CreateQueue() override {
    const int i = create_queue_calls++;
    if (null_at.find(i) != null_at.end()) return nullptr;
    return i < static_cast<int>(handout.size()) ? handout[i] : nullptr;
  }
  IEsbMessage* CreateMessage() override {
    ++create_message_calls;
    return nullptr;
  }
  IEsbMessage* ParseMessage(const void*, int32_t) override { return nullptr; }

  SimpleQueue& q(int i) { return *owned[i]; }

  std::vector<std::unique_ptr<SimpleQueue>> owned;
  std::vector<IEsbQueue*> handout;
  std::set<int> null_at;
  std::atomic<int> create_queue_calls{0};
  std::atomic<int> create_message_calls{0};
};

// ---- teardown -----------------------------------------------------------

template <class T>
void FreeObject(T* object) {
  if (object == nullptr) return;
  object->~T();
  ::operator delete(object);
}

inline void StopAndWait(PLEXA2::CThread* thread) {
  if (thread == nullptr) return;
  thread->Stop(0);
  EXPECT_TRUE(thread->WaitEnded(os_test::kEndsWithinMs)) << "a proxy thread did not end";
}

// Stops every thread of |proxy|, waits for each to end, then frees what the
// proxy made (the product never destroys its instance; tests do, to stay
// leak-free under LeakSanitizer).
inline void DestroyProxy(CMProxy* proxy) {
  if (proxy == nullptr) return;
  for (CRemoteThread* worker : proxy->workers_) StopAndWait(worker);
  StopAndWait(proxy->local_thread_);
  StopAndWait(proxy->pipe_thread_);
  for (CRemoteThread*& worker : proxy->workers_) {
    delete worker;
    worker = nullptr;
  }
  delete proxy->pipe_thread_;
  delete proxy->local_thread_;
  delete proxy->registration_event_;
  delete proxy->server_pipe_;
  for (auto& entry : proxy->client_pipes_) delete entry.second;
  proxy->client_pipes_.clear();
  if (proxy->manager_ != nullptr) {
    for (auto& entry : proxy->manager_->Table()) delete entry.second;
    FreeObject(proxy->manager_);
  }
  FreeObject(proxy->ioc_);
  FreeObject(proxy);
}

// ---- a host-like rig --------------------------------------------------------

struct Rig {
  Rig() : proxy(CreateMProxyInstance()) {
    os_test::EnsurePipeTestDir();
    EXPECT_NE(nullptr, proxy);
    EXPECT_NE(nullptr, proxy->ioc_);
    EXPECT_NE(nullptr, proxy->manager_);
  }
  ~Rig() { DestroyProxy(proxy); }

  IIoC* ioc() { return proxy->ioc_; }
  IManager* mng() { return proxy->manager_; }

  void WireServices(bool with_core = true, bool with_pack = true, bool with_factory = true,
                    bool with_log = true) {
    if (with_core) ioc()->SetDependService(plexa_id::kCore, &core);
    if (with_pack) ioc()->SetDependService(plexa_id::kPackService, &pack);
    if (with_factory) ioc()->SetDependService(plexa_id::kMessageFactory, factory_iface);
    if (with_log) ioc()->SetDependService(plexa_id::kLog, &log);
  }
  void SetThreadNum(const char* value) { plugin.Child("args").Set("thread_num", value); }
  // A pub node with identities unique to this process and call, so that
  // the pipe thread's server pipe never meets another test's.
  void WirePub() {
    FakeNode pub;
    pub.Child("AppInfo")
        .Set("AppName", os_test::PipeName("pf"))
        .Set("AppID", "1")
        .Set("SvrName", "s")
        .Set("SvrID", "2");
    EXPECT_EQ(1, ioc()->SetConfig("pub", &pub));
  }
  // Services, "plugin" (with |workers| as thread_num) and "pub"; then Init.
  void InitWith(const char* workers) {
    WireServices();
    if (workers != nullptr) SetThreadNum(workers);
    ASSERT_EQ(1, ioc()->SetConfig("plugin", &plugin));
    WirePub();
    ASSERT_EQ(0, proxy->Init());
  }

  plexa::reference::Core core;
  plexa::reference::PackService pack;
  plexa::reference::Log log;
  FakeFactory factory;
  IEsbMessageFactory* factory_iface = &factory;
  FakeNode plugin;
  CMProxy* proxy;
};

using os_test::WaitUntil;

// The progress callback is a plain function: it forwards to a hook.
inline std::function<void(int32_t)> g_progress_hook;
inline std::atomic<int> g_progress_calls{0};
inline std::atomic<int32_t> g_progress_value{0};
inline void Progress(int32_t value) {
  ++g_progress_calls;
  g_progress_value = value;
  if (g_progress_hook) g_progress_hook(value);
}
inline void ResetProgress() {
  g_progress_hook = nullptr;
  g_progress_calls = 0;
  g_progress_value = 0;
}

inline std::string Repeat(size_t n, char c) { return std::string(n, c); }

inline IKnown* const kSentinel = reinterpret_cast<IKnown*>(static_cast<uintptr_t>(0x1));

}  // namespace plugin_frame

#endif  // TESTS_MPROXY_PLUGIN_PLUGIN_FRAME_RIG_H_
