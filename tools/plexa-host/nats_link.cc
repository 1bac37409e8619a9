// The host's NATS link (Linux).
#include "tools/plexa-host/nats_link.h"

#include <cstdlib>
#include <utility>

#include "nats/bus_transport.h"

namespace plexa_host {
namespace {

// Turns the host's options and environment into a running NATS transport behind the NatsLink
// interface. StartNatsLink picks the broker URLs, fills the settings from the URLs, the auth file
// and the environment in that order, describes the host, then starts the transport and wraps it.
// The wrapper owns the transport and forwards the intake stop to it. A step that fails ends the
// setup with null.
class Link final : public NatsLink {
 public:
  explicit Link(std::unique_ptr<plexa::nats::NatsTransport> t) : transport_(std::move(t)) {}
  void StopIntake() override { transport_->StopIntake(); }

 private:
  std::unique_ptr<plexa::nats::NatsTransport> transport_;
};

}  // namespace

std::unique_ptr<NatsLink> StartNatsLink(const NatsLinkConfig& config, plexa::reference::Bus& bus,
                                        plexa::reference::MessageFactory& factory,
                                        std::function<void(bool error, const std::string& text)> log,
                                        std::string* error) {
  error->clear();
  std::string urls = config.urls;
  // The option wins: PLEXA_NATS_URL is read only when --nats gave nothing. getenv returns null for
  // an unset variable, which must not be assigned to a string.
  if (urls.empty()) {
    const char* env = std::getenv("PLEXA_NATS_URL");
    if (env != nullptr) urls = env;
  }
  // Having no broker is an error only if an option that depends on one was given.
  if (urls.empty()) {
    if (!config.auth_file.empty()) *error = "--nats-auth needs a broker (--nats URL or PLEXA_NATS_URL)";
    if (!config.read_only.empty()) *error = "--nats-read needs a broker (--nats URL or PLEXA_NATS_URL)";
    return nullptr;
  }
  plexa::nats::NatsSettings settings;
  if (!plexa::nats::ParseNatsUrls(urls, &settings, error)) return nullptr;
  if (!config.auth_file.empty()) {
    std::string warning;
    if (!plexa::nats::LoadNatsAuthFile(config.auth_file, &settings, error, &warning)) return nullptr;
    // A warning does not stop the start. It has to be logged before log is moved into the
    // transport below.
    if (!warning.empty()) log(true, warning);
  }
  if (!plexa::nats::ReadNatsEnvironment(&settings, error)) return nullptr;
  settings.client_name = "plexa-host " + config.app + " " + config.server;
  plexa::nats::NatsHostInfo info;
  info.app_identity = config.app;
  info.server_identity = config.server;
  info.service_name = config.service;
  info.workers = config.workers;
  info.module_version = config.module_version;
  info.max_request_bytes = config.max_request_bytes;
  info.max_queued_bytes = config.max_queued_bytes;
  for (const std::string& list : config.read_only) {
    if (!info.read_only.Add(list, error)) {
      *error = "--nats-read: " + *error;
      return nullptr;
    }
  }
  auto transport = plexa::nats::NatsTransport::Start(bus, factory, settings, info, std::move(log), error);
  if (transport == nullptr) return nullptr;
  return std::unique_ptr<NatsLink>(new Link(std::move(transport)));
}

}  // namespace plexa_host
