// A big library on the menu: a page of rows at a time, sorted and filtered
// over every title, with links to the other pages.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include <string>

#include "menu_rig.h"

namespace inkloom::server::testing {
namespace {

size_t Rows(const std::string& body) { return CountOf(body, "<tr>") - 1; }  // not the heading

// The text of the element with `id`, "" when the page has none.
std::string TextOf(const std::string& body, const std::string& id) {
  const size_t at = body.find("id=\"" + id + "\"");
  if (at == std::string::npos) return "";
  const size_t open = body.find('>', at) + 1;
  return body.substr(open, body.find('<', open) - open);
}

std::string HrefOf(const std::string& body, const std::string& id) {
  const size_t at = body.find("id=\"" + id + "\" href=\"");
  if (at == std::string::npos) return "";
  const size_t begin = at + id.size() + 12;
  return body.substr(begin, body.find('"', begin) - begin);
}

TEST(MenuPages, AHundredRowsAPageSortedAndFilteredOverAllOfThem) {
  MenuRig rig;
  // 250 titles, stored in the reverse of their title order, each with a
  // thumbnail and a number (nothing to fetch).
  for (int i = 250; i >= 1; --i)
    rig.AddReading(1, {900000 + i, fmt::format("title-{:03}", i), std::string("t"), "1"});
  rig.server().ChapterRefresh.SetInterval(std::chrono::hours(1000));
  for (int i = 1; i <= 250; ++i) rig.server().ChapterRefresh.Mark(900000 + i);
  const std::string cookie = rig.Login();

  MenuView first = rig.Menu(cookie);
  ASSERT_EQ(first.page.status, 200);
  const std::string& body = first.page.body;
  EXPECT_EQ(Rows(body), 100u);
  // Sorted by title over all 250 before the page is cut: 001 to 100.
  EXPECT_NE(body.find(">Title 001<"), std::string::npos);
  EXPECT_NE(body.find(">Title 100<"), std::string::npos);
  EXPECT_EQ(body.find(">Title 101<"), std::string::npos);
  EXPECT_LT(body.find(">Title 001<"), body.find(">Title 002<"));
  EXPECT_EQ(TextOf(body, "showing"), "Titles 1-100 of 250 ");
  EXPECT_EQ(HrefOf(body, "next-page"), "/?page=2");
  EXPECT_EQ(HrefOf(body, "prev-page"), "");
  EXPECT_EQ(first.out.size(), 4u);  // the four timing lines
  EXPECT_TRUE(rig.site().Log().empty());

  // The last page, and a page past it, which shows the last.
  for (const std::string page : {"3", "99"}) {
    SCOPED_TRACE(page);
    const std::string last = rig.Send("GET", "/?page=" + page, cookie).body;
    EXPECT_EQ(Rows(last), 50u);
    EXPECT_NE(last.find(">Title 250<"), std::string::npos);
    EXPECT_EQ(TextOf(last, "showing"), "Titles 201-250 of 250 ");
    EXPECT_EQ(HrefOf(last, "prev-page"), "/?page=2");
    EXPECT_EQ(HrefOf(last, "next-page"), "");
  }
  const std::string second = rig.Send("GET", "/?page=2", cookie).body;
  EXPECT_EQ(HrefOf(second, "prev-page"), "/?page=1");

  // The filter: any case, over every title, kept in the box and the links.
  struct Case {
    std::string query;
    size_t rows;
    std::string showing;
    std::string next;
  };
  const Case cases[] = {
      {"?filter=TITLE%202", 51, "Titles 1-51 of 51", ""},  // as shown: Title 200 to 250
      {"?filter=title%2004", 10, "Titles 1-10 of 10", ""},
      {"?filter=%20title%20", 100, "Titles 1-100 of 250 ", "/?filter=title&amp;page=2"},
      {"?filter=nothing", 0, "No titles match", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const std::string page = rig.Send("GET", "/" + c.query, cookie).body;
    EXPECT_EQ(Rows(page), c.rows);
    EXPECT_TRUE(TextOf(page, "showing").starts_with(c.showing)) << TextOf(page, "showing");
    EXPECT_EQ(HrefOf(page, "next-page"), c.next);
  }
  EXPECT_NE(rig.Send("GET", "/?filter=title%2004", cookie).body.find("value=\"title 04\""),
            std::string::npos);
}

}  // namespace
}  // namespace inkloom::server::testing
