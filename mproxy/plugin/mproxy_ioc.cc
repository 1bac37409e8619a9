// CMProxyIoC: service and configuration injection.
#include "mproxy/plugin/mproxy_ioc.h"

#include <cstdio>
#include <cstring>

#include "mproxy/manage/mproxy_mng.h"
#include "mproxy/plugin/mproxy.h"

namespace {
bool Is(const char* a, const char* b) { return a != nullptr && std::strcmp(a, b) == 0; }
}  // namespace

void FormatIdentity(char* out, size_t size, const char* first, const char* second) {
  std::snprintf(out, size, "%s%c%s", first, '#', second);
}

int32_t CMProxyIoC::QueryInterface(const char* identifier, IKnown** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (identifier == nullptr) return 0;
  if (Is(identifier, plexa_id::kIoC)) {
    *out = this;
    return 1;
  }
  if (Is(identifier, "mproxy") || Is(identifier, plexa_id::kManager)) {
    return owner->QueryInterface(identifier, out);
  }
  return 0;
}

int32_t CMProxyIoC::SetConfig(const char* key, IConfigNode* node) {
  if (node == nullptr || key == nullptr) return 0;
  if (Is(key, "plugin")) {
    // One reference per node held: the same node given again is not
    // referenced twice (a replaced node keeps the reference it had).
    if (owner->plugin_config_ != node) node->AddRef();
    owner->plugin_config_ = node;
    return 1;
  }
  if (Is(key, "pub")) {
    IConfigNode* info = node->GetChild("AppInfo");
    if (info == nullptr) return 0;
    const char* app_name = info->GetAttribute("AppName");
    const char* app_id = info->GetAttribute("AppID");
    const char* svr_name = info->GetAttribute("SvrName");
    const char* svr_id = info->GetAttribute("SvrID");
    if (app_name == nullptr || app_id == nullptr || svr_name == nullptr || svr_id == nullptr) {
      return 0;
    }
    FormatIdentity(owner->app_identity_, mproxy::kIdentityFormatSize, app_name, app_id);
    FormatIdentity(owner->server_identity_, mproxy::kIdentityFormatSize, svr_name, svr_id);
    return 1;
  }
  return 0;
}

int32_t CMProxyIoC::SetDependService(const char* identifier, IKnown* service) {
  if (identifier == nullptr) return 0;
  // The host hands each service as the IKnown of the interface that its
  // identifier names; the interfaces derive from IKnown alone, so the
  // conversion back is the static one.
  if (Is(identifier, plexa_id::kCore)) {
    owner->core_ = static_cast<ICoreService*>(service);
  } else if (Is(identifier, plexa_id::kPackService)) {
    owner->pack_service_ = static_cast<IPackService*>(service);
  } else if (Is(identifier, plexa_id::kMessageFactory)) {
    owner->message_factory_ = static_cast<IEsbMessageFactory*>(service);
  } else if (Is(identifier, plexa_id::kLog)) {
    owner->log_ = static_cast<ILogService*>(service);
  }
  return 0;
}
