// The metrics source over NATS: the hosts that answer discovery, all asked
// at once (nats/client.h's CallAll).
#ifndef MPROXY_TOOLS_MPROXYCTL_NATS_METRICS_H_
#define MPROXY_TOOLS_MPROXYCTL_NATS_METRICS_H_

#include <cstdint>
#include <memory>
#include <string>

#include "nats/client.h"
#include "tools/mproxyctl/lib/metrics.h"

namespace ctl {

// The hosts serving |service| (with |app| / |server| given, those that
// match; with |server| given, that one even when it did not answer
// discovery) over |client|, which must outlive the source.
std::unique_ptr<tools::MetricsSource> NewNatsMetricsSource(plexa::nats::NatsClient* client, std::string service,
                                                           std::string app, std::string server,
                                                           uint32_t window_ms);

}  // namespace ctl

#endif  // MPROXY_TOOLS_MPROXYCTL_NATS_METRICS_H_
