// Aligned tables and JSON; see output.h.
#include "tools/common/output.h"

#include <algorithm>
#include <cstdio>

namespace tools {

// Formats byte strings for output: aligned tables, name and value records, and JSON literals.
// IsInteger lets FormatTable choose the alignment per column, and Utf8Length lets JsonString
// choose between copying bytes and escaping them. An integer here is digits with at most one sign
// in front, so the lone "-" that `watch` shows for an unknown rate is not one. No call leaves
// anything behind for the next.
bool IsInteger(const std::string& text) {
  size_t i = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
  if (i >= text.size()) return false;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  return true;
}

std::string FormatTable(const Row& header, const std::vector<Row>& rows) {
  size_t cols = header.size();
  // Rows may be longer or shorter than the header; the longest one sets the column count.
  for (const Row& r : rows) cols = std::max(cols, r.size());
  std::vector<size_t> width(cols, 0);
  // Starts true only when there are rows; one cell that is not an integer, a missing one included,
  // turns the whole column to text.
  std::vector<bool> numeric(cols, !rows.empty());
  auto cell = [](const Row& r, size_t c) -> const std::string& {
    static const std::string empty;
    return c < r.size() ? r[c] : empty;
  };
  for (size_t c = 0; c < cols; ++c) {
    // Widths count bytes, not characters.
    width[c] = cell(header, c).size();
    for (const Row& r : rows) {
      width[c] = std::max(width[c], cell(r, c).size());
      if (!IsInteger(cell(r, c))) numeric[c] = false;
    }
  }
  std::string out;
  auto line = [&](const Row& r, bool is_header) {
    std::string l;
    for (size_t c = 0; c < cols; ++c) {
      const std::string& v = cell(r, c);
      std::string pad(width[c] - v.size(), ' ');
      if (c > 0) l += "  ";
      if (numeric[c] && !is_header) {
        l += pad + v;
      } else {
        l += v;
        // The last column gets no padding after text.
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

std::string FormatRecord(const Row& names, const Row& values) {
  size_t w = 0;
  for (const std::string& n : names) w = std::max(w, n.size());
  std::string out;
  // The names decide the number of lines: a missing value prints as empty, surplus values are
  // dropped.
  for (size_t i = 0; i < names.size(); ++i) {
    out += names[i] + std::string(w - names[i].size() + 2, ' ');
    out += (i < values.size() ? values[i] : std::string()) + "\n";
  }
  return out;
}

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Length(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length. 0x80 to 0xC1 cannot start a sequence and give 0; bytes from
  // 0xF5 first fall into the 3-byte case and are reset below.
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c <= 0xDF ? 2 : 0;
  if (c >= 0xF5) n = 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}
}  // namespace

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  char esc[8];
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c == '\n') {
      out += "\\n", ++i;
    } else if (c == '\t') {
      out += "\\t", ++i;
    } else if (c == '\r') {
      out += "\\r", ++i;
    } else if (c < 0x20 || c == 0x7F) {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc, ++i;
    } else if (c < 0x80) {
      out += static_cast<char>(c), ++i;
    } else if (size_t n = Utf8Length(text, i)) {
      out.append(text, i, n), i += n;
    } else {
      std::snprintf(esc, sizeof esc, "\\u%04x", c);
      out += esc, ++i;
    }
  }
  return out + "\"";
}

std::string JsonStringArray(const Row& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + JsonString(values[i]);
  return out + "]";
}

}  // namespace tools
