/*
 * Runs downloads one chapter at a time: the database table is the work list, and a single worker
 * task takes queued rows from it, fetches their pages into an archive and records the outcome in
 * the row. Add and Retry change the table and then call StartWorker, which posts a worker or
 * leaves word for a running one. A failed row gets a due time, and the timer thread puts it back
 * in the queue when that comes. mu_ guards the state in memory and is released for database calls,
 * fetching and file work.
 */
#include "downloads/queue.h"

#include <fmt/core.h>

#include <system_error>
#include <utility>

#include "common/log.h"
#include "common/log_text.h"
#include "downloads/cbz.h"
#include "provider/background.h"
#include "provider/http_client.h"
#include "provider/image_download.h"

namespace inkloom::downloads {
namespace {

namespace fs = std::filesystem;
namespace store = database::downloads;

// What FetchPages returns when its cancel flag is set. Work does not look for it but reads
// cancelled_ and stopping_, since a user's cancel and a shutdown raise the same flag.
inline constexpr ErrorId kCancelled{"the download was cancelled"};

void LogError(std::string_view text) { log::Write(log::Stream::kErr, EscapeControls(text) + "\n"); }

ChapterInfo InfoOf(const Row& row) {
  return {.series = row.series,
          .number = row.number,
          .volume = row.volume,
          .title = row.chapter_title,
          .language = row.language,
          .web = row.web,
          .translator = row.groups};
}

// The cast drops the fraction: a try that fails at 100.9 s with a wait of one minute is stored as
// due at 160.
int64_t Seconds(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::string RetryText(const Row& row, int64_t now) {
  if (row.state != State::kFailed || row.tries <= 0) return {};
  // Three waits lie between four tries, hence the one more.
  const size_t most = kRetryWaits.size() + 1;
  // Work stores 0 once the waits are used up, so no due time means that only Retry goes on.
  if (row.retry_at <= 0)
    return fmt::format("{} {} failed; waits for Retry", row.tries,
                       row.tries == 1 ? "try" : "tries");
  // A retry already due but not yet taken up would give a negative wait; it reads as less than a
  // minute instead.
  const int64_t left = std::max<int64_t>(0, row.retry_at - now);
  // Minutes are rounded up: 60 s left gives 1 min, 61 s gives 2 min.
  const std::string wait =
      left < 60 ? std::string("less than a minute") : fmt::format("{} min", (left + 59) / 60);
  return fmt::format("try {} of {} failed; next try in {}", row.tries, most, wait);
}

std::string WebAddress(std::string_view chapter_ref) {
  constexpr std::string_view kMangaDex = "/mangadex/chapter/";
  if (chapter_ref.starts_with(kMangaDex))
    return fmt::format("https://mangadex.org/chapter/{}", chapter_ref.substr(kMangaDex.size()));
  // Here the whole reference is the path on the site, so nothing is cut off as it is above.
  if (chapter_ref.starts_with("/title/")) return fmt::format("https://bato.to{}", chapter_ref);
  return {};
}

Queue::Queue(database::Manager& db, fs::path library, QueueHooks hooks)
    : db_(db), library_(std::move(library)), hooks_(std::move(hooks)) {}

// Also right after an explicit Stop: the timer has been moved out by then, so there is nothing
// left to join. Destroying a timer_ that is still joinable would terminate the process.
Queue::~Queue() { Stop(); }

int64_t Queue::Now() const { return Seconds(hooks_.now()); }

Status Queue::Start() {
  if (auto st = store::EnsureDownloadsTable(db_); !st) return st;
  // A process killed while it wrote left its temporary file; no archive
  // under a final name is ever partial, so only these go.
  std::error_code ec;
  // A library folder that cannot be opened gives an end iterator through ec, so the sweep is
  // skipped and Start goes on.
  for (const auto& title : fs::directory_iterator(library_, ec)) {
    std::error_code ec2;
    if (!title.is_directory(ec2)) continue;
    // Archives are written one level down, in the title folders, so the sweep looks there. It runs
    // before started_ is set, because the temporary file of a running download would match too.
    for (const auto& file : fs::directory_iterator(title.path(), ec2))
      if (IsTemporaryName(file.path().filename().string())) fs::remove(file.path(), ec2);
  }
  {
    std::lock_guard lock(mu_);
    // Until this is set StartWorker posts nothing; rows added earlier just wait in the table.
    started_ = true;
    // The joinable check keeps a second Start from assigning over a running thread, which would
    // terminate the process.
    if (!timer_.joinable() && !stopping_) timer_ = std::thread([this] { RunTimer(); });
  }
  // Retries that fell due while the process was not running go first.
  RetryDue();
  // RetryDue starts a worker only when it requeued something; this call takes up the rows the last
  // run left queued.
  StartWorker();
  return {};
}

void Queue::RequestStop() {
  std::lock_guard lock(mu_);
  // Never set back, so once stopped the queue posts no further worker.
  stopping_ = true;
  // The running download holds this same flag; without raising it the worker would see stopping_
  // only after the whole chapter.
  if (cancel_) cancel_->store(true);
  timer_changed_.notify_all();
}

void Queue::Stop() {
  RequestStop();
  std::thread timer;
  {
    std::unique_lock lock(mu_);
    // A task that was posted but has not begun counts as a worker too, so the pool must still be
    // running tasks here.
    changed_.wait(lock, [&] { return !worker_; });
    // Moved out under the lock but joined without it: RunTimer needs mu_ to see stopping_ and
    // return, so joining while holding it would deadlock.
    timer = std::move(timer_);
  }
  if (timer.joinable()) timer.join();
}

void Queue::RetryDue() {
  auto requeued = store::RequeueDue(db_, Seconds(hooks_.now()));
  if (!requeued) LogError(fmt::format("downloads: {}", requeued.error().message()));
  // RunTimer clears next_retry_ before it calls this, so the next due time has to be read from the
  // table again, even when no row was requeued.
  ArmTimer();
  if (requeued && *requeued > 0) StartWorker();
}

void Queue::ArmTimer() {
  // Taken before mu_ and held across the table read, during which mu_ is free for others. Keep
  // this order wherever both are needed.
  std::lock_guard order(arm_mu_);
  auto next = store::NextRetry(db_);
  // On a failed read the time set before stays in force.
  if (!next) {
    LogError(fmt::format("downloads: {}", next.error().message()));
    return;
  }
  std::lock_guard lock(mu_);
  next_retry_ = *next;
  timer_changed_.notify_all();
}

void Queue::RunTimer() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    if (!next_retry_) {
      timer_changed_.wait(lock);
      continue;
    }
    const auto due = std::chrono::system_clock::time_point(std::chrono::seconds(*next_retry_));
    // The time left is worked out anew on each turn, so a wake that comes early just leads to
    // another wait.
    if (const auto left = due - hooks_.now(); left > std::chrono::seconds(0)) {
      // Woken early when armed again or stopped; the loop looks afresh.
      timer_changed_.wait_for(lock, left);
      continue;
    }
    // Cleared before RetryDue and not after it, since RetryDue arms the next time and a later
    // reset would wipe that out.
    next_retry_.reset();
    // RetryDue locks mu_ itself through ArmTimer and StartWorker, and the mutex is not recursive.
    lock.unlock();
    RetryDue();
    lock.lock();
  }
}

void Queue::StartWorker() {
  {
    std::lock_guard lock(mu_);
    // Set before the early return, because a worker already running reads it when it finds no more
    // rows.
    pending_ = true;
    if (!started_ || stopping_ || worker_) return;
    // Claimed under the lock before posting, so that two callers at once cannot post two workers.
    worker_ = true;
  }
  // Called without mu_, which Work takes first thing on whatever thread runs it.
  if (!hooks_.post([this] { Work(); })) {
    std::lock_guard lock(mu_);
    // The claim is withdrawn so that a later StartWorker can post again, and a waiting Stop is
    // woken. The rows stay queued in the table.
    worker_ = false;
    changed_.notify_all();
  }
}

void Queue::Work() {
  // Nobody waits for a download: the site's budget goes to the user's
  // reading first (its API calls take only the background share).
  provider::BackgroundWork chores;
  // The id of the last row taken, handed to NextQueued so that a pass moves on from a row that is
  // still queued, for example because saving its outcome failed. A new pass starts from 0.
  int64_t after = 0;
  for (;;) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) break;
      // Cleared before the table is read: a row added after the read sets it again and brings
      // another pass.
      pending_ = false;
    }
    auto next = store::NextQueued(db_, after);
    if (!next) LogError(fmt::format("downloads: {}", next.error().message()));
    // A failed read is treated like an empty queue, so it does not spin here.
    if (!next || !*next) {
      std::lock_guard lock(mu_);
      // Rows added while this one looked are seen on another pass.
      if (pending_ && !stopping_) {
        after = 0;
        continue;
      }
      break;
    }
    const Row row = std::move(**next);
    after = row.id;
    // A new flag for each chapter, so that a cancel meant for one cannot end the next. It is
    // shared because Cancel, RequestStop and the image requests use it too.
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    {
      std::lock_guard lock(mu_);
      current_ = row.id;
      cancelled_ = false;
      cancel_ = cancel;
      // A new counter as well, since the callbacks of a round keep their own reference to the one
      // they were given.
      done_ = std::make_shared<std::atomic<size_t>>(0);
      total_ = 0;
    }
    auto written = Download(row, cancel);
    bool cancelled = false, stopping = false;
    {
      std::lock_guard lock(mu_);
      cancelled = cancelled_;
      stopping = stopping_;
    }
    Status saved;
    // Checked first, so a cancel wins even when the archive was already finished: its file goes
    // and then its row.
    if (cancelled) {
      std::error_code ec;
      if (written) fs::remove(*written, ec);
      if (auto removed = store::Remove(db_, row.id); !removed)
        saved = std::unexpected(removed.error());
    } else if (written) {
      std::error_code ec;
      const auto size = fs::file_size(*written, ec);
      // The download counts as done even when its size cannot be read; 0 is stored then.
      saved = store::MarkDone(db_, row.id, written->string(), ec ? 0 : static_cast<int64_t>(size),
                              static_cast<int64_t>(total_snapshot()));
    } else if (!stopping) {
      // A stop comes neither here nor to the branches above when nothing was written: the row
      // stays queued with its tries unchanged, and the next Start fetches it again.
      LogError(fmt::format("downloads: {}: {}", row.chapter_ref, written.error().message()));
      const auto tries = static_cast<size_t>(row.tries) + 1;
      // row.tries does not count the try that just failed. The first failure gives tries 1 and
      // waits 1 minute, the third waits 30, and the fourth is past the array and stores 0.
      const int64_t retry_at =
          tries <= kRetryWaits.size() ? Seconds(hooks_.now() + kRetryWaits[tries - 1]) : 0;
      saved = store::MarkFailed(db_, row.id, written.error().message(), retry_at);
      // Only after the save, because ArmTimer reads the due time from the table.
      if (saved && retry_at > 0) ArmTimer();
    }
    if (!saved) LogError(fmt::format("downloads: {}", saved.error().message()));
    {
      std::lock_guard lock(mu_);
      current_ = 0;
      cancel_.reset();
      changed_.notify_all();
    }
  }
  std::lock_guard lock(mu_);
  // Stop returns once this is false and the queue may then be destroyed, so no member may be used
  // after this block. Notifying under the lock keeps changed_ alive for the call.
  worker_ = false;
  current_ = 0;
  changed_.notify_all();
}

size_t Queue::total_snapshot() const {
  // Takes mu_ itself, so it must not be called with the lock held.
  std::lock_guard lock(mu_);
  return total_;
}

Result<fs::path> Queue::Download(const Row& row, const std::shared_ptr<std::atomic<bool>>& cancel) {
  provider::Provider* site = hooks_.site_for(row.chapter_ref);
  // Counts as a failed try like any other, with the same waits.
  if (!site) return Fail(fmt::format("no source reads {}", row.chapter_ref));
  return FetchPages(*site, row, cancel);
}

namespace {

// The pages handed over from the client's thread to the writer as they
// end, in any order; the writer takes each once the one before it is in.
struct Arrivals {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<std::optional<std::string>> pages;   // arrived, not written yet
  std::vector<provider::DownloadedImage> results;  // the round's, once it ended
  bool ended = false;                              // the round's last image ended
};

}  // namespace

Result<fs::path> Queue::FetchPages(provider::Provider& site, const Row& row,
                                   const std::shared_ptr<std::atomic<bool>>& cancel) {
  auto opened = site.OpenChapter(row.chapter_ref, hooks_.choices());
  if (!opened)
    return Fail(fmt::format("the chapter could not be opened: {}", opened.error().message()));
  if (!opened->images)
    return Fail(fmt::format("the chapter has no page list: {}", opened->images.error().message()));
  std::vector<std::string> addresses = *opened->images;
  if (addresses.empty()) return Fail("the chapter has no pages");
  const size_t n = addresses.size();
  std::shared_ptr<std::atomic<size_t>> done;
  {
    std::lock_guard lock(mu_);
    // The total is published for Items, and the counter is copied out so that the callbacks can
    // count without mu_.
    total_ = n;
    done = done_;
  }
  // Opening the chapter can take a while, and a cancel may have come meanwhile.
  if (cancel->load()) return std::unexpected(Error(kCancelled));
  const ChapterInfo info = InfoOf(row);
  // Made before the first page comes, so that a name that is taken fails
  // the chapter before anything is fetched.
  auto writer = CbzWriter::Open(library_ / TitleFolderName(row.series), ChapterFileName(info), n);
  if (!writer) return std::unexpected(writer.error());

  provider::DownloadOptions options{.referer = site.Referer(),
                                    .policy = site.ContentPolicy(),
                                    .cancel = cancel,
                                    .final_statuses = site.FinalImageStatuses(),
                                    .timeout = hooks_.image_timeout};
  options.fetched = [&site](const provider::ImageOutcome& o) { site.ImageFetched(o); };
  // Shared with the callbacks, which run on the client's thread and may let go of it later than
  // this call does.
  auto arrivals = std::make_shared<Arrivals>();
  arrivals->pages.resize(n);
  // Kept across both rounds. If page index 3 fails in the first, next stops at 3 and the later
  // pages stay in arrivals; once the second round brings 3, the loop writes it and all that waited
  // behind it.
  size_t next = 0;    // the page the archive takes next
  Status wrote = {};  // the first write that failed

  // Fetches `sources` (page `slots[k]` each) while writing the pages in
  // order as they come; returns once the last has ended, with their results.
  auto round = [&](std::span<const provider::ImageSource> sources, std::vector<size_t> slots) {
    {
      std::lock_guard lock(arrivals->mu);
      // Without this the second round would find the first one's end and return at once.
      arrivals->ended = false;
    }
    provider::StartImageSources(
        provider::HttpClient::Shared(), sources, options,
        [arrivals, done, slots](size_t k, provider::DownloadedImage& image) {
          // A failed image leaves its slot empty; its error comes with the results.
          if (!image.bytes) return;
          done->fetch_add(1);
          std::lock_guard lock(arrivals->mu);
          // k counts within the round and slots gives the page: with failed pages 3 and 7, k 1
          // fills page 7. Moving the string out leaves bytes holding a value, so the page still
          // counts as fetched.
          arrivals->pages[slots[k]] = std::move(*image.bytes);
          arrivals->cv.notify_all();
        },
        [arrivals](std::vector<provider::DownloadedImage> results) {
          std::lock_guard lock(arrivals->mu);
          arrivals->results = std::move(results);
          arrivals->ended = true;
          arrivals->cv.notify_all();
        });
    std::unique_lock lock(arrivals->mu);
    for (;;) {
      // Once every page is written, only the end of the round satisfies this, so the results are
      // there when they are returned.
      arrivals->cv.wait(lock,
                        [&] { return (next < n && arrivals->pages[next]) || arrivals->ended; });
      if (next == n || !arrivals->pages[next]) break;  // ended: all in, or a page is missing
      std::string page = std::move(*arrivals->pages[next]);
      arrivals->pages[next].reset();
      // Released for the disk write, so the client's thread can hand over pages meanwhile.
      lock.unlock();
      // After a failed write the pages are still taken out in order but no longer written.
      if (wrote) {
        wrote = (*writer)->Add(page);
        // The chapter has failed: what is still coming is not waited for.
        if (!wrote) cancel->store(true);
      }
      ++next;
      lock.lock();
    }
    return std::move(arrivals->results);
  };

  const auto sources = provider::SourcesFor(&site, addresses);
  auto results = round(sources, [n] {
    std::vector<size_t> all(n);
    for (size_t i = 0; i < n; ++i) all[i] = i;
    return all;
  }());
  // Comes before the cancel check: a failed write raises the flag itself and would otherwise be
  // reported as a cancel.
  if (!wrote) return std::unexpected(wrote.error());
  std::vector<size_t> failed;
  for (size_t i = 0; i < results.size(); ++i) {
    if (!results[i].bytes) {
      failed.push_back(i);
    } else if (results[i].from > 0) {
      // from counts the alternatives from 1, with 0 for the source's own address: from 2 means
      // alternatives[1].
      site.ImageServedBy(sources[i].url, sources[i].alternatives[results[i].from - 1]);
    } else if (sources[i].alternative_first) {
      site.ImageServedBy(sources[i].url, sources[i].url);
    }
  }
  if (cancel->load()) return std::unexpected(Error(kCancelled));
  // Pages that failed at every server get one more try from fresh
  // addresses (MangaDex: a new at-home base), as reading does.
  if (!failed.empty()) {
    std::vector<std::string> old;
    for (size_t i : failed) old.push_back(addresses[i]);
    std::vector<std::string> fresh = site.FreshAddresses(old);
    // Fresh addresses are matched to the failed pages by position, so a different count cannot be
    // used; the missing page is then reported below.
    if (fresh.size() == failed.size()) {
      std::vector<provider::ImageSource> again;
      for (auto& url : fresh) again.push_back({url, {}});
      auto second = round(again, failed);
      if (!wrote) return std::unexpected(wrote.error());
      for (size_t k = 0; k < failed.size() && k < second.size(); ++k)
        results[failed[k]] = std::move(second[k]);
    }
  }
  if (cancel->load()) return std::unexpected(Error(kCancelled));
  // Names the first missing page, counted from 1 for the reader.
  for (size_t i = 0; i < results.size(); ++i)
    if (!results[i].bytes)
      return Fail(fmt::format("page {} of {} could not be fetched: {}", i + 1, n,
                              results[i].bytes.error().message()));
  // Keeps an archive from being finished short, for instance when fewer results than pages came
  // back.
  if (next != n) return Fail("the chapter's pages did not all come");
  return (*writer)->Finish(info);
}

Result<size_t> Queue::Add(const std::vector<Row>& rows) {
  size_t added = 0;
  for (const Row& row : rows) {
    auto r = store::Add(db_, row);
    if (!r) return std::unexpected(r.error());
    // False means the row was not queued anew, so it is left out of the count.
    added += *r ? 1 : 0;
  }
  if (added > 0) StartWorker();
  return added;
}

Status Queue::Retry(int64_t id) {
  auto r = store::Requeue(db_, id);
  if (!r) return std::unexpected(r.error());
  if (!*r) return Fail("that download has not failed");
  // The timer may have been set for this very row, so it is set again from the table.
  ArmTimer();
  StartWorker();
  return {};
}

Status Queue::Cancel(int64_t id) {
  {
    std::lock_guard lock(mu_);
    // The row being fetched is only marked here; Work deletes its file and row once Download has
    // returned, so it may still be listed for a moment.
    if (current_ == id) {
      cancelled_ = true;
      if (cancel_) cancel_->store(true);
      return {};
    }
  }
  auto row = store::Find(db_, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};  // gone already
  if ((*row)->state == State::kDone)
    return Fail("that chapter is downloaded: delete its file instead");
  auto removed = store::Remove(db_, id);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

Status Queue::DeleteFile(int64_t id) {
  auto row = store::Find(db_, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  if ((*row)->state != State::kDone) return Cancel(id);
  std::error_code ec;
  const fs::path file = (*row)->file;
  // A file that is already gone is not an error, so its row can still be cleared away.
  fs::remove(file, ec);
  if (ec) return Fail(fmt::format("{}: could not be deleted ({})", file.string(), ec.message()));
  // The title's folder goes with its last chapter; one with other files stays.
  fs::remove(file.parent_path(), ec);
  // Last, so that a file that could not be deleted keeps its row and can be tried again.
  auto removed = store::Remove(db_, id);
  if (!removed) return std::unexpected(removed.error());
  return {};
}

Result<std::vector<Item>> Queue::Items() const {
  auto rows = store::All(db_);
  if (!rows) return std::unexpected(rows.error());
  std::vector<Item> items;
  items.reserve(rows->size());
  std::lock_guard lock(mu_);
  for (auto& row : *rows) {
    Item item{.row = std::move(row)};
    // A row stays kQueued while it is fetched. The state check leaves out one whose outcome is
    // saved but which current_ still names.
    if (item.row.id == current_ && item.row.state == State::kQueued) {
      item.running = true;
      item.done = done_ ? done_->load() : 0;
      item.total = total_;
    }
    items.push_back(std::move(item));
  }
  return items;
}

Summary Queue::Summarize() const {
  Summary s;
  auto rows = store::All(db_);
  if (!rows) return s;
  for (const auto& row : *rows) {
    // Includes the chapter being fetched, which is still queued in the table.
    if (row.state == State::kQueued) ++s.waiting;
    if (row.state == State::kFailed) ++s.failed;
  }
  std::lock_guard lock(mu_);
  s.running = current_ != 0;
  return s;
}

std::optional<fs::path> Queue::FileOf(std::string_view chapter_ref) const {
  auto row = store::FindChapter(db_, chapter_ref);
  if (!row || !*row || (*row)->state != State::kDone) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file((*row)->file, ec)) return std::nullopt;
  return fs::path((*row)->file);
}

int64_t Queue::DiskBytes() const {
  auto rows = store::All(db_);
  if (!rows) return 0;
  int64_t total = 0;
  for (const auto& row : *rows) {
    if (row.state != State::kDone) continue;
    std::error_code ec;
    // Measured from the files themselves; one that is missing adds nothing.
    const auto size = fs::file_size(row.file, ec);
    if (!ec) total += static_cast<int64_t>(size);
  }
  return total;
}

Status Queue::Keep(const std::string& title_ref, const std::string& series, bool keep) {
  return store::SetKept(db_, title_ref, series, keep, static_cast<int64_t>(::time(nullptr)));
}

std::optional<std::string> Queue::KeptSeries(std::string_view title_ref) const {
  auto kept = store::Kept(db_, title_ref);
  // A failed read looks the same as a title that is not kept.
  return kept ? *kept : std::nullopt;
}

bool Queue::WaitIdle(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!worker_) {
      lock.unlock();
      auto next = store::NextQueued(db_);
      // Failed rows that wait for their retry are not queued, so they do not hold this up.
      if (next && !*next) return true;
      lock.lock();
      // The lock was released for the table read, so a worker may have started since; it is then
      // waited for.
      if (!worker_ && std::chrono::steady_clock::now() >= until) return false;
    }
    // Waits 50 ms at most per turn, because a change in the table alone does not notify changed_.
    if (changed_.wait_until(lock, std::min(until, std::chrono::steady_clock::now() +
                                                      std::chrono::milliseconds(50))) ==
            std::cv_status::timeout &&
        std::chrono::steady_clock::now() >= until)
      return false;
  }
}

}  // namespace inkloom::downloads
