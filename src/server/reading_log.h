// What each user read, written behind the page that showed it: a view's
// records go into a per-user queue, in the order of the user's views, and
// whoever reads a user's records first waits for the ones queued before
// (WaitSaved), so that no page shows less than the reader has already seen.
//
//   log.Save(user, record, sub_url, "mangadex", keep);   // the page goes on
//   (void)log.WaitSaved(user.Id, 10s);                    // then read the rows
//   std::string notice = log.SaveNotice();                // "Could not save: ..."
//
// Thread-safe. Its locks are leaves, except that a user's write lock is held
// while that user's records are written (never while taking another).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/lock_annotations.h"
#include "database/manager.h"
#include "database/records.h"
#include "provider/provider.h"
#include "server/reading_state.h"

namespace inkloom::server {

class ReadingLog {
 public:
  // `db` outlives the log.
  explicit ReadingLog(database::Manager& db) : db_(db) {}
  ReadingLog(const ReadingLog&) = delete;
  ReadingLog& operator=(const ReadingLog&) = delete;

  // Queues the records of one view of `sub_url`. `site` is the short name
  // of the site that read it, for a record with keys ("" when none does:
  // the view is not saved). `keep` is held until the write is done with the
  // log (its owner); without one the write runs here. A view that cannot be
  // saved is still shown: the failure goes to standard error and the notice.
  void Save(const database::User& user, provider::ChapterRecord record, std::string sub_url,
            std::string site, std::shared_ptr<const void> keep);
  // Until the user's views queued before the call are written; false when
  // `timeout` passed first.
  [[nodiscard]] bool WaitSaved(int64_t user_id, std::chrono::milliseconds timeout);
  // Until no user has a view queued or being written.
  [[nodiscard]] bool WaitAllSaved(std::chrono::milliseconds timeout);
  // "Could not save: <why>" while the last view's records could not be
  // written; "" otherwise.
  [[nodiscard]] std::string SaveNotice() const;
  // Called with the title's id after each view saved, on the thread that
  // wrote it. Set before serving.
  void OnSaved(std::function<void(int64_t title_id)> saved) { on_saved_ = std::move(saved); }

 private:
  // Looks up and saves the title, reading and chapter records of one view.
  [[nodiscard]] Status record(const database::User& user, const provider::ChapterRecord& record,
                              const std::string& sub_url, std::string_view site);

  database::Manager& db_;
  std::function<void(int64_t title_id)> on_saved_;
  // Two views of one user (two tabs, the repeated POST after a 307) must not
  // both miss a record and both create it: one lock per user around a write.
  UserLocks user_locks_;
  UserWrites writes_;
  mutable Mutex notice_mu_;  // guards save_notice_
  std::string save_notice_ INKLOOM_GUARDED_BY(notice_mu_);
};

}  // namespace inkloom::server
