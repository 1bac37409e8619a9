// CMProxyMng: the proxy's manager facet. It starts and stops the proxy on
// the host's events and carries the table of the proxy's own management
// functions, which the core reaches through ProcessRequest.
//
// Thread safety: the table is written only by the constructor, before the
// instance is handed to the host, and only read afterwards: lookups take no
// lock. ProcessRequest runs on many threads at once.
#ifndef MPROXY_MANAGE_MPROXY_MNG_H_
#define MPROXY_MANAGE_MPROXY_MNG_H_

#include <cstdint>
#include <map>

#include "framework/services.h"

class CMProxy;
class CMProxyMng;

// A management function: (manager facet, request reader, answer writer) ->
// 0 on success, -1 on failure.
typedef int32_t (*ManageFunc)(CMProxyMng* manager, IUnPacker* request, IPacker* answer);

struct FuncEntry {
  ManageFunc handler;
  const char* name;  // not copied: the texts live as long as the process
};

class CMProxyMng : public IManager {
 public:
  // Fills the table with the five built-in functions. Never throws: a
  // function for which no memory could be had is left out of the table, and
  // a request for it then finds nothing (-1).
  explicit CMProxyMng(CMProxy* owner);
  CMProxyMng(const CMProxyMng&) = delete;
  CMProxyMng& operator=(const CMProxyMng&) = delete;

  int32_t QueryInterface(const char* identifier, IKnown** out) override;
  int32_t AddRef() override { return 1; }
  int32_t Release() override { return 1; }
  // Reads "function_id" (its bits as an unsigned number) and runs the
  // function stored under it: its result, or -1 and an untouched answer.
  int32_t ProcessRequest(IUnPacker* request, IPacker* answer) override;
  int32_t Reserved1(intptr_t value) override { return 0; }
  // 1 start (-1 before a successful Init), 2 stop, others nothing; 0.
  int32_t OnEvent(int32_t type, int32_t reserved1, int32_t reserved2, ProgressFunc progress) override;

  // Stores |handler| under |number|, replacing an entry already there.
  // Always 0.
  int32_t RegisterFunc(uint32_t number, ManageFunc handler, const char* name);
  // The handler stored under exactly |number|, or null.
  ManageFunc FindFunc(uint32_t number) const;

  const std::map<uint32_t, FuncEntry*>& Table() const { return table_; }
  CMProxy* Owner() const { return owner_; }

 private:
  std::map<uint32_t, FuncEntry*> table_;
  CMProxy* owner_;
};

// The built-in functions.
int32_t GetFuncList(CMProxyMng* manager, IUnPacker* request, IPacker* answer);
int32_t mf_GetStatus(CMProxyMng* manager, IUnPacker* request, IPacker* answer);
int32_t mf_GetThreadStaus(CMProxyMng* manager, IUnPacker* request, IPacker* answer);
int32_t mf_ConnectPipe(CMProxyMng* manager, IUnPacker* request, IPacker* answer);
int32_t mf_DisconnectPipe(CMProxyMng* manager, IUnPacker* request, IPacker* answer);

// The output pipe's bare name, "<application>#<server>_outpipe", into 83
// bytes.
void FormatOutputPipeName(char (&out)[83], const char* app_identity, const char* server_identity);

#endif  // MPROXY_MANAGE_MPROXY_MNG_H_
