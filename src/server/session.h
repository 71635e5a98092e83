// One browser's reading state: the user and, for each chapter it shows, three
// chapter slots (previous, current, next), each a sub-URL and the chapter's
// view model.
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
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  // The same, shown once by the chapter's own page after a move from it
  // with the viewer's forms, which stay in the reader.
  std::string ReaderNotice;
  // With a failure among them: the move to try again ("next", "prev").
  std::string ReaderRetry;
};

// The chapters one session shows at once (tabs, or a chapter left open in
// another window) each keep slots of their own, so that Next in one tab goes
// on from its own chapter with its own neighbours prefetched. Each holds up
// to three chapters' pages; past this many, the chapter shown longest ago
// lets go of its slots (a move from it then fetches its neighbour while the
// user waits).
inline constexpr size_t kMaxShownChapters = 4;

class UserSession {
 public:
  explicit UserSession(database::User user) : User(std::move(user)) {}

  // Constant after construction.
  const database::User User;

  // The slots of the chapter shown last ("/current/", and the moves that
  // name no chapter of their own).
  ChapterSlot Prev() const;
  ChapterSlot Curr() const;
  ChapterSlot Next() const;
  void SetPrev(ChapterSlot slot);
  void SetCurr(ChapterSlot slot);
  void SetNext(ChapterSlot slot);

  // A consistent copy of the slots of the chapter shown last.
  SessionSlots Slots() const;
  // A copy of the slots of the view showing `chapter`; nullopt when none does.
  std::optional<SessionSlots> SlotsOf(std::string_view chapter) const;
  // The current chapter of every view, the one shown last first.
  std::vector<std::string> Shown() const;

  // Runs f(SessionSlots&) on the slots of the chapter shown last, under the
  // session's lock, and returns its result: for changes that read and write
  // several slots at once. `f` must be quick: no network, no database, no
  // server lock.
  template <class F>
  decltype(auto) Update(F&& f) {
    std::lock_guard lock(mu_);
    Notify notify{changed_};
    if (views_.empty()) views_.emplace_back();
    return std::forward<F>(f)(views_.front());
  }

  // Runs f(SessionSlots*) on the view whose current chapter is `chapter`
  // (nullptr when no view shows it), as Update does.
  template <class F>
  decltype(auto) UpdateShowing(std::string_view chapter, F&& f) {
    std::lock_guard lock(mu_);
    Notify notify{changed_};
    return std::forward<F>(f)(find(chapter));
  }

  // Makes `chapter` the chapter shown last: its view when one shows it,
  // else a new view in front whose other slots keep the view models of the
  // view shown last, their sub-URLs emptied. Gives back the views let go
  // past kMaxShownChapters: the caller lets go of them outside the lock
  // (their pages leave the image store then).
  [[nodiscard]] std::vector<SessionSlots> Show(const std::string& chapter);
  // Makes the view showing `chapter` the one shown last; whether one does.
  bool Raise(std::string_view chapter);
  // After a move onto a chapter another view shows already: the views of
  // `chapter` become one, in front, each slot from whichever view has it
  // ready (they show the same chapter, so their neighbours are the same
  // chapters). Gives back the views merged away, to be let go of outside
  // the lock, and the merged view's slots.
  [[nodiscard]] std::pair<std::vector<SessionSlots>, SessionSlots> Merge(std::string_view chapter);
  // Takes the view showing `chapter` (Exit); empty slots when none does.
  [[nodiscard]] SessionSlots Close(std::string_view chapter);
  // Takes every view (the session ends).
  [[nodiscard]] std::vector<SessionSlots> CloseAll();

  // Waits until pred(const SessionSlots*) holds for the view showing
  // `chapter` (nullptr: none does) or `deadline` passes; whether it holds.
  // `pred` runs under the session's lock: keep it quick.
  template <class Pred>
  bool WaitUntilShowing(std::string_view chapter, std::chrono::steady_clock::time_point deadline,
                        Pred pred) const {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, deadline, [&] {
      return pred(static_cast<const SessionSlots*>(const_cast<UserSession*>(this)->find(chapter)));
    });
  }

 private:
  // Waiters (WaitUntilShowing) look again after every change.
  struct Notify {
    std::condition_variable& cv;
    ~Notify() { cv.notify_all(); }
  };
  SessionSlots* find(std::string_view chapter);
  // Raise with the lock held.
  bool raiseLocked(std::string_view chapter);

  mutable std::mutex mu_;                    // guards views_
  mutable std::condition_variable changed_;  // signalled after every Update
  // One per chapter shown, the one shown last first; at most
  // kMaxShownChapters.
  std::deque<SessionSlots> views_;
};

}  // namespace inkloom::server
