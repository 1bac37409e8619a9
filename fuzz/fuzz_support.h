// A proxy wired to the reference host for the fuzz targets: one worker
// queue (threads never started), a core with an echo plug-in and the
// proxy's own functions, and a live answer pipe for client number 7.
//
// The proxy's functions 100 and 101 change the process's standard handles,
// so the core reaches the proxy's manager only through a guard that refuses
// them.
#ifndef FUZZ_FUZZ_SUPPORT_H_
#define FUZZ_FUZZ_SUPPORT_H_

#include <cstddef>
#include <cstdint>
#include <string>

#include "framework/host/refhost.h"
#include "mproxy/local/local_thread.h"
#include "mproxy/plugin/mproxy.h"

namespace fuzz {

inline constexpr int32_t kLiveClient = 7;
inline constexpr char kApp[] = "fz#1";
inline constexpr char kServer[] = "srv#1";

struct Rig {
  plexa::host::MessageFactory factory;
  plexa::host::PackService pack;
  plexa::host::Core core;
  plexa::host::ConfigNode plugin{"plugin"};
  plexa::host::ConfigNode pub{"pub"};
  CMProxy proxy;
  CLocalThread* local = nullptr;
};

// The process-wide rig, made on first use.
Rig& GetRig();

// A request message as a tool would write it, for the seeds.
std::string LocalRequestBytes(Rig& rig, int32_t client_no, const char* plugin,
                              const std::string& packet);
std::string RemoteRequestBytes(Rig& rig, const std::string& packet);

}  // namespace fuzz

#endif  // FUZZ_FUZZ_SUPPORT_H_
