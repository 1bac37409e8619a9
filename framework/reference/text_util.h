// Small text helpers shared by the reference framework's sources (not part of the
// public API, but header-only and harmless to include).
//
// Thread safety: pure functions.
#ifndef PLEXA_FRAMEWORK_REFERENCE_TEXT_UTIL_H_
#define PLEXA_FRAMEWORK_REFERENCE_TEXT_UTIL_H_

#include <cstddef>
#include <cstdint>

namespace plexa {
namespace reference {

// Parses the whole of |text| (|length| bytes) as a signed 32-bit decimal:
// an optional '-' or '+', then one or more digits, nothing else (no blanks).
// False for anything else, including values outside int32_t.
inline bool ParseInt32(const char* text, size_t length, int32_t* out) {
  if (text == nullptr || length == 0) return false;
  size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  if (i == length) return false;
  int64_t value = 0;
  for (; i < length; ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
    if (value > 2147483648LL) return false;
  }
  if (negative) value = -value;
  if (value > INT32_MAX || value < INT32_MIN) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// The same for a NUL-terminated text; 0 when it is null or not a number.
inline int32_t TextToInt(const char* text) {
  if (text == nullptr) return 0;
  size_t n = 0;
  while (text[n] != '\0') ++n;
  int32_t v = 0;
  return ParseInt32(text, n, &v) ? v : 0;
}

// Writes the decimal text of |value| into |out| (at least 12 bytes), NUL
// terminated; returns the number of characters before the NUL.
inline size_t FormatInt32(int32_t value, char* out) {
  char tmp[12];
  size_t n = 0;
  int64_t v = value;
  const bool negative = v < 0;
  if (negative) v = -v;
  do {
    tmp[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  size_t k = 0;
  if (negative) out[k++] = '-';
  while (n > 0) out[k++] = tmp[--n];
  out[k] = '\0';
  return k;
}

}  // namespace reference
}  // namespace plexa

#endif  // PLEXA_FRAMEWORK_REFERENCE_TEXT_UTIL_H_
