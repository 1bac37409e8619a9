// What a proxy (or anything that can write into a tool's answer pipe)
// sends to mproxyctl: one message read from the answer pipe, through the
// tool's answer and heartbeat parser, and the table it yields through every
// human and machine form of output.
//
// The first four input bytes are the sequence number the tool waits for
// (little-endian); the rest is the message.
//
// Checked: the heartbeat's 15 bytes are always the heartbeat; the table
// and record forms show no byte that could steer a terminal; the JSON texts
// are valid UTF-8; a table has a header and a rule line besides its rows.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "framework/reference/reference.h"
#include "fuzz/fuzz_support.h"
#include "fuzz/tool_checks.h"
#include "tools/mproxyctl/lib/answer_parse.h"
#include "tools/mproxyctl/lib/output.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static plexa::reference::PackService pack;
  fuzz::Input in(data, size);
  const uint32_t low = in.U16(), high = in.U16();
  const int32_t sequence = static_cast<int32_t>(low | high << 16);
  const std::string bytes = in.Take(in.Left());
  plexa::reference::Table table;
  const tools::Reply reply =
      tools::ParseReply(pack, bytes.data(), static_cast<uint32_t>(bytes.size()), sequence, &table);
  if (bytes == std::string(tools::kHeartbeat, tools::kHeartbeatLength) &&
      reply != tools::Reply::kHeartbeat) {
    std::abort();
  }
  if (reply != tools::Reply::kAnswer) return 0;

  tools::Row header;
  for (const auto& column : table.columns) header.push_back(column.name);
  const std::string text = tools::FormatTable(header, table.rows);
  fuzz::CheckTerminalSafe(text, true);
  size_t lines = 0;
  for (char c : text) lines += c == '\n';
  if (lines != table.rows.size() + 2) std::abort();
  if (!table.rows.empty()) fuzz::CheckTerminalSafe(tools::FormatRecord(header, table.rows[0]), true);
  const std::string csv = tools::FormatCsv(header, table.rows);
  for (size_t i = 0; i < csv.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(csv[i]);
    // Only the CRLF line ends (and line breaks inside quoted fields, which
    // Visible has already shown as \n) may be controls.
    if ((c < 0x20 && c != '\r' && c != '\n') || c == 0x7F) std::abort();
  }
  for (const std::string& name : header) fuzz::CheckUtf8(tools::JsonText(name));
  for (const auto& row : table.rows) {
    for (const std::string& cell : row) fuzz::CheckUtf8(tools::JsonText(cell));
  }
  return 0;
}
