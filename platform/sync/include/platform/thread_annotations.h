// Clang's thread-safety attributes as macros, so that the compiler checks
// which lock guards what: a member declared GUARDED_BY(mutex_) may only be
// touched while mutex_ is held, a function declared REQUIRES(mutex_) may
// only be called with it held, and -Wthread-safety reports every place that
// breaks either rule. Under other compilers the macros expand to nothing.
//
// The lock types these apply to are in platform/mutex.h; libstdc++'s own
// std::mutex carries no annotations, so the analysis cannot see through it.
#pragma once

#if defined(__clang__)
#define BT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define BT_THREAD_ANNOTATION(x)
#endif

// A type that is a lock ("mutex"), or an object that holds one for its scope.
#define CAPABILITY(name) BT_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY BT_THREAD_ANNOTATION(scoped_lockable)

// Data: read and written only with the lock held (a pointer's target, with
// PT_GUARDED_BY).
#define GUARDED_BY(x) BT_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) BT_THREAD_ANNOTATION(pt_guarded_by(x))

// Lock order: this lock is taken before (after) the named ones.
#define ACQUIRED_BEFORE(...) BT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) BT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))

// Functions: the caller holds the lock (exclusively, or at least shared).
#define REQUIRES(...) BT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) \
  BT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))

// Functions that take or release a lock and return with it held or not.
#define ACQUIRE(...) BT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) \
  BT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) BT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) \
  BT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) \
  BT_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) \
  BT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
  BT_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))

// Functions the caller must not hold the lock for (they take it).
#define EXCLUDES(...) BT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))

// Tells the analysis that the lock is held here, after a run-time check.
#define ASSERT_CAPABILITY(x) BT_THREAD_ANNOTATION(assert_capability(x))
#define ASSERT_SHARED_CAPABILITY(x) \
  BT_THREAD_ANNOTATION(assert_shared_capability(x))

// A function that returns a reference to the named lock.
#define RETURN_CAPABILITY(x) BT_THREAD_ANNOTATION(lock_returned(x))

// Turns the analysis off for one function: only for the few places that hand
// a lock to code the analysis cannot follow, each with a comment saying why.
#define NO_THREAD_SAFETY_ANALYSIS \
  BT_THREAD_ANNOTATION(no_thread_safety_analysis)
