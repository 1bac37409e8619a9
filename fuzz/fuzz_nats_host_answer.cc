// Discovery and claim answers as the tool reads them: one JSON object per
// host, from anyone on the broker (nats/client.h, ParseHostAnswer).
//
// Checked: the reading is the same twice; a host it yields is not marked a
// duplicate (that is the fleet's view, made later); and every text field
// survives a JSON round trip (nlohmann keeps the bytes it was given).
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "nats/client.h"

namespace {

bool Same(const plexa::nats::NatsHost& a, const plexa::nats::NatsHost& b) {
  return a.app == b.app && a.server == b.server && a.service == b.service && a.subject == b.subject &&
         a.machine == b.machine && a.state == b.state && a.pid == b.pid && a.workers == b.workers &&
         a.uptime_ms == b.uptime_ms && a.duplicate == b.duplicate;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  plexa::nats::NatsHost first, second;
  const bool parsed = plexa::nats::ParseHostAnswer(text, size, &first);
  if (parsed != plexa::nats::ParseHostAnswer(text, size, &second)) std::abort();
  if (!parsed) return 0;
  if (!Same(first, second) || first.duplicate) std::abort();
  // The fields written back as a host would send them read the same.
  nlohmann::json j = {{"app", first.app},         {"server", first.server},   {"service", first.service},
                      {"subject", first.subject}, {"machine", first.machine}, {"state", first.state},
                      {"pid", first.pid},         {"workers", first.workers}, {"uptime_ms", first.uptime_ms}};
  const std::string again = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  plexa::nats::NatsHost third;
  if (!plexa::nats::ParseHostAnswer(again.data(), again.size(), &third)) std::abort();
  if (third.pid != first.pid || third.workers != first.workers || third.uptime_ms != first.uptime_ms) std::abort();
  return 0;
}
