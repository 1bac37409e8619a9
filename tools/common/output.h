// Printing answers for people (aligned tables) and for scripts (JSON).
//
// Thread safety: pure functions.
#ifndef MPROXY_TOOLS_COMMON_OUTPUT_H_
#define MPROXY_TOOLS_COMMON_OUTPUT_H_

#include <string>
#include <vector>

namespace tools {

using Row = std::vector<std::string>;

// |header| and |rows| as an aligned text table: a header line, a rule of
// dashes and one line per row; columns two blanks apart. Numbers are
// right-aligned when a whole column holds numbers.
std::string FormatTable(const Row& header, const std::vector<Row>& rows);
// One record as "name  value" lines, names aligned; for wide one-row answers.
std::string FormatRecord(const Row& names, const Row& values);

// |text| as a JSON string literal (quotes included). Bytes that are not
// valid UTF-8 (the framework's texts are 8-bit, some GBK) are written as
// \u00XX of the byte, so the output is always valid JSON.
std::string JsonString(const std::string& text);
std::string JsonStringArray(const Row& values);

bool IsInteger(const std::string& text);

}  // namespace tools

#endif  // MPROXY_TOOLS_COMMON_OUTPUT_H_
