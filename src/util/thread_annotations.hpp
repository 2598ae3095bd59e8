// Lock annotations checked by clang's -Wthread-safety (an error in the clang build), and the
// mutex types they are checked on: util::Mutex with its scoped util::MutexLock, util::SharedMutex
// with util::WriterMutexLock and util::ReaderMutexLock, and util::CondVar to wait on a Mutex.
// Members a mutex guards say so with GUARDED_BY(mu_); functions that expect it held with
// REQUIRES(mu_), functions that take it themselves with EXCLUDES(mu_). Under GCC the annotations
// are empty and the types cost what the std ones they wrap cost.
// Thread safety: as std::mutex, std::shared_mutex and std::condition_variable.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#if defined(__clang__)
#define LARKSPUR_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define LARKSPUR_THREAD_ANNOTATION(x)
#endif

// A type that is a lock (a "capability" to clang).
#define CAPABILITY(name) LARKSPUR_THREAD_ANNOTATION(capability(name))
// An RAII type that holds a lock from its construction to its destruction (or unlock()).
#define SCOPED_CAPABILITY LARKSPUR_THREAD_ANNOTATION(scoped_lockable)
// A member read or written only with the lock held (shared for reading, exclusive for writing).
#define GUARDED_BY(x) LARKSPUR_THREAD_ANNOTATION(guarded_by(x))
// A pointer member whose pointee is read or written only with the lock held.
#define PT_GUARDED_BY(x) LARKSPUR_THREAD_ANNOTATION(pt_guarded_by(x))
// Lock order: this mutex is taken before (after) the ones named.
#define ACQUIRED_BEFORE(...) LARKSPUR_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) LARKSPUR_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
// The caller holds the lock (exclusively, or at least shared) and still holds it on return.
#define REQUIRES(...) LARKSPUR_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) LARKSPUR_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
// The function takes the lock and returns holding it (with no argument: the object itself).
#define ACQUIRE(...) LARKSPUR_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) LARKSPUR_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
// The function releases a lock the caller held.
#define RELEASE(...) LARKSPUR_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) LARKSPUR_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define RELEASE_GENERIC(...) LARKSPUR_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
// The function tries to take the lock; it holds it when it returns the first argument.
#define TRY_ACQUIRE(...) LARKSPUR_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) \
  LARKSPUR_THREAD_ANNOTATION(try_acquire_shared_capability(__VA_ARGS__))
// The caller must not hold the lock (the function takes it itself).
#define EXCLUDES(...) LARKSPUR_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A run-time check that the lock is held; the analysis assumes it is afterwards.
#define ASSERT_CAPABILITY(x) LARKSPUR_THREAD_ANNOTATION(assert_capability(x))
// The function returns a reference to the lock named.
#define RETURN_CAPABILITY(x) LARKSPUR_THREAD_ANNOTATION(lock_returned(x))
// Turns the analysis off for one function: for lock juggling it cannot follow. Say why.
#define NO_THREAD_SAFETY_ANALYSIS LARKSPUR_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace larkspur::util {

// A std::mutex the analysis knows. Meets BasicLockable and Lockable, so std::scoped_lock and
// std::condition_variable_any take it too, though MutexLock and CondVar are what the checks see.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  [[nodiscard]] bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // Tells the analysis the caller holds this mutex where it cannot see so (checks nothing).
  void assert_held() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from construction until destruction, or until unlock(); lock() takes it again.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() RELEASE() {
    if (held_) mu_.unlock();
  }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // REQUIRES: held. For work after the guarded part (completing a handler, notifying).
  void unlock() RELEASE() {
    held_ = false;
    mu_.unlock();
  }
  // REQUIRES: not held.
  void lock() ACQUIRE() {
    mu_.lock();
    held_ = true;
  }

 private:
  Mutex& mu_;
  bool held_ = true;
};

// A std::shared_mutex the analysis knows: exclusive for writers, shared for readers.
class CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  void lock_shared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// Holds `mu` exclusively for its lifetime.
class SCOPED_CAPABILITY WriterMutexLock {
 public:
  explicit WriterMutexLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterMutexLock() RELEASE() { mu_.unlock(); }
  WriterMutexLock(const WriterMutexLock&) = delete;
  WriterMutexLock& operator=(const WriterMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds `mu` shared for its lifetime.
class SCOPED_CAPABILITY ReaderMutexLock {
 public:
  explicit ReaderMutexLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderMutexLock() RELEASE() { mu_.unlock_shared(); }
  ReaderMutexLock(const ReaderMutexLock&) = delete;
  ReaderMutexLock& operator=(const ReaderMutexLock&) = delete;

 private:
  SharedMutex& mu_;
};

// A std::condition_variable waited on with a util::Mutex held (by a MutexLock or otherwise):
// each wait releases the mutex while it sleeps and holds it again when it returns, as the
// analysis assumes. A predicate is called with the mutex held; annotate it so, e.g.
// `cv.wait(mu_, [&]() REQUIRES(mu_) { return stopping_; })`.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  // Returns after a notification, or spuriously.
  void wait(Mutex& mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    cv_.wait(lk);
    lk.release();
  }
  // False when `deadline` passed first.
  template <class Clock, class Duration>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline)
      REQUIRES(mu) {
    std::unique_lock<std::mutex> lk(mu.mu_, std::adopt_lock);
    const auto status = cv_.wait_until(lk, deadline);
    lk.release();
    return status == std::cv_status::no_timeout;
  }

  // Waits until `ready()` is true.
  template <class Predicate>
  void wait(Mutex& mu, Predicate ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) wait(mu);
  }
  // Waits until `ready()` is true or `deadline` passes; returns `ready()`.
  template <class Clock, class Duration, class Predicate>
  bool wait_until(Mutex& mu, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate ready) REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (!wait_until(mu, deadline)) return ready();
    }
    return true;
  }
  // As wait_until, `timeout` from now (steady clock).
  template <class Rep, class Period, class Predicate>
  bool wait_for(Mutex& mu, const std::chrono::duration<Rep, Period>& timeout, Predicate ready)
      REQUIRES(mu) NO_THREAD_SAFETY_ANALYSIS {
    return wait_until(mu, std::chrono::steady_clock::now() + timeout, std::move(ready));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace larkspur::util
