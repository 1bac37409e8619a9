// The answer-pipe parser; see answer_parse.h.
#include "tools/mproxyctl/lib/answer_parse.h"

#include <cstring>

#include "framework/esb.h"
#include "framework/reference/message.h"

namespace tools {

namespace {
constexpr int32_t kHeartbeatAck = 33;
}  // namespace

Reply ParseReply(plexa::reference::PackService& pack, const char* bytes, uint32_t count, int32_t sequence,
                 plexa::reference::Table* answer) {
  // The length is compared first, so memcmp reads 15 bytes only from a message that has exactly
  // 15.
  if (count == kHeartbeatLength && std::memcmp(bytes, kHeartbeat, kHeartbeatLength) == 0) {
    return Reply::kHeartbeat;
  }
  // The parser takes a signed length; a larger count would turn negative in the cast below.
  if (count > static_cast<uint32_t>(INT32_MAX)) return Reply::kForeign;
  auto reply = plexa::reference::ParseStandalone(bytes, static_cast<int32_t>(count));
  if (reply == nullptr) return Reply::kForeign;
  // The sequence is compared only when the message carries the tag: one without it is not late and
  // goes on to the heartbeat and packet checks.
  if (reply->HasValueAt(kSequenceTag) && reply->IntAt(kSequenceTag) != sequence) return Reply::kLate;
  if (reply->IntAt(esb_tag::kAck) == kHeartbeatAck) return Reply::kHeartbeat;
  int32_t packet_length = 0;
  const void* packet = reply->GetItem(esb_tag::kPacket)->GetRawData(&packet_length, 0);
  if (packet == nullptr) return Reply::kNoPacket;
  *answer = plexa::reference::ReadTable(pack, packet, packet_length);
  return answer->ok ? Reply::kAnswer : Reply::kBadPacket;
}

}  // namespace tools
