// CMProxyIoC: the door through which the host injects the framework
// services and the configuration nodes. It keeps nothing itself: all it
// receives is written into its owner, the CMProxy instance.
//
// Thread safety: called on the host's thread before initialisation; takes no
// lock.
#ifndef MPROXY_PLUGIN_MPROXY_IOC_H_
#define MPROXY_PLUGIN_MPROXY_IOC_H_

#include <cstddef>
#include <cstdint>

#include "framework/services.h"

class CMProxy;

class CMProxyIoC : public IIoC {
 public:
  // |owner| must outlive the facet (both live until the process ends).
  explicit CMProxyIoC(CMProxy* owner) : owner(owner) {}
  CMProxyIoC(const CMProxyIoC&) = delete;
  CMProxyIoC& operator=(const CMProxyIoC&) = delete;

  int32_t QueryInterface(const char* identifier, IKnown** out) override;
  int32_t AddRef() override { return 0; }
  int32_t Release() override { return 0; }
  // "plugin": stored with one reference (a former node is not released);
  // "pub": its "AppInfo" child forms both identities at once. 1 when taken.
  int32_t SetConfig(const char* key, IConfigNode* node) override;
  // Stores one of the four known services; always 0.
  int32_t SetDependService(const char* identifier, IKnown* service) override;

  CMProxy* owner;
};

// Formats "<first>#<second>" into |out| (|size| bytes with the NUL),
// cutting whatever falls beyond; exposed for its table of cases.
void FormatIdentity(char* out, size_t size, const char* first, const char* second);

#endif  // MPROXY_PLUGIN_MPROXY_IOC_H_
