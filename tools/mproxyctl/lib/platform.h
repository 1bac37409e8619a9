// What the tools take from the programs' part of the OS layer (os/p_proc.h),
// under the names they use, and the one helper of theirs that is no system
// call. Everything that differs between the platforms lives in os/.
//
// Thread safety: as in os/p_proc.h; RandomPositive31 may be called from any
// thread.
#ifndef MPROXY_TOOLS_MPROXYCTL_LIB_PLATFORM_H_
#define MPROXY_TOOLS_MPROXYCTL_LIB_PLATFORM_H_

#include <cstdint>

#include "os/p_proc.h"

namespace tools {

using PLEXA2::ExecutableDir;
using PLEXA2::FileExists;
using PLEXA2::JoinPath;
using PLEXA2::Module;
using PLEXA2::ProcessId;
using PLEXA2::StopSignal;
using PLEXA2::WriteStdError;
using PLEXA2::WriteStdOutput;

// A positive 31-bit number from the system's random source mixed with the
// clock and the process id, for names that must not repeat across
// invocations.
int32_t RandomPositive31();

}  // namespace tools

#endif  // MPROXY_TOOLS_MPROXYCTL_LIB_PLATFORM_H_
