#pragma once

// Clang's thread-safety analysis (-Wthread-safety): which lock guards which member, which
// functions need it held. The macros expand to nothing under other compilers, so they cost
// nothing there and the code still says what the lock protects.

#if defined(__clang__)
#define MIREVO_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define MIREVO_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(x) MIREVO_THREAD_ANNOTATION(capability(x))
#define SCOPED_CAPABILITY MIREVO_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(x) MIREVO_THREAD_ANNOTATION(guarded_by(x))
#define PT_GUARDED_BY(x) MIREVO_THREAD_ANNOTATION(pt_guarded_by(x))
#define ACQUIRE(...) MIREVO_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) MIREVO_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) MIREVO_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define REQUIRES(...) MIREVO_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) MIREVO_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) MIREVO_THREAD_ANNOTATION(assert_capability(x))
#define RETURN_CAPABILITY(x) MIREVO_THREAD_ANNOTATION(lock_returned(x))
#define NO_THREAD_SAFETY_ANALYSIS MIREVO_THREAD_ANNOTATION(no_thread_safety_analysis)
