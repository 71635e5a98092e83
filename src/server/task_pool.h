// The threads that run the server's background work: prefetches, image
// removals, images that arrive after their chapter opened, cover fetches,
// the menu's refresh tasks and the record writes pages do not wait for.
//
//   if (!TaskPool::Shared().Post([self, session] { self->LoadNext(session); }))
//     ...;                                   // full or shut down: not run
//   ParallelFor(TaskPool::Shared(), titles.size(), 8, [&](size_t i) { ... });
//   TaskPool::Shared().Shutdown();           // at exit: runs the queued, joins
//
// Most of this work waits on the network (the HTTP client's one thread does
// the transfers), so a few dozen threads serve any number of readers; past
// them tasks queue. A task that waits for other pool work must not leave
// it to the queue alone: ParallelFor lets its caller do the work too.
//
// Thread-safe: every member may be called from any thread at once, except
// Shutdown, which must not be called from a task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace inkloom::server {

struct TaskPoolLimits {
  size_t threads = 32;    // started as work comes, kept until Shutdown
  size_t queued = 10000;  // tasks waiting for a thread; past it Post refuses
};

class TaskPool {
 public:
  explicit TaskPool(TaskPoolLimits limits = {});
  ~TaskPool();  // Shutdown()
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // The pool of the process. It is destroyed before the shared HTTP client,
  // which tasks still running at exit may be using.
  static TaskPool& Shared();

  // Queues `task`. False when the queue is full, the pool is shut down or
  // no thread at all can be had: the task is dropped unrun (on this thread).
  [[nodiscard]] bool Post(std::function<void()> task);
  // Waits until no task is queued or running (a task's function object is
  // destroyed before it counts as ended); false when `timeout` passed first.
  [[nodiscard]] bool WaitIdle(std::chrono::milliseconds timeout);
  // Refuses new tasks, runs the queued ones to their end and joins every
  // thread. Later calls return at once.
  void Shutdown();

 private:
  void Work();

  const TaskPoolLimits limits_;
  std::mutex mu_;                 // guards everything below
  std::condition_variable work_;  // a task was queued, or shutting down
  std::condition_variable idle_;  // busy_ and queue_ both went to zero
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t waiting_ = 0;  // threads waiting for a task
  size_t busy_ = 0;     // tasks running
  bool shut_ = false;
};

// Runs fn(i) for every i in [0, n) on the calling thread and up to
// `workers - 1` tasks of `pool`, and returns once every call has ended. The
// caller works through the indices as well, so the call never waits for a
// task still in the queue: it may be made from a pool task, and with the
// pool busy or shut down it simply runs everything itself.
void ParallelFor(TaskPool& pool, size_t n, size_t workers, std::function<void(size_t)> fn);

}  // namespace inkloom::server
