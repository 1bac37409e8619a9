// The host's configuration text, as an operator or a deployment writes it
// (plexa-host --config), into the configuration nodes and from there into
// what the proxy reads of them: the worker count and the two identities.
//
// Checked: a text that parses, written back in the format, parses to the
// same tree; the worker count is 1 to 20; each identity has at most 36
// characters and names pipes that fit their buffers.
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/reference/reference.h"
#include "mproxy/local/receive_thread.h"
#include "mproxy/plugin/mproxy.h"
#include "mproxy/plugin/mproxy_ioc.h"

namespace {

using plexa::reference::ConfigNode;

// The tree in the text format: each node's attributes under its section.
void Write(const ConfigNode& node, const std::string& path, std::string& out) {
  out += "[" + path + "]\n";
  for (const auto& a : node.attributes()) out += a.first + " = " + a.second + "\n";
  for (const auto& child : node.children()) {
    Write(*child, path.empty() ? child->name() : path + "/" + child->name(), out);
  }
}

bool Same(const ConfigNode& a, const ConfigNode& b) {
  if (a.name() != b.name() || a.attributes() != b.attributes() ||
      a.children().size() != b.children().size()) {
    return false;
  }
  for (size_t i = 0; i < a.children().size(); ++i) {
    if (!Same(*a.children()[i], *b.children()[i])) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static CMProxy* proxy = new CMProxy;
  const std::string text(reinterpret_cast<const char*>(data), size);
  ConfigNode root;
  std::string error;
  if (!plexa::reference::ParseConfigText(text, root, &error)) {
    if (error.empty()) std::abort();  // a refusal names its line
    return 0;
  }
  std::string written;
  Write(root, "", written);
  ConfigNode again;
  if (!plexa::reference::ParseConfigText(written, again, &error) || !Same(root, again)) std::abort();

  IConfigNode* plugin = root.GetChild("plugin");
  IConfigNode* args = plugin != nullptr ? plugin->GetChild("args") : nullptr;
  const int32_t workers = ParseWorkerCount(args != nullptr ? args->GetAttribute("thread_num") : nullptr);
  if (workers < 1 || workers > mproxy::kMaxWorkers) std::abort();

  if (IConfigNode* pub = root.GetChild("pub")) {
    proxy->ioc_->SetConfig("pub", pub);
    if (std::strlen(proxy->app_identity_) > 36 || std::strlen(proxy->server_identity_) > 36) {
      std::abort();
    }
    char name[mproxy::kServerPipeNameSize];
    FormatServerPipeName(name, proxy->app_identity_, proxy->server_identity_);
    if (std::strlen(name) != std::strlen(proxy->app_identity_) + std::strlen(proxy->server_identity_) + 6) {
      std::abort();  // the pipe name was cut
    }
  }
  return 0;
}
