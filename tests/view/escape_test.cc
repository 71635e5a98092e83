// The two escapers, as one table per escaper.
#include "view/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace inkloom::view {
namespace {

// Feeds each table input to AppendHtmlEscaped and AppendUrlEscaped and compares both outputs
// exactly, so a row shows how the same bytes differ by place: a space stays as it is in HTML text
// and becomes %20 in a URL.
struct Case {
  std::string in;
  std::string html;  // AppendHtmlEscaped
  std::string url;   // AppendUrlEscaped
};

TEST(EscapeTest, HtmlAndUrlTable) {
  using namespace std::string_literals;
  // The s suffix keeps the zero byte, where a plain literal would end when made a std::string. In
  // URLs a percent sign is kept only before two hex digits: %41 stays, %zz becomes %25zz.
  const Case cases[] = {
      {"", "", ""},
      {"plain", "plain", "plain"},
      {"\"", "&#34;", "%22"},
      {"&", "&amp;", "&amp;"},
      {"'", "&#39;", "%27"},
      {"+", "&#43;", "&#43;"},
      {"<", "&lt;", "%3c"},
      {">", "&gt;", "%3e"},
      {"a\0b"s,
       "a\xEF\xBF\xBD"
       "b",
       "a%00b"},
      {"One Piece – ch 7", "One Piece – ch 7", "One%20Piece%20%e2%80%93%20ch%207"},
      {"日本", "日本", "%e6%97%a5%e6%9c%ac"},
      {"/title/12-a/34-b", "/title/12-a/34-b", "/title/12-a/34-b"},
      {"a b", "a b", "a%20b"},
      {"%41", "%41", "%41"},
      {"%zz", "%zz", "%25zz"},
      {"%4", "%4", "%254"},
      {"100%", "100%", "100%25"},
      {"-._~!#$*,/:;=?@[]", "-._~!#$*,/:;=?@[]", "-._~!#$*,/:;=?@[]"},
      {"()\\^`{|}", "()\\^`{|}", "%28%29%5c%5e%60%7b%7c%7d"},
      {"\t\n\x7f", "\t\n\x7f", "%09%0a%7f"},
      {"a&b=c+d", "a&amp;b=c&#43;d", "a&amp;b=c&#43;d"},
      {"Tom & Jerry's <3>", "Tom &amp; Jerry&#39;s &lt;3&gt;", "Tom%20&amp;%20Jerry%27s%20%3c3%3e"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("input: " + c.in);
    // The prefix shows that the escapers append and leave the string's earlier content alone.
    std::string html = "pre:";
    AppendHtmlEscaped(c.in, html);
    EXPECT_EQ(html, "pre:" + c.html);
    std::string url = "pre:";
    AppendUrlEscaped(c.in, url);
    EXPECT_EQ(url, "pre:" + c.url);
  }
}

}  // namespace
}  // namespace inkloom::view
