// Tables, records, CSV and JSON texts; see output.h.
#include "tools/mproxyctl/lib/output.h"

#include <algorithm>
#include <cstdio>

namespace tools {

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte alone fixes the length: 0x80 to 0xC1 and 0xF5 upward cannot start a sequence.
  // ASCII gives 0 too, so JsonText handles bytes below 0x80 before it calls this.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  // Keeps the reads below inside the string: E4 BD at the very end needs 3 bytes but has 2, so it
  // is invalid.
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  unsigned char c1 = static_cast<unsigned char>(s[i + 1]);
  // Overlong forms, surrogates and code points above U+10FFFF are not UTF-8.
  if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 > 0x9F) || (c == 0xF0 && c1 < 0x90) ||
      (c == 0xF4 && c1 > 0x8F)) {
    return 0;
  }
  return n;
}

std::string Hex(const char* format, unsigned value) {
  char text[12];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

// One optional sign, then at least one digit; empty text and a lone sign fail. There is no limit
// on length or value, so ParseCounter checks the range itself.
bool IsInteger(const std::string& text) {
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

std::string Visible(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == 0x1B) {
      out += "\\e";
    } else if (c < 0x20 || c == 0x7F) {
      out += Hex("\\x%02x", c);
    } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F) {
      out += Hex("\\u%04x", static_cast<unsigned char>(text[++i]));
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Works in two passes, since no line can be padded before every row has been measured. Cells are
// made visible first because escapes lengthen them: a tab counts as the two characters of \t.
std::string FormatTable(const Row& header_in, const std::vector<Row>& rows_in) {
  Row header;
  for (const std::string& h : header_in) header.push_back(Visible(h));
  std::vector<Row> rows;
  for (const Row& r : rows_in) {
    Row v;
    for (const std::string& cell : r) v.push_back(Visible(cell));
    rows.push_back(std::move(v));
  }
  size_t cols = header.size();
  // Rows may be longer or shorter than the header; the longest one sets the column count.
  for (const Row& r : rows) cols = std::max(cols, r.size());
  std::vector<size_t> width(cols, 0);
  std::vector<bool> numeric(cols, !rows.empty());
  // Stands in an empty text for a missing cell. The static string outlives the call, so the
  // returned reference stays valid.
  auto cell = [](const Row& r, size_t c) -> const std::string& {
    static const std::string empty;
    return c < r.size() ? r[c] : empty;
  };
  for (size_t c = 0; c < cols; ++c) {
    width[c] = cell(header, c).size();
    for (const Row& r : rows) {
      width[c] = std::max(width[c], cell(r, c).size());
      // One cell that is not an integer, an empty or missing one included, makes the whole column
      // left-aligned. The header text has no say in this.
      if (!IsInteger(cell(r, c))) numeric[c] = false;
    }
  }
  std::string out;
  auto line = [&](const Row& r, bool is_header) {
    std::string l;
    for (size_t c = 0; c < cols; ++c) {
      const std::string& v = cell(r, c);
      // Cannot underflow, because the width is the maximum over the header and all rows.
      std::string pad(width[c] - v.size(), ' ');
      if (c > 0) l += "  ";
      if (numeric[c] && !is_header) {
        l += pad + v;
      } else {
        l += v;
        // The last column gets no padding, and the loop below strips blanks left by empty cells at
        // the end.
        if (c + 1 < cols) l += pad;
      }
    }
    while (!l.empty() && l.back() == ' ') l.pop_back();
    out += l + "\n";
  };
  line(header, true);
  std::string rule;
  for (size_t c = 0; c < cols; ++c) rule += (c > 0 ? "  " : "") + std::string(width[c], '-');
  out += rule + "\n";
  for (const Row& r : rows) line(r, false);
  return out;
}

std::string FormatRecord(const Row& names_in, const Row& values) {
  Row names;
  for (const std::string& n : names_in) names.push_back(Visible(n));
  size_t w = 0;
  for (const std::string& n : names) w = std::max(w, n.size());
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    // The longest name is followed by two blanks, shorter ones by more: with names of 3 and 5
    // bytes, the first gets 4. A missing value leaves its line empty after the name; values beyond
    // the names are dropped.
    out += names[i] + std::string(w - names[i].size() + 2, ' ');
    out += (i < values.size() ? Visible(values[i]) : std::string()) + "\n";
  }
  return out;
}

std::string FormatCsv(const Row& header, const std::vector<Row>& rows) {
  std::string out;
  auto line = [&out](const Row& r) {
    for (size_t c = 0; c < r.size(); ++c) {
      const std::string v = Visible(r[c]);
      if (c > 0) out += ',';
      // Line breaks need no test here, since Visible has already turned them into \r and \n texts.
      // Only commas and quotes can still force quoting.
      if (v.find_first_of(",\"") == std::string::npos) {
        out += v;
        continue;
      }
      out += '"';
      for (char ch : v) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
      out += '"';
    }
    out += "\r\n";
  };
  line(header);
  for (const Row& r : rows) line(r);
  return out;
}

std::string JsonText(const std::string& text) {
  std::string out;
  // Only a first guess: each byte that is not valid UTF-8 grows to two.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // ASCII is copied as it is, quotes, backslashes and control characters included; no JSON
      // escaping happens here.
      out += static_cast<char>(c), ++i;
    } else if (size_t n = Utf8Length(text, i)) {
      out.append(text, i, n), i += n;
    } else {
      // U+0080..U+00FF in UTF-8.
      out += static_cast<char>(0xC0 | (c >> 6));
      // Low six bits of the byte: a stray C4 becomes C3 84, which is U+00C4. Only this one byte is
      // consumed, so decoding resumes at the very next one.
      out += static_cast<char>(0x80 | (c & 0x3F));
      ++i;
    }
  }
  return out;
}

}  // namespace tools
