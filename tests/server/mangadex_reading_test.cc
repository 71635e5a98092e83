// Reading MangaDex through the server over real HTTP, against the fake
// MangaDex: opening by address, neighbours from the feed, the image host's
// refresh, the API's limits and the error pages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/store.h"
#include "mangadex_rig.h"

namespace inkloom::server::testing {
namespace {

using namespace std::chrono_literals;
using Ref = MangaDexRig;

// The cast to unsigned char matters because toupper is undefined for negative values, which a
// plain char can hold.
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The id of a chapter of the built-in catalogue by volume and number.
std::string FindChapter(md::FakeMangaDex& fake, std::string_view title,
                        std::optional<std::string> volume, std::optional<std::string> number) {
  // Compares volume and number as optionals, so nullopt matches just a chapter that has none.
  // Volume is needed for titles that start again at 1 in each volume, where the number alone names
  // several chapters. The first match is returned.
  for (const auto& t : fake.Snapshot().titles) {
    if (t.id != title) continue;
    for (const auto& c : t.chapters)
      if (c.volume == volume && c.chapter == number) return c.id;
  }
  // The empty string returned below reads as "none" in the neighbours' table, so the failure is
  // recorded here.
  ADD_FAILURE() << "no such chapter in " << title;
  return {};
}

// Counts in the fake's request log, so a test that clears the log counts from that moment on.
size_t ApiCount(md::FakeMangaDex& fake, std::string_view route) {
  return fake.Count(fake.ApiPath(route));
}

// Follows one reader from a pasted address to the next chapter, checking at each stage the
// session's position, the pages in the buffer and the HTML sent to the browser, and at the end the
// fake's log and the stored rows.
TEST(MangaDexReading, AChapterAddressOpensTheChapterAndBothNeighboursFromTheReader) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string ch1 = fake.ChapterId(md::kMoonlit, "1");
  const std::string ch2 = fake.ChapterId(md::kMoonlit, "2");
  const std::string ch3 = fake.ChapterId(md::kMoonlit, "3");
  const std::string cookie = rig.Login();

  // Upper case, no scheme check of its own, a page number and a query.
  auto r = rig.OpenAddress(cookie, " https://mangadex.org/chapter/" + Upper(ch2) + "/3?x=1 ");
  ASSERT_EQ(r.status, 307) << r.body;
  EXPECT_EQ(r.Get("Location"), "/current/");
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  auto s = rig.Session(cookie);
  ASSERT_TRUE(s);
  // The address still names chapter 2: the blanks, the page number and the query have fallen away
  // and the id is back in lower case.
  EXPECT_EQ(s->Curr().SubUrl, Ref::ChapterRef(ch2));
  // Signed out, only the next chapter is fetched ahead (a guest's chapters
  // a day are capped); the previous one when the user goes back.
  EXPECT_EQ(s->Prev().SubUrl, "");
  EXPECT_FALSE(rig.AllPages(ch1));
  EXPECT_EQ(s->Next().SubUrl, Ref::ChapterRef(ch3));
  // WaitForLoads covers the chapter fetched ahead too, so both can be checked for all their pages
  // without a further wait.
  for (const auto& id : {ch2, ch3}) EXPECT_TRUE(rig.AllPages(id)) << id;

  auto page = rig.Send("GET", "/current/", cookie);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Moonlit Lighthouse - "), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("Ch. 2"), std::string::npos);
  EXPECT_NE(page.body.find("MangaDex · Lantern Scans"), std::string::npos) << "source credit";
  // The browser is served from the buffer and never sent to MangaDex hosts.
  EXPECT_EQ(page.body.find("127.0.0.1"), std::string::npos);
  EXPECT_EQ(rig.Send("GET", "/img/" + rig.Key(ch2, 0) + "/", cookie).body, fake.PageBytes(ch2, 0));

  // Next is served from the prefetch; the chapter after it is fetched behind.
  auto next = rig.Send("POST", "/next", cookie);
  EXPECT_EQ(next.Get("Location"), "/current/");
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  // The pointer taken before the move shows the new position, so it refers to the live session and
  // not to a copy of it.
  EXPECT_EQ(s->Curr().SubUrl, Ref::ChapterRef(ch3));
  EXPECT_EQ(s->Next().SubUrl, Ref::ChapterRef(fake.ChapterId(md::kMoonlit, "4")));
  EXPECT_NE(rig.Send("GET", "/current/", cookie).body.find("Ch. 3"), std::string::npos);

  // What MangaDex asks of clients: its own User-Agent, no Via, no login.
  for (const auto& req : fake.Requests()) {
    SCOPED_TRACE(req.target);
    EXPECT_TRUE(req.headers.contains("user-agent") &&
                req.headers.at("user-agent").starts_with("Inkloom/"));
    EXPECT_FALSE(req.headers.contains("via"));
    EXPECT_FALSE(req.headers.contains("authorization"));
  }

  // The records name the chapter by a reference that opens it again, under
  // local ids that are no Bato ids.
  std::vector<database::Chapter> rows;
  ASSERT_TRUE(database::FindAll(rig.db(), rows, {}));
  // Two rows, for the two chapters shown through /current/. Chapter 4 was fetched ahead but not
  // shown, so it has left no record.
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& c : rows) {
    // Negative ids keep these rows apart from Bato's positive ones, and both chapters must share
    // one title id.
    EXPECT_LT(c.MangaId, 0);
    EXPECT_LT(c.ChapterId, 0);
    EXPECT_EQ(rows[0].MangaId, c.MangaId);
  }
  EXPECT_EQ(rows[0].Url, Ref::ChapterRef(ch2));
  EXPECT_EQ(rows[0].Number, "2");
  EXPECT_EQ(rows[1].Url, Ref::ChapterRef(ch3));
}

// Opens the same title by address before and after a chapter of it has been viewed: with no record
// it gives chapter 1, with chapter 3 recorded it gives 3, whatever form the address takes.
TEST(MangaDexReading, ATitleAddressOpensTheChapterReadLastElseTheFirst) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string cookie = rig.Login();
  const std::string title = std::string(md::kMoonlit);

  auto r = rig.OpenAddress(cookie, "mangadex.org/title/" + title + "/moonlit-lighthouse");
  ASSERT_EQ(r.status, 307) << r.body;
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  EXPECT_EQ(rig.Session(cookie)->Curr().SubUrl, Ref::ChapterRef(fake.ChapterId(md::kMoonlit, "1")));

  const std::string ch3 = fake.ChapterId(md::kMoonlit, "3");
  // The chapter's path in capitals names the same chapter.
  ASSERT_EQ(rig.OpenChapter(cookie, Upper(ch3)).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  EXPECT_EQ(rig.Session(cookie)->Curr().SubUrl, Ref::ChapterRef(ch3));
  // Opening alone leaves no record, so without this view the title addresses below would have no
  // chapter 3 to return to.
  ASSERT_EQ(rig.Send("GET", "/current/", cookie).status, 200);  // records the view

  // Between them the two forms cover an id in capitals, the /manga/ path, a trailing slash and an
  // address without the title's name at the end.
  for (std::string typed : {"https://mangadex.org/title/" + Upper(title),
                            "https://mangadex.org/manga/" + title + "/"}) {
    SCOPED_TRACE(typed);
    ASSERT_EQ(rig.OpenAddress(cookie, typed).status, 307);
    ASSERT_TRUE(rig.WaitForLoads(cookie));
    EXPECT_EQ(rig.Session(cookie)->Curr().SubUrl, Ref::ChapterRef(ch3));
  }
  // The same after a restart: the records keep it.
  rig.Restart();
  const std::string again = rig.Login();
  ASSERT_EQ(rig.OpenAddress(again, "https://mangadex.org/title/" + title).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(again));
  EXPECT_EQ(rig.Session(again)->Curr().SubUrl, Ref::ChapterRef(ch3));
}

// Runs a table of chapters through one session. For each it checks the prefetched next chapter,
// then goes back with /prev and checks where that leads.
TEST(MangaDexReading, NeighboursFollowTheFeedKeepingTheGroupAndSkippingWhatCannotBeRead) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string alpha = "5b1e0c22-7a3d-4c8e-8b21-000000000002";
  const std::string beta = "5b1e0c22-7a3d-4c8e-8b21-000000000003";
  // The group has to be given where two groups released the same number, as with 2 and 4 of
  // kTwoGroups. For a number with one release it can be left empty.
  auto id = [&](std::string_view title, std::string number, std::string_view group = {}) {
    return fake.ChapterId(title, number, "en", group);
  };
  struct Case {
    std::string name, start, prev, next;  // "" for none
  };
  // This title has a chapter 1 in each of two volumes, so the number alone would not tell them
  // apart.
  const std::string vol1_3 = FindChapter(fake, md::kVolumes, "1", "3");
  const std::string vol2_1 = FindChapter(fake, md::kVolumes, "2", "1");
  // Where the group has a release of the neighbouring number, that one is taken: Beta's 3 goes
  // back to Beta's 2 and on to Beta's 4. Where it has none, another group's fills the place:
  // Alpha's 4 goes back to Beta's 3. In kGaps the readable chapters run 1, 3, 5, 5.5, 6a, 7. The
  // external 2 is left out, yet 7 stays although it is external, since it has pages to show.
  const Case cases[] = {
      {"duplicate number: Beta's 2 goes on with Beta", id(md::kTwoGroups, "2", beta),
       id(md::kTwoGroups, "1"), id(md::kTwoGroups, "3", beta)},
      {"the only 3 is Beta's; Beta's 4 follows it", id(md::kTwoGroups, "3", beta),
       id(md::kTwoGroups, "2", beta), id(md::kTwoGroups, "4", beta)},
      {"Alpha's 4: Alpha's 2 is not skipped for the older Beta one", id(md::kTwoGroups, "4", alpha),
       id(md::kTwoGroups, "3"), id(md::kTwoGroups, "5")},
      {"an external chapter is stepped over", id(md::kGaps, "1"), "", id(md::kGaps, "3")},
      {"unavailable and empty chapters are stepped over", id(md::kGaps, "3"), id(md::kGaps, "1"),
       id(md::kGaps, "5")},
      {"numbers by value: 5.5 before 6a, then an external chapter with pages", id(md::kGaps, "6a"),
       id(md::kGaps, "5.5"), id(md::kGaps, "7")},
      {"the last readable chapter (8 is not published yet)", id(md::kGaps, "7"),
       id(md::kGaps, "6a"), ""},
      {"the first chapter", id(md::kMoonlit, "1"), "", id(md::kMoonlit, "2")},
      {"the last chapter", id(md::kMoonlit, "4"), id(md::kMoonlit, "3"), ""},
      {"a oneshot has no neighbours", fake.ChapterId(md::kOneshot, std::nullopt), "", ""},
      {"numbering restarts per volume", vol1_3, FindChapter(fake, md::kVolumes, "1", "2"), vol2_1},
  };
  const std::string cookie = rig.Login();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // An id that was not found would be empty and would otherwise be opened as a chapter.
    ASSERT_FALSE(c.start.empty());
    ASSERT_EQ(rig.OpenChapter(cookie, c.start).status, 307);
    ASSERT_TRUE(rig.WaitForLoads(cookie));
    auto s = rig.Session(cookie);
    // Checked before going back, because /prev moves the session and with it what counts as next.
    EXPECT_EQ(s->Next().SubUrl, c.next.empty() ? "" : Ref::ChapterRef(c.next));
    // The previous chapter is fetched when asked for (signed out).
    auto back = rig.Send("POST", "/prev", cookie);
    // With no previous chapter the answer leads to the menu and the session stays on the chapter
    // opened; otherwise the session has moved when the redirect arrives.
    EXPECT_EQ(back.Get("Location"), c.prev.empty() ? "/" : "/current/");
    EXPECT_EQ(s->Curr().SubUrl, Ref::ChapterRef(c.prev.empty() ? c.start : c.prev));
    // Lets the loads started by going back finish before the next case opens another chapter in
    // the same session.
    ASSERT_TRUE(rig.WaitForLoads(cookie));
  }
  // At the end Next goes back to the menu and the chapter stays current.
  ASSERT_EQ(rig.OpenChapter(cookie, id(md::kMoonlit, "4")).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  EXPECT_EQ(rig.Send("POST", "/next", cookie).Get("Location"), "/");
  EXPECT_EQ(rig.Session(cookie)->Curr().SubUrl, Ref::ChapterRef(id(md::kMoonlit, "4")));
  // The feed was asked once per title and language, not once per move.
  EXPECT_EQ(ApiCount(fake, "/manga/" + std::string(md::kTwoGroups) + "/feed"), 1u);
}

// Opens the same English chapter under the default settings and again after changing both. The
// address fixes the chapter itself; the language decides which chapter follows it and the quality
// which images are fetched.
TEST(MangaDexReading, TheLanguageAndQualitySettingsChooseTheChaptersAndImages) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string en1 = fake.ChapterId(md::kBilingual, "1", "en");
  const std::string cookie = rig.Login();
  ASSERT_EQ(rig.OpenChapter(cookie, en1).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  // In English chapter 3 follows 1. Once French is chosen, the French 2 follows the same English
  // chapter.
  EXPECT_EQ(rig.Session(cookie)->Next().SubUrl,
            Ref::ChapterRef(fake.ChapterId(md::kBilingual, "3", "en")));

  // Both settings are posted before the chapter is opened again, since that opening is what picks
  // the neighbour and the images anew.
  for (const char* form : {"setting=language&language=fr", "setting=quality&quality=data-saver"})
    ASSERT_EQ(rig.Send("POST", "/setting/", cookie, form).status, 307) << form;
  ASSERT_EQ(rig.OpenChapter(cookie, en1).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  const std::string fr2 = fake.ChapterId(md::kBilingual, "2", "fr");
  EXPECT_EQ(rig.Session(cookie)->Next().SubUrl, Ref::ChapterRef(fr2));
  // The chapter was already loaded in the default quality, so this shows that opening it again
  // fetched it in the quality now chosen.
  EXPECT_TRUE(rig.AllPages(en1, /*data_saver=*/true));
  EXPECT_TRUE(rig.AllPages(fr2, /*data_saver=*/true));

  // A value the menu does not offer is refused and changes nothing.
  EXPECT_EQ(rig.Send("POST", "/setting/", cookie, "setting=quality&quality=huge").status, 400);
  // Reads the server's choices directly: the refused value must leave both the quality and the
  // language as they were set above.
  EXPECT_EQ(rig.server().Choices().quality, provider::ImageQuality::kDataSaver);
  EXPECT_EQ(rig.server().Choices().language, "fr");
}

// Has the server hold an image host that has since expired, then opens the chapter again and
// counts in the log how it recovers.
TEST(MangaDexReading, AnExpiredImageHostIsReplacedOnceAndEveryPageArrives) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string ch1 = fake.ChapterId(md::kMoonlit, "1");
  const std::string cookie = rig.Login();
  ASSERT_EQ(rig.OpenChapter(cookie, ch1).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  // Left with Exit for another title's chapter: the first one's pages leave
  // the buffer, while its image host stays known (well within its five
  // minutes).
  ASSERT_EQ(rig.Send("POST", "/exit", cookie, "from=" + Ref::ChapterRef(ch1)).status, 307);
  ASSERT_EQ(rig.OpenChapter(cookie, fake.ChapterId(md::kGaps, "1")).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  // A page still in the buffer would be served from there, and the expired host would not be tried
  // at all.
  ASSERT_FALSE(rig.HasImage(rig.Key(ch1, 0)));

  fake.ExpireTokens();
  // The first opening asked for an image host as well, so the log is cleared to make the count
  // below cover the second opening alone.
  fake.ClearLog();
  ASSERT_EQ(rig.OpenChapter(cookie, ch1).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  EXPECT_TRUE(rig.AllPages(ch1));
  EXPECT_EQ(ApiCount(fake, "/at-home/server/" + ch1), 1u) << "at-home asked again once";
  // An expired host's 403 is not retried: each page asked once there.
  size_t refused = 0;
  for (const auto& req : fake.Requests())
    for (const auto& file : fake.PageFiles(ch1))
      if (req.role == md::Role::kNode && req.status == 403 && req.path.ends_with("/" + file))
        ++refused;
  // One refusal per page: a retry on the expired host would give more, and a page that went
  // straight to the new host would give fewer.
  EXPECT_EQ(refused, fake.PageFiles(ch1).size());

  // No image's outcome goes to the report endpoint: MangaDex no longer wants them.
  EXPECT_TRUE(fake.Reports().empty()) << fake.Reports().size() << " reports";
}

// Sets the same refusal twice with different waits: one second is waited out unseen by the reader,
// an hour is turned into an error page.
TEST(MangaDexReading, A429IsWaitedOutButALongWaitGivesAPageThatSaysSo) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string cookie = rig.Login();

  const std::string ch1 = fake.ChapterId(md::kMoonlit, "1");
  fake.SetFault(fake.ApiPath("/at-home/server/" + ch1),
                {.status = 429, .retry_in = 1s, .times = 1});
  auto r = rig.OpenChapter(cookie, ch1);
  EXPECT_EQ(r.status, 307) << r.body;
  ASSERT_TRUE(rig.WaitForLoads(cookie));
  EXPECT_TRUE(rig.AllPages(ch1));
  // The refused request and its repeat make two. The chapter fetched ahead has a path of its own
  // and does not add to this count.
  EXPECT_EQ(ApiCount(fake, "/at-home/server/" + ch1), 2u);

  const std::string ch4 = fake.ChapterId(md::kGaps, "1");
  // Despite its name, ch4 is chapter 1 of kGaps, a title not opened before in this test, so its
  // image host has to be asked for.
  fake.SetFault(fake.ApiPath("/at-home/server/" + ch4), {.status = 429, .retry_in = 3600s});
  const auto start = std::chrono::steady_clock::now();
  auto page = rig.OpenChapter(cookie, ch4);
  // The 30 seconds are far below the hour announced, so passing shows that the answer did not wait
  // for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the reader does not hang";
  EXPECT_EQ(page.status, 503);
  EXPECT_NE(page.body.find("MangaDex has had too many requests"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("href=\"/\""), std::string::npos);
  EXPECT_NE(page.body.find("href=\"/account/mangadex\""), std::string::npos)
      << "signed out, signing in is offered";
}

TEST(MangaDexReading, ConcurrentReadersShareOnePaceOfAtMostFiveRequestsASecond) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  // Four different titles, so no reader can live off a chapter or a feed that another one has
  // fetched.
  const std::string chapters[] = {
      fake.ChapterId(md::kMoonlit, "2"), fake.ChapterId(md::kTwoGroups, "3"),
      fake.ChapterId(md::kGaps, "5"), fake.ChapterId(md::kVolumes, "2")};
  std::vector<std::string> cookies;
  for (size_t i = 0; i < std::size(chapters); ++i) cookies.push_back(rig.Login());
  {
    // A jthread joins when it is destroyed, so the closing brace of this block waits for all four
    // openings before their loads are waited for.
    std::vector<std::jthread> readers;
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and outlives them.
    for (size_t i = 0; i < std::size(chapters); ++i)
      readers.emplace_back(
          [&, i] { EXPECT_EQ(rig.OpenChapter(cookies[i], chapters[i]).status, 307); });
  }
  for (const auto& c : cookies) ASSERT_TRUE(rig.WaitForLoads(c));

  std::vector<std::chrono::steady_clock::time_point> starts;
  // Only API requests are held to the pace here; those to the image hosts are left out.
  for (const auto& req : fake.Requests())
    if (req.role == md::Role::kApi) starts.push_back(req.at);
  // Five requests or fewer would meet the limit however fast they came. Twelve at five a second
  // have to spread over more than two seconds.
  ASSERT_GE(starts.size(), 12u) << "enough requests to fill several seconds";
  // Requests come in over several connections, so the log's order need not be the order of their
  // times, which the windows below rely on.
  std::sort(starts.begin(), starts.end());
  for (size_t i = 0; i < starts.size(); ++i) {
    // Counts the requests from this one up to, but not including, one second later. With starts at
    // 0, 0.1, 0.2, 0.3, 0.4 and 1.0 the first window holds five and passes; a sixth at 0.9 would
    // make it six and fail. Starting at requests is enough, since the fullest window can be moved
    // up to begin at its first request.
    size_t in_window = 0;
    for (size_t j = i; j < starts.size() && starts[j] - starts[i] < 1s; ++j) ++in_window;
    EXPECT_LE(in_window, 5u) << "requests in the second after request " << i;
  }
}

TEST(MangaDexReading, FailuresArePagesInWordsWithTheTechnicalLineAndAWayBack) {
  MangaDexRig rig;
  ASSERT_TRUE(rig.ok());
  auto& fake = rig.md();
  const std::string cookie = rig.Login();
  struct Case {
    std::string name, typed;
    // Run just before the address is opened. Left empty, it tests false and is skipped.
    std::function<void()> before;
    int status;
    std::string says;
  };
  const std::string external = fake.ChapterId(md::kGaps, "2");
  const Case cases[] = {
      {"unknown chapter",
       "https://mangadex.org/chapter/0badc0de-0000-4000-8000-000000000000",
       {},
       404,
       "This chapter is not on MangaDex (removed or never there)"},
      {"external chapter",
       "https://mangadex.org/chapter/" + external,
       {},
       404,
       "it is published on"},
      {"no chapters in the language",
       "https://mangadex.org/title/" + std::string(md::kFrenchOnly),
       {},
       404,
       "no chapter to read on MangaDex in the language chosen"},
      {"maintenance", "https://mangadex.org/chapter/" + fake.ChapterId(md::kMoonlit, "3"),
       [&] { fake.SetMaintenance(true); }, 503, "MangaDex is down for maintenance"},
      {"guest limit", "https://mangadex.org/chapter/" + fake.ChapterId(md::kMoonlit, "4"),
       [&] {
         // Maintenance is still on from the case before and has to end first, or its 503 would
         // hide the guest limit's 403.
         fake.SetMaintenance(false);
         fake.SetGuestLimit(true);
       },
       403, "MangaDex limits how much can be read without an account"},
      {"another site", "https://example.com/read/12", {}, 400, "mangadex.org/chapter/"},
      {"a MangaDex address of another kind",
       "https://mangadex.org/group/12",
       {},
       400,
       "bato.to/title/"},
  };
  // The order of the cases counts, since what one sets on the fake stays for the next. The guest
  // limit stays on for the last two, whose addresses are refused with 400 all the same, and is
  // lifted after the loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) c.before();
    auto r = rig.OpenAddress(cookie, c.typed);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("href=\"/\""), std::string::npos) << "a link back to the menu";
  }
  // The external chapter's page links to where it is published.
  fake.SetGuestLimit(false);
  std::string link;
  for (const auto& t : fake.Snapshot().titles)
    for (const auto& ch : t.chapters)
      if (ch.id == external) link = ch.external_url.value_or("");
  // Without a link the cut below would start beyond the end of an empty string, and substr would
  // throw.
  ASSERT_FALSE(link.empty());
  auto r = rig.OpenAddress(cookie, "https://mangadex.org/chapter/" + external);
  // The scheme is cut off before comparing: with https the separator is found at 5, so the text
  // searched for begins at 8, with the host.
  EXPECT_NE(r.body.find(link.substr(link.find("://") + 3)), std::string::npos) << r.body;
  // Bato's short form still goes to Bato.
  auto bato = rig.OpenAddress(cookie, "110100-moonlit-harbor/2000002-ch_2");
  EXPECT_EQ(bato.Get("Location"), "/current/");
}

}  // namespace
}  // namespace inkloom::server::testing
