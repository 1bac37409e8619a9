// The host's own plug-in, "host": it answers which plug-ins the host
// carries and which management functions they offer, so that a management
// tool can show more than the proxy's own functions.
//
//   function 0 "GetFuncList"    function_id, function_name: its own
//                               functions (the shape of the proxy's
//                               function 0)
//   function 1 "ListPlugins"    plugin_id, functions, description: one row
//                               per carried plug-in, in order of id;
//                               functions is the number of its functions
//   function 2 "ListFunctions"  plugin_id, function_id, function_name,
//                               description: one row per function, by
//                               plug-in id and then number; the request
//                               field "plugin" limits the rows to one
//                               plug-in (unknown: fails with error_info)
//
// A plug-in is carried either with the list of its functions (the sample
// plug-ins and this one), or as self-describing: it answers its own list at
// function 0 in the columns function_id and function_name, as the proxy
// does, and the host asks it through the core at each request, so the list
// is always the plug-in's own. A self-describing plug-in that does not
// answer is listed with functions -1 and the reason in its description.
//
// Thread safety: ProcessRequest may run on several threads at once, also
// while Carry is called.
#ifndef MPROXY_TOOLS_PLEXA_HOST_HOST_PLUGIN_H_
#define MPROXY_TOOLS_PLEXA_HOST_HOST_PLUGIN_H_

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "framework/reference/services.h"
#include "framework/reference/pack.h"

namespace plexa_host {

struct FunctionInfo {
  int32_t number;
  std::string name;
  std::string description;
};

class HostPlugin final : public plexa::reference::ManagerBase {
 public:
  static constexpr char kId[] = "host";

  // |core| and |pack| must outlive the plug-in (the host's live until exit).
  HostPlugin(plexa::reference::Core& core, plexa::reference::PackService& pack) : core_(core), pack_(pack) {}

  // Registers |manager| with the core as |id| and carries it with
  // |functions|. -1 when the core refuses (an id already taken, null).
  int32_t Carry(const std::string& id, IManager* manager, const std::string& description,
                std::vector<FunctionInfo> functions);
  // The same for a plug-in that answers its own list at function 0.
  int32_t CarrySelfDescribing(const std::string& id, IManager* manager, const std::string& description);
  // Registers and carries this plug-in itself as "host".
  int32_t CarryItself();

  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override;

 private:
  struct Entry {
    std::string id;
    std::string description;
    bool self_describing = false;
    std::vector<FunctionInfo> functions;
  };
  // The entries in order of id (a copy: Carry may run meanwhile).
  std::vector<Entry> Entries();
  // The functions of |entry|; for a self-describing one asked now. False
  // with |why| when it does not answer its list.
  bool FunctionsOf(const Entry& entry, std::vector<FunctionInfo>* out, std::string* why);

  plexa::reference::Core& core_;
  plexa::reference::PackService& pack_;
  std::mutex lock_;             // guards entries_
  std::vector<Entry> entries_;  // in order of id
};

}  // namespace plexa_host

#endif  // MPROXY_TOOLS_PLEXA_HOST_HOST_PLUGIN_H_
