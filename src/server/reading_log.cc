/*
 * Turns each view into a self-contained write that is queued per user, or run at once when there
 * is no owner to keep alive. The write resolves the site's keys to local ids, stores the view
 * under the user's lock, then reports the title. Its outcome replaces the notice, which is shared
 * by all users of the log.
 */
#include "server/reading_log.h"

#include <fmt/core.h>

#include <mutex>
#include <utility>

#include "database/repository.h"
#include "database/site_ids.h"
#include "server/server.h"

namespace inkloom::server {
namespace {

// Whole seconds, so two views can carry the same stamp.
int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void ReadingLog::Save(const database::User& user, provider::ChapterRecord record,
                      std::string sub_url, std::string site, std::shared_ptr<const void> keep) {
  // Holds its own copies of the user, record and strings, since a queued write may run after Save
  // has returned. Only `this` is a bare pointer, which is what `keep` is for.
  auto save = [this, user, record = std::move(record), sub_url = std::move(sub_url),
               site = std::move(site)] {
    // `this->` is required: the captured `record` hides the method of that name.
    Status saved = this->record(user, record, sub_url, site);
    if (!saved) LogSaveFailure(saved.error());
    // Taken only after the write has ended, so SaveNotice never waits on the database. A success
    // clears an earlier failure.
    MutexLock lock(notice_mu_);
    save_notice_ = saved ? std::string() : "Could not save: " + saved.error().message();
  };
  if (!keep) return save();  // no owner to keep: no thread may outlive the caller
  writes_.Queue(user.Id, std::move(save), std::move(keep));
}

bool ReadingLog::WaitSaved(int64_t user_id, std::chrono::milliseconds timeout) {
  return writes_.WaitWritten(user_id, timeout);
}

bool ReadingLog::WaitAllSaved(std::chrono::milliseconds timeout) {
  return writes_.WaitAllWritten(timeout);
}

std::string ReadingLog::SaveNotice() const {
  MutexLock lock(notice_mu_);
  return save_notice_;
}

Status ReadingLog::record(const database::User& user, const provider::ChapterRecord& record,
                          const std::string& sub_url, std::string_view site) {
  int64_t title_id = record.title_id;
  int64_t chapter_id = record.chapter_id;
  // A site with keys: their local ids in the tables, under the site's name.
  const bool mapped = !record.title_key.empty();
  // Without a title key, the record's own numeric ids are used unchanged and `site` is not
  // consulted.
  if (mapped) {
    if (site.empty()) return Fail(fmt::format("no site reads {}", sub_url));
    auto t = database::LocalId(db_, site, database::SiteIdKind::kTitle, record.title_key);
    if (!t) return std::unexpected(t.error());
    auto c = database::LocalId(db_, site, database::SiteIdKind::kChapter, record.chapter_key);
    if (!c) return std::unexpected(c.error());
    title_id = *t;
    chapter_id = *c;
  }
  // `user_lock` is declared before `lock`, so the mutex outlives the guard that unlocks it. The
  // ids are looked up before this point, outside the user's lock.
  std::shared_ptr<std::mutex> user_lock = user_locks_.For(user.Id);
  std::unique_lock lock(*user_lock);
  Status saved = database::reading::RecordView(db_, {.user = user,
                                             .title_id = title_id,
                                             .chapter_id = chapter_id,
                                             .title = record.title,
                                             .rename_title = mapped ? record.title : "",
                                             .chapter = record.chapter,
                                             .number = record.number,
                                             .url = sub_url,
                                             .now = NowUnix()});
  // Released before the callback, so that a slow one does not hold up the user's other writes and
  // one that needs this lock cannot deadlock.
  lock.unlock();
  // The library learns of the title read (its newest number, in the background).
  if (saved && on_saved_) on_saved_(title_id);
  // A failure skips the callback and goes back to Save's lambda, which logs it and sets the
  // notice.
  return saved;
}

}  // namespace inkloom::server
