// The host's NATS link where the build has no NATS client (Windows): --nats
// is refused and the host keeps the in-process bus.
#include "tools/plexa-host/nats_link.h"

#include <cstdlib>

namespace plexa_host {

std::unique_ptr<NatsLink> StartNatsLink(const NatsLinkConfig& config, plexa::reference::Bus&,
                                        plexa::reference::MessageFactory&,
                                        std::function<void(bool error, const std::string& text)> log,
                                        std::string* error) {
  error->clear();
  if (!config.urls.empty() || !config.auth_file.empty()) {
    *error = "this build has no NATS client: the Windows host keeps the in-process bus (manage it over "
             "the local channel, or run the host on Linux to reach it over NATS)";
  } else if (std::getenv("PLEXA_NATS_URL") != nullptr) {
    log(false, "PLEXA_NATS_URL ignored: this build has no NATS client and keeps the in-process bus");
  }
  return nullptr;
}

}  // namespace plexa_host
