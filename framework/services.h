// The framework services besides the bus and packets: the core, the log,
// configuration nodes, and the two plug-in faces IIoC and IManager.
//
// Thread safety: the core and the log are thread-safe. Configuration nodes
// are read on the host's thread before a plug-in starts.
#ifndef PLEXA_FRAMEWORK_SERVICES_H_
#define PLEXA_FRAMEWORK_SERVICES_H_

#include <cstdint>

#include "framework/iknown.h"
#include "framework/packet.h"

class ICoreService : public IKnown {
 public:
  // Runs the management function named by |request|'s "function_id" in the
  // plug-in registered as |plugin_id|, writing into |answer| (which arrives
  // begun). 0 on success; nonzero when the plug-in is unknown, |plugin_id| is
  // null, or the function failed. Called from several threads at once.
  virtual int32_t CallManager(const char* plugin_id, IUnPacker* request, IPacker* answer) = 0;

 protected:
  ~ICoreService() = default;
};

class ILogService : public IKnown {
 public:
  virtual int32_t AddLog(const char* source, int32_t code, const char* text) = 0;

 protected:
  ~ILogService() = default;
};

class IConfigNode : public IKnown {
 public:
  // The child node called |name|, or null. Owned by this node.
  virtual IConfigNode* GetChild(const char* name) = 0;
  // The attribute's text, or null. Valid while the node lives.
  virtual const char* GetAttribute(const char* name) = 0;

 protected:
  ~IConfigNode() = default;
};

// The door through which a host injects services and configuration.
class IIoC : public IKnown {
 public:
  virtual int32_t SetConfig(const char* key, IConfigNode* node) = 0;
  virtual int32_t SetDependService(const char* identifier, IKnown* service) = 0;

 protected:
  ~IIoC() = default;
};

// The host's progress callback for long operations such as a stop.
typedef void (*ProgressFunc)(int32_t progress);

// The management face of a plug-in. Slot order is part of the contract.
class IManager : public IKnown {
 public:
  // Runs the plug-in's management function named by |request|'s
  // "function_id"; |answer| arrives begun and is ended by the caller.
  virtual int32_t ProcessRequest(IUnPacker* request, IPacker* answer) = 0;
  virtual int32_t Reserved1(intptr_t value) = 0;
  // Host events: 1 start, 2 stop; |progress| may be null.
  virtual int32_t OnEvent(int32_t type, int32_t reserved1, int32_t reserved2, ProgressFunc progress) = 0;

 protected:
  ~IManager() = default;
};

#endif  // PLEXA_FRAMEWORK_SERVICES_H_
