// CLock, CCondition and the tick on POSIX: pthread primitives (an adaptive
// mutex where glibc has one) and CLOCK_MONOTONIC.
#include <pthread.h>
#include <time.h>

#include <cerrno>
#include <new>

#include "os/p_os.h"

namespace PLEXA2 {
namespace {

pthread_mutex_t* AsMutex(unsigned char* storage) {
  return reinterpret_cast<pthread_mutex_t*>(storage);
}
pthread_cond_t* AsCond(unsigned char* storage) {
  return reinterpret_cast<pthread_cond_t*>(storage);
}

uint64_t MonotonicMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

const uint64_t g_start_ms = MonotonicMs();

}  // namespace

uint32_t GetTimeSinceStart() { return static_cast<uint32_t>(MonotonicMs() - g_start_ms); }

// The locks of this layer guard a few instructions each (a queue's ring, a
// pool's free list): where the C library offers it, a contended Lock spins
// briefly before it sleeps, so that a short overlap costs no system call.
CLock::CLock() {
  static_assert(sizeof(pthread_mutex_t) <= sizeof(storage_), "CLock storage too small");
  new (storage_) pthread_mutex_t;
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
#ifdef PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
#endif
  pthread_mutex_init(AsMutex(storage_), &attr);
  pthread_mutexattr_destroy(&attr);
}
CLock::~CLock() { pthread_mutex_destroy(AsMutex(storage_)); }
void CLock::Lock() { pthread_mutex_lock(AsMutex(storage_)); }
void CLock::Unlock() { pthread_mutex_unlock(AsMutex(storage_)); }

CCondition::CCondition() {
  static_assert(sizeof(pthread_cond_t) <= sizeof(storage_), "CCondition storage too small");
  new (storage_) pthread_cond_t;
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(AsCond(storage_), &attr);
  pthread_condattr_destroy(&attr);
}
CCondition::~CCondition() { pthread_cond_destroy(AsCond(storage_)); }

bool CCondition::Wait(CLock& lock, uint32_t timeout_ms) {
  if (timeout_ms == kInfinite) {
    pthread_cond_wait(AsCond(storage_), AsMutex(lock.storage_));
    return true;
  }
  timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += timeout_ms / 1000;
  deadline.tv_nsec += static_cast<long>(timeout_ms % 1000) * 1000000L;
  if (deadline.tv_nsec >= 1000000000L) {
    deadline.tv_sec += 1;
    deadline.tv_nsec -= 1000000000L;
  }
  return pthread_cond_timedwait(AsCond(storage_), AsMutex(lock.storage_), &deadline) != ETIMEDOUT;
}
void CCondition::NotifyOne() { pthread_cond_signal(AsCond(storage_)); }
void CCondition::NotifyAll() { pthread_cond_broadcast(AsCond(storage_)); }

}  // namespace PLEXA2
