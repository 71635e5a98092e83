// The three pages rendered from view models and read back with an HTML parser.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/sha256.h"
#include "html_doc.h"
#include "view/views.h"

namespace inkloom::view {
namespace {

using testing::HtmlDoc;

// Builds view models by hand, renders them through the page templates and checks the result,
// mostly as HtmlDoc reads it back: elements in document order, attributes, text and style rules.
// Row, Menu and Chapter give small models with fixed values, which a test changes where its case
// needs it, and RenderMenu and RenderViewer turn them into page strings. The raw string is
// searched where parsing would hide the point, such as how a character was escaped. Rules splits a
// style block into a map for comparison. The last tests look across pages, for leftover comments
// and for agreement with the security policy.
MangaViewModel Row(std::string title = "One Piece") {
  return {.ID = 7,
          .Title = std::move(title),
          .Number = "1000",
          .LastNumber = "1100",
          .LastTime = "14:05 (03-02-24)",
          .Url = "/title/12-a/34-b",
          .ThumbnailUrl = "123"};
}

// A null theme leaves the key out of Settings altogether, which is not the same as a stored empty
// value; the order setting is present either way. The rows come by value, so a caller that passes
// a named vector keeps its own.
MenuViewModel Menu(std::vector<MangaViewModel> rows, const char* theme = nullptr) {
  MenuViewModel m;
  if (theme) m.Settings["theme"] = {.Name = "theme", .Value = theme, .Default = "white"};
  m.Settings["order"] = {.Name = "order", .Value = "title", .Default = "title"};
  m.Mangas = std::move(rows);
  return m;
}

// Failures are recorded with EXPECT because the ASSERT macros return without a value and so do not
// compile in a function that returns a string.
std::string RenderMenu(const MenuViewModel& m) {
  auto t = GetViewTemplate(View::Menu);
  EXPECT_TRUE(t.has_value());
  std::string out;
  // The first star takes the pointer out of the result, the second reaches the template.
  auto st = Render(**t, m, out);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

std::string RenderViewer(const ImageViewModel& v) {
  auto t = GetViewTemplate(View::Viewer);
  EXPECT_TRUE(t.has_value());
  std::string out;
  auto st = Render(**t, v, out);
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

// Image i gets the path "p<i>.webp" and the index i, so Chapter(3) must show up as /img/p0.webp/
// to /img/p2.webp/ with alt texts img_0 to img_2. Chapter(0) has no images.
ImageViewModel Chapter(int images) {
  ImageViewModel v{.Title = "some title - ch 7", .Images = {}};
  for (int i = 0; i < images; ++i)
    v.Images.push_back({.Path = "p" + std::to_string(i) + ".webp", .Index = i});
  return v;
}

TEST(ViewTemplateTest, KnownViewsParseOnceAndOthersAreInvalid) {
  auto menu = GetViewTemplate(View::Menu);
  auto viewer = GetViewTemplate(View::Viewer);
  ASSERT_TRUE(menu.has_value()) << menu.error().message();
  ASSERT_TRUE(viewer.has_value()) << viewer.error().message();
  EXPECT_EQ((*menu)->name(), "menu");
  EXPECT_EQ((*viewer)->name(), "viewer");
  // Both sides are pointers, so this compares identity: a second parse would fail here even if it
  // gave an equal template.
  EXPECT_EQ(*GetViewTemplate(View::Menu), *menu);  // the same parsed template, reused
  EXPECT_EQ(GetErrorTemplate().name(), "error");
  // The casts make View values with no named view behind them, below zero as well as above, and
  // each must give an error and not a template.
  for (int v : {2, -1, 99}) {
    auto bad = GetViewTemplate(static_cast<View>(v));
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().message(), "invalid view");
  }
}

// Compares the complete element list, so an added, lost, moved or renamed element or attribute
// fails. Elements marked data-extra, with all they contain, are the exception: HtmlDoc's walk
// skips them, and they do not belong in the list.
TEST(MenuPageTest, HoldsEveryElementInOrder) {
  const std::string page = RenderMenu(Menu({Row()}, "dark"));
  EXPECT_TRUE(page.starts_with("<!DOCTYPE html>"));
  HtmlDoc doc(page);
  ASSERT_TRUE(doc.ok());
  // Each entry is the tag and its attributes in source order. The row's entries come from Row():
  // the thumbnail key 123 gives /img/123/, and the address /title/12-a/34-b follows the prefix
  // /new/, hence the double slash. Menu stores only the theme and order settings, so the other
  // selects are expected with no option marked.
  const std::vector<std::string> want = {
      "html lang=en",
      "head",
      "meta charset=UTF-8",
      "meta name=viewport content=width=device-width, initial-scale=1",
      "title",
      "style",
      "style",
      "body class=dark",
      "form method=POST action=/new/",
      "label",
      "input type=text name=subUrl",
      "input type=submit value=Open class=button-36",
      "form method=POST action=/setting/",
      "label for=theme",
      "select id=theme name=theme",
      "option value=white",
      "option value=dark selected=selected",  // libxml2 spells boolean attributes out
      "input type=hidden name=setting value=theme",
      "form method=POST action=/setting/",
      "label for=language",
      "select id=language name=language",
      "option value=en",
      "option value=es-la",
      "option value=es",
      "option value=pt-br",
      "option value=pt",
      "option value=fr",
      "option value=de",
      "option value=it",
      "option value=ru",
      "option value=pl",
      "option value=tr",
      "option value=ar",
      "option value=id",
      "option value=vi",
      "option value=th",
      "option value=ja",
      "option value=ko",
      "option value=zh",
      "option value=zh-hk",
      "input type=hidden name=setting value=language",
      "form method=POST action=/setting/",
      "label for=quality",
      "select id=quality name=quality",
      "option value=default",
      "option value=original",
      "option value=data-saver",
      "input type=hidden name=setting value=quality",
      "p",
      "a id=local-library href=/local/",
      "p class=activity-links",
      "a id=updates-link href=/updates",
      "a id=history-link href=/history",
      "form method=GET action=/search class=find",
      "label for=find",
      "input type=search id=find name=q autocomplete=off",
      "input type=submit value=Find class=button-36",
      "form method=POST action=/setting/",
      "label for=ratings",
      "select id=ratings name=ratings",
      "option value=default",
      "option value=all",
      "input type=hidden name=setting value=ratings",
      "form method=POST action=/setting/",
      "label for=english",
      "select id=english name=english",
      "option value=off",
      "option value=on",
      "input type=hidden name=setting value=english",
      "p",
      "a id=account-link href=/account/mangadex",
      "table class=table",
      "tr",  // libxml2 adds no tbody
      "th",
      "th class=table-left",
      "a href=setting/set/order/title",
      "th",
      "a href=setting/set/order/chapter",
      "th",
      "a href=setting/set/order/last",
      "th",
      "th",
      "tr",
      "td",
      "a href=/img/123/ target=_blank",
      "img class=thumbnail src=/img/123/ alt=img_123",
      "td class=table-left",
      "bdi",
      "td",
      "td",
      "td",
      "a href=/new//title/12-a/34-b",
      "button class=button-36",
      "td",
      "form method=POST action=/delete",
      "input type=hidden name=mangaId value=7",
      "input type=submit value=Delete class=button-delete",
  };
  EXPECT_EQ(doc.Elements(), want);
  // Text in document order, beginning with the page title. Button captions such as Open and Find
  // are attribute values and do not appear; the one "Delete" is the column heading.
  std::vector<std::string> texts = {"Main Menu", "New Sub Url", "Theme",
                                    "White",     "Dark",        "MangaDex chapter language"};
  for (const char* name : {"English", "Spanish (Latin America)", "Spanish", "Portuguese (Brazil)",
                           "Portuguese", "French", "German", "Italian", "Russian", "Polish",
                           "Turkish", "Arabic", "Indonesian", "Vietnamese", "Thai", "Japanese",
                           "Korean", "Chinese (simplified)", "Chinese (traditional)"})
    texts.push_back(name);
  // The current and the last number share one text node, so Row's 1000 and 1100 are expected
  // together as "1000 / 1100".
  for (const char* text :
       {"MangaDex image quality", "Default", "Original", "Data saver", "Local library", "Updates",
        "\u00b7", "History", "Find on MangaDex", "Search shows", "Safe, suggestive and erotica", "Also pornographic",
        "MangaDex titles", "As the site names them", "Show English titles", "MangaDex account",
        "Thumbnail", "Title", "Current Chapter", "Last Accessed", "Link", "Delete", "One Piece",
        "1000 / 1100", "14:05 (03-02-24)", "To chapter"})
    texts.push_back(text);
  EXPECT_EQ(doc.Texts(), texts);
}

// The stored theme goes into the body's class unchanged, while an option is marked only on an
// exact match: "Dark" becomes the class but selects nothing. With no stored theme neither option
// is marked, although Menu's default is white only when a theme is set.
TEST(MenuPageTest, ThemeSetsBodyClassAndMarksTheOptionByteForByte) {
  struct Case {
    const char* theme;  // nullptr: not stored
    std::string body_class;
    bool white_selected;
    bool dark_selected;
  };
  const Case cases[] = {
      {nullptr, "", false, false},
      {"dark", "dark", false, true},
      {"Dark", "Dark", false, false},
      {"white", "white", true, false},
      {"\"><script>", "\"><script>", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theme ? c.theme : "(none)");
    HtmlDoc doc(RenderMenu(Menu({}, c.theme)));
    auto body = doc.All("body");
    ASSERT_EQ(body.size(), 1u);
    // Attr returns an empty string for a missing attribute as well as an empty one, so only
    // HasAttr shows that the class attribute is there when no theme is stored.
    EXPECT_TRUE(HtmlDoc::HasAttr(body[0], "class"));
    EXPECT_EQ(HtmlDoc::Attr(body[0], "class"), c.body_class);
    // The theme's two options come first; the MangaDex settings follow.
    auto options = doc.All("option");
    // Guards the two fixed indexes below; a shorter list ends the test here and avoids reading
    // past its end.
    ASSERT_GE(options.size(), 2u);
    EXPECT_EQ(HtmlDoc::Attr(options[1], "value"), "dark");
    EXPECT_EQ(HtmlDoc::HasAttr(options[0], "selected"), c.white_selected);
    EXPECT_EQ(HtmlDoc::HasAttr(options[1], "selected"), c.dark_selected);
    // The last case would close the attribute and open a script element if its quote were not
    // escaped. Such an element would carry no data-extra mark, so HtmlDoc would list it.
    EXPECT_TRUE(doc.All("script").empty());
  }
}

// One value is escaped by where it lands: the thumbnail key "a b" becomes a%20b in the link and
// image address but stays "a b" in the alt text, where only HTML escaping applies.
TEST(MenuPageTest, RowValuesAreEscapedForTheirPlace) {
  struct Case {
    std::string thumb, url;
    std::string want_thumb_href, want_alt, want_new_href;
  };
  // The expected values are what the parser gives back, so an ampersand written as &amp; in the
  // page reads as a plain one here. Percent escapes made for the URL stay visible: the quotes
  // around 2 become %27, and /%zz becomes /%25zz, while %41 is already a valid escape and is kept.
  const Case cases[] = {
      {"123", "/title/12-a/34-b", "/img/123/", "img_123", "/new//title/12-a/34-b"},
      // No thumbnail: no image and no link (an empty key would ask the menu).
      {"", "", "", "", "/new/"},
      {"a b", "/title/1-a b/2-c", "/img/a%20b/", "img_a b", "/new//title/1-a%20b/2-c"},
      {"1\"2", "/t?x=1&y='2'", "/img/1%222/", "img_1\"2", "/new//t?x=1&y=%272%27"},
      {"%41", "/%zz", "/img/%41/", "img_%41", "/new//%25zz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.thumb + " | " + c.url);
    MangaViewModel row = Row("Tom & Jerry's <3>");
    row.ThumbnailUrl = c.thumb;
    row.Url = c.url;
    const std::string page = RenderMenu(Menu({row}));
    HtmlDoc doc(page);
    auto links = doc.All("a");
    const bool thumb = !c.thumb.empty();
    // the local library, updates, history, the account, three headings,
    // thumbnail, chapter
    ASSERT_EQ(links.size(), thumb ? 9u : 8u);
    // Seven fixed links come before the row's own, so index 7 is the thumbnail link. Without a
    // thumbnail index 7 would be the chapter link, which is why that one is reached through
    // back().
    if (thumb) {
      EXPECT_EQ(HtmlDoc::Attr(links[7], "href"), c.want_thumb_href);
    }
    EXPECT_EQ(HtmlDoc::Attr(links.back(), "href"), c.want_new_href);
    auto imgs = doc.All("img");
    ASSERT_EQ(imgs.size(), thumb ? 1u : 0u);
    if (thumb) {
      EXPECT_EQ(HtmlDoc::Attr(imgs[0], "src"), c.want_thumb_href);
      EXPECT_EQ(HtmlDoc::Attr(imgs[0], "alt"), c.want_alt);
    }
    // The row keeps its six cells even without a thumbnail; dropping the empty one would shift the
    // other values under the wrong headings.
    auto cells = doc.All("td");
    ASSERT_EQ(cells.size(), 6u);
    EXPECT_EQ(HtmlDoc::Text(cells[1]), "Tom & Jerry's <3>");
    // The parser decodes entities, so the cell text above cannot show how they were written; the
    // raw page can.
    EXPECT_NE(page.find("Tom &amp; Jerry&#39;s &lt;3&gt;"), std::string::npos);
  }
}

// With no rows the table still has its one heading row of six cells. With three rows, IDs 10 to 12
// and titles t0 to t2 make a changed order visible.
TEST(MenuPageTest, RowsFollowTheListAndAnEmptyListLeavesTheHeader) {
  HtmlDoc empty(RenderMenu(Menu({})));
  ASSERT_EQ(empty.All("tr").size(), 1u);
  EXPECT_EQ(empty.All("th").size(), 6u);
  EXPECT_TRUE(empty.All("td").empty());

  std::vector<MangaViewModel> rows;
  for (int i = 0; i < 3; ++i) {
    rows.push_back(Row("t" + std::to_string(i)));
    rows.back().ID = 10 + i;
  }
  HtmlDoc doc(RenderMenu(Menu(rows)));
  // This holds all inputs of the page, not only hidden ones; the name check below picks out the
  // one mangaId field in each row's delete form.
  auto hidden = doc.All("input");
  std::vector<std::string> ids;
  for (xmlNode* n : hidden)
    if (HtmlDoc::Attr(n, "name") == "mangaId") ids.push_back(HtmlDoc::Attr(n, "value"));
  EXPECT_EQ(ids, (std::vector<std::string>{"10", "11", "12"}));
  auto left = doc.All("td");
  // Three rows of six cells. The title is the second cell, so row r has it at 6 * r + 1: index 1
  // for t0 and 13 for t2.
  ASSERT_EQ(left.size(), 18u);
  EXPECT_EQ(HtmlDoc::Text(left[1]), "t0");
  EXPECT_EQ(HtmlDoc::Text(left[13]), "t2");
}

// The same navigation form is expected above and below the images, and the whole list is compared,
// with data-extra elements left out as in the menu test.
TEST(ViewerPageTest, HoldsEveryElementInOrder) {
  HtmlDoc doc(RenderViewer(Chapter(3)));
  // One form serves three buttons: Prev uses the form's own action, while Exit and Next replace it
  // with formaction.
  const std::vector<std::string> nav = {
      "form method=POST action=/prev",
      "input type=submit name=Prev value=Prev class=button-36",
      "input type=submit name=Exit value=Exit class=button-36 formaction=/exit",
      "input type=submit name=Next value=Next class=button-36 formaction=/next",
  };
  std::vector<std::string> want = {"html lang=en",
                                   "head",
                                   "meta charset=UTF-8",
                                   "meta name=viewport content=width=device-width, initial-scale=1",
                                   "title",
                                   "style",
                                   "style",
                                   "body",
                                   "h1 class=center text dir=auto",
                                   "div class=center id=top"};
  want.insert(want.end(), nav.begin(), nav.end());
  want.insert(want.end(), {"button class=fixed-button", "a href=#top", "div class=scroll-container",
                           "img src=/img/p0.webp/ alt=img_0", "img src=/img/p1.webp/ alt=img_1",
                           "img src=/img/p2.webp/ alt=img_2", "div class=center"});
  want.insert(want.end(), nav.begin(), nav.end());
  EXPECT_EQ(doc.Elements(), want);
  // The title appears twice, once in the head and once as the heading. The navigation captions are
  // attribute values, so "TOP" is the only other text.
  EXPECT_EQ(doc.Texts(),
            (std::vector<std::string>{"some title - ch 7", "some title - ch 7", "TOP"}));
}

TEST(ViewerPageTest, EmptyChapterAndEscapedTitle) {
  ImageViewModel v = Chapter(0);
  v.Title = "A & B <c> 'd' - ch ?";
  const std::string page = RenderViewer(v);
  HtmlDoc doc(page);
  // The three blocks are the upper navigation, the image strip and the lower navigation, so index
  // 1 is the strip, which must be there even when it has no images.
  auto strip = doc.All("div");
  ASSERT_EQ(strip.size(), 3u);
  EXPECT_EQ(HtmlDoc::Attr(strip[1], "class"), "scroll-container");
  // The null test has to come first: Elements takes a null node to mean the whole document and
  // would then list every element of the page. A strip with only white space has a text child but
  // no elements, which counts as empty too.
  EXPECT_EQ(strip[1]->children == nullptr || doc.Elements(strip[1]->children).empty(), true);
  EXPECT_EQ(HtmlDoc::Text(doc.All("title")[0]), v.Title);
  EXPECT_EQ(HtmlDoc::Text(doc.All("h1")[0]), v.Title);
  EXPECT_NE(page.find("<title>A &amp; B &lt;c&gt; &#39;d&#39; - ch ?</title>"), std::string::npos);
}

// The title is the first value the template takes from the model, so with a null model rendering
// fails there.
TEST(ViewerPageTest, NoViewModelStopsInsideTheTitle) {
  auto t = GetViewTemplate(View::Viewer);
  ASSERT_TRUE(t.has_value());
  std::string out;
  // The cast gives the null pointer a model type, which a bare nullptr would lack.
  auto st = Render(**t, static_cast<const ImageViewModel*>(nullptr), out);
  ASSERT_FALSE(st.has_value());
  // What was written before the failure stays in the output, so a non-empty string does not mean
  // success; callers have to look at the returned status.
  EXPECT_TRUE(out.starts_with("<!DOCTYPE html>"));
  EXPECT_TRUE(out.ends_with("<title>")) << out;
  EXPECT_NE(st.error().message().find("no view model"), std::string::npos);
}

// The message holds an ampersand and angle brackets. Reading it back unchanged through the parser
// shows that they were escaped and that <2> did not become an element.
TEST(ErrorPageTest, NamesTheFailureAndLinksHome) {
  std::string out;
  ASSERT_TRUE(Render(GetErrorTemplate(),
                     ErrorViewModel{.Title = "Could not load the chapter",
                                    .Message = "GET https://x/?a=1&b=<2>: timeout"},
                     out)
                  .has_value());
  EXPECT_TRUE(out.starts_with("<!DOCTYPE html>"));
  HtmlDoc doc(out);
  EXPECT_EQ(HtmlDoc::Text(doc.All("title")[0]), "Could not load the chapter");
  EXPECT_EQ(HtmlDoc::Text(doc.All("p")[0]), "GET https://x/?a=1&b=<2>: timeout");
  auto links = doc.All("a");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(HtmlDoc::Attr(links[0], "href"), "/");
}

// The style sheet as "selector { declarations }" rules, media rules prefixed
// by their condition; white space collapsed.
std::map<std::string, std::string> Rules(std::string css) {
  // Keyed by media condition plus selector, so the order of rules is not compared, and if a key
  // occurs twice the later rule replaces the earlier one.
  std::map<std::string, std::string> rules;
  // Newlines and tabs count as spaces, a run of them becomes one space, and none is left at either
  // end: "a\n\t b " becomes "a b".
  auto squash = [](std::string_view s) {
    std::string out;
    for (char c : s) {
      if (c == '\n' || c == '\t') c = ' ';
      if (c == ' ' && (out.empty() || out.back() == ' ')) continue;
      out.push_back(c);
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
  };
  // The prefix for rules inside the current media block, for example "@media (min-width: 768px) ",
  // and empty outside one.
  std::string media;
  size_t i = 0;
  while (true) {
    const size_t open = css.find('{', i);
    const size_t close_media = css.find('}', i);
    // Inside a media block, a closing brace that comes before the next opening one ends the block
    // itself, not a rule. If no opening brace is left, open is npos, which is larger than any
    // found position, so a block at the very end of the sheet is closed here as well.
    if (!media.empty() && close_media < open) {  // end of the media block
      media.clear();
      i = close_media + 1;
      continue;
    }
    if (open == std::string::npos) break;
    std::string selector = squash(css.substr(i, open - i));
    // Only the opening brace is skipped, so the rules inside the block are read by the same loop,
    // now with the prefix.
    if (selector.starts_with("@media")) {
      media = selector + " ";
      i = open + 1;
      continue;
    }
    const size_t close = css.find('}', open);
    // Takes what lies between the braces: in "td{x}" they are at 2 and 4, so one character from
    // position 3.
    rules[media + selector] = squash(css.substr(open + 1, close - open - 1));
    i = close + 1;
  }
  return rules;
}

TEST(StyleSheetTest, BothPagesCarryTheirRules) {
  HtmlDoc menu(RenderMenu(Menu({Row()})));
  HtmlDoc viewer(RenderViewer(Chapter(1)));
  std::string error_page;
  ASSERT_TRUE(Render(GetErrorTemplate(), ErrorViewModel{"t", "m"}, error_page).has_value());
  HtmlDoc error(error_page);
  // The first block is the style every page shares, the same bytes on each.
  const std::string shared = HtmlDoc::Text(menu.All("style")[0]);
  // Compared as raw text, before any white space is collapsed, so the pages must carry identical
  // bytes.
  EXPECT_EQ(HtmlDoc::Text(viewer.All("style")[0]), shared);
  EXPECT_EQ(HtmlDoc::Text(error.All("style")[0]), shared);
  // Ends in a space because the next declaration is joined on directly and squash leaves exactly
  // one space between them.
  const std::string blue =
      "background-image: linear-gradient(92.88deg, #455EB5 9.16%, #5643CC 43.89%, #673FD7 "
      "64.72%); ";
  const std::map<std::string, std::string> want_shared = {
      {".dark", "background: #171717; color: white;"},
      {".white", "background: white; color: black;"},
      {".dark a, .dark a:visited", "color: #8ab4f8;"},
      {".button-36", blue +
                         "border-radius: 8px; border-style: none; box-sizing: border-box; color: "
                         "#FFFFFF; cursor: pointer; font-size: 16px; font-weight: 500;"},
      {".notice", "font-size: 18px; border-left: 4px solid #5643CC; padding: 6px 12px;"},
      {".source", "font-size: 12px; font-weight: 600; border: 1px solid currentColor; "
                  "border-radius: 4px; padding: 0 5px; white-space: nowrap; vertical-align: "
                  "middle;"},
  };
  // Comparing whole maps makes an extra rule fail as well as a missing one. Inside a rule the
  // order of the declarations counts, since its body is one string.
  EXPECT_EQ(Rules(shared), want_shared);

  // The second style block is the page's own, and its rules may repeat a shared selector:
  // .button-36 is in both.
  auto menu_rules = Rules(HtmlDoc::Text(menu.All("style")[1]));
  auto viewer_rules = Rules(HtmlDoc::Text(viewer.All("style")[1]));
  // The button's size and font, the page's own on top of the shared rule.
  const std::string own_button =
      "flex-shrink: 0; font-family: \"Inter UI\", \"SF Pro Display\", -apple-system, "
      "BlinkMacSystemFont, \"Segoe UI\", Roboto, Oxygen, Ubuntu, Cantarell, \"Open Sans\", "
      "\"Helvetica Neue\", sans-serif; height: 4rem; padding: 0 1.6rem; text-align: center; "
      "text-shadow: rgba(0, 0, 0, 0.25) 0 3px 8px; transition: all .5s; user-select: none; "
      "-webkit-user-select: none; touch-action: manipulation;";
  // The delete button has only the class button-delete and gets nothing from .button-36, so its
  // rule must spell out the common look, such as radius, colour and font size, along with the
  // declarations in own_button.
  const std::string button =
      "border-radius: 8px; border-style: none; box-sizing: border-box; color: #FFFFFF; cursor: "
      "pointer; flex-shrink: 0; font-family: \"Inter UI\", \"SF Pro Display\", -apple-system, "
      "BlinkMacSystemFont, \"Segoe UI\", Roboto, Oxygen, Ubuntu, Cantarell, \"Open Sans\", "
      "\"Helvetica Neue\", sans-serif; font-size: 16px; font-weight: 500; height: 4rem; padding: 0 "
      "1.6rem; text-align: center; text-shadow: rgba(0, 0, 0, 0.25) 0 3px 8px; transition: all "
      ".5s; "
      "user-select: none; -webkit-user-select: none; touch-action: manipulation;";
  // A selector list is one key, so ".button-36, .button-delete" in the media block is a single
  // entry; splitting it in the style sheet would fail here even if the page looked the same.
  const std::map<std::string, std::string> want_menu = {
      {"body", "padding: 25px; background: white; color: black; font-size: 25px;"},
      {".button-36", own_button},
      {".button-36:hover",
       "box-shadow: rgba(80, 63, 205, 0.5) 0 1px 30px; transition-duration: .1s;"},
      {".button-delete",
       "background-image: linear-gradient(92.88deg, #f44336 9.16%, #f44336 43.89%, #f44336 "
       "64.72%); " +
           button},
      {".button-delete:hover",
       "box-shadow: rgba(244, 67, 54, 0.5) 0 1px 30px; transition-duration: .1s;"},
      {".table-left", "text-align: left;"},
      {".thumbnail", "border: 1px solid #ddd; border-radius: 4px; padding: 5px; width: 150px;"},
      {".thumbnail:hover", "box-shadow: 0 0 2px 1px rgba(0, 140, 186, 0.5);"},
      {".table", "width: 100%;"},
      {"td", "text-align: center;"},
      {"label", "display: flex; align-content: center; justify-content: center; margin: 0 auto;"},
      {"select", "width: 10em; margin-top: 10px; margin-bottom: 10px;"},
      {"@media (min-width: 768px) .button-36, .button-delete", "padding: 0 2.6rem;"},
  };
  EXPECT_EQ(menu_rules, want_menu);
  // The media condition in the key keeps both rules for .scroll-container img; without it the
  // narrow-screen one would replace the general one.
  const std::map<std::string, std::string> want_viewer = {
      {"body", "background: #171717;"},
      {".scroll-container",
       "display: block; width: 100%; box-sizing: border-box; border-width: 0; margin-left: auto; "
       "margin-right: auto; overflow: auto; padding-bottom: 0; margin-bottom: 0;"},
      {".scroll-container img",
       "display: block; margin-left: auto; margin-right: auto; max-width: 100%; padding: 0; "
       "vertical-align: middle;"},
      {"@media (max-width: 500px) .scroll-container img", "width: 100%;"},
      {".center",
       "display: flex; justify-content: center; width: 50%; margin-left: auto; margin-right: auto; "
       "padding: 10px; vertical-align: middle;"},
      {".fixed-button",
       "position: fixed; bottom: 80px; right: 15px; margin-bottom: 40px; z-index: 999;"},
      {".text", "color: white;"},
      {".button-36", own_button},
      {".button-36:hover",
       "box-shadow: rgba(80, 63, 205, 0.5) 0 1px 30px; transition-duration: .1s;"},
      {"@media (min-width: 768px) .button-36", "padding: 0 2.6rem;"},
  };
  EXPECT_EQ(viewer_rules, want_viewer);
}

TEST(PagesTest, NoCommentReachesTheResponse) {
  std::string error_page;
  ASSERT_TRUE(Render(GetErrorTemplate(), ErrorViewModel{"t", "m"}, error_page).has_value());
  const std::string pages[] = {RenderMenu(Menu({Row()}, "dark")), RenderViewer(Chapter(2)),
                               error_page};
  for (const std::string& page : pages) {
    HtmlDoc doc(page);
    EXPECT_FALSE(doc.HasComment());
    // A comment in a style sheet is plain text to the HTML parser, so HasComment cannot see it and
    // the text is searched separately.
    for (xmlNode* style : doc.All("style"))
      EXPECT_EQ(HtmlDoc::Text(style).find("/*"), std::string::npos);
    // The raw search also finds a comment mark that the parser took for text, and the next one
    // finds a template action that was left in the output.
    EXPECT_EQ(page.find("<!--"), std::string::npos);
    EXPECT_EQ(page.find("{{"), std::string::npos);
  }
}

// The pages' policy lets exactly their own inline scripts and style sheets
// run (each pinned by its hash) and nothing else: no event-handler or style
// attribute, no script address, no 'unsafe-inline'.
TEST(PagesTest, ThePolicyPinsEveryInlineBlockAndThePagesNeedNothingElse) {
  const std::string policy = PageSecurityPolicy();
  // Matches any keyword containing "unsafe", so 'unsafe-eval' fails as well as 'unsafe-inline'.
  EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
  EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
  EXPECT_NE(policy.find("frame-ancestors 'none'"), std::string::npos) << policy;

  std::string error_page, title_page, search_page;
  ASSERT_TRUE(
      Render(GetErrorTemplate(), ErrorViewModel{"t", "m", "d", "example.org/x", "dark"}, error_page)
          .has_value());
  // The models fill in fields such as notice, cover and the previous and next links, so that
  // markup depending on them is part of what is checked. A new optional field needs a value here
  // to be covered.
  TitleViewModel title;
  title.Theme = "dark";
  title.Title = "T";
  title.Cover = "cover/ab/";
  title.ContinueUrl = "/c";
  title.ContinueText = "Continue";
  title.StartUrl = "/s";
  title.Notice = "n";
  ChapterRowViewModel row;
  row.Number = "Ch. 1";
  row.Url = "/c";
  row.External = "s://e.org";
  row.Read = row.Last = 1;
  title.Chapters.push_back(row);
  ASSERT_TRUE(Render(GetTitleTemplate(), title, title_page).has_value());
  SearchViewModel search;
  search.Query = "q";
  search.Notice = "n";
  search.PrevUrl = "search?q=q&page=1";
  search.NextUrl = "search?q=q&page=3";
  SearchResultViewModel result;
  result.Title = "r";
  result.Cover = "cover/cd/";
  result.Url = "series/title/1";
  search.Results.push_back(result);
  ASSERT_TRUE(Render(GetSearchTemplate(), search, search_page).has_value());
  MenuViewModel menu = Menu({Row()}, "dark");
  menu.Notice = "n";
  ImageViewModel viewer = Chapter(2);
  viewer.Notice = "n";
  const std::pair<const char*, std::string> pages[] = {
      {"menu", RenderMenu(menu)}, {"viewer", RenderViewer(viewer)}, {"error", error_page},
      {"title", title_page},      {"search", search_page},
  };
  for (const auto& [name, page] : pages) {
    SCOPED_TRACE(name);
    HtmlDoc doc(page);
    // Counts the blocks found, because the loop below would pass without checking anything if the
    // page yielded none.
    size_t blocks = 0;
    for (const char* tag : {"script", "style"}) {
      for (xmlNode* block : doc.All(tag)) {
        ++blocks;
        // A hash source in a content security policy is the Base64 form of the SHA-256 digest of
        // the text between the tags, in single quotes. A single changed byte, even white space,
        // gives another pin, so page and policy have to change together.
        const std::string pin = "'sha256-" + Base64(Sha256(HtmlDoc::Text(block))) + "'";
        EXPECT_NE(policy.find(std::string(tag) + "-src"), std::string::npos);
        EXPECT_NE(policy.find(pin), std::string::npos) << tag << " not pinned";
        // An external script has its code elsewhere, and the hash of its element text would say
        // nothing about it.
        EXPECT_FALSE(HtmlDoc::HasAttr(block, "src")) << "scripts are inline";
      }
    }
    EXPECT_GT(blocks, 0u);
    for (const std::string& element : doc.Elements()) {
      // Elements puts a space before each attribute, so " on" finds onclick or onerror but not
      // "value=on". It would also match a value with a word starting with "on" after a space,
      // which the sample data must avoid.
      EXPECT_EQ(element.find(" on"), std::string::npos) << element;
      // The leading space and the equals sign limit this to the attribute; a style element begins
      // its string with the tag name.
      EXPECT_EQ(element.find(" style="), std::string::npos) << element;
      EXPECT_EQ(element.find("javascript:"), std::string::npos) << element;
    }
  }
}

}  // namespace
}  // namespace inkloom::view
