#pragma once
// Clang's thread-safety attributes, for the compiler to check which lock guards what
// (-Wthread-safety). Every other compiler sees nothing.
//
//   CAPABILITY(name)      a class that is a lock
//   SCOPED_CAPABILITY     a class whose objects hold a lock for their lifetime
//   GUARDED_BY(mu)        a member read and written only with `mu` held
//   PT_GUARDED_BY(mu)     what a pointer member points to, the same
//   REQUIRES(mu...)       a function called with `mu` held
//   EXCLUDES(mu...)       a function called without `mu` (it takes it itself)
//   ACQUIRE/RELEASE       a function that takes or gives back a lock
//   TRY_ACQUIRE(ok, mu)   a function that takes it when it returns `ok`
//   ASSERT_CAPABILITY(mu) a function that checks at run time that `mu` is held
//   NO_THREAD_SAFETY_ANALYSIS  a function the analysis leaves alone (say why)
#if defined(__clang__)
#define LINUXFLR_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define LINUXFLR_THREAD_ATTRIBUTE(x)
#endif

#define CAPABILITY(x) LINUXFLR_THREAD_ATTRIBUTE(capability(x))
#define SCOPED_CAPABILITY LINUXFLR_THREAD_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(x) LINUXFLR_THREAD_ATTRIBUTE(guarded_by(x))
#define PT_GUARDED_BY(x) LINUXFLR_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define REQUIRES(...) LINUXFLR_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) LINUXFLR_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) LINUXFLR_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define RELEASE(...) LINUXFLR_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) LINUXFLR_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) LINUXFLR_THREAD_ATTRIBUTE(assert_capability(x))
#define RETURN_CAPABILITY(x) LINUXFLR_THREAD_ATTRIBUTE(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS LINUXFLR_THREAD_ATTRIBUTE(no_thread_safety_analysis)
