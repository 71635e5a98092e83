// One browser's reading state: the user and three chapter slots (previous,
// current, next), each a sub-URL and the chapter's view model.
//
// Owned by its entry in Server::Sessions (shared with the tasks that fill its
// slots). Thread-safe: the slots are guarded by the session's own lock, so a
// slot's sub-URL and view model are always read and written together.
//
//   auto curr = session.Curr();                 // a consistent copy
//   session.Update([&](SessionSlots& s) {       // several slots at once
//     s.PrevSubUrl = s.CurrSubUrl; ...
//   });
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "database/records.h"
#include "view/viewmodels.h"

namespace inkloom::server {

using ViewModelRef = std::shared_ptr<const view::ImageViewModel>;

// One chapter slot. An empty SubUrl means no chapter; a null ViewModel means not loaded.
struct ChapterSlot {
  std::string SubUrl;
  ViewModelRef ViewModel;

  // Both a chapter and its pages are there.
  bool Ready() const { return ViewModel && !SubUrl.empty(); }
};

// What the prefetch of one neighbour found out about the current chapter.
enum class NeighbourState {
  kUnknown,  // no prefetch started for the current chapter
  kLoading,  // its prefetch is in flight
  kReady,    // the slot holds the neighbour
  kNone,     // the site says there is none: the first or the newest chapter
  kFailed,   // the prefetch failed (the site did not answer, ...)
};

struct SessionSlots {
  std::string PrevSubUrl;
  std::string CurrSubUrl;
  std::string NextSubUrl;
  ViewModelRef PrevViewModel;
  ViewModelRef CurrViewModel;
  ViewModelRef NextViewModel;
  // About the chapter in CurrSubUrl; set whenever it changes.
  NeighbourState PrevState = NeighbourState::kUnknown;
  NeighbourState NextState = NeighbourState::kUnknown;
  // The neighbour's prefetch failed (kFailed): why, for the menu's notice.
  std::string PrevError;
  std::string NextError;
  // A line the menu shows once ("That was the newest chapter of ...").
  std::string Notice;
};

class UserSession {
 public:
  explicit UserSession(database::User user) : User(std::move(user)) {}

  // Constant after construction.
  const database::User User;

  ChapterSlot Prev() const;
  ChapterSlot Curr() const;
  ChapterSlot Next() const;
  void SetPrev(ChapterSlot slot);
  void SetCurr(ChapterSlot slot);
  void SetNext(ChapterSlot slot);

  // A consistent copy of all three slots.
  SessionSlots Slots() const;

  // Runs f(SessionSlots&) under the session's lock and returns its result:
  // for changes that read and write several slots at once. `f` must be quick:
  // no network, no database, no server lock.
  template <class F>
  decltype(auto) Update(F&& f) {
    std::lock_guard lock(mu_);
    // Waiters (WaitUntil) look again after every change.
    struct Notify {
      std::condition_variable& cv;
      ~Notify() { cv.notify_all(); }
    } notify{changed_};
    return std::forward<F>(f)(slots_);
  }

  // Waits until pred(const SessionSlots&) holds or `deadline` passes;
  // whether it holds. `pred` runs under the session's lock: keep it quick.
  template <class Pred>
  bool WaitUntil(std::chrono::steady_clock::time_point deadline, Pred pred) const {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, deadline, [&] { return pred(std::as_const(slots_)); });
  }

 private:
  mutable std::mutex mu_;  // guards slots_
  mutable std::condition_variable changed_;  // signalled after every Update
  SessionSlots slots_;
};

}  // namespace inkloom::server
