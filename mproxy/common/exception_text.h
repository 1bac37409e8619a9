// The text a request handler logs for the exception that ended a handling.
#ifndef MPROXY_COMMON_EXCEPTION_TEXT_H_
#define MPROXY_COMMON_EXCEPTION_TEXT_H_

#include <cstddef>
#include <cstring>
#include <exception>

#include "mproxy/common/texts.h"

namespace mproxy {

// Characters of an exception's description that are logged at most.
inline constexpr size_t kExceptionTextLimit = 1023;

// Call only inside a catch block. Writes into |text| the description of a
// standard exception thrown as a pointer, cut to kExceptionTextLimit
// characters, and "其他异常" (other exception) for anything else, a standard
// exception thrown as an object included. It only reads the exception
// object (never destroys it) and allocates nothing, so that no second
// exception can leave a handler.
inline void CurrentExceptionText(char (&text)[kExceptionTextLimit + 1]) noexcept {
  text[0] = '\0';
  try {
    throw;
  } catch (const std::exception* error) {
    const char* what = error != nullptr ? error->what() : nullptr;
    if (what != nullptr) std::strncpy(text, what, kExceptionTextLimit);
  } catch (...) {
    std::strncpy(text, kOtherExceptionText, kExceptionTextLimit);
  }
  text[kExceptionTextLimit] = '\0';
}

}  // namespace mproxy

#endif  // MPROXY_COMMON_EXCEPTION_TEXT_H_
