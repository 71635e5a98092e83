// A source added by a test alone: a tiny in-memory site, registered here
// and nowhere else, read end to end over real HTTP through the Open field,
// its route, the viewer, Next, the menu with its thumbnail, its title page,
// search and the error pages. Nothing outside this file knows it: that is
// the proof that the server reaches every site through the Provider
// contract and the registry.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "database/manager.h"
#include "database/site_ids.h"
#include "fake_site.h"
#include "provider/registry.h"
#include "raw_client.h"
#include "server/server.h"
#include "web/http_server.h"

namespace inkloom::server::testing {
namespace {

using inkloom::testing::HostLine;
using inkloom::testing::RawClient;
using inkloom::testing::RawResponse;
using namespace std::chrono_literals;

// One title, "Paper Moon" (key pm), of three chapters pm-1 to pm-3, whose
// pages and cover the fake Bato site serves (the images of its chapters
// 2000001, 2000002 and 2000010, the thumbnail of its title 110100). Its
// references are /shelf/chapter/<id> and /shelf/title/<key>; its typed
// addresses https://shelf.example/read/<key>/<number>.
class Shelf final : public provider::Provider {
 public:
  explicit Shelf(const fakesite::FakeSite& images)
      : images_(images), policy_(provider::SitePolicy({images.base()})) {}

  static constexpr int64_t kImagesOf[] = {2000001, 2000002, 2000010};

  std::string_view Name() const override { return "Shelf"; }
  std::string_view ShortName() const override { return "shelf"; }
  bool Accepts(std::string_view ref) const override { return ref.starts_with("/shelf/"); }
  bool IsTitle(std::string_view ref) const override { return ref == "/shelf/title/pm"; }
  std::optional<std::string> ReferenceFor(std::string_view typed) const override {
    static const std::regex kRead(R"(\s*https?://shelf\.example/read/pm/(\d+)\s*)");
    std::match_results<std::string_view::const_iterator> m;
    if (!std::regex_match(typed.begin(), typed.end(), m, kRead)) return std::nullopt;
    return "/shelf/chapter/pm-" + m[1].str();
  }
  bool OwnsHost(std::string_view host) const override { return host == "shelf.example"; }
  std::vector<std::string> AddressForms() const override {
    return {"a Shelf chapter (https://shelf.example/read/<title>/<n>)"};
  }
  std::optional<std::string> RouteReference(std::string_view kind,
                                            std::string_view id) const override {
    if (kind == "title" && id == "pm") return "/shelf/title/pm";
    if (kind == "chapter" && Number(id) > 0) return "/shelf/chapter/" + std::string(id);
    return std::nullopt;
  }

  Result<provider::OpenedChapter> OpenChapter(std::string_view ref,
                                              const provider::ReadingChoices&) override {
    const int n = NumberOf(ref);
    if (n == 0)
      return std::unexpected(inkloom::Error(provider::kChapterNotFound, "no such chapter"));
    return provider::OpenedChapter{"Paper Moon - " + std::to_string(n),
                                   images_.ImageUrls(kImagesOf[n - 1]), "Shelf · the binders"};
  }
  Result<std::string> Neighbour(std::string_view ref, bool next,
                                const provider::ReadingChoices&) override {
    const int n = NumberOf(ref) + (next ? 1 : -1);
    if (n < 1 || n > 3) return std::unexpected(inkloom::Error(provider::kNoNeighbour));
    return ChapterRef(n);
  }
  Result<provider::ChapterRecord> Record(std::string_view ref,
                                         const provider::ReadingChoices&) override {
    const int n = NumberOf(ref);
    if (n == 0) return Fail("not a Shelf chapter");
    provider::ChapterRecord record;
    record.title_key = "pm";
    record.chapter_key = "pm-" + std::to_string(n);
    record.title = "Paper moon";  // as the site spells it, not a slug
    record.chapter = "Chapter " + std::to_string(n);
    record.number = std::to_string(n);
    return record;
  }

  std::string TitleReferenceForKey(std::string_view key) const override {
    return "/shelf/title/" + std::string(key);
  }
  std::string TitleKey(std::string_view title_ref) const override {
    return IsTitle(title_ref) ? "pm" : "";
  }
  Result<std::string> FirstChapter(std::string_view, const provider::ReadingChoices&) override {
    return ChapterRef(1);
  }
  Result<std::string> ThumbnailAddress(std::string_view title_ref) override {
    if (!IsTitle(title_ref)) return Fail("not a Shelf title");
    return images_.ThumbnailUrl(110100);
  }
  Result<std::optional<std::string>> NewestNumber(std::string_view,
                                                  const provider::ReadingChoices&) override {
    return std::optional<std::string>("3");
  }
  Result<provider::TitleListing> ListChapters(std::string_view title_ref,
                                              const provider::ReadingChoices&) override {
    if (!IsTitle(title_ref)) return std::unexpected(inkloom::Error(provider::kTitleNotFound));
    provider::TitleListing listing;
    listing.title_key = "pm";
    listing.name = "Paper Moon";
    listing.cover_address = images_.ThumbnailUrl(110100);
    for (int n = 3; n >= 1; --n)
      listing.chapters.push_back({.ref = ChapterRef(n), .number = std::to_string(n)});
    listing.newest = std::optional<std::string>("3");
    return listing;
  }
  bool Searches() const override { return true; }
  Result<provider::SearchResults> SearchTitles(std::string_view query, int,
                                               const provider::ReadingChoices&) override {
    provider::SearchResults results;
    results.page_size = 20;
    if (query == "paper")
      results.titles.push_back({.ref = "/shelf/title/pm", .name = "Paper Moon"});
    results.total = static_cast<int>(results.titles.size());
    return results;
  }
  std::shared_ptr<const provider::AddressPolicy> ContentPolicy() const override { return policy_; }

 private:
  static std::string ChapterRef(int n) { return "/shelf/chapter/pm-" + std::to_string(n); }
  // 1 to 3 for pm-1 to pm-3; 0 for anything else.
  static int Number(std::string_view id) {
    for (int n = 1; n <= 3; ++n)
      if (id == "pm-" + std::to_string(n)) return n;
    return 0;
  }
  static int NumberOf(std::string_view ref) {
    constexpr std::string_view kPrefix = "/shelf/chapter/";
    return ref.starts_with(kPrefix) ? Number(ref.substr(kPrefix.size())) : 0;
  }

  const fakesite::FakeSite& images_;
  const std::shared_ptr<const provider::AddressPolicy> policy_;
};

// The reader as start-up makes it, from the registry, with the Shelf
// registered for this test only.
class NewSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto site = fakesite::FakeSite::Start({});
    ASSERT_TRUE(site) << site.error().message();
    site_ = std::move(*site);
    std::string tmpl = (std::filesystem::temp_directory_path() / "inkloom-shelf-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    database::StoreOptions opts;
    opts.log_sink = [](std::string_view) {};
    mgr_ = std::make_unique<database::Manager>((dir_ / "db.sqlite").string(), true, opts);
    ASSERT_TRUE(mgr_->Open());

    provider::TestSource shelf([this]() -> Result<std::shared_ptr<provider::Provider>> {
      return std::make_shared<Shelf>(*site_);
    });
    auto sources = provider::MakeSources();
    ASSERT_TRUE(sources) << sources.error().message();
    srv_ = New(std::move(*sources), *mgr_);
    srv_->SlowImageGrace = 30s;
    srv_->FirstPages = 0;
    auto http = srv_->Listen(0);
    ASSERT_TRUE(http) << http.error().message();
    http_ = std::move(*http);
    http_->ServeInBackground();
  }

  void TearDown() override {
    if (srv_) {
      srv_->ChapterRefresh.WaitIdle();
      EXPECT_TRUE(srv_->WaitForAllBackground(60s));
      EXPECT_TRUE(srv_->WaitAllViewsSaved(60s));
    }
    if (http_) http_->Stop();
    http_.reset();
    srv_.reset();
    if (mgr_) (void)mgr_->Close();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  RawResponse Send(const std::string& method, const std::string& target,
                   const std::string& cookie = "", const std::string& form = "") {
    RawClient c(http_->Port());
    EXPECT_TRUE(c.connected());
    std::string req = method + " " + target + " HTTP/1.1\r\n" + HostLine(http_->Port());
    if (!cookie.empty()) req += "Cookie: session=" + cookie + "\r\n";
    if (method == "POST") {
      req += "Content-Type: application/x-www-form-urlencoded\r\n";
      req += "Content-Length: " + std::to_string(form.size()) + "\r\n";
    }
    auto r = c.RoundTrip(req + "\r\n" + form, false);
    EXPECT_TRUE(r) << method << " " << target << ": no reply";
    return r.value_or(RawResponse{});
  }

  std::string Login() {
    static const std::regex kCookie("session=([A-Za-z0-9_-]+);.*");
    std::smatch m;
    const std::string set = Send("GET", "/login").Get("Set-Cookie").value_or("");
    EXPECT_TRUE(std::regex_match(set, m, kCookie)) << set;
    return m.size() > 1 ? m[1].str() : "";
  }

  // The current chapter's page once its prefetches have ended.
  RawResponse Current(const std::string& cookie) {
    std::shared_ptr<UserSession> session = srv_->Sessions.Find(cookie);
    EXPECT_TRUE(session && srv_->WaitForBackground(*session, 60s));
    return Send("GET", "/current/", cookie);
  }

  std::unique_ptr<fakesite::FakeSite> site_;
  std::filesystem::path dir_;
  std::unique_ptr<database::Manager> mgr_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<HttpServer> http_;
};

std::vector<std::string> Matches(const std::string& text, const std::string& pattern) {
  std::vector<std::string> out;
  const std::regex re(pattern);
  for (auto it = std::sregex_iterator(text.begin(), text.end(), re); it != std::sregex_iterator();
       ++it)
    out.push_back((*it)[1].str());
  return out;
}

TEST_F(NewSourceTest, ATestOnlySourceIsReadThroughEveryPageOverHttp) {
  const std::string cookie = Login();

  // The Open field: the address on the Shelf's host is the Shelf's.
  auto opened = Send("POST", "/new/", cookie, "subUrl=https%3A%2F%2Fshelf.example%2Fread%2Fpm%2F1");
  ASSERT_EQ(opened.status, 307) << opened.body;
  EXPECT_EQ(opened.Get("Location"), "/current/");
  auto viewer = Current(cookie);
  ASSERT_EQ(viewer.status, 200);
  EXPECT_NE(viewer.body.find("<h1 class=\"center text\" dir=\"auto\">Paper Moon - 1</h1>"),
            std::string::npos)
      << viewer.body;
  EXPECT_NE(viewer.body.find("Shelf · the binders"), std::string::npos);
  const auto keys = Matches(viewer.body, "<img src=\"/img/([^\"/]+)/\"");
  ASSERT_EQ(keys.size(), 5u) << viewer.body;
  for (size_t page = 0; page < keys.size(); ++page) {
    auto image = Send("GET", "/img/" + keys[page] + "/", cookie);
    EXPECT_EQ(image.status, 200) << keys[page];
    EXPECT_TRUE(image.body == site_->ImageBytes(2000001, static_cast<int>(page))) << keys[page];
  }

  // Next, from the Shelf's own neighbour; then the generic route.
  ASSERT_EQ(Send("POST", "/next", cookie).status, 307);
  EXPECT_NE(Current(cookie).body.find("Paper Moon - 2"), std::string::npos);
  auto routed = Send("GET", "/new/shelf/chapter/pm-3", cookie);
  ASSERT_EQ(routed.status, 307) << routed.body;
  EXPECT_NE(Current(cookie).body.find("Paper Moon - 3"), std::string::npos);
  ASSERT_TRUE(srv_->WaitAllViewsSaved(60s));

  // The menu: the title under its own name (no slug to title-case), its
  // thumbnail from the Shelf, its link to the title page; the id table
  // names the Shelf as its site.
  auto menu = Send("GET", "/", cookie);
  ASSERT_EQ(menu.status, 200);
  EXPECT_NE(menu.body.find(">Paper moon</a>"), std::string::npos) << menu.body;
  const auto thumbs = Matches(menu.body, "<img class=\"thumbnail\" src=\"/img/([^\"/]+)/\"");
  ASSERT_EQ(thumbs.size(), 1u) << menu.body;
  EXPECT_TRUE(Send("GET", "/img/" + thumbs[0] + "/", cookie).body == site_->ThumbnailBytes(110100));
  const auto titles = Matches(menu.body, "href=\"/series/(-?[0-9]+)\"");
  ASSERT_EQ(titles.size(), 1u) << menu.body;
  EXPECT_EQ(titles[0], thumbs[0]);
  auto owner = database::FindSiteKey(*mgr_, std::stoll(titles[0]));
  ASSERT_TRUE(owner && *owner);
  EXPECT_EQ((*owner)->site, "shelf");
  EXPECT_EQ((*owner)->key, "pm");

  // The title page from the menu's link: every chapter read, the last one marked.
  auto title = Send("GET", "/series/" + titles[0], cookie);
  ASSERT_EQ(title.status, 200) << title.body;
  EXPECT_NE(title.body.find("<p class=\"facts\"><span class=\"source\" id=\"source\">Shelf</span></p>"), std::string::npos) << title.body;
  EXPECT_EQ(Matches(title.body, "<li class=\"(read[^\"]*)\"").size(), 3u) << title.body;
  EXPECT_NE(title.body.find("id=\"continue\" href=\"/new/shelf/chapter/pm-3\""), std::string::npos);

  // The title's route opens the chapter read last.
  ASSERT_EQ(Send("GET", "/new/shelf/chapter/pm-1", cookie).status, 307);
  (void)Current(cookie);
  ASSERT_TRUE(srv_->WaitAllViewsSaved(60s));
  ASSERT_EQ(Send("GET", "/new/shelf/title/pm", cookie).status, 307);
  EXPECT_NE(Current(cookie).body.find("Paper Moon - 1"), std::string::npos);

  // Search: the first source with one, in the registry's order.
  auto search = Send("GET", "/search?q=paper", cookie);
  ASSERT_EQ(search.status, 200);
  EXPECT_NE(search.body.find("<title>Find on Shelf: paper</title>"), std::string::npos)
      << search.body;
  EXPECT_NE(search.body.find("href=\"/series/shelf/title/pm\""), std::string::npos);
  EXPECT_EQ(Send("GET", "/series/shelf/title/pm", cookie).status, 200);
}

TEST_F(NewSourceTest, ItsFailuresAreWordedWithItsNameAndItsAddressForms) {
  const std::string cookie = Login();
  // A chapter the Shelf does not have.
  auto missing =
      Send("POST", "/new/", cookie, "subUrl=https%3A%2F%2Fshelf.example%2Fread%2Fpm%2F9");
  EXPECT_EQ(missing.status, 404);
  EXPECT_NE(missing.body.find("This chapter is not on Shelf"), std::string::npos) << missing.body;
  // An address on its host that it does not take: never offered to Bato.
  auto other = Send("POST", "/new/", cookie, "subUrl=https%3A%2F%2Fshelf.example%2Ftitle%2Fpm");
  EXPECT_EQ(other.status, 400);
  EXPECT_NE(other.body.find("a Shelf chapter (https://shelf.example/read/&lt;title&gt;/&lt;n&gt;)"),
            std::string::npos)
      << other.body;
  EXPECT_EQ(site_->Count("/title/pm"), 0u);
  // A route of a source that is not there, or a kind the Shelf has not.
  for (const char* path : {"/new/nosuch/chapter/pm-1", "/new/shelf/volume/pm-1"}) {
    auto r = Send("GET", path, cookie);
    EXPECT_EQ(r.status, 307) << path;
    EXPECT_EQ(r.Get("Location"), "/") << path;
  }
}

}  // namespace
}  // namespace inkloom::server::testing
