// Checks shared by the tool-side fuzz targets: what the operator's terminal
// may be shown.
#ifndef FUZZ_TOOL_CHECKS_H_
#define FUZZ_TOOL_CHECKS_H_

#include <cstdlib>
#include <string>

namespace fuzz {

// Aborts when |text| holds a byte that could steer a terminal: a C0
// control other than the line feeds of |allow_newlines|, DEL, or the UTF-8
// form of a C1 control (C2 80 to C2 9F).
inline void CheckTerminalSafe(const std::string& text, bool allow_newlines) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n' && allow_newlines) continue;
    if (c < 0x20 || c == 0x7F) std::abort();
    if (c == 0xC2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) std::abort();
    }
  }
}

// True when |text| is valid UTF-8 (no overlong forms, no surrogates,
// nothing past U+10FFFF).
inline bool IsUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    size_t n = c < 0x80 ? 1 : (c >= 0xC2 && c <= 0xDF) ? 2 : (c >= 0xE0 && c <= 0xEF) ? 3
             : (c >= 0xF0 && c <= 0xF4) ? 4 : 0;
    if (n == 0 || i + n > text.size()) return false;
    for (size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return false;
    }
    const unsigned char d = n > 1 ? static_cast<unsigned char>(text[i + 1]) : 0;
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) ||
        (c == 0xF4 && d > 0x8F)) {
      return false;
    }
    i += n;
  }
  return true;
}

inline void CheckUtf8(const std::string& text) {
  if (!IsUtf8(text)) std::abort();
}

}  // namespace fuzz

#endif  // FUZZ_TOOL_CHECKS_H_
