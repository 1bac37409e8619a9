// The benchmark programs' heap allocation counter. On glibc (without a
// sanitizer, which brings its own allocator) the program interposes malloc,
// calloc, realloc and the aligned forms and counts each before handing it to
// glibc's own; operator new goes through malloc and so is counted once.
// Elsewhere (MinGW, sanitizer builds) only the global operator new counts.
#include "bench/alloc_count.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#if defined(__GLIBC__) && !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
#define PLEXA_BENCH_COUNT_MALLOC 1
#else
#define PLEXA_BENCH_COUNT_MALLOC 0
#endif

namespace {

constexpr int kShards = 64;
struct alignas(64) Shard {
  std::atomic<int64_t> n{0};
};
Shard g_shards[kShards];
std::atomic<int> g_next_shard{0};
// Plain (constant-initialised) thread-locals: malloc may run before a
// thread's dynamic initialisers, and these must not allocate.
thread_local int t_shard = -1;
thread_local bool t_counting = false;
thread_local int64_t t_count = 0;

inline void Count() {
  if (t_shard < 0) t_shard = g_next_shard.fetch_add(1, std::memory_order_relaxed) % kShards;
  g_shards[t_shard].n.fetch_add(1, std::memory_order_relaxed);
  if (t_counting) ++t_count;
}

#if PLEXA_BENCH_COUNT_MALLOC
inline void* Allocate(std::size_t size) { return std::malloc(size == 0 ? 1 : size); }
#else
inline void* Allocate(std::size_t size) {
  Count();
  return std::malloc(size == 0 ? 1 : size);
}
#endif

}  // namespace

namespace alloc_count {

int64_t Total() {
  int64_t sum = 0;
  for (Shard& s : g_shards) sum += s.n.load(std::memory_order_relaxed);
  return sum;
}
int64_t ThisThread() { return t_count; }
void CountThisThread(bool on) { t_counting = on; }
bool CountsMalloc() { return PLEXA_BENCH_COUNT_MALLOC != 0; }

}  // namespace alloc_count

#if PLEXA_BENCH_COUNT_MALLOC
// glibc's own allocator under its exported names.
extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t n, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
void __libc_free(void* p);

void* malloc(std::size_t size) {
  Count();
  return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
  Count();
  return __libc_calloc(n, size);
}
// Counted as an allocation whenever it may allocate (not when it frees).
void* realloc(void* p, std::size_t size) {
  if (size != 0) Count();
  return __libc_realloc(p, size);
}
void free(void* p) { __libc_free(p); }
void* memalign(std::size_t alignment, std::size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
void* aligned_alloc(std::size_t alignment, std::size_t size) {
  Count();
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** out, std::size_t alignment, std::size_t size) {
  if (alignment < sizeof(void*) || (alignment & (alignment - 1)) != 0) return 22;  // EINVAL
  Count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return 12;  // ENOMEM
  *out = p;
  return 0;
}
}
#endif

// The replacements pair malloc with free by design; GCC cannot see that the
// pointers freed here came from the operator new above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  void* p = Allocate(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
