// The replaceable global allocation functions of every test program that
// links test_support, and the counting behind alloc_fail.
#include "tests/support/alloc_fail.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace alloc_fail {
namespace {

struct ThreadCounter {
  size_t fail_at = 0;  // 0: disarmed
  size_t count = 0;
  bool sticky = false;
  bool failed = false;
};

// Plain thread-local data with a constant initialiser: reading it never
// allocates, so operator new may use it.
thread_local ThreadCounter t_counter;
std::atomic<size_t> g_failures{0};

bool ShouldFail() {
  ThreadCounter& c = t_counter;
  if (c.fail_at == 0) return false;
  ++c.count;
  if (c.count == c.fail_at || (c.sticky && c.count > c.fail_at)) {
    c.failed = true;
    g_failures.fetch_add(1, std::memory_order_relaxed);
    return true;
  }
  return false;
}

void* Allocate(size_t size) {
  if (ShouldFail()) return nullptr;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

void FailNth(size_t n, bool sticky) { t_counter = ThreadCounter{n, 0, sticky, false}; }
void Disarm() { t_counter.fail_at = 0; }
size_t Count() { return t_counter.count; }
bool Failed() { return t_counter.failed; }
size_t FailuresTotal() { return g_failures.load(std::memory_order_relaxed); }

}  // namespace alloc_fail

void* operator new(size_t size) {
  void* p = alloc_fail::Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](size_t size) { return operator new(size); }
void* operator new(size_t size, const std::nothrow_t&) noexcept { return alloc_fail::Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
  return alloc_fail::Allocate(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
