/*
 * Fetches covers in the background at a limited pace per host. Fetch queues a job under the host
 * of its address and wakes the thread, which runs StartDue to start whatever the host's tokens and
 * in-flight limit allow, then sleeps until a token is due or something wakes it. Queues and
 * counters live in a shared state behind one mutex, which request callbacks also hold on to.
 */
#include "server/cover_fetcher.h"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

namespace inkloom::server {

CoverFetcher::CoverFetcher(CoverPace pace, provider::HttpClient& client)
    : pace_(pace), client_(client), thread_([this] { Run(); }) {}

CoverFetcher::~CoverFetcher() {
  {
    std::lock_guard lock(state_->mu);
    state_->stop = true;
  }
  state_->wake.notify_all();
  thread_.join();
}

void CoverFetcher::Fetch(const std::shared_ptr<Cover>& cover, provider::DownloadOptions options) {
  options.cancel = cover->cancelled();
  {
    std::lock_guard lock(state_->mu);
    // A new host begins with a full burst; a known one keeps the tokens it has left.
    auto [it, added] = state_->hosts.try_emplace(provider::HostOf(cover->address()));
    if (added) {
      it->second.tokens = pace_.burst;
      it->second.refilled = Clock::now();
    }
    it->second.queue.push_back(Job{cover, std::move(options)});
  }
  state_->wake.notify_all();
}

size_t CoverFetcher::Started() const {
  std::lock_guard lock(state_->mu);
  return state_->started;
}

void CoverFetcher::Run() {
  std::unique_lock lock(state_->mu);
  while (!state_->stop) {
    const Clock::time_point next = StartDue(lock, Clock::now());
    // StartDue may have released the lock, and a stop signalled then would find nobody waiting.
    if (state_->stop) break;
    if (next == Clock::time_point::max()) {
      state_->wake.wait(lock);
    } else {
      state_->wake.wait_until(lock, next);
    }
  }
}

CoverFetcher::Clock::time_point CoverFetcher::StartDue(std::unique_lock<std::mutex>& lock,
                                                       Clock::time_point now) {
  struct Due {
    std::string host;
    std::weak_ptr<Cover> cover;
    std::string address;
    provider::DownloadOptions options;
  };
  std::vector<Due> due;
  Clock::time_point next = Clock::time_point::max();
  for (auto it = state_->hosts.begin(); it != state_->hosts.end();) {
    Host& host = it->second;
    const double seconds = std::chrono::duration<double>(now - host.refilled).count();
    host.tokens = std::min<double>(pace_.burst, host.tokens + seconds * pace_.per_second);
    host.refilled = now;
    while (!host.queue.empty() && host.running < pace_.in_flight) {
      // A cover nobody holds any more: its page was left, nobody will ask.
      std::shared_ptr<Cover> cover = host.queue.front().cover.lock();
      if (!cover) {
        host.queue.pop_front();
        continue;
      }
      // Files on this machine (the local library) cost no site anything.
      const bool file = static_cast<bool>(host.queue.front().options.read);
      if (host.tokens < 1 && !file) {
        // With 0.25 tokens at 0.5 per second the wait is 1.5 seconds, rounded up so that the
        // thread does not wake just short of a whole token. A host held back by its in-flight
        // limit sets no time: the end of a request wakes the thread.
        const std::chrono::duration<double> wait((1 - host.tokens) / pace_.per_second);
        next = std::min(next, now + std::chrono::ceil<Clock::duration>(wait));
        break;
      }
      if (!file) host.tokens -= 1;
      ++host.running;
      ++state_->started;
      due.push_back(Due{it->first, cover, cover->address(), std::move(host.queue.front().options)});
      host.queue.pop_front();
    }
    // A host with nothing left and its burst back is forgotten.
    if (host.queue.empty() && host.running == 0 && host.tokens >= pace_.burst) {
      it = state_->hosts.erase(it);
    } else {
      ++it;
    }
  }
  if (due.empty()) return next;
  // Started outside the lock: a client that is shut down ends a request
  // before Start returns, and the ending takes the lock.
  lock.unlock();
  for (Due& d : due) {
    const provider::ImageSource source{.url = d.address, .alternatives = {}};
    // The request holds its cover weakly, so bytes for an abandoned cover are dropped. The closing
    // callback owns a share of the state and can count down even after the fetcher is gone.
    provider::StartImageSources(
        client_, std::span(&source, 1), d.options,
        [cover = d.cover](size_t, provider::DownloadedImage& result) {
          if (auto held = cover.lock()) held->Finish(std::move(result.bytes));
        },
        [state = state_, host = std::move(d.host)](std::vector<provider::DownloadedImage>) {
          {
            std::lock_guard ended(state->mu);
            auto it = state->hosts.find(host);
            if (it != state->hosts.end()) --it->second.running;
          }
          state->wake.notify_all();
        });
  }
  lock.lock();
  // A time already reached makes Run pass again without sleeping, which picks up jobs and endings
  // whose wake-up came while the lock was released.
  return Clock::now();
}

}  // namespace inkloom::server
