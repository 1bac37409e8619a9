// The plug-in's four exported entry points and its info record.
#include <atomic>
#include <cstddef>
#include <mutex>
#include <new>

#include "framework/plugin.h"
#include "mproxy/common/texts.h"
#include "mproxy/plugin/mproxy.h"

// The 64-bit layout a host reads.
static_assert(sizeof(void*) == 8, "the plug-in is built for 64-bit hosts");
static_assert(offsetof(PluginInfo, serviceId) == 0, "PluginInfo layout");
static_assert(offsetof(PluginInfo, version) == 8, "PluginInfo layout");
static_assert(offsetof(PluginInfo, initFunc) == 16, "PluginInfo layout");
static_assert(offsetof(PluginInfo, instanceFunc) == 24, "PluginInfo layout");
static_assert(offsetof(PluginInfo, dependFunc) == 32, "PluginInfo layout");
static_assert(offsetof(PluginInfo, buildTime) == 40, "PluginInfo layout");
static_assert(sizeof(PluginInfo) == 48, "PluginInfo layout");

namespace {

constexpr char kBuildTime[] = __DATE__ " " __TIME__;

std::atomic<CMProxy*> g_instance{nullptr};
// Guards the first creation against a second caller at the same time; later
// calls only read the remembered pointer.
std::mutex g_create_lock;

}  // namespace

MPROXY_API int32_t MProxyInit(IKnown* instance, void* reserved);
MPROXY_API IKnown* GetMProxyInstance();
MPROXY_API const char* GetMProxyDependSvr(void* reserved);

MPROXY_API int32_t GetMProxyInfo(int32_t flag, PluginInfo* info) {
  if (flag != 0) return 0;
  if (info == nullptr) return 1;
  info->serviceId = mproxy::kServiceId;
  info->version = mproxy::kVersion;
  info->initFunc = &MProxyInit;
  info->instanceFunc = &GetMProxyInstance;
  info->dependFunc = &GetMProxyDependSvr;
  info->buildTime = kBuildTime;
  return 1;
}

MPROXY_API IKnown* GetMProxyInstance() {
  if (CMProxy* instance = g_instance.load(std::memory_order_acquire)) return instance;
  // Nothing may leave an exported function as an exception: the host has its
  // own runtime. Construction itself never throws (nothrow allocation, and
  // the manager facet's table catches its own bad_alloc); the lock could
  // report a system error, which is answered as "no instance now".
  try {
    std::lock_guard<std::mutex> guard(g_create_lock);
    CMProxy* instance = g_instance.load(std::memory_order_relaxed);
    if (instance == nullptr) {
      instance = CreateMProxyInstance();
      if (instance == nullptr) return nullptr;  // nothing remembered: the next call tries again
      g_instance.store(instance, std::memory_order_release);
    }
    return instance;
  } catch (...) {
    return nullptr;
  }
}

MPROXY_API int32_t MProxyInit(IKnown* instance, void*) {
  if (instance == nullptr) return -1;
  // The instance is handed out as its message-service facet.
  return static_cast<CMProxy*>(instance)->Init() == 0 ? 0 : -1;
}

MPROXY_API const char* GetMProxyDependSvr(void*) { return plexa_id::kCore; }
