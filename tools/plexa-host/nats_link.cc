// The host's NATS link (Linux).
#include "tools/plexa-host/nats_link.h"

#include <cstdlib>
#include <utility>

#include "nats/bus_transport.h"

namespace plexa_host {
namespace {

class Link final : public NatsLink {
 public:
  explicit Link(std::unique_ptr<plexa::nats::NatsTransport> t) : transport_(std::move(t)) {}
  void StopIntake() override { transport_->StopIntake(); }

 private:
  std::unique_ptr<plexa::nats::NatsTransport> transport_;
};

}  // namespace

const char kNatsUsage[] =
    "  --nats URL[,URL...] serve the proxy over the NATS broker(s) at URL (nats://HOST:PORT,\n"
    "                     tls://HOST:PORT); default PLEXA_NATS_URL; without either the\n"
    "                     in-process bus only\n"
    "  --nats-auth FILE   broker credentials: user = NAME and password = SECRET, or\n"
    "                     token = SECRET; ca = PEM for tls:// (default: PLEXA_NATS_USER,\n"
    "                     PLEXA_NATS_PASSWORD, PLEXA_NATS_TOKEN, PLEXA_NATS_CA)\n";

std::unique_ptr<NatsLink> StartNatsLink(const NatsLinkConfig& config, plexa::reference::Bus& bus,
                                        plexa::reference::MessageFactory& factory,
                                        std::function<void(bool error, const std::string& text)> log,
                                        std::string* error) {
  error->clear();
  std::string urls = config.urls;
  if (urls.empty()) {
    const char* env = std::getenv("PLEXA_NATS_URL");
    if (env != nullptr) urls = env;
  }
  if (urls.empty()) {
    if (!config.auth_file.empty()) *error = "--nats-auth needs a broker (--nats URL or PLEXA_NATS_URL)";
    return nullptr;
  }
  plexa::nats::NatsSettings settings;
  if (!plexa::nats::ParseNatsUrls(urls, &settings, error)) return nullptr;
  if (!config.auth_file.empty()) {
    std::string warning;
    if (!plexa::nats::LoadNatsAuthFile(config.auth_file, &settings, error, &warning)) return nullptr;
    if (!warning.empty()) log(true, warning);
  }
  plexa::nats::ReadNatsEnvironment(&settings);
  settings.client_name = "plexa-host " + config.app + " " + config.server;
  plexa::nats::NatsHostInfo info;
  info.app_identity = config.app;
  info.server_identity = config.server;
  info.service_name = config.service;
  info.workers = config.workers;
  auto transport = plexa::nats::NatsTransport::Start(bus, factory, settings, info, std::move(log), error);
  if (transport == nullptr) return nullptr;
  return std::unique_ptr<NatsLink>(new Link(std::move(transport)));
}

}  // namespace plexa_host
