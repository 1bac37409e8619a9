// HostedPlugin; see hosted_plugin.h.
#include "framework/reference/hosted_plugin.h"

#include <memory>
#include <utility>
#include <vector>

#include "os/p_proc.h"

namespace plexa {
namespace reference {

namespace {

// Asks the instance for one facet; any result but 1, or a null pointer, counts as missing. The
// static_cast is unchecked at run time: it holds only if the instance hands out the IKnown base of
// the very T that the identifier stands for.
template <typename T>
T* Facet(IKnown* instance, const char* id) {
  IKnown* out = nullptr;
  if (instance->QueryInterface(id, &out) != 1 || out == nullptr) return nullptr;
  return static_cast<T*>(out);
}

}  // namespace

bool HostedPlugin::Load(const std::string& path, const char* info_symbol) {
  origin_ = path;
  auto module = std::make_unique<PLEXA2::Module>();
  // Until the push into the loaded list, the module belongs to the local unique_ptr, so both early
  // failures destroy the Module object on return.
  if (!module->Load(path)) return Fail("cannot load " + path + ": " + module->error());
  auto info_function = reinterpret_cast<PluginInfoFunc>(module->Symbol(info_symbol));
  if (info_function == nullptr) {
    return Fail(path + " is not a plexa plug-in (no " + info_symbol + ")");
  }
  // Never unloaded once loaded: the plug-in's threads run its code until the
  // process ends. Kept reachable, so that a leak checker does not count it.
  static auto* const loaded = new std::vector<std::unique_ptr<PLEXA2::Module>>();
  // Stored before ReadInfo calls into the module, so its code stays mapped even when the info
  // record or a facet is then refused.
  loaded->push_back(std::move(module));
  return ReadInfo(info_function);
}

bool HostedPlugin::Link(PluginInfoFunc info_function) {
  origin_ = "linked";
  if (info_function == nullptr) return Fail("no info function to link");
  return ReadInfo(info_function);
}

bool HostedPlugin::Adopt(IKnown* instance, PluginInitFunc init) {
  // Load and Link also end here, through ReadInfo, with origin_ already set; a direct call on a
  // fresh object is what gets "adopted".
  if (origin_.empty()) origin_ = "adopted";
  if (instance == nullptr) return Fail("the plug-in gave no instance");
  instance_ = instance;
  init_ = init;
  return TakeFacets();
}

bool HostedPlugin::ReadInfo(PluginInfoFunc info_function) {
  PluginInfo info{};
  if (info_function(0, &info) != 1 || info.serviceId == nullptr || info.instanceFunc == nullptr ||
      info.initFunc == nullptr) {
    return Fail(origin_ + " is not a plexa plug-in (its info record is not usable)");
  }
  // Copied only once the record has passed the checks, so a refused record leaves info() as it
  // was.
  info_ = info;
  return Adopt(info.instanceFunc(), info.initFunc);
}

bool HostedPlugin::TakeFacets() {
  service_ = Facet<IMessageService>(instance_, plexa_id::kMessageService);
  ioc_ = Facet<IIoC>(instance_, plexa_id::kIoC);
  manager_ = Facet<IManager>(instance_, plexa_id::kManager);
  if (service_ == nullptr || ioc_ == nullptr || manager_ == nullptr) {
    return Fail("the instance lacks a facet (message service, IoC or manager)");
  }
  return true;
}

// Hands over the dependencies and configuration first and connects the sender after them, so the
// plug-in already holds its services when it is attached to a bus. Keep this order when adding a
// service.
bool HostedPlugin::Wire(const PluginServices& s) {
  if (!Ready("wire", ioc_ != nullptr)) return false;
  if (s.core != nullptr) ioc_->SetDependService(plexa_id::kCore, s.core);
  if (s.pack != nullptr) ioc_->SetDependService(plexa_id::kPackService, s.pack);
  if (s.factory != nullptr) ioc_->SetDependService(plexa_id::kMessageFactory, s.factory);
  if (s.log != nullptr) ioc_->SetDependService(plexa_id::kLog, s.log);
  // Success is 1 for SetConfig, as for QueryInterface, but 0 for attach, the init function and
  // OnEvent.
  if (s.plugin != nullptr && ioc_->SetConfig("plugin", s.plugin) != 1) {
    return Fail("the plug-in refused its \"plugin\" configuration");
  }
  if (s.pub != nullptr && ioc_->SetConfig("pub", s.pub) != 1) {
    return Fail("the plug-in refused its \"pub\" configuration (AppInfo)");
  }
  // When both are given, attach wins and the sender field is ignored.
  if (s.attach) {
    if (s.attach(service_) != 0) return Fail("the bus refused the plug-in");
  } else if (s.sender != nullptr) {
    service_->SetSender(s.sender);
  }
  if (!s.name.empty()) service_->SetName(s.name.c_str());
  // Set only at the very end: after a first Wire that was refused part of the way, Init does not
  // run.
  wired_ = true;
  return true;
}

bool HostedPlugin::Init() {
  if (!Ready("initialise", wired_ && init_ != nullptr)) return false;
  if (init_(instance_, nullptr) != 0) return Fail("the plug-in's init failed");
  initialised_ = true;
  return true;
}

bool HostedPlugin::Start() {
  if (!Ready("start", initialised_)) return false;
  if (manager_->OnEvent(1, 0, 0, nullptr) != 0) return Fail("the plug-in refused to start (OnEvent 1)");
  return true;
}

// Does not go through Ready, so a host can stop a plug-in whose Wire, Init or Start failed or
// never ran. It leaves error() and the step flags unchanged.
int32_t HostedPlugin::Stop(ProgressFunc progress) {
  if (manager_ == nullptr) return -1;
  return manager_->OnEvent(2, 0, 0, progress);
}

bool HostedPlugin::Fail(const std::string& why) {
  error_ = why;
  return false;
}

// Gate for Wire, Init and Start. The message is built from the old error_ before Fail overwrites
// it, so the first cause stays inside: after a failed Load, Wire reports "cannot wire the plug-in:
// an earlier step failed (cannot load ...)", and a following Init wraps that text once more.
bool HostedPlugin::Ready(const char* step, bool done_before) {
  if (done_before) return true;
  return Fail(std::string("cannot ") + step + " the plug-in: " +
              (error_.empty() ? "the step before it has not run" : "an earlier step failed (" + error_ + ")"));
}

}  // namespace reference
}  // namespace plexa
