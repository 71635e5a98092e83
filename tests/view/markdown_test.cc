// Descriptions in Markdown as the site writes them: shown as HTML that can
// do no harm.
#include "view/markdown.h"

#include <gtest/gtest.h>

namespace inkloom::view {
namespace {

TEST(Markdown, RendersTheSitesMarkupAndNothingThatCouldRun) {
  struct Case {
    const char* markdown;
    const char* want;  // the whole HTML
  };
  const Case cases[] = {
      {"**bold** and *it*", "<p><strong>bold</strong> and <em>it</em></p>\n"},
      {"[site](https://example.org/a?b=1&c=2)",
       "<p><a href=\"https://example.org/a?b=1&amp;c=2\">site</a></p>\n"},
      {"a\n\n___\n\nb", "<p>a</p>\n<hr />\n<p>b</p>\n"},
      // Only web links stay links; the rest is their text.
      {"[x](javascript:alert(1)) [y](/local) [z](data:text/html,hi)", "<p>x y z</p>\n"},
      // No images: their alternative text, inside a link too.
      {"![cover](https://example.org/c.png)", "<p>cover</p>\n"},
      {"[![alt](http://e/i.png)](http://e/)", "<p><a href=\"http://e/\">alt</a></p>\n"},
      // Raw HTML off: left out, blocks and inline alike.
      {"<script>alert(1)</script>\n\nok <b>x</b> <img src=x onerror=alert(1)>", "<p>ok x </p>\n"},
      {"5 < 6 & \"q\"", "<p>5 &lt; 6 &amp; &quot;q&quot;</p>\n"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    EXPECT_EQ(MarkdownToSafeHtml(c.markdown).html(), c.want);
  }
}

}  // namespace
}  // namespace inkloom::view
