// The benchmark programs' global operator new: malloc, counted.
#include "bench/alloc_count.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

constexpr int kShards = 64;
struct alignas(64) Shard {
  std::atomic<int64_t> n{0};
};
Shard g_shards[kShards];
std::atomic<int> g_next_shard{0};
thread_local bool t_counting = false;
thread_local int64_t t_count = 0;

void* CountedAlloc(std::size_t size) {
  thread_local const int shard = g_next_shard.fetch_add(1) % kShards;
  g_shards[shard].n.fetch_add(1, std::memory_order_relaxed);
  if (t_counting) ++t_count;
  return std::malloc(size == 0 ? 1 : size);
}

}  // namespace

namespace alloc_count {

int64_t Total() {
  int64_t sum = 0;
  for (Shard& s : g_shards) sum += s.n.load(std::memory_order_relaxed);
  return sum;
}
int64_t ThisThread() { return t_count; }
void CountThisThread(bool on) { t_counting = on; }

}  // namespace alloc_count

// The replacements pair malloc with free by design; GCC cannot see that the
// pointers freed here came from the operator new above.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  void* p = CountedAlloc(size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return CountedAlloc(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
