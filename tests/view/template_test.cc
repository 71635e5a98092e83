// The engine on small page texts: where insertions may stand and which
// escaper each place gets, sections, comments and rendering errors.
#include "view/template.h"

#include <gtest/gtest.h>

#include <string>

namespace inkloom::view {

extern const std::string_view kMenu;  // the embedded page texts (generated pages.cc)
extern const std::string_view kViewer;

namespace {

// Renders `text` against one menu row holding `value` in every text field.
std::string RenderRow(std::string_view text, const std::string& value) {
  MenuViewModel m;
  m.Mangas.push_back({.ID = 7,
                      .Title = value,
                      .Number = value,
                      .LastNumber = value,
                      .LastTime = value,
                      .Url = value,
                      .ThumbnailUrl = value});
  auto t = Template::Parse("t", text);
  if (!t) return "parse error: " + t.error().message();
  std::string out;
  if (auto st = t->Render(m, out); !st) return out + "|render error: " + st.error().message();
  return out;
}

TEST(TemplateTest, EscaperFollowsThePlace) {
  struct Case {
    std::string text;
    std::string want;
  };
  const std::string v = "a b&'<";
  const Case cases[] = {
      {"{{range .Mangas}}<p>{{.Title}}</p>{{end}}", "<p>a b&amp;&#39;&lt;</p>"},
      {"{{range .Mangas}}<title>{{.Title}}</title>{{end}}", "<title>a b&amp;&#39;&lt;</title>"},
      {"{{range .Mangas}}<p class=\"{{.Title}}\"></p>{{end}}",
       "<p class=\"a b&amp;&#39;&lt;\"></p>"},
      {"{{range .Mangas}}<p title='x{{.Title}}'></p>{{end}}", "<p title='xa b&amp;&#39;&lt;'></p>"},
      {"{{range .Mangas}}<a href=\"/new/{{.Url}}\"></a>{{end}}",
       "<a href=\"/new/a%20b&amp;%27%3c\"></a>"},
      {"{{range .Mangas}}<img SRC=\"/img/{{.Url}}\">{{end}}",
       "<img SRC=\"/img/a%20b&amp;%27%3c\">"},
      {"{{range .Mangas}}<input value=\"{{.ID}}\">{{end}}", "<input value=\"7\">"},
      // A URL attribute after its value closed is an ordinary place again.
      {"{{range .Mangas}}<a href=\"/x\" alt=\"{{.Url}}\"></a>{{end}}",
       "<a href=\"/x\" alt=\"a b&amp;&#39;&lt;\"></a>"},
      {"{{range .Mangas}}<textarea>{{.Title}}</textarea>{{end}}",
       "<textarea>a b&amp;&#39;&lt;</textarea>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(RenderRow(c.text, v), c.want);
  }
}

TEST(TemplateTest, UnsafePlacesAreParseErrors) {
  const char* texts[] = {
      "<a href=\"{{.Url}}\">",             // could choose the scheme
      "<a href={{.Url}}>",                 // unquoted value
      "<p {{.Title}}>",                    // attribute name
      "<{{.Title}}>",                      // tag name
      "<p onclick=\"go('{{.Title}}')\">",  // script attribute
      "<p style=\"color: {{.Title}}\">",   // style attribute
      "<script>var x = '{{.Title}}';</script>",
      "<script></scripts>{{.Title}}</script>",  // still inside the script
      "<style>p { color: {{.Title}} }</style>",
      "<!-- {{.Title}} -->",
      "<img srcset=\"/a {{.Url}}\">",
      "<p>{{if .Title}}<b{{end}}>",                                 // branch ends inside a tag name
      "{{if .Title}}<p title=\"x\">{{else}}<p title=\"{{end}}\">",  // branches disagree
      "<p>{{if .Title}}<a href=\"/x{{end}}\">",  // section in one attribute, ends another
      "{{range .Mangas}}",                       // unclosed
      "{{end}}",
      "{{else}}",
      "{{.Title",
      "{{frobnicate .Title}}",
      "<p",  // the page ends inside a tag
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto t = Template::Parse("t", text);
    ASSERT_FALSE(t.has_value());
    EXPECT_TRUE(t.error().message().starts_with("t: line 1: ")) << t.error().message();
  }
}

TEST(TemplateTest, ConditionalsCompareBytesAndJoinInsideATag) {
  const std::string text =
      "<option value=\"dark\"{{if eq .Settings.theme.Value \"dark\"}} selected{{end}}>"
      "{{if .Settings.theme.Value}}set{{else}}unset{{end}}";
  auto t = Template::Parse("t", text);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  struct Case {
    const char* theme;  // nullptr: no setting stored
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "<option value=\"dark\">unset"},
      {"dark", "<option value=\"dark\" selected>set"},
      {"Dark", "<option value=\"dark\">set"},
      {"dark ", "<option value=\"dark\">set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.theme ? c.theme : "(none)");
    MenuViewModel m;
    if (c.theme) m.Settings["theme"] = {.Name = "theme", .Value = c.theme, .Default = c.theme};
    std::string out;
    ASSERT_TRUE(t->Render(m, out).has_value());
    EXPECT_EQ(out, c.want);
  }
}

TEST(TemplateTest, CommentsAndTrimMarkersLeaveNoTrace) {
  const std::string text =
      "<!DOCTYPE html>\n"
      "<!-- a note on its own line -->\n"
      "<style>\n"
      "  /* a rule note */\n"
      "  p { content: \"/* kept */\"; } /* trailing */\n"
      "</style>\n"
      "<p>a<!-- inline -->b</p>{{/* engine note */}}\n"
      "<ul>\n"
      "  {{- range .Mangas}}\n"
      "  <li>{{.Title}}</li>\n"
      "  {{- end}}\n"
      "</ul>\n";
  MenuViewModel m;
  m.Mangas.resize(2);
  m.Mangas[0].Title = "x";
  m.Mangas[1].Title = "y";
  auto t = Template::Parse("t", text);
  ASSERT_TRUE(t.has_value()) << t.error().message();
  std::string out;
  ASSERT_TRUE(t->Render(m, out).has_value());
  EXPECT_EQ(out,
            "<!DOCTYPE html>\n"
            "<style>\n"
            "  p { content: \"/* kept */\"; } \n"
            "</style>\n"
            "<p>ab</p>\n"
            "<ul>\n"
            "  <li>x</li>\n"
            "  <li>y</li>\n"
            "</ul>\n");
}

TEST(TemplateTest, RenderErrorStopsOutputWhereItHappens) {
  auto t = Template::Parse("viewer", "<head>\n<title>{{.Title}}</title>\n<p>{{.Title}}</p>");
  ASSERT_TRUE(t.has_value());
  std::string out = "kept:";
  auto st = t->Render(static_cast<const ImageViewModel*>(nullptr), out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(out, "kept:<head>\n<title>");
  EXPECT_EQ(st.error().message(), "viewer: line 2: no view model to read .Title from");

  // A field the view model does not have is found at render time.
  auto bad = Template::Parse("t", "<p>{{.Nope}}</p>");
  ASSERT_TRUE(bad.has_value());
  out.clear();
  st = bad->Render(ImageViewModel{}, out);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(out, "<p>");
  EXPECT_EQ(st.error().message(), "t: line 1: ImageViewModel has no field Nope");
}

// Cut pages stop in every state of the analysis; each must give a template
// or an error, never a crash or a template that cannot render.
TEST(TemplateTest, EveryPrefixOfThePagesParsesOrFailsCleanly) {
  MenuViewModel menu;
  menu.Mangas.resize(2);
  ImageViewModel viewer{.Title = "t", .Images = {{.Path = "p", .Index = 0}}};
  int parsed = 0;
  for (std::string_view page : {kMenu, kViewer}) {
    for (size_t n = 0; n <= page.size(); ++n) {
      auto t = Template::Parse("cut", page.substr(0, n));
      if (!t) continue;
      ++parsed;
      std::string out;
      EXPECT_TRUE((page == kMenu ? t->Render(menu, out) : t->Render(viewer, out)).has_value())
          << "prefix of " << n << " bytes";
    }
  }
  EXPECT_GT(parsed, 2);  // at least the empty and the whole pages
}

}  // namespace
}  // namespace inkloom::view
