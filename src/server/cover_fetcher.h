// Fetches the covers of the pages for finding and browsing, at a pace of
// their own per image host. Any web page can make the reader show search
// results (a popup moved through search addresses), so cover fetches must
// not spend what reading needs: at most `burst` start at once per host,
// then `per_second`, at most `in_flight` run at a time, and a cover whose
// page was left before its turn is never fetched (one under way is
// cancelled as its last holder lets it go). A fetch holds no thread while
// it runs: the downloads go through the HTTP client's own thread.
//
//   CoverFetcher fetcher;                         // one per server
//   fetcher.Fetch(cover, {.referer = ..., .policy = ...});
//
// Thread contract: thread-safe; one lock guards the queues and the counts
// of every host. The pacing thread is joined by the destructor, which ends
// the fetches still queued unrun.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "provider/http_client.h"
#include "provider/image_download.h"
#include "server/covers.h"

namespace inkloom::server {

struct CoverPace {
  int burst = 40;       // starts at once per host: two pages of results
  int per_second = 40;  // the steady pace per host after a burst
  int in_flight = 20;   // fetches running at once per host
};

class CoverFetcher {
 public:
  explicit CoverFetcher(CoverPace pace = {},
                        provider::HttpClient& client = provider::HttpClient::Shared());
  ~CoverFetcher();
  CoverFetcher(const CoverFetcher&) = delete;
  CoverFetcher& operator=(const CoverFetcher&) = delete;

  // Queues the cover's fetch behind the others of its host. The fetcher
  // keeps only a weak hold on the cover.
  void Fetch(const std::shared_ptr<Cover>& cover, provider::DownloadOptions options);

  // Fetches started so far (tests, benchmarks).
  [[nodiscard]] size_t Started() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Job {
    std::weak_ptr<Cover> cover;
    provider::DownloadOptions options;
  };
  struct Host {
    std::deque<Job> queue;
    double tokens = 0;  // starts allowed now, up to the burst
    Clock::time_point refilled{};
    int running = 0;
  };
  // What the pacing thread and the fetches' endings share; the endings hold
  // it, so a fetch may end after the fetcher is gone.
  struct State {
    std::mutex mu;  // guards hosts, started, stop
    std::condition_variable wake;
    std::map<std::string, Host, std::less<>> hosts;
    size_t started = 0;
    bool stop = false;
  };

  void Run();
  // Starts what each host may start now and gives the time its next token
  // comes when a host still waits for one (max: none). Called and returns
  // with the lock held, which it lets go while starting.
  Clock::time_point StartDue(std::unique_lock<std::mutex>& lock, Clock::time_point now);

  const CoverPace pace_;
  provider::HttpClient& client_;
  const std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;  // last: starts after every member it uses
};

}  // namespace inkloom::server
