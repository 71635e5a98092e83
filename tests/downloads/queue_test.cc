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

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "database/downloads.h"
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
                   .choices = [] { return provider::ReadingChoices{}; }});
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

}  // namespace
}  // namespace inkloom::downloads
