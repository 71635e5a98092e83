// Which lock guards which member, in a form Clang's -Wthread-safety checks;
// other compilers read them as comments.
//
//   mutable Mutex mu_;
//   std::string value_ INKLOOM_GUARDED_BY(mu_);
//   void Fill() INKLOOM_REQUIRES(mu_);
//
// std::mutex carries no capability attribute in libstdc++, so `Mutex` and
// `MutexLock` wrap it: the checks then see every lock and unlock.
#pragma once

#include <mutex>

#if defined(__clang__)
#define INKLOOM_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define INKLOOM_THREAD_ANNOTATION(x)
#endif

#define INKLOOM_CAPABILITY(x) INKLOOM_THREAD_ANNOTATION(capability(x))
#define INKLOOM_SCOPED_CAPABILITY INKLOOM_THREAD_ANNOTATION(scoped_lockable)
#define INKLOOM_GUARDED_BY(x) INKLOOM_THREAD_ANNOTATION(guarded_by(x))
#define INKLOOM_REQUIRES(...) INKLOOM_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define INKLOOM_EXCLUDES(...) INKLOOM_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define INKLOOM_ACQUIRE(...) INKLOOM_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define INKLOOM_RELEASE(...) INKLOOM_THREAD_ANNOTATION(release_capability(__VA_ARGS__))

namespace inkloom {

class INKLOOM_CAPABILITY("mutex") Mutex {
 public:
  void lock() INKLOOM_ACQUIRE() { mu_.lock(); }
  void unlock() INKLOOM_RELEASE() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

class INKLOOM_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) INKLOOM_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() INKLOOM_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace inkloom
