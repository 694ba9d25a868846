// Lock annotations that Clang's -Wthread-safety checks; other compilers see nothing.
#ifndef KVLINK_PLATFORM_THREAD_ANNOTATIONS_H_
#define KVLINK_PLATFORM_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define KVLINK_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define KVLINK_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) KVLINK_THREAD_ANNOTATION(capability(name))
// A type that holds a lock for its scope.
#define SCOPED_CAPABILITY KVLINK_THREAD_ANNOTATION(scoped_lockable)
// A field read or written only while the lock is held.
#define GUARDED_BY(lock) KVLINK_THREAD_ANNOTATION(guarded_by(lock))
// A pointer whose target is read or written only while the lock is held.
#define PT_GUARDED_BY(lock) KVLINK_THREAD_ANNOTATION(pt_guarded_by(lock))
// Lock order: this lock is taken after (or before) the named ones.
#define ACQUIRED_AFTER(...) KVLINK_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define ACQUIRED_BEFORE(...) KVLINK_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
// The caller must hold (or must not hold) the locks.
#define REQUIRES(...) KVLINK_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) KVLINK_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// The function takes (or gives back) the locks and returns with them held (or released).
#define ACQUIRE(...) KVLINK_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) KVLINK_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) KVLINK_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
// Tells the analysis that the lock is held here, where it cannot see how.
#define ASSERT_CAPABILITY(lock) KVLINK_THREAD_ANNOTATION(assert_capability(lock))
// The returned reference is the named lock.
#define RETURN_CAPABILITY(lock) KVLINK_THREAD_ANNOTATION(lock_returned(lock))
// Turns the analysis off for one function; each use says why beside it.
#define NO_THREAD_SAFETY_ANALYSIS KVLINK_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // KVLINK_PLATFORM_THREAD_ANNOTATIONS_H_
