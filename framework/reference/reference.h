// The reference framework of the plexa framework: real implementations of the
// framework's interfaces for the tests, the host program and the benchmarks.
// Namespace plexa::reference. This header includes the whole public API:
//
//   message.h        Message / Item (IEsbMessage, IEsbItem), Queue (IEsbQueue),
//                    MessageFactory (IEsbMessageFactory)
//   bus.h            Bus (IMessageSender): delivery thread, registrations,
//                    acknowledgements, request/answer routing
//   pack.h           PackService (IPackService), Packer, UnPacker, Table,
//                    BuildRequest / BuildTable / ReadTable
//   services.h       Core (ICoreService), ConfigNode (IConfigNode) and its
//                    text format, Log (ILogService)
//   hosted_plugin.h  HostedPlugin: a plug-in loaded or linked, wired, started
//                    and stopped as a host does it (not included here)
//   echo_plugin.h    EchoPlugin: the sample plug-in rigs register beside the
//                    proxy (not included here)
//
// Byte forms (bus messages, packets, configuration text): docs/wire-formats.md.
#ifndef PLEXA_FRAMEWORK_REFERENCE_REFERENCE_H_
#define PLEXA_FRAMEWORK_REFERENCE_REFERENCE_H_

#include "framework/reference/bus.h"
#include "framework/reference/services.h"
#include "framework/reference/message.h"
#include "framework/reference/pack.h"

#endif  // PLEXA_FRAMEWORK_REFERENCE_REFERENCE_H_
