// CMProxyMng: identity operations, the host's events and the function table.
#include "mproxy/manage/mproxy_mng.h"

#include <cstring>
#include <new>

#include "mproxy/common/texts.h"
#include "mproxy/plugin/mproxy.h"

CMProxyMng::CMProxyMng(CMProxy* owner) : owner_(owner) {
  RegisterFunc(0, &GetFuncList, "GetFuncList");
  RegisterFunc(1, &mf_GetStatus, "mf_GetStatus");
  RegisterFunc(2, &mf_GetThreadStaus, "mf_GetThreadStaus");
  RegisterFunc(100, &mf_ConnectPipe, "mf_ConnectPipe");
  RegisterFunc(101, &mf_DisconnectPipe, "mf_DisconnectPipe");
}

int32_t CMProxyMng::QueryInterface(const char* identifier, IKnown** out) {
  if (out == nullptr) return 0;
  *out = nullptr;
  if (identifier == nullptr) return 0;
  if (std::strcmp(identifier, plexa_id::kManager) == 0) {
    *out = this;
    return 1;
  }
  if (std::strcmp(identifier, mproxy::kServiceId) == 0 ||
      std::strcmp(identifier, plexa_id::kIoC) == 0) {
    return owner_->QueryInterface(identifier, out);
  }
  return 0;
}

int32_t CMProxyMng::RegisterFunc(uint32_t number, ManageFunc handler, const char* name) {
  FuncEntry* entry = new (std::nothrow) FuncEntry{handler, name};
  if (entry == nullptr) return 0;
  // The constructor runs inside the exported GetMProxyInstance: a table node
  // for which no memory can be had leaves the function out, never an
  // exception.
  try {
    auto placed = table_.emplace(number, entry);
    if (!placed.second) {
      delete placed.first->second;
      placed.first->second = entry;
    }
  } catch (...) {
    delete entry;
  }
  return 0;
}

ManageFunc CMProxyMng::FindFunc(uint32_t number) const {
  auto it = table_.find(number);
  return it == table_.end() ? nullptr : it->second->handler;
}

int32_t CMProxyMng::ProcessRequest(IUnPacker* request, IPacker* answer) {
  const uint32_t number = static_cast<uint32_t>(request->GetInt("function_id"));
  ManageFunc handler = FindFunc(number);
  if (handler == nullptr) return -1;
  // A facet operation lets no exception out (std::bad_alloc from the OS
  // layer's names, for one): the request then fails.
  try {
    return handler(this, request, answer);
  } catch (...) {
    return -1;
  }
}

int32_t CMProxyMng::OnEvent(int32_t type, int32_t, int32_t, ProgressFunc progress) {
  switch (type) {
    case 1:
      if (!owner_->initialised_) return -1;
      // -1 only when a thread asked to stop earlier is still running and
      // cannot be started later either.
      return owner_->StartThreads();
    case 2:
      owner_->StopThreads(progress);
      return 0;
    default:
      return 0;
  }
}
