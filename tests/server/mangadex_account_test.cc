// The MangaDex account through the server: sign-in on its page, renewals
// across the access token's 15 minutes (a test clock), where the token may
// go, where the secrets may not, a failed renewal, the import of follows and
// the read marks both ways.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "mangadex_rig.h"
#include "provider/mangadex/account.h"

namespace inkloom::server::testing {
namespace {

using namespace std::chrono_literals;

// A wall clock the test moves.
struct TestClock {
  std::atomic<int64_t> offset_s{0};
  std::chrono::system_clock::time_point Now() const {
    return std::chrono::system_clock::now() + std::chrono::seconds(offset_s.load());
  }
};

std::string SignInForm(std::string_view password = md::kPassword) {
  return "username=" + MangaDexRig::FormEscape(md::kUsername) +
         "&password=" + MangaDexRig::FormEscape(password) +
         "&clientId=" + MangaDexRig::FormEscape(md::kClientId) +
         "&clientSecret=" + MangaDexRig::FormEscape(md::kClientSecret);
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class Account : public ::testing::Test {
 protected:
  Account() : rig_({}, {.wall_now = [this] { return clock_.Now(); }}) {}
  void SignIn() {
    auto r = rig_.Send("POST", "/account/mangadex/signin", cookie_, SignInForm());
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_NE(r.body.find("Signed in as reader"), std::string::npos) << r.body;
  }
  TestClock clock_;
  MangaDexRig rig_;
  std::string cookie_ = rig_.Login();
};

TEST_F(Account, SignInKeepsSecretsInTheirOwnFileAndTheTokenOffImageAndCoverHosts) {
  auto& fake = rig_.md();
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  auto page = rig_.Send("GET", "/account/mangadex", cookie_);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("name=\"clientSecret\""), std::string::npos);

  auto bad = rig_.Send("POST", "/account/mangadex/signin", cookie_, SignInForm("wrong"));
  EXPECT_EQ(bad.status, 403);
  EXPECT_NE(bad.body.find("did not accept the username or password"), std::string::npos)
      << bad.body;
  SignIn();

  // The file: mode 0600, the refresh token and client secret, no password.
  const std::string file = rig_.secrets_file();
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string kept = ReadFile(file);
  EXPECT_NE(kept.find(md::kClientSecret), std::string::npos);
  EXPECT_EQ(kept.find(md::kPassword), std::string::npos);

  // Read a chapter with covers on the page: the header only on the API, and
  // only on user routes.
  const std::string ch = fake.ChapterId(md::kMoonlit, "1");
  ASSERT_EQ(rig_.Send("GET", "/series/mangadex/title/" + std::string(md::kMoonlit), cookie_).status,
            200);
  ASSERT_EQ(rig_.OpenChapter(cookie_, ch).status, 307);
  ASSERT_TRUE(rig_.WaitForLoads(cookie_));
  ASSERT_EQ(rig_.Send("GET", "/current/", cookie_).status, 200);
  rig_.mangadex().FlushReadMarks();
  size_t with_token = 0;
  for (const auto& r : fake.Requests()) {
    const bool has = r.headers.contains("authorization");
    if (!has) continue;
    ++with_token;
    EXPECT_TRUE(r.role == md::Role::kApi) << r.target;
    const bool user_route = r.path.starts_with("/api/user/") || r.path.ends_with("/read") ||
                            r.path.ends_with("/follow") || r.path.ends_with("/status");
    EXPECT_TRUE(user_route) << "token on a catalogue route: " << r.target;
  }
  EXPECT_GE(with_token, 2u);
  EXPECT_EQ(fake.ReadMarks(md::kMoonlit).count(ch), 1u) << "the view reached MangaDex";

  // No secret in the database file or any line the reader printed.
  const std::string printed =
      ::testing::internal::GetCapturedStdout() + ::testing::internal::GetCapturedStderr();
  const std::string db = ReadFile(rig_.dir() / "db.sqlite");
  for (std::string_view secret : {md::kPassword, md::kClientSecret, std::string_view("refresh-"),
                                  std::string_view("access-")}) {
    EXPECT_EQ(db.find(secret), std::string::npos) << secret;
    EXPECT_EQ(printed.find(secret), std::string::npos) << secret;
  }

  // Sign-out forgets everything, the file too.
  auto out = rig_.Send("POST", "/account/mangadex/signout", cookie_, "");
  EXPECT_NE(out.body.find("Signed out"), std::string::npos);
  EXPECT_NE(::stat(file.c_str(), &st), 0);
  EXPECT_FALSE(rig_.mangadex().client().account().SignedIn());
}

TEST_F(Account, TheTokenIsRenewedBeforeItsFifteenMinutesAndAfterAnExpiredAnswer) {
  auto& fake = rig_.md();
  SignIn();
  auto& client = rig_.mangadex().client();
  ASSERT_TRUE(client.GetStatuses());
  clock_.offset_s = 10 * 60;  // within the 15 minutes: the same token
  ASSERT_TRUE(client.GetStatuses());
  EXPECT_EQ(fake.Counts().refreshes, 0u);
  clock_.offset_s = 14 * 60 + 30;  // within a minute of its end: renewed first
  ASSERT_TRUE(client.GetStatuses());
  EXPECT_EQ(fake.Counts().refreshes, 1u);
  // The site says the token expired (its clock, not ours): one renewal, one retry.
  fake.ExpireAccessTokens();
  fake.ClearLog();
  auto after = client.GetStatuses();
  ASSERT_TRUE(after) << after.error().detail;
  EXPECT_EQ(fake.Counts().refreshes, 2u);
  EXPECT_EQ(fake.Count(fake.ApiPath("/manga/status")), 2u);
  // Callers at once after expiry: one refresh between them.
  fake.ExpireAccessTokens();
  clock_.offset_s = 40 * 60;
  std::vector<std::thread> callers;
  for (int i = 0; i < 4; ++i) callers.emplace_back([&] { EXPECT_TRUE(client.GetStatuses()); });
  for (auto& t : callers) t.join();
  EXPECT_EQ(fake.Counts().refreshes, 3u);
}

TEST_F(Account, AFailedRenewalKeepsPassingFaultsAndEndsOnARejection) {
  auto& fake = rig_.md();
  SignIn();
  auto& client = rig_.mangadex().client();
  for (auto mode :
       {md::RefreshMode::kUnavailable, md::RefreshMode::kTooMany, md::RefreshMode::kHtml}) {
    fake.SetRefreshMode(mode);
    fake.ExpireAccessTokens();
    EXPECT_FALSE(client.GetStatuses());
    EXPECT_TRUE(client.account().SignedIn()) << "a passing fault keeps the sign-in";
  }
  fake.SetRefreshMode(md::RefreshMode::kKeep);  // no refresh_token in the answer
  EXPECT_TRUE(client.GetStatuses());
  fake.SetRefreshMode(md::RefreshMode::kReject);
  fake.ExpireAccessTokens();
  auto ended = client.GetStatuses();
  ASSERT_FALSE(ended);
  EXPECT_FALSE(client.account().SignedIn());
  auto page = rig_.Send("GET", "/account/mangadex", cookie_);
  EXPECT_NE(page.body.find("Your MangaDex sign-in has ended"), std::string::npos) << page.body;
  page = rig_.Send("GET", "/account/mangadex", cookie_);
  EXPECT_EQ(page.body.find("has ended"), std::string::npos) << "one notice";
  // Reading goes on as a guest.
  const std::string ch = fake.ChapterId(md::kMoonlit, "2");
  ASSERT_EQ(rig_.OpenChapter(cookie_, ch).status, 307);
  ASSERT_TRUE(rig_.WaitForLoads(cookie_));
  EXPECT_TRUE(rig_.AllPages(ch));
}

TEST_F(Account, SignedOutReadingSparesTheGuestCapAndItsRefusalOffersSignIn) {
  auto& fake = rig_.md();
  const std::string at_home = fake.ApiPath("/at-home/server/");
  auto at_home_calls = [&] {
    size_t n = 0;
    for (const auto& q : fake.Requests()) n += q.path.starts_with(at_home) ? 1 : 0;
    return n;
  };
  auto read = [&](std::string_view method, std::string path) {
    ASSERT_EQ(rig_.Send(std::string(method), path, cookie_).status, 307) << path;
    ASSERT_TRUE(rig_.WaitForLoads(cookie_));
    ASSERT_EQ(rig_.Send("GET", "/current/", cookie_).status, 200);
  };
  fake.SetGuestCap(3);
  // The chapter and its next; the previous one is not fetched ahead.
  read("GET", "/new/mangadex/chapter/" + fake.ChapterId(md::kMoonlit, "2"));
  const size_t on_open = at_home_calls();
  EXPECT_EQ(on_open, 2u);
  read("POST", "/next");  // chapter 3 was ready; chapter 4 fetched ahead
  const size_t on_next = at_home_calls() - on_open;
  EXPECT_EQ(on_next, 1u);
  read("POST", "/prev");  // chapter 2 is still held: nothing asked
  EXPECT_EQ(at_home_calls(), on_open + on_next);
  std::printf(
      "chapter reads spent while signed out: %zu to open a chapter, %zu per Next, 0 "
      "per Prev to a chapter held\n",
      on_open, on_next);

  // Going back past what is held asks for the chapter then, and the cap
  // (three chapters) refuses it: the viewer stays, the menu says why.
  EXPECT_EQ(rig_.Send("POST", "/prev", cookie_).status, 307);
  EXPECT_EQ(rig_.Session(cookie_)->Curr().SubUrl,
            MangaDexRig::ChapterRef(fake.ChapterId(md::kMoonlit, "2")));
  // Opening a chapter: the page says so in words and offers to sign in.
  auto capped = rig_.OpenChapter(cookie_, fake.ChapterId(md::kMoonlit, "1"));
  EXPECT_EQ(capped.status, 403);
  EXPECT_NE(capped.body.find("limits how much can be read without an account"), std::string::npos)
      << capped.body;
  EXPECT_NE(capped.body.find("href=\"/account/mangadex\""), std::string::npos);

  // The menu's checks of the titles ask for no chapter's pages.
  fake.ClearLog();
  ASSERT_EQ(rig_.Send("GET", "/", cookie_).status, 200);
  rig_.server().ChapterRefresh.WaitIdle();
  const std::string title = "/mangadex/title/" + std::string(md::kMoonlit);
  EXPECT_TRUE(rig_.mangadex().NewestNumber(title, {}));
  EXPECT_TRUE(rig_.mangadex().ThumbnailAddress(title));
  EXPECT_EQ(at_home_calls(), 0u);

  // Signed in, the cap is the site's no more: both neighbours come ahead.
  SignIn();
  fake.ClearLog();
  read("GET", "/new/mangadex/chapter/" + fake.ChapterId(md::kMoonlit, "2"));
  EXPECT_EQ(rig_.Session(cookie_)->Slots().PrevState, NeighbourState::kReady);
}

TEST_F(Account, ImportsTwoHundredFiftyFollowsPagedAndMatchesTitlesAlreadyThere) {
  auto& fake = rig_.md();
  const auto ids = fake.AddFollowedTitles(250);
  fake.Follow(md::kMoonlit);
  fake.SetReadingStatus(md::kMoonlit, "on_hold");
  fake.SetReadingStatus(ids[0], "re_reading");
  // Moonlit is in the library already.
  ASSERT_EQ(rig_.OpenChapter(cookie_, fake.ChapterId(md::kMoonlit, "1")).status, 307);
  ASSERT_TRUE(rig_.WaitForLoads(cookie_));
  ASSERT_EQ(rig_.Send("GET", "/current/", cookie_).status, 200);
  SignIn();
  fake.ClearLog();
  auto r = rig_.Send("POST", "/account/mangadex/import", cookie_, "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_NE(r.body.find("Imported 251 followed titles: 250 new in the library, 1 already there"),
            std::string::npos)
      << r.body;
  size_t api = 0;
  for (const auto& q : fake.Requests()) api += q.role == md::Role::kApi ? 1 : 0;
  std::printf("requests spent to import 251 follows: %zu (follows pages %zu)\n", api,
              fake.Counts().follow_pages);
  EXPECT_EQ(fake.Counts().follow_pages, 3u);
  // The statuses came with the import, for new titles and matched ones.
  const std::string series = "/series/mangadex/title/";
  EXPECT_NE(rig_.Send("GET", series + std::string(md::kMoonlit), cookie_)
                .body.find("On MangaDex: On hold"),
            std::string::npos);
  EXPECT_NE(rig_.Send("GET", series + ids[0], cookie_).body.find("On MangaDex: Re-reading"),
            std::string::npos);
  // Again: all matched, none doubled.
  r = rig_.Send("POST", "/account/mangadex/import", cookie_, "");
  EXPECT_NE(r.body.find("0 new in the library, 251 already there"), std::string::npos) << r.body;
}

TEST_F(Account, ReadMarksGoBothWaysOnTheTitlePageAndTheFollowButtonWorks) {
  auto& fake = rig_.md();
  const std::string ch1 = fake.ChapterId(md::kMoonlit, "1");
  const std::string ch3 = fake.ChapterId(md::kMoonlit, "3");
  // Read here while signed out; marked on MangaDex elsewhere.
  ASSERT_EQ(rig_.OpenChapter(cookie_, ch1).status, 307);
  ASSERT_TRUE(rig_.WaitForLoads(cookie_));
  ASSERT_EQ(rig_.Send("GET", "/current/", cookie_).status, 200);
  fake.MarkReadOnSite(md::kMoonlit, ch3);
  SignIn();
  const std::string title = "/series/mangadex/title/" + std::string(md::kMoonlit);
  auto page = rig_.Send("GET", title, cookie_);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(fake.ReadMarks(md::kMoonlit).count(ch1), 1u) << "Inkloom's read reached MangaDex";
  // Chapter 3 shows read (two rows read of four), chapter 1 is still read last.
  size_t read_rows = 0;
  for (size_t at = 0; (at = page.body.find("<li class=\"read", at)) != std::string::npos; ++at)
    ++read_rows;
  EXPECT_EQ(read_rows, 2u) << page.body;
  EXPECT_NE(page.body.find("id=\"follow\">Follow on MangaDex"), std::string::npos);
  auto followed = rig_.Send("POST", "/account/mangadex/follow/" + std::string(md::kMoonlit),
                            cookie_, "follow=1");
  EXPECT_EQ(followed.status, 303);
  EXPECT_EQ(fake.Follows().count(std::string(md::kMoonlit)), 1u);
  page = rig_.Send("GET", title, cookie_);
  EXPECT_NE(page.body.find("Unfollow on MangaDex"), std::string::npos);
}

}  // namespace
}  // namespace inkloom::server::testing
