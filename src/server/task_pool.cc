#include "server/task_pool.h"

#include <atomic>
#include <memory>
#include <system_error>
#include <utility>

#include "provider/http_client.h"

namespace inkloom::server {

TaskPool::TaskPool(TaskPoolLimits limits) : limits_(limits) {}

TaskPool::~TaskPool() { Shutdown(); }

TaskPool& TaskPool::Shared() {
  // The client is made first, so it is destroyed after the pool: statics go
  // in the reverse order of their construction.
  static TaskPool pool((provider::HttpClient::Shared(), TaskPoolLimits{}));
  return pool;
}

bool TaskPool::Post(std::function<void()> task) {
  std::unique_lock lock(mu_);
  if (shut_ || queue_.size() >= limits_.queued) return false;
  queue_.push_back(std::move(task));
  if (waiting_ > 0) work_.notify_one();
  // Each waiting thread takes one queued task; a new one for the rest.
  if (waiting_ < queue_.size() && threads_.size() < limits_.threads) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // The threads there are take it; without any, nobody would.
      if (threads_.empty()) {
        std::function<void()> dropped = std::move(queue_.back());
        queue_.pop_back();
        lock.unlock();
        return false;
      }
    }
  }
  return true;
}

void TaskPool::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    ++waiting_;
    work_.wait(lock, [&] { return shut_ || !queue_.empty(); });
    --waiting_;
    if (queue_.empty()) return;  // shut down and nothing left to run
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before it counts as ended
    lock.lock();
    --busy_;
    if (busy_ == 0 && queue_.empty()) idle_.notify_all();
  }
}

bool TaskPool::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return busy_ == 0 && queue_.empty(); });
}

void TaskPool::Shutdown() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    shut_ = true;
    threads = std::move(threads_);
    threads_.clear();
  }
  work_.notify_all();
  for (auto& t : threads) t.join();
}

void ParallelFor(TaskPool& pool, size_t n, size_t workers, std::function<void(size_t)> fn) {
  if (n == 0) return;
  // Shared with the helper tasks: one that starts after every index was
  // taken finds nothing to do, and may do so after this call returned.
  struct Shared {
    std::function<void(size_t)> fn;
    std::atomic<size_t> next{0};
    size_t n = 0;
    std::mutex mu;  // guards done
    std::condition_variable cv;
    size_t done = 0;

    void Run() {
      for (size_t i; (i = next.fetch_add(1)) < n;) {
        fn(i);
        std::lock_guard lock(mu);
        if (++done == n) cv.notify_all();
      }
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->fn = std::move(fn);
  shared->n = n;
  const size_t helpers = std::min(n, std::max<size_t>(workers, 1)) - 1;
  for (size_t h = 0; h < helpers; ++h)
    if (!pool.Post([shared] { shared->Run(); })) break;
  shared->Run();
  std::unique_lock lock(shared->mu);
  shared->cv.wait(lock, [&] { return shared->done == n; });
}

}  // namespace inkloom::server
