// Cover images of the pages for finding and browsing (search results, the
// page of a title outside the library). The reader fetches them itself, so
// that the browser never asks the site's hosts, and keeps them only while
// the page that shows them is the session's current one: a session's next
// such page replaces them (keeping the ones it shows again), and the menu or
// a chapter drops them. They are never library thumbnails (ImageBuffers).
//
//   auto shown = covers.Show(session, {"https://uploads.../a.jpg.256.jpg"});
//   for (auto& job : shown.fetch) fetcher.Fetch(job, options);   // cover_fetcher.h
//   ... page links "/cover/" + shown.keys[0] + "/" ...
//   auto bytes = covers.Get(session, key, 30s);   // waits for a fetch under way
//   covers.Drop(session);                          // the session left the page
//
// One lives in the Server. Thread-safe; it takes no other lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"

namespace inkloom::server {

// One cover: its address and, once fetched, its bytes.
class Cover {
 public:
  explicit Cover(std::string address) : address_(std::move(address)) {}
  // The last holder let it go: a fetch still under way is of no use.
  ~Cover() { *cancelled_ = true; }
  Cover(const Cover&) = delete;
  Cover& operator=(const Cover&) = delete;
  const std::string& address() const { return address_; }
  // Turns true once the cover has left memory (DownloadOptions::cancel).
  [[nodiscard]] std::shared_ptr<const std::atomic<bool>> cancelled() const { return cancelled_; }

  // The fetch ended; a failure leaves no bytes.
  void Finish(Result<std::string> bytes);
  // The bytes once the fetch has ended within `timeout`; nullptr when it
  // failed or is still running.
  [[nodiscard]] std::shared_ptr<const std::string> Wait(std::chrono::milliseconds timeout);

 private:
  const std::string address_;
  const std::shared_ptr<std::atomic<bool>> cancelled_ = std::make_shared<std::atomic<bool>>(false);
  std::mutex mu_;  // guards finished_, bytes_
  std::condition_variable done_;
  bool finished_ = false;
  std::shared_ptr<const std::string> bytes_;
};

class CoverStore {
 public:
  // Draws the secret the keys are made with; one per process in practice.
  CoverStore();

  struct Shown {
    std::vector<std::string> keys;              // one per address, in order
    std::vector<std::shared_ptr<Cover>> fetch;  // covers to fetch now
  };
  // The owner (a session) shows a new page with these covers. Its covers
  // that the page does not show again leave memory (a fetch under way ends
  // into nothing). Equal addresses share one key and one fetch.
  Shown Show(const void* owner, const std::vector<std::string>& addresses);
  // The owner left its pages: every cover it holds leaves memory.
  void Drop(const void* owner);
  // A cover of the owner's current page, or nullptr.
  [[nodiscard]] std::shared_ptr<Cover> Find(const void* owner, std::string_view key) const;
  // How many covers are held with their bytes, across owners (tests).
  [[nodiscard]] size_t HeldBytes() const;

 private:
  std::string secret_;     // constant after construction
  mutable std::mutex mu_;  // guards pages_
  std::unordered_map<const void*, std::map<std::string, std::shared_ptr<Cover>, std::less<>>>
      pages_;
};

}  // namespace inkloom::server
