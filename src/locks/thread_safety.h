// Lock rules the compiler checks: clang's thread-safety attributes, and a mutex and lock
// holders that carry them (libstdc++'s own types carry none). With clang and -Wthread-safety a
// guarded field read without its mutex is a compile error; other compilers see plain locks.
// On the ground floor, so every room's mutexes carry the rules.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TV_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TV_THREAD_ATTRIBUTE(x)
#endif

#define TV_CAPABILITY(x) TV_THREAD_ATTRIBUTE(capability(x))
#define TV_SCOPED_CAPABILITY TV_THREAD_ATTRIBUTE(scoped_lockable)
#define TV_GUARDED_BY(x) TV_THREAD_ATTRIBUTE(guarded_by(x))
#define TV_PT_GUARDED_BY(x) TV_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define TV_REQUIRES(...) TV_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TV_EXCLUDES(...) TV_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define TV_ACQUIRE(...) TV_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TV_RELEASE(...) TV_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TV_RETURN_CAPABILITY(x) TV_THREAD_ATTRIBUTE(lock_returned(x))
// Holds from the call on, with no need to let go by the caller's end.
#define TV_ASSERT_CAPABILITY(x) TV_THREAD_ATTRIBUTE(assert_capability(x))
// For the one-line helper that leaves a lock held on purpose, which the analysis cannot follow;
// it says TV_ASSERT_CAPABILITY, so what its callers do after it is checked.
#define TV_NO_THREAD_SAFETY_ANALYSIS TV_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace tavilon {

class TV_CAPABILITY("mutex") Mutex {
 public:
  void lock() TV_ACQUIRE() { mutex_.lock(); }
  void unlock() TV_RELEASE() { mutex_.unlock(); }
  // The standard mutex underneath, for UniqueLock alone.
  std::mutex& native() TV_RETURN_CAPABILITY(this) { return mutex_; }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for a scope.
class TV_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TV_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() TV_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// Holds a Mutex for a scope as a std::unique_lock, which condition variables wait with. A wait
// lets go of the mutex and takes it back before it returns, so to the checks it stays held.
class TV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mutex) TV_ACQUIRE(mutex) : lock_(mutex.native()) {}
  ~UniqueLock() TV_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  std::unique_lock<std::mutex>& get() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace tavilon
