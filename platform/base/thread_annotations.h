// Clang's thread-safety annotations. Under Clang with -Wthread-safety the compiler checks that a
// member marked GUARDED_BY(mu_) is touched only with mu_ held and that a method marked REQUIRES(mu_)
// is called only with it held. Under GCC they expand to nothing.
#ifndef PLATFORM_BASE_THREAD_ANNOTATIONS_H_
#define PLATFORM_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define MV_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MV_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MV_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MV_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MV_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MV_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRED_BEFORE(...) MV_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) MV_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) MV_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) MV_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define ACQUIRE(...) MV_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) MV_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) MV_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) MV_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) MV_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MV_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define EXCLUDES(...) MV_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MV_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) MV_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MV_THREAD_ANNOTATION(no_thread_safety_analysis)

#endif  // PLATFORM_BASE_THREAD_ANNOTATIONS_H_
