// What a tool finds in its answer pipe: a proxy's heartbeat, an answer to
// one of its requests, or something else. A pure function over the bytes of
// one message, kept apart so that it can be tested and fuzzed alone.
//
// Thread safety: ParseReply uses only |pack| and its arguments; one
// PackService per thread.
#ifndef MPROXY_TOOLS_MPROXYCTL_LIB_ANSWER_PARSE_H_
#define MPROXY_TOOLS_MPROXYCTL_LIB_ANSWER_PARSE_H_

#include <cstdint>

#include "framework/reference/pack.h"

namespace tools {

// The tag of a request that its answer carries back: it tells our answer
// from a late one to an earlier request (the framework's correlation tag).
inline constexpr int32_t kSequenceTag = 4;
// The 15 bytes of the proxy's heartbeat: "3=2\0" "5=33\0" "11=-1\0".
inline constexpr char kHeartbeat[] = "3=2\0" "5=33\0" "11=-1";
inline constexpr uint32_t kHeartbeatLength = 15;

enum class Reply {
  kHeartbeat,   // the heartbeat, in its constant or its parsed form
  kForeign,     // not a bus message: nothing of ours
  kLate,        // an answer to another request (its sequence differs)
  kNoPacket,    // our answer, without a packet
  kBadPacket,   // our answer, whose packet cannot be read
  kAnswer,      // our answer; |answer| holds its table
};

// Classifies the |count| bytes of one message read from the answer pipe of
// a tool that waits for the answer to request |sequence|; fills |answer|
// for kAnswer. Any bytes are safe.
Reply ParseReply(plexa::reference::PackService& pack, const char* bytes, uint32_t count, int32_t sequence,
                 plexa::reference::Table* answer);

}  // namespace tools

#endif  // MPROXY_TOOLS_MPROXYCTL_LIB_ANSWER_PARSE_H_
