// Printing answers for people (aligned tables, records), for spreadsheets
// (CSV) and the texts that go into JSON documents. Pure functions, kept
// apart from the tool so that they can be tested and fuzzed alone.
//
// Texts of the framework are 8-bit: mostly ASCII or UTF-8, some GBK.
//
// Thread safety: pure functions.
#ifndef MPROXY_TOOLS_MPROXYCTL_LIB_OUTPUT_H_
#define MPROXY_TOOLS_MPROXYCTL_LIB_OUTPUT_H_

#include <string>
#include <vector>

namespace tools {

using Row = std::vector<std::string>;

// |text| with every control character shown visibly, so that no byte of an
// answer can steer the terminal: C0 controls and DEL as \t, \n, \r, \e or
// \xNN, the UTF-8 forms of C1 controls (U+0080 to U+009F) as \u0080 to
// \u009F. Every other byte (UTF-8, GBK, a backslash) stays as it is: the
// exact bytes are what --json gives.
std::string Visible(const std::string& text);

// |header| and |rows| as an aligned text table: a header line, a rule of
// dashes and one line per row; columns two blanks apart. Numbers are
// right-aligned when a whole column holds numbers. Cells are shown Visible.
std::string FormatTable(const Row& header, const std::vector<Row>& rows);
// One record as "name  value" lines, names aligned (the --vertical form).
// Cells are shown Visible.
std::string FormatRecord(const Row& names, const Row& values);
// The rows of FormatTable as CSV (RFC 4180: a field with a comma, a quote
// or a line break is quoted, quotes doubled; lines end with CRLF). Control
// characters are shown Visible, as in the other human forms.
std::string FormatCsv(const Row& header, const std::vector<Row>& rows);

// |text| as valid UTF-8 for a JSON string: valid UTF-8 stays, every other
// byte (a GBK text, say) becomes the character U+00XX of that byte, so a
// script gets each byte back as one character of code 0 to 255.
std::string JsonText(const std::string& text);

bool IsInteger(const std::string& text);

}  // namespace tools

#endif  // MPROXY_TOOLS_MPROXYCTL_LIB_OUTPUT_H_
