// IKnown: the base of every framework interface.
//
// Interfaces are abstract classes of virtual operations, looked up by
// identifier strings through QueryInterface. No operating-system type appears
// in any framework header. Every operation that reports a result uses a 32-bit
// signed integer: 0 for success and -1 for failure unless its comment says
// otherwise.
//
// Thread safety: an implementation states its own; the identity operations of
// the proxy's facets keep no state and may be called from any thread.
#ifndef PLEXA_FRAMEWORK_IKNOWN_H_
#define PLEXA_FRAMEWORK_IKNOWN_H_

#include <cstdint>

class IKnown {
 public:
  // Compares |identifier| with the identifiers the object answers to (whole
  // text, case-sensitive). On a match sets *out and returns 1; otherwise sets
  // *out to null and returns 0. A null |identifier| matches nothing; with a
  // null |out| nothing is written and the result is 0.
  virtual int32_t QueryInterface(const char* identifier, IKnown** out) = 0;
  // Reference counting. What the counts mean is the implementation's: the
  // proxy's own facets keep no count and return constants.
  virtual int32_t AddRef() = 0;
  virtual int32_t Release() = 0;

 protected:
  ~IKnown() = default;  // objects are released, never deleted through here
};

// Identifiers under which the framework's services and the proxy's facets are
// looked up.
namespace plexa_id {
inline constexpr const char kCore[] = "com.korvane.plexa.p2core";
inline constexpr const char kPackService[] = "com.korvane.plexa.p2packsvr";
inline constexpr const char kMessageFactory[] = "com.korvane.plexa.esbmessagefactory";
inline constexpr const char kLog[] = "com.korvane.plexa.log";
inline constexpr const char kMessageService[] = "com.korvane.plexa.messageservice";
inline constexpr const char kIoC[] = "com.korvane.plexa.IoC";
inline constexpr const char kManager[] = "com.korvane.plexa.Manager";
}  // namespace plexa_id

#endif  // PLEXA_FRAMEWORK_IKNOWN_H_
