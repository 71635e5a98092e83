// The download queue against the fake MangaDex over loopback and a real
// SQLite file: whole chapters saved byte for byte, a failing page failing
// its chapter until Retry, Cancel, and the failures of the disk.
#include "downloads/queue.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/downloads.h"
#include "database/exec.h"
#include "database/manager.h"
#include "downloads/cbz.h"
#include "fake_mangadex.h"
#include "provider/http_client.h"
#include "provider/mangadex/api.h"
#include "provider/mangadex/mangadex.h"
#include "zip_entries.h"

namespace inkloom::downloads {
namespace {

namespace fs = std::filesystem;
namespace md = inkloom::fakemangadex;
using namespace std::chrono_literals;

using zip::ReadZip;

// Files under the library, relative to it, sorted.
std::vector<std::string> Tree(const fs::path& root) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), root).string());
  std::sort(out.begin(), out.end());
  return out;
}

class QueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "inkloom-queue-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto started = md::FakeMangaDex::Start({});
    ASSERT_TRUE(started) << started.error().message();
    fake_ = std::move(*started);
    // No token in the page addresses: a fault can name one page.
    fake_->SetImageBase(md::ImageBase::kUploads);
    provider::mangadex::Config config{fake_->api_base(), fake_->uploads_base(), fake_->report_url(),
                                      fake_->auth_base(), (dir_ / "secrets.json").string()};
    auto client = std::make_shared<provider::mangadex::Client>(
        config, provider::mangadex::ClientOptions{}, provider::HttpClient::Shared(), limiter_);
    site_ = std::make_shared<provider::MangaDex>(std::move(client), 50ms);
    db_ = std::make_unique<database::Manager>((dir_ / "inkloom.db").string(), true);
    ASSERT_TRUE(db_->Open());
    MakeQueue();
  }
  void TearDown() override {
    queue_.reset();
    if (db_) (void)db_->Close();
    std::error_code ec;
    fs::permissions(dir_ / "library", fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  void MakeQueue() {
    queue_.reset();
    queue_ = std::make_unique<Queue>(
        *db_, dir_ / "library",
        QueueHooks{.post =
                       [this](std::function<void()> task) {
                         threads_.emplace_back(std::move(task));
                         return true;
                       },
                   .site_for = [this](std::string_view ref) -> provider::Provider* {
                     return site_->Accepts(ref) ? site_.get() : nullptr;
                   },
                   .choices = [] { return provider::ReadingChoices{}; },
                   .now =
                       [this] {
                         return std::chrono::system_clock::time_point(
                             std::chrono::seconds(now_.load()));
                       }});
    ASSERT_TRUE(queue_->Start());
  }
  Row RowOf(std::string_view chapter_id, std::string number) {
    return {.chapter_ref = "/mangadex/chapter/" + std::string(chapter_id),
            .title_ref = "/mangadex/title/" + std::string(md::kMoonlit),
            .series = "Moonlit Harbor",
            .number = std::move(number),
            .language = "en",
            .groups = "Harbor Scans",
            .web = WebAddress("/mangadex/chapter/" + std::string(chapter_id))};
  }
  std::vector<Item> Items() {
    auto items = queue_->Items();
    EXPECT_TRUE(items) << items.error().message();
    return items ? *items : std::vector<Item>{};
  }

  fs::path dir_;
  std::unique_ptr<md::FakeMangaDex> fake_;
  provider::mangadex::RateLimiter limiter_;
  std::shared_ptr<provider::MangaDex> site_;
  std::unique_ptr<database::Manager> db_;
  // The pool's stand-in: each task a thread joined at the end.
  std::vector<std::jthread> threads_;
  std::unique_ptr<Queue> queue_;
  // The queue's clock, in seconds; the tests move it.
  std::atomic<int64_t> now_{1'800'000'000};
};

TEST_F(QueueTest, SavesWholeChaptersAndFailsOneWithAHoleUntilRetried) {
  const std::string ch1 = fake_->ChapterId(md::kMoonlit, "1");
  const std::string ch2 = fake_->ChapterId(md::kMoonlit, "2");
  const auto files2 = fake_->PageFiles(ch2);
  const std::string bad =
      "/uploads/data/" + fake_->ChapterHash(ch2) + "/" + files2.at(files2.size() / 2);
  fake_->SetFault(bad, {.status = 500});

  auto added = queue_->Add({RowOf(ch1, "1"), RowOf(ch2, "2")});
  ASSERT_TRUE(added) << added.error().message();
  EXPECT_EQ(*added, 2u);
  ASSERT_TRUE(queue_->WaitIdle(30s));

  auto items = Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].row.state, State::kDone);
  EXPECT_EQ(items[1].row.state, State::kFailed);
  EXPECT_NE(items[1].row.error.find(fmt::format("page {} of {} could not be fetched",
                                                files2.size() / 2 + 1, files2.size())),
            std::string::npos)
      << items[1].row.error;
  EXPECT_EQ(Tree(dir_ / "library"),
            std::vector<std::string>{"Moonlit Harbor/Moonlit Harbor - Ch.1.cbz"})
      << "no half chapter, no temporary file";

  const auto entries = ReadZip(items[0].row.file);
  const auto files1 = fake_->PageFiles(ch1);
  ASSERT_EQ(entries.size(), files1.size() + 1);
  for (size_t i = 0; i < files1.size(); ++i)
    EXPECT_TRUE(entries[i].bytes == fake_->PageBytes(ch1, static_cast<int>(i))) << i;
  EXPECT_NE(entries.back().bytes.find("<Web>https://mangadex.org/chapter/" + ch1 + "</Web>"),
            std::string::npos);
  EXPECT_EQ(queue_->DiskBytes(), static_cast<int64_t>(fs::file_size(items[0].row.file)));
  EXPECT_EQ(queue_->FileOf(RowOf(ch1, "1").chapter_ref), fs::path(items[0].row.file));
  EXPECT_FALSE(queue_->FileOf(RowOf(ch2, "2").chapter_ref));

  // Asking again for what is there queues nothing.
  EXPECT_EQ(queue_->Add({RowOf(ch1, "1")}).value_or(9), 0u);

  fake_->ClearFaults();
  ASSERT_TRUE(queue_->Retry(items[1].row.id));
  ASSERT_TRUE(queue_->WaitIdle(30s));
  items = Items();
  ASSERT_EQ(items[1].row.state, State::kDone) << items[1].row.error;
  const auto again = ReadZip(items[1].row.file);
  ASSERT_EQ(again.size(), files2.size() + 1);
  for (size_t i = 0; i < files2.size(); ++i)
    EXPECT_TRUE(again[i].bytes == fake_->PageBytes(ch2, static_cast<int>(i))) << i;

  ASSERT_TRUE(queue_->DeleteFile(items[0].row.id));
  EXPECT_EQ(Tree(dir_ / "library"),
            std::vector<std::string>{"Moonlit Harbor/Moonlit Harbor - Ch.2.cbz"});
  EXPECT_EQ(Items().size(), 1u);
}

TEST_F(QueueTest, DiskFailuresKeepTheItemWithAMessage) {
  const std::string ch1 = fake_->ChapterId(md::kMoonlit, "1");
  const std::string ch3 = fake_->ChapterId(md::kMoonlit, "3");
  // Someone's own file under the name the chapter would take.
  fs::create_directories(dir_ / "library" / "Moonlit Harbor");
  std::ofstream(dir_ / "library" / "Moonlit Harbor" / "Moonlit Harbor - Ch.1.cbz") << "mine";
  ASSERT_TRUE(queue_->Add({RowOf(ch1, "1")}));
  ASSERT_TRUE(queue_->WaitIdle(30s));
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].row.state, State::kFailed);
  EXPECT_NE(items[0].row.error.find("a file of that name is already there"), std::string::npos)
      << items[0].row.error;
  EXPECT_EQ(Tree(dir_ / "library"),
            std::vector<std::string>{"Moonlit Harbor/Moonlit Harbor - Ch.1.cbz"});

  // A folder that cannot be made: a file stands where it would go.
  std::ofstream(dir_ / "library" / "Gone") << "not a folder";
  Row blocked = RowOf(ch3, "3");
  blocked.series = "Gone/Deeper";  // made safe: "Gone_Deeper", so block that one
  fs::remove(dir_ / "library" / "Gone");
  std::ofstream(dir_ / "library" / "Gone_Deeper") << "not a folder";
  ASSERT_TRUE(queue_->Add({blocked}));
  ASSERT_TRUE(queue_->WaitIdle(30s));
  items = Items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[1].row.state, State::kFailed);
  EXPECT_NE(items[1].row.error.find("Gone_Deeper: the folder cannot be made"), std::string::npos)
      << items[1].row.error;
  fs::remove(dir_ / "library" / "Gone_Deeper");
  ASSERT_TRUE(queue_->Retry(items[1].row.id));
  ASSERT_TRUE(queue_->WaitIdle(30s));
  EXPECT_EQ(Items()[1].row.state, State::kDone);
  EXPECT_TRUE(fs::is_regular_file(dir_ / "library" / "Gone_Deeper" / "Gone_Deeper - Ch.3.cbz"));
}

TEST_F(QueueTest, CancelStopsTheChapterAndStopKeepsItQueued) {
  const std::string ch1 = fake_->ChapterId(md::kMoonlit, "1");
  const std::string ch2 = fake_->ChapterId(md::kMoonlit, "2");
  fake_->SetFault("/uploads/*", {.hang = true});
  ASSERT_TRUE(queue_->Add({RowOf(ch1, "1"), RowOf(ch2, "2")}));
  // The first chapter is under way once its pages are asked for.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (Items().empty() || !Items()[0].running || Items()[0].total == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(Items()[0].total, fake_->PageFiles(ch1).size());
  ASSERT_TRUE(queue_->Cancel(Items()[0].row.id));
  // The second one starts; a stop in the middle keeps it queued.
  while (Items().size() != 1 || !Items()[0].running || Items()[0].total == 0) {
    ASSERT_LT(std::chrono::steady_clock::now(), until);
    std::this_thread::sleep_for(10ms);
  }
  queue_->Stop();
  fake_->ReleaseHangs();
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].row.chapter_ref, RowOf(ch2, "2").chapter_ref);
  EXPECT_EQ(items[0].row.state, State::kQueued);
  EXPECT_TRUE(Tree(dir_ / "library").empty());

  // The next start takes it up.
  fake_->ClearFaults();
  MakeQueue();
  ASSERT_TRUE(queue_->WaitIdle(30s));
  EXPECT_EQ(Items()[0].row.state, State::kDone);
}

// A chapter whose page keeps failing is tried again after 1, 5 and 30
// minutes by the queue's clock, keeps its tries and due time across a
// restart, then waits for Retry; once the site recovers, a due retry saves it.
TEST_F(QueueTest, FailedChapterIsRetriedLaterWithGrowingWaits) {
  const std::string ch2 = fake_->ChapterId(md::kMoonlit, "2");
  const auto files = fake_->PageFiles(ch2);
  fake_->SetFault("/uploads/data/" + fake_->ChapterHash(ch2) + "/" + files.at(1), {.status = 500});
  ASSERT_TRUE(queue_->Add({RowOf(ch2, "2")}));
  ASSERT_TRUE(queue_->WaitIdle(30s));

  const int64_t start = now_;
  struct Step {
    int64_t tries;
    int64_t wait;  // seconds until the retry; 0 none
    std::string text;
  };
  const std::vector<Step> steps = {{1, 60, "try 1 of 4 failed; next try in 1 min"},
                                   {2, 300, "try 2 of 4 failed; next try in 5 min"},
                                   {3, 1800, "try 3 of 4 failed; next try in 30 min"},
                                   {4, 0, "4 tries failed; waits for Retry"}};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.text);
    auto items = Items();
    ASSERT_EQ(items.size(), 1u);
    const Row row = items[0].row;
    ASSERT_EQ(row.state, State::kFailed) << row.error;
    EXPECT_EQ(row.tries, step.tries);
    EXPECT_EQ(row.retry_at, step.wait ? now_ + step.wait : 0);
    EXPECT_EQ(RetryText(row, now_), step.text);
    if (step.tries == 2) {
      // A restart keeps the count and the due time; the new queue's timer
      // takes it up from the table.
      MakeQueue();
      EXPECT_EQ(Items()[0].row.retry_at, row.retry_at);
      EXPECT_EQ(Items()[0].row.tries, 2);
    }
    if (!step.wait) break;
    // Not yet due: nothing moves.
    now_ = row.retry_at - 1;
    queue_->RetryDue();
    ASSERT_TRUE(queue_->WaitIdle(30s));
    EXPECT_EQ(Items()[0].row.state, State::kFailed);
    EXPECT_EQ(RetryText(Items()[0].row, now_),
              step.text.substr(0, step.text.find(" in ")) + " in less than a minute");
    now_ = row.retry_at;
    queue_->RetryDue();
    ASSERT_TRUE(queue_->WaitIdle(30s));
  }
  EXPECT_EQ(now_ - start, 60 + 300 + 1800);
  // Long past every wait, nothing is tried again by itself.
  now_ += 86400;
  queue_->RetryDue();
  ASSERT_TRUE(queue_->WaitIdle(30s));
  EXPECT_EQ(Items()[0].row.tries, 4);

  // Retry counts afresh.
  ASSERT_TRUE(queue_->Retry(Items()[0].row.id));
  ASSERT_TRUE(queue_->WaitIdle(30s));
  EXPECT_EQ(Items()[0].row.tries, 1);
  EXPECT_EQ(Items()[0].row.retry_at, now_ + 60);
  // The site recovers; the retry falls due while the process is not
  // running, and the next start takes it up.
  fake_->ClearFaults();
  queue_->Stop();
  now_ += 120;
  MakeQueue();
  ASSERT_TRUE(queue_->WaitIdle(30s));
  const Row done = Items()[0].row;
  ASSERT_EQ(done.state, State::kDone) << done.error;
  EXPECT_EQ(RetryText(done, now_), "");
  EXPECT_EQ(ReadZip(done.file).size(), files.size() + 1);
}

// Pages go into the archive as they come in page order: while the last
// page hangs, the temporary file holds the others already (the first one
// came last of them); the last failing then leaves nothing behind.
TEST_F(QueueTest, PagesAreWrittenAsTheyArriveInPageOrder) {
  const std::string ch1 = fake_->ChapterId(md::kMoonlit, "1");
  const auto files = fake_->PageFiles(ch1);
  ASSERT_GE(files.size(), 3u);
  const std::string base = "/uploads/data/" + fake_->ChapterHash(ch1) + "/";
  fake_->SetFault(base + files.front(), {.latency = 300ms});
  fake_->SetFault(base + files.back(), {.hang = true});
  size_t before_last = 0;
  for (size_t i = 0; i + 1 < files.size(); ++i)
    before_last += fake_->PageBytes(ch1, static_cast<int>(i)).size();
  ASSERT_TRUE(queue_->Add({RowOf(ch1, "1")}));

  const fs::path folder = dir_ / "library" / "Moonlit Harbor";
  const auto until = std::chrono::steady_clock::now() + 10s;
  uintmax_t size = 0;
  // The archive goes out in blocks of 10 KiB: the last one may wait.
  while (size + 10240 <= before_last) {
    ASSERT_LT(std::chrono::steady_clock::now(), until) << "written so far: " << size;
    std::error_code ec;
    for (const auto& f : fs::directory_iterator(folder, ec))
      if (IsTemporaryName(f.path().filename().string())) size = f.file_size(ec);
    std::this_thread::sleep_for(10ms);
  }
  fake_->SetFault(base + files.back(), {.status = 500});
  fake_->ReleaseHangs();
  ASSERT_TRUE(queue_->WaitIdle(30s));
  EXPECT_EQ(Items()[0].row.state, State::kFailed);
  EXPECT_TRUE(Tree(dir_ / "library").empty()) << "no half chapter, no temporary file";

  fake_->ClearFaults();
  fake_->SetFault(base + files.front(), {.latency = 300ms});
  ASSERT_TRUE(queue_->Retry(Items()[0].row.id));
  ASSERT_TRUE(queue_->WaitIdle(30s));
  ASSERT_EQ(Items()[0].row.state, State::kDone) << Items()[0].row.error;
  const auto entries = ReadZip(Items()[0].row.file);
  ASSERT_EQ(entries.size(), files.size() + 1);
  for (size_t i = 0; i < files.size(); ++i)
    EXPECT_TRUE(entries[i].bytes == fake_->PageBytes(ch1, static_cast<int>(i))) << i;
}

// A library from before the retries: its failed row gains the columns and
// keeps waiting for Retry.
TEST_F(QueueTest, TableFromBeforeRetriesGainsTheirColumns) {
  database::Manager old((dir_ / "old.db").string(), true);
  ASSERT_TRUE(old.Open());
  {
    auto conn = old.Db()->Acquire();
    ASSERT_TRUE(conn);
    for (std::string_view sql :
         {"CREATE TABLE `downloads` (`id` integer PRIMARY KEY AUTOINCREMENT,`chapter_ref` text NOT "
          "NULL UNIQUE,`title_ref` text NOT NULL,`series` text NOT NULL,`number` text NOT "
          "NULL,`volume` text NOT NULL,`chapter_title` text NOT NULL,`language` text NOT "
          "NULL,`groups` text NOT NULL,`web` text NOT NULL,`state` text NOT NULL,`error` text NOT "
          "NULL DEFAULT '',`file` text NOT NULL DEFAULT '',`bytes` integer NOT NULL DEFAULT "
          "0,`pages` integer NOT NULL DEFAULT 0,`added` integer NOT NULL)",
          "INSERT INTO `downloads` (`chapter_ref`,`title_ref`,`series`,`number`,`volume`,"
          "`chapter_title`,`language`,`groups`,`web`,`state`,`error`,`added`) VALUES "
          "('/mangadex/chapter/x','/mangadex/title/y','S','1','','','en','','','failed','gone',1)"})
      ASSERT_TRUE(database::Run(*conn, sql, {}, std::source_location::current()));
  }
  for (int run = 0; run < 2; ++run) {  // the second start finds the columns there
    ASSERT_TRUE(database::downloads::EnsureDownloadsTable(old));
    auto rows = database::downloads::All(old);
    ASSERT_TRUE(rows) << rows.error().message();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0].state, State::kFailed);
    EXPECT_EQ((*rows)[0].tries, 0);
    EXPECT_EQ((*rows)[0].retry_at, 0);
  }
  ASSERT_TRUE(database::downloads::RequeueDue(old, now_));
  EXPECT_EQ(database::downloads::NextRetry(old).value_or(1), std::nullopt);
  (void)old.Close();
}

}  // namespace
}  // namespace inkloom::downloads
