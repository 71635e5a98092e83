// How far the chapter open of each session has come, for the menu's
// "Loading page N of M" while the Open form's request is pending.
//
//   auto load = progress.Begin(session.get());   // loading, 0 of 0
//   load.Total(60); load.Step(); ...              // from the download tasks
//   load.End();                                   // or when `load` goes
//   LoadState s = progress.Get(session.get());
//
// Thread-safe: every member may be called from any thread at once. A later
// open of the same session takes over; the earlier one's calls are ignored.
#pragma once

#include <atomic>
#include <memory>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace inkloom::server {

struct LoadState {
  bool loading = false;
  size_t done = 0;   // images ended (stored or failed)
  size_t total = 0;  // images of the chapter; 0 while its page is fetched
};

class LoadProgress {
 public:
  // One open's handle; ends the open when destroyed.
  class Open {
   public:
    Open(LoadProgress* owner, const void* session, uint64_t generation)
        : owner_(owner), session_(session), generation_(generation) {}
    Open(Open&& o) noexcept
        : owner_(o.owner_),
          session_(o.session_),
          generation_(o.generation_),
          cancel_(std::move(o.cancel_)) {
      o.owner_ = nullptr;
    }
    Open(const Open&) = delete;
    Open& operator=(const Open&) = delete;
    Open& operator=(Open&&) = delete;
    ~Open() { End(); }

    void Total(size_t total);
    void Step();
    void End();

    // The open is given up once `*flag` turns true (the browser went away):
    // its downloads are removed and nothing of it is stored.
    void CancelWhen(std::shared_ptr<const std::atomic<bool>> flag) { cancel_ = std::move(flag); }
    const std::shared_ptr<const std::atomic<bool>>& cancel() const { return cancel_; }
    bool Cancelled() const { return cancel_ && cancel_->load(); }

   private:
    LoadProgress* owner_;
    const void* session_;
    uint64_t generation_;
    std::shared_ptr<const std::atomic<bool>> cancel_;
  };

  [[nodiscard]] Open Begin(const void* session);
  [[nodiscard]] LoadState Get(const void* session) const;

 private:
  struct Entry {
    LoadState state;
    uint64_t generation = 0;
  };
  mutable std::mutex mu_;  // guards entries_, next_generation_
  std::unordered_map<const void*, Entry> entries_;
  uint64_t next_generation_ = 1;
};

}  // namespace inkloom::server
