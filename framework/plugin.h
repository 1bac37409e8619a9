// The plug-in entry points: the info record a host reads first and the
// function types it points to.
#ifndef PLEXA_FRAMEWORK_PLUGIN_H_
#define PLEXA_FRAMEWORK_PLUGIN_H_

#include <cstdint>

#include "framework/iknown.h"

typedef int32_t (*PluginInitFunc)(IKnown* instance, void* reserved);
typedef IKnown* (*PluginInstanceFunc)();
typedef const char* (*PluginDependFunc)(void* reserved);

// Filled by a plug-in's info function; owned by the host. The texts belong to
// the plug-in and stay valid while it is loaded.
struct PluginInfo {
  const char* serviceId;
  int32_t version;
  PluginInitFunc initFunc;
  PluginInstanceFunc instanceFunc;
  PluginDependFunc dependFunc;
  const char* buildTime;  // "Mmm dd yyyy hh:mm:ss"
};

typedef int32_t (*PluginInfoFunc)(int32_t flag, PluginInfo* info);

#endif  // PLEXA_FRAMEWORK_PLUGIN_H_
