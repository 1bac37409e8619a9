// CLock, CCondition and the tick on Windows: SRWLOCK and CONDITION_VARIABLE
// (much cheaper than winpthreads under Wine) and the performance counter.
#include <new>

#include "os/p_os.h"
#include "os/win/win_util.h"

namespace PLEXA2 {
namespace {

// Tries of a contended Lock before it sleeps (each a processor pause).
constexpr int kLockSpins = 100;

SRWLOCK* AsLock(unsigned char* storage) { return reinterpret_cast<SRWLOCK*>(storage); }
CONDITION_VARIABLE* AsCond(unsigned char* storage) {
  return reinterpret_cast<CONDITION_VARIABLE*>(storage);
}

const uint64_t g_start_ms = win::MonotonicMs();

}  // namespace

uint32_t GetTimeSinceStart() { return static_cast<uint32_t>(win::MonotonicMs() - g_start_ms); }

CLock::CLock() {
  static_assert(sizeof(SRWLOCK) <= sizeof(storage_), "CLock storage too small");
  InitializeSRWLock(new (storage_) SRWLOCK);
}
CLock::~CLock() = default;
// The locks of this layer guard a few instructions each (a queue's ring, a
// pool's free list): a contended Lock tries again for a short while before
// it sleeps, so that a short overlap costs no system call (under Wine a
// sleeping SRW lock is a round trip through the kernel).
void CLock::Lock() {
  SRWLOCK* lock = AsLock(storage_);
  for (int i = 0; i < kLockSpins; ++i) {
    if (TryAcquireSRWLockExclusive(lock)) return;
    YieldProcessor();
  }
  AcquireSRWLockExclusive(lock);
}
void CLock::Unlock() { ReleaseSRWLockExclusive(AsLock(storage_)); }

CCondition::CCondition() {
  static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(storage_), "CCondition storage too small");
  InitializeConditionVariable(new (storage_) CONDITION_VARIABLE);
}
CCondition::~CCondition() = default;
bool CCondition::Wait(CLock& lock, uint32_t timeout_ms) {
  return SleepConditionVariableSRW(AsCond(storage_), AsLock(lock.storage_),
                                   timeout_ms == kInfinite ? INFINITE : timeout_ms, 0) != 0;
}
void CCondition::NotifyOne() { WakeConditionVariable(AsCond(storage_)); }
void CCondition::NotifyAll() { WakeAllConditionVariable(AsCond(storage_)); }

}  // namespace PLEXA2
