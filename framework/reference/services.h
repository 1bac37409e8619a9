// The reference framework's core, configuration nodes and log.
//
// Thread safety: Core is thread-safe (lookups take no lock: they read an
// immutable table published through an atomic pointer; Register locks).
// ConfigNode is built and read on one thread (the host's, before plug-ins
// start); its reference count is atomic. Log is thread-safe (one lock).
#ifndef PLEXA_FRAMEWORK_REFERENCE_SERVICES_H_
#define PLEXA_FRAMEWORK_REFERENCE_SERVICES_H_

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "framework/services.h"
#include "os/p_os.h"

namespace plexa {
namespace reference {

// A base for the management face of a plug-in: identity operations that
// keep no count and answer no identifier, the reserved operation, and host
// events ignored. A plug-in gives ProcessRequest (and what else it needs).
// Keeps no state: thread-safe.
class ManagerBase : public IManager {
 public:
  int32_t QueryInterface(const char*, IKnown** out) override {
    if (out != nullptr) *out = nullptr;
    return 0;
  }
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  int32_t Reserved1(intptr_t) override { return 0; }
  int32_t OnEvent(int32_t, int32_t, int32_t, ProgressFunc) override { return 0; }

 protected:
  ~ManagerBase() = default;
};

// The core ("com.korvane.plexa.p2core"): runs management functions of
// registered plug-ins.
class Core final : public ICoreService {
 public:
  Core();
  ~Core();
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // IKnown: answers kCore; AddRef/Release counted, never delete.
  int32_t QueryInterface(const char* identifier, IKnown** out) override;
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }
  // ICoreService. manager->ProcessRequest(request, answer): 0 when it gave
  // 0, else its nonzero result; -1 for a null or unknown |plugin_id| (the
  // answer is then not touched).
  int32_t CallManager(const char* plugin_id, IUnPacker* request, IPacker* answer) override;

  // Registers |manager| (not owned; must outlive the core's use) as |id|.
  // -1 for null arguments or an id already registered. May be called while
  // other threads call CallManager.
  int32_t Register(const char* id, IManager* manager);
  IManager* Find(const char* id) const;

  int32_t RefCount() const { return refs_.load(); }
  int64_t Calls() const { return calls_.load(); }          // every CallManager
  int64_t UnknownCalls() const { return unknown_.load(); } // null or unknown id
  int64_t FailedCalls() const { return failed_.load(); }   // manager gave nonzero

 private:
  using Table = std::map<std::string, IManager*, std::less<>>;  // finds by const char*
  PLEXA2::CLock lock_;  // serialises Register
  std::atomic<const Table*> table_;  // current, immutable: readers take no lock
  std::vector<std::unique_ptr<const Table>> all_ GUARDED_BY(lock_);  // every table made
  std::atomic<int32_t> refs_{0};
  std::atomic<int64_t> calls_{0}, unknown_{0}, failed_{0};
};

// A configuration node: named children and attributes.
class ConfigNode final : public IConfigNode {
 public:
  ConfigNode() = default;
  explicit ConfigNode(std::string name) : name_(std::move(name)) {}
  ConfigNode(const ConfigNode&) = delete;
  ConfigNode& operator=(const ConfigNode&) = delete;

  // IKnown: answers nothing; AddRef/Release counted, never delete.
  int32_t QueryInterface(const char* identifier, IKnown** out) override;
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }
  // IConfigNode: the first child called |name| / the attribute, or null.
  IConfigNode* GetChild(const char* name) override;
  const char* GetAttribute(const char* name) override;

  // A new child called |name| (owned by this node; a name may repeat).
  ConfigNode& AddChild(const std::string& name);
  // The first child called |name|, made when there is none.
  ConfigNode& Child(const std::string& name);
  // Sets (or replaces) an attribute; returns *this for chaining.
  ConfigNode& SetAttribute(const std::string& name, const std::string& value);

  const std::string& name() const { return name_; }
  int32_t RefCount() const { return refs_.load(); }
  const std::vector<std::unique_ptr<ConfigNode>>& children() const { return children_; }
  const std::vector<std::pair<std::string, std::string>>& attributes() const { return attributes_; }

 private:
  std::string name_;
  std::vector<std::unique_ptr<ConfigNode>> children_;
  std::vector<std::pair<std::string, std::string>> attributes_;
  std::atomic<int32_t> refs_{0};
};

// Reads the small configuration text format into |root| (see
// docs/wire-formats.md, "Configuration text"):
//   # or ; starts a comment line; blank lines are skipped
//   [a/b/c]       the current node becomes root's child a, its child b, its
//                 child c (made when missing); [] is the root again
//   key = value   an attribute of the current node; blanks around key and
//                 value are dropped; the value may be empty and may hold '='
// False on a line that is neither (|error| then names the line).
bool ParseConfigText(const std::string& text, ConfigNode& root, std::string* error);
bool LoadConfigFile(const std::string& path, ConfigNode& root, std::string* error);

// The log ("com.korvane.plexa.log").
class Log final : public ILogService {
 public:
  struct Entry {
    std::string source;
    int32_t code;
    std::string text;
  };
  // Keeps entries only; with |out| also writes one line per entry to it
  // (not owned, not closed).
  explicit Log(std::FILE* out = nullptr) : out_(out) {}
  // Keeps entries and appends them to the file at |path| (opened here,
  // closed by the destructor; when it cannot be opened only keeps them).
  explicit Log(const std::string& path);
  ~Log();
  Log(const Log&) = delete;
  Log& operator=(const Log&) = delete;

  // IKnown: answers kLog; AddRef/Release counted, never delete.
  int32_t QueryInterface(const char* identifier, IKnown** out) override;
  int32_t AddRef() override { return ++refs_; }
  int32_t Release() override { return --refs_; }
  // Null texts are kept as "". Writes "<source> <code> <text>\n" and flushes.
  // Keeps the last kKeptEntries entries in memory (a process that logs for
  // months must not grow with it); the file has them all.
  int32_t AddLog(const char* source, int32_t code, const char* text) override;
  static constexpr size_t kKeptEntries = 10000;

  std::vector<Entry> Entries();
  size_t Count();
  bool Contains(int32_t code, const std::string& text_part);
  void Clear();
  int32_t RefCount() const { return refs_.load(); }

 private:
  PLEXA2::CLock lock_;
  // The newest kKeptEntries, a ring once full whose oldest entry is at
  // oldest_.
  std::vector<Entry> entries_ GUARDED_BY(lock_);
  size_t oldest_ GUARDED_BY(lock_) = 0;
  std::FILE* out_ GUARDED_BY(lock_) = nullptr;  // set by the constructor; lines never mix
  bool owns_out_ = false;  // set by the constructor, read by the destructor
  std::atomic<int32_t> refs_{0};
};

}  // namespace reference
}  // namespace plexa

#endif  // PLEXA_FRAMEWORK_REFERENCE_SERVICES_H_
