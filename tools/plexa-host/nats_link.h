// The host program's link to a NATS broker (`plexa-host --nats URL[,URL...]`):
// the reference bus's NATS transport (nats/bus_transport.h) set
// up from the host's options and environment. Builds without the NATS
// client (Windows) refuse --nats and keep the in-process bus.
//
// Thread safety: StartNatsLink runs on the host's main thread; the link's
// operations too.
#ifndef MPROXY_TOOLS_PLEXA_HOST_NATS_LINK_H_
#define MPROXY_TOOLS_PLEXA_HOST_NATS_LINK_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "framework/reference/bus.h"
#include "framework/reference/message.h"

namespace plexa_host {

class NatsLink {
 public:
  virtual ~NatsLink() = default;
  // No further requests from the broker (before the proxy stops). The
  // connection itself lives until the process ends, like the bus: a worker
  // still finishing may answer, and the socket closes with the process.
  virtual void StopIntake() = 0;
};

struct NatsLinkConfig {
  std::string urls;       // --nats; empty: PLEXA_NATS_URL; both empty: no link
  std::string auth_file;  // --nats-auth; empty: credentials from the environment
  std::string app, server, service;
  int workers = 0;
  std::string module_version;            // told in discovery
  std::vector<std::string> read_only;    // --nats-read lists, PLUGIN:FUNCTION[,...] each
  int64_t max_request_bytes = 16384;     // --nats-max-request
  int64_t max_queued_bytes = 4194304;    // --nats-max-queued
};

// Starts the link. Null with *error empty when no broker was asked for; null
// with *error set when the settings are unusable (the host then exits 2).
// |log| gets the link's status lines (|error| true for outages).
std::unique_ptr<NatsLink> StartNatsLink(const NatsLinkConfig& config, plexa::reference::Bus& bus,
                                        plexa::reference::MessageFactory& factory,
                                        std::function<void(bool error, const std::string& text)> log,
                                        std::string* error);

}  // namespace plexa_host

#endif  // MPROXY_TOOLS_PLEXA_HOST_NATS_LINK_H_
