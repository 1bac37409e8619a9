// What the host's NATS transport takes from the broker on its service
// subject: anyone who may publish there sends the payload and the reply
// subject, of any bytes and size. (The subject itself is matched by the
// client library against the subscription; the transport never reads it.)
//
// The first input byte chooses the reply subject's length (its bytes follow;
// a NUL inside ends it where the library's C text would), the rest is the
// payload; an empty payload comes once as an empty text and once as null.
//
// Checked: a message handed on carries the reply subject as its route, no
// acknowledgement, and serialises again; nothing else is handed on.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "framework/reference/bus.h"
#include "framework/reference/message.h"
#include "fuzz/fuzz_support.h"
#include "nats/bus_transport.h"

namespace {

void Check(plexa::reference::MessageFactory& factory, const std::string& reply, const char* data, int length) {
  IEsbMessage* m = plexa::nats::ParseBrokerRequest(factory, reply.c_str(), data, length);
  if (m == nullptr) return;
  plexa::reference::Message* message = plexa::reference::Message::From(m);
  const char* route = message->TextAt(plexa::reference::Bus::kReplyRouteTag, 0);
  if (reply.c_str()[0] == '\0' || route == nullptr || std::strcmp(route, reply.c_str()) != 0) std::abort();
  if (message->HasValueAt(esb_tag::kAck)) std::abort();
  int32_t out_length = 0;
  if (m->GetBuffer(&out_length) == nullptr || out_length <= 0) std::abort();
  m->Release();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static plexa::reference::MessageFactory factory;
  fuzz::Input in(data, size);
  const std::string reply = in.Take(in.U8());
  const std::string payload = in.Take(in.Left());
  Check(factory, reply, payload.data(), static_cast<int>(payload.size()));
  if (payload.empty()) Check(factory, reply, nullptr, 0);
  return 0;
}
