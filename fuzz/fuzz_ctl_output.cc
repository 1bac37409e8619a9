// The tool's output forms on any cells: what a plug-in's answer can put in
// front of an operator. The input is cut into cells at 0x1F and into rows
// at 0x1E; the first row is the header.
//
// Checked: Visible shows every control byte (no byte of the text can steer
// a terminal) and keeps every other byte; tables and records are safe to
// print; a table has a header and a rule line besides its rows, all lines
// alike in that no cell can break one; JSON texts are valid UTF-8 and keep
// valid UTF-8 as it is.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz/tool_checks.h"
#include "tools/mproxyctl/lib/output.h"

namespace {

bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<tools::Row> rows(1);
  rows.back().emplace_back();
  for (size_t i = 0; i < size; ++i) {
    const char c = static_cast<char>(data[i]);
    if (c == '\x1E') {
      rows.emplace_back();
      rows.back().emplace_back();
    } else if (c == '\x1F') {
      rows.back().emplace_back();
    } else {
      rows.back().back().push_back(c);
    }
  }
  const std::string whole(reinterpret_cast<const char*>(data), size);
  const std::string visible = tools::Visible(whole);
  fuzz::CheckTerminalSafe(visible, false);
  // Nothing but controls changes: the printable bytes come out in order.
  std::string kept;
  for (size_t i = 0; i < whole.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(whole[i]);
    const unsigned char next = i + 1 < whole.size() ? static_cast<unsigned char>(whole[i + 1]) : 0;
    if (c == 0xC2 && next >= 0x80 && next <= 0x9F) {
      ++i;  // a C1 control, shown as \u00XX
      continue;
    }
    if (!IsControl(c)) kept.push_back(static_cast<char>(c));
  }
  size_t at = 0;
  for (char c : visible) {
    if (at < kept.size() && c == kept[at]) ++at;
  }
  if (at != kept.size()) std::abort();

  const tools::Row header = rows.front();
  const std::vector<tools::Row> body(rows.begin() + 1, rows.end());
  const std::string table = tools::FormatTable(header, body);
  fuzz::CheckTerminalSafe(table, true);
  size_t lines = 0;
  for (char c : table) lines += c == '\n';
  if (lines != body.size() + 2) std::abort();
  fuzz::CheckTerminalSafe(tools::FormatRecord(header, body.empty() ? tools::Row() : body[0]), true);
  tools::FormatCsv(header, body);

  const std::string json = tools::JsonText(whole);
  fuzz::CheckUtf8(json);
  if (fuzz::IsUtf8(whole) && json != whole) std::abort();
  return 0;
}
