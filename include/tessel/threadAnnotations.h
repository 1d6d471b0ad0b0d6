// Who may touch what from which thread, written in the declarations: clang's
// thread-safety attributes (checked with -Wthread-safety), which expand to
// nothing on other compilers, and a mutex and a scoped lock that carry them
// (the standard library's own are not annotated everywhere).
#pragma once

#include <mutex>

#if defined(__clang__)
#define TESSEL_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TESSEL_THREAD_ANNOTATION(x)
#endif

#define TESSEL_CAPABILITY(name) TESSEL_THREAD_ANNOTATION(capability(name))
#define TESSEL_SCOPED_CAPABILITY TESSEL_THREAD_ANNOTATION(scoped_lockable)
#define TESSEL_GUARDED_BY(lock) TESSEL_THREAD_ANNOTATION(guarded_by(lock))
#define TESSEL_PT_GUARDED_BY(lock) TESSEL_THREAD_ANNOTATION(pt_guarded_by(lock))
#define TESSEL_REQUIRES(...) TESSEL_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TESSEL_EXCLUDES(...) TESSEL_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TESSEL_ACQUIRE(...) TESSEL_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TESSEL_RELEASE(...) TESSEL_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TESSEL_TRY_ACQUIRE(...) TESSEL_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TESSEL_NO_THREAD_SAFETY_ANALYSIS TESSEL_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace orv {

/// A std::mutex the analysis knows as a lock (BasicLockable and Lockable, so
/// std::lock_guard takes it too, unchecked).
class TESSEL_CAPABILITY("mutex") Mutex {
public:
    void lock() TESSEL_ACQUIRE() { mutex_.lock(); }
    void unlock() TESSEL_RELEASE() { mutex_.unlock(); }
    bool try_lock() TESSEL_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

private:
    std::mutex mutex_;
};

/// Holds a Mutex for its scope.
class TESSEL_SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) TESSEL_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
    ~MutexLock() TESSEL_RELEASE() { mutex_.unlock(); }
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

private:
    Mutex& mutex_;
};

}  // namespace orv
