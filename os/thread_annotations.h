// Lock annotations that clang checks at compile time (-Wthread-safety) and
// that vanish on every other compiler (g++, MinGW).
//
// The lock is a capability: CLock carries CAPABILITY, CLockGuard is a
// SCOPED_CAPABILITY. A field written GUARDED_BY(lock_) may only be read or
// written with lock_ held; a function written REQUIRES(lock_) may only be
// called with it held, and EXCLUDES(lock_) only without it (it takes the
// lock itself). The linux-clang-tsa preset turns every breach into a build
// error. NO_THREAD_SAFETY_ANALYSIS switches the check off for one function;
// each use says why.
//
// Fields without a lock say in one line what protects them instead (an
// atomic, one thread that owns them, a write that comes before the threads).
#ifndef PLEXA_OS_THREAD_ANNOTATIONS_H_
#define PLEXA_OS_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define PLEXA_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define PLEXA_THREAD_ANNOTATION(x)
#endif

#ifndef CAPABILITY
#define CAPABILITY(x) PLEXA_THREAD_ANNOTATION(capability(x))
#endif
#ifndef LOCKABLE
#define LOCKABLE CAPABILITY("mutex")
#endif
#ifndef SCOPED_CAPABILITY
#define SCOPED_CAPABILITY PLEXA_THREAD_ANNOTATION(scoped_lockable)
#endif
#ifndef GUARDED_BY
#define GUARDED_BY(x) PLEXA_THREAD_ANNOTATION(guarded_by(x))
#endif
#ifndef PT_GUARDED_BY
#define PT_GUARDED_BY(x) PLEXA_THREAD_ANNOTATION(pt_guarded_by(x))
#endif
#ifndef ACQUIRED_AFTER
#define ACQUIRED_AFTER(...) PLEXA_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#endif
#ifndef ACQUIRED_BEFORE
#define ACQUIRED_BEFORE(...) PLEXA_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#endif
#ifndef REQUIRES
#define REQUIRES(...) PLEXA_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#endif
#ifndef ACQUIRE
#define ACQUIRE(...) PLEXA_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#endif
#ifndef RELEASE
#define RELEASE(...) PLEXA_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#endif
#ifndef TRY_ACQUIRE
#define TRY_ACQUIRE(...) PLEXA_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#endif
#ifndef EXCLUDES
#define EXCLUDES(...) PLEXA_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#endif
#ifndef ASSERT_CAPABILITY
#define ASSERT_CAPABILITY(x) PLEXA_THREAD_ANNOTATION(assert_capability(x))
#endif
#ifndef RETURN_CAPABILITY
#define RETURN_CAPABILITY(x) PLEXA_THREAD_ANNOTATION(lock_returned(x))
#endif
#ifndef NO_THREAD_SAFETY_ANALYSIS
#define NO_THREAD_SAFETY_ANALYSIS PLEXA_THREAD_ANNOTATION(no_thread_safety_analysis)
#endif

#endif  // PLEXA_OS_THREAD_ANNOTATIONS_H_
