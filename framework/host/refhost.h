// The reference host of the plexa framework: real implementations of the
// framework's interfaces for the tests, the host program and the benchmarks.
// Namespace plexa::host. This header includes the whole public API:
//
//   message.h        Message / Item (IEsbMessage, IEsbItem), Queue (IEsbQueue),
//                    MessageFactory (IEsbMessageFactory)
//   bus.h            Bus (IMessageSender): delivery thread, registrations,
//                    acknowledgements, request/answer routing
//   pack.h           PackService (IPackService), Packer, UnPacker, Table,
//                    BuildRequest / BuildTable / ReadTable
//   host_services.h  Core (ICoreService), ConfigNode (IConfigNode) and its
//                    text format, Log (ILogService)
//
// Byte forms (bus messages, packets, configuration text): docs/wire-formats.md.
#ifndef PLEXA_FRAMEWORK_HOST_REFHOST_H_
#define PLEXA_FRAMEWORK_HOST_REFHOST_H_

#include "framework/host/bus.h"
#include "framework/host/host_services.h"
#include "framework/host/message.h"
#include "framework/host/pack.h"

#endif  // PLEXA_FRAMEWORK_HOST_REFHOST_H_
