// An allocation-failure injector for tests: the test program's replaceable
// global operator new (throwing and non-throwing forms) fails the Nth
// allocation made on the arming thread while armed.
//
// Only allocations of the thread that armed the injector are counted, so
// the threads of the code under test and of GoogleTest are not disturbed
// unless a test arms on them itself.
#ifndef TESTS_SUPPORT_ALLOC_FAIL_H_
#define TESTS_SUPPORT_ALLOC_FAIL_H_

#include <cstddef>

namespace alloc_fail {

// Fails the |n|th allocation (1-based) counted from now on this thread,
// and, when |sticky|, every later one too. n == 0 disarms.
void FailNth(size_t n, bool sticky = false);
void Disarm();
// Allocations counted on this thread since the last FailNth.
size_t Count();
// True once an allocation was failed since the last FailNth.
bool Failed();
// Allocations failed so far on any thread: what another thread reads to
// learn that an armed thread met its failure.
size_t FailuresTotal();

// Arms for the lifetime of the scope.
class Scope {
 public:
  explicit Scope(size_t n, bool sticky = false) { FailNth(n, sticky); }
  ~Scope() { Disarm(); }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

}  // namespace alloc_fail

#endif  // TESTS_SUPPORT_ALLOC_FAIL_H_
