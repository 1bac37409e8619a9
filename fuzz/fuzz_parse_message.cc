// Bytes from a pipe or the bus into ParseMessage: whatever parses must
// serialise and parse again to the same message.
#include <cstdlib>

#include "framework/reference/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static plexa::reference::MessageFactory factory;
  IEsbMessage* message = factory.ParseMessage(data, static_cast<int32_t>(size));
  if (message == nullptr) return 0;
  int32_t length = 0;
  const char* bytes = message->GetBuffer(&length);
  if (bytes == nullptr) std::abort();
  IEsbMessage* again = factory.ParseMessage(bytes, length);
  if (again == nullptr) std::abort();
  if (!plexa::reference::Message::From(message)->Equals(*plexa::reference::Message::From(again))) {
    std::abort();
  }
  again->Release();
  message->Release();
  return 0;
}
