// HostedPlugin: the one wiring of a plug-in into a host, in the order the
// framework drives it:
//
//   Load (a module by path) or Link (entry points linked into the program)
//     -> the info record, the instance and its three facets
//   Wire   -> the services (core, packet service, message factory, log), the
//             "plugin" and "pub" configuration nodes, the sender, the name
//   Init   -> the plug-in's init function
//   Start  -> OnEvent(1)
//   Stop   -> OnEvent(2)
//
// Each step returns false when it fails and error() then says which step
// and why; a later step refuses to run after a failed or missing one.
//
// Lifetime: the plug-in keeps plain pointers to what it was given, and its
// threads may use them until the process ends, so a module is never
// unloaded and the services must outlive the plug-in's last use of them.
// Thread safety: one thread (the host's) drives all steps.
#ifndef PLEXA_FRAMEWORK_REFERENCE_HOSTED_PLUGIN_H_
#define PLEXA_FRAMEWORK_REFERENCE_HOSTED_PLUGIN_H_

#include <cstdint>
#include <functional>
#include <string>

#include "framework/esb.h"
#include "framework/plugin.h"
#include "framework/services.h"

namespace plexa {
namespace reference {

// What a host gives a plug-in. Null services and nodes are not given
// (a rig that wants the plug-in to see them missing leaves them null).
struct PluginServices {
  ICoreService* core = nullptr;
  IPackService* pack = nullptr;
  IEsbMessageFactory* factory = nullptr;
  ILogService* log = nullptr;
  IConfigNode* plugin = nullptr;
  IConfigNode* pub = nullptr;
  // Attaches the message service to its sender (a bus's Attach); 0 when
  // attached. Unset: |sender| is set directly, when given.
  std::function<int32_t(IMessageService*)> attach;
  IMessageSender* sender = nullptr;
  // The service name on the bus; empty keeps the plug-in's own.
  std::string name;
};

class HostedPlugin {
 public:
  HostedPlugin() = default;
  HostedPlugin(const HostedPlugin&) = delete;
  HostedPlugin& operator=(const HostedPlugin&) = delete;

  // Loads the module at |path| (never unloaded) and reads its info record
  // through the exported function |info_symbol| ("GetMProxyInfo"), then
  // takes the instance and its facets.
  bool Load(const std::string& path, const char* info_symbol);
  // The same from an info function linked into the program.
  bool Link(PluginInfoFunc info_function);
  // A given instance (one of several in a process, for rigs) with the init
  // function that initialises it; no info record.
  bool Adopt(IKnown* instance, PluginInitFunc init);

  bool Wire(const PluginServices& services);
  bool Init();
  bool Start();
  // OnEvent(2) with |progress|; its result (0 stopped), or -1 when the
  // plug-in never got a manager facet.
  int32_t Stop(ProgressFunc progress = nullptr);

  const std::string& error() const { return error_; }
  // Valid after Load or Link.
  const PluginInfo& info() const { return info_; }
  // "where it came from": the module path, or "linked".
  const std::string& origin() const { return origin_; }
  IKnown* instance() const { return instance_; }
  IMessageService* service() const { return service_; }
  IIoC* ioc() const { return ioc_; }
  IManager* manager() const { return manager_; }

 private:
  bool ReadInfo(PluginInfoFunc info_function);
  bool TakeFacets();
  bool Fail(const std::string& why);
  bool Ready(const char* step, bool done_before);

  PluginInfo info_{};
  std::string origin_;
  PluginInitFunc init_ = nullptr;
  IKnown* instance_ = nullptr;
  IMessageService* service_ = nullptr;
  IIoC* ioc_ = nullptr;
  IManager* manager_ = nullptr;
  bool wired_ = false;
  bool initialised_ = false;
  std::string error_;
};

}  // namespace reference
}  // namespace plexa

#endif  // PLEXA_FRAMEWORK_REFERENCE_HOSTED_PLUGIN_H_
