// Bytes of a request packet into the packet reader: open, read every cell
// and the fields the proxy reads.
#include <cstdlib>
#include <cstring>

#include "framework/reference/reference.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static plexa::reference::PackService pack;
  IUnPacker* reader = pack.GetUnPacker(data, static_cast<int32_t>(size));
  if (reader == nullptr) return 0;
  size_t total = 0;
  const int32_t columns = reader->GetColCount();
  const int32_t rows = reader->GetRowCount();
  for (int32_t r = 0; r < rows; ++r) {
    for (int32_t c = 0; c < columns; ++c) {
      const char* value = reader->GetValue(r, c);
      if (value == nullptr) std::abort();  // inside the table every cell exists
      total += std::strlen(value);
    }
  }
  if (reader->GetValue(rows, 0) != nullptr || reader->GetColName(columns) != nullptr) std::abort();
  if (const char* id = reader->GetStr("plugin_id")) total += std::strlen(id);
  total += static_cast<size_t>(reader->GetInt("function_id")) + reader->GetVersion() +
           reader->UnpackError() + reader->GetReturnCode();
  reader->Release();
  return total == 0xFFFFFFFFu ? 1 : 0;
}
