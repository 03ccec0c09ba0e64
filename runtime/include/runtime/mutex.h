// A mutex that Clang's thread-safety analysis understands, and the
// attributes that state which data a lock guards. libstdc++'s std::mutex
// carries no such attributes, so code that wants its locking rule checked
// uses this wrapper. The attributes expand to nothing on other compilers.
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define TARVO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define TARVO_THREAD_ATTRIBUTE(x)
#endif

#define TARVO_CAPABILITY(x) TARVO_THREAD_ATTRIBUTE(capability(x))
#define TARVO_SCOPED_CAPABILITY TARVO_THREAD_ATTRIBUTE(scoped_lockable)
#define TARVO_GUARDED_BY(x) TARVO_THREAD_ATTRIBUTE(guarded_by(x))
#define TARVO_PT_GUARDED_BY(x) TARVO_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define TARVO_REQUIRES(...) TARVO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define TARVO_ACQUIRE(...) TARVO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define TARVO_RELEASE(...) TARVO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define TARVO_TRY_ACQUIRE(...) TARVO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TARVO_EXCLUDES(...) TARVO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define TARVO_NO_THREAD_SAFETY_ANALYSIS TARVO_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace tarvo::rt {

class TARVO_CAPABILITY("mutex") Mutex {
 public:
  void lock() TARVO_ACQUIRE() { mutex_.lock(); }
  void unlock() TARVO_RELEASE() { mutex_.unlock(); }
  bool try_lock() TARVO_TRY_ACQUIRE(true) { return mutex_.try_lock(); }

  // Waits on signal with this mutex held on entry and on return (released
  // while waiting), until notified or deadline; may return early.
  template <typename TimePoint>
  std::cv_status wait_until(std::condition_variable& signal, const TimePoint& deadline)
      TARVO_REQUIRES(this) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    const std::cv_status status = signal.wait_until(held, deadline);
    held.release();
    return status;
  }
  void wait(std::condition_variable& signal) TARVO_REQUIRES(this) {
    std::unique_lock<std::mutex> held(mutex_, std::adopt_lock);
    signal.wait(held);
    held.release();
  }

 private:
  std::mutex mutex_;
};

// Holds a Mutex for the scope.
class TARVO_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) TARVO_ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() TARVO_RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

}  // namespace tarvo::rt
