// The library tests' setup: the common server rig plus the menu page, the
// reading flow and rows written as the reading flow writes them.
//
//   MenuRig rig;
//   std::string cookie = rig.Login();
//   auto menu = rig.Menu(cookie);         // menu.page.body, menu.out (stdout lines)
//   rig.Restart();                        // a new server on the same file
#pragma once

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "common/log.h"
#include "database/store.h"
#include "server_rig.h"

namespace inkloom::server::testing {

// A menu page and the lines the server printed while serving it (background
// refreshes included: they are waited for).
struct MenuView {
  RawResponse page;
  std::vector<std::string> out;
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class MenuRig : public ServerRig {
 public:
  explicit MenuRig(fakesite::FakeSiteOptions site_options = {})
      : ServerRig(std::move(site_options), "inkloom-menu") {}

  // GET / and what was printed meanwhile, background refreshes included.
  MenuView Menu(const std::string& cookie) {
    log::Capture console;
    MenuView v;
    v.page = Send("GET", "/", cookie);
    srv_->ChapterRefresh.WaitIdle();
    v.out = console.Lines(log::Stream::kOut);
    return v;
  }

  // Opens a chapter through the reading flow, as a browser does: the link
  // of the menu, then the page it is sent on to, which records the reading.
  void Read(const std::string& cookie, int64_t chapter_id) {
    RawResponse opened = Send("GET", "/new" + site_->ChapterSubUrl(chapter_id), cookie);
    ASSERT_EQ(opened.status, 307) << opened.body;
    ASSERT_EQ(opened.Get("Location"), "/current/");
    RawResponse page = Send("GET", "/current/", cookie);
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_TRUE(srv_->WaitForAllBackground(60s));
    // The records, and the newest-number check of the title they start.
    ASSERT_TRUE(srv_->WaitAllViewsSaved(60s));
    srv_->ChapterRefresh.WaitIdle();
  }

  database::MangaDefinition Definition(int64_t id) {
    database::MangaDefinition def;
    EXPECT_TRUE(database::FindFirst(*mgr_, def, {database::Condition::Key(id)})) << id;
    return def;
  }

  // A reading record of `user_id` for the title, written as the reading
  // flow writes it (title and user rows with it); returns its Id.
  int64_t AddReading(int64_t user_id, database::MangaDefinition def) {
    database::Manga m;
    m.MangaDefinitionId = def.Id;
    m.Definition = std::move(def);
    m.UserId = user_id;
    m.User = database::User{user_id, "user" + std::to_string(user_id),
                            "user" + std::to_string(user_id), std::nullopt, std::nullopt};
    m.TimeStampUnix = 1700000000;
    auto st = database::InsertRecord(*mgr_, m);
    EXPECT_TRUE(st) << st.error().message();
    return m.Id;
  }

  // A chapter row as the reading flow writes it: manga_id is the site's title id.
  void AddChapter(int64_t user_id, int64_t title_id, int64_t chapter_id, std::string url,
                  std::string slug, std::string number, int64_t when) {
    database::Chapter c{0,    chapter_id, std::move(url), std::move(slug), std::move(number),
                        when, title_id,   user_id};
    auto st = database::InsertRecord(*mgr_, c);
    EXPECT_TRUE(st) << st.error().message();
  }
};

}  // namespace inkloom::server::testing
