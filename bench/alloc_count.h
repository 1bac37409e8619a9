// Heap allocations counted by the benchmark programs (alloc_count.cc, linked
// into each program that includes this header): malloc, calloc, realloc, the
// aligned forms and operator new alike on glibc, operator new alone elsewhere
// (CountsMalloc tells which); for the whole process, and for the calling
// thread while it asks for it. Thread-safe: the process count lives in padded
// per-thread shards, so counting does not make threads meet on one cache
// line.
#ifndef PLEXA_BENCH_ALLOC_COUNT_H_
#define PLEXA_BENCH_ALLOC_COUNT_H_

#include <cstdint>

namespace alloc_count {

// Allocations of every thread so far.
int64_t Total();
// Allocations of the calling thread made while its counting was on.
int64_t ThisThread();
// Turns the calling thread's own count on or off (off at start).
void CountThisThread(bool on);
// True when the C allocator's entry points are counted too.
bool CountsMalloc();

}  // namespace alloc_count

#endif  // PLEXA_BENCH_ALLOC_COUNT_H_
