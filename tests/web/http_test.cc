// Request helpers without a socket: paths, escapes, forms, cookies, reply
// forms and content sniffing.
#include <gtest/gtest.h>

#include <string>

#include "web/http.h"

namespace inkloom::web {
namespace {

// Pins down request parsing and reply building by calling the functions directly on hand-filled
// objects. Most tests walk a table: a row supplies the input, the call runs, and the result is
// compared with the row's expected value, with the row's name or input attached to a failure. Form
// and cookie checks set headers and Body before asking for a value, while reply checks look at
// status, headers and Body() afterwards. The tests share no mutable state, so their order does not
// matter.
TEST(HttpTest, CleanPath) {
  // A final slash is kept just where the input ends with one: /a/b/.. gives /a, but /a/b/../ gives
  // /a/. Going up from the root stays at the root. Escapes are not decoded first, so /a%2F..%2Fb
  // counts as a single segment and its dots remove nothing.
  const std::pair<std::string, std::string> cases[] = {
      {"", "/"},
      {"/", "/"},
      {"a", "/a"},
      {"//", "/"},
      {"/a//b", "/a/b"},
      {"/a/./b/", "/a/b/"},
      {"/a/../b", "/b"},
      {"/../a", "/a"},
      {"/a/b/..", "/a"},
      {"/a/b/../", "/a/"},
      {"/a%2F..%2Fb", "/a%2F..%2Fb"},
      {"/new//title/x/", "/new/title/x/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(HttpTest, Unescape) {
  EXPECT_EQ(Unescape("a%2Fb", false), "a/b");
  // The flag selects the form rule that a plus stands for a space; without it a plus is an
  // ordinary character.
  EXPECT_EQ(Unescape("a+b", false), "a+b");
  EXPECT_EQ(Unescape("a+b", true), "a b");
  EXPECT_EQ(Unescape("%c3%A9", false), "\xc3\xa9");
  // A percent sign needs two hex digits after it. One bad escape voids the whole result, so a%g0
  // yields no value rather than a bare a.
  for (const char* bad : {"%", "%2", "%zz", "a%g0"})
    EXPECT_EQ(Unescape(bad, false), std::nullopt) << bad;
}

struct FormCase {
  std::string name;
  std::string method;
  // When this is empty the loop adds no Content-Type header, which is not the same as sending an
  // empty one.
  std::string content_type;
  std::string body;
  std::string field;
  // An empty string stands for a missing field as well as for a field with an empty value.
  std::string want;
};

// The line end before a delimiter belongs to the delimiter, so the value of the last part ends at
// b. The line in its middle starts with --XyZ but runs on, so it must not close the part. Text
// before the first delimiter is no part of any value.
constexpr char kMultipart[] =
    "preamble\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"subUrl\"\r\n"
    "\r\n"
    "123-some-title/456-ch_7\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"file\"; filename=\"a.txt\"\r\n"
    "Content-Type: text/plain\r\n"
    "\r\n"
    "file body\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"empty\"\r\n"
    "\r\n"
    "\r\n"
    "--XyZ\r\n"
    "Content-Disposition: form-data; name=\"lines\"\r\n"
    "\r\n"
    "a\r\n--XyZnot a boundary\r\nb\r\n"
    "--XyZ--\r\n";

TEST(HttpTest, FormValue) {
  const std::string url = "application/x-www-form-urlencoded";
  // Pairs are split at & alone: a=1;b=2&c=3 makes two pairs, and the first is dropped for its
  // semicolon, so a reads as empty instead of 1. A bad escape likewise costs just its own pair.
  // The unterminated multipart row does hold v, but without a closing delimiter no value is
  // reported.
  const FormCase cases[] = {
      {"plain", "POST", url, "subUrl=123-a%2Fb&x=1", "subUrl", "123-a/b"},
      {"first of repeated", "POST", url, "a=1&a=2", "a", "1"},
      {"plus is space", "POST", url, "a+b=c+d", "a b", "c d"},
      {"bad escape skips the pair", "POST", url, "a=%zz&b=2", "a", ""},
      {"bad escape keeps the rest", "POST", url, "a=%zz&b=2", "b", "2"},
      {"semicolon pair skipped", "POST", url, "a=1;b=2&c=3", "a", ""},
      {"key without value", "POST", url, "a&b=", "a", ""},
      {"missing field", "POST", url, "a=1", "b", ""},
      {"media type parameters", "POST", url + "; charset=utf-8", "a=1", "a", "1"},
      {"media type case", "POST", "Application/X-WWW-Form-Urlencoded", "a=1", "a", "1"},
      {"PUT", "PUT", url, "a=1", "a", "1"},
      {"PATCH", "PATCH", url, "a=1", "a", "1"},
      {"GET body ignored", "GET", url, "a=1", "a", ""},
      {"DELETE body ignored", "DELETE", url, "a=1", "a", ""},
      {"no content type", "POST", "", "a=1", "a", ""},
      {"other content type", "POST", "text/plain", "a=1", "a", ""},
      {"malformed content type", "POST", "application/x-www-form-urlencoded; =", "a=1", "a", ""},
      {"multipart value", "POST", "multipart/form-data; boundary=XyZ", kMultipart, "subUrl",
       "123-some-title/456-ch_7"},
      {"multipart file is no value", "POST", "multipart/form-data; boundary=XyZ", kMultipart,
       "file", ""},
      {"multipart empty value", "POST", "multipart/form-data; boundary=XyZ", kMultipart, "empty",
       ""},
      {"multipart boundary-like line", "POST", "multipart/form-data; boundary=XyZ", kMultipart,
       "lines", "a\r\n--XyZnot a boundary\r\nb"},
      {"multipart quoted boundary", "POST", "multipart/form-data; boundary=\"XyZ\"", kMultipart,
       "subUrl", "123-some-title/456-ch_7"},
      {"multipart LF only", "POST", "multipart/form-data; boundary=b",
       "--b\nContent-Disposition: form-data; name=\"a\"\n\nv\n--b--\n", "a", "v"},
      {"multipart unterminated", "POST", "multipart/form-data; boundary=b",
       "--b\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nv", "a", ""},
      {"multipart without boundary", "POST", "multipart/form-data", kMultipart, "subUrl", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request r;
    r.Method = c.method;
    if (!c.content_type.empty()) r.Header.Add("Content-Type", c.content_type);
    r.Body = c.body;
    EXPECT_EQ(r.FormValue(c.field), c.want);
  }
}

TEST(HttpTest, FormValueNeverReadsQueryOrOversizedBodies) {
  Request r;
  r.Method = "POST";
  // The field sits in the target and the query while Body stays empty, so an answer of x would
  // mean the query was read.
  r.Target = "/new/?subUrl=x";
  r.RawQuery = "subUrl=x";
  r.Header.Add("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_EQ(r.FormValue("subUrl"), "");

  Request big;
  big.Method = "POST";
  big.Header.Add("Content-Type", "application/x-www-form-urlencoded");
  // The good pair stands at the front and the body runs 4 bytes past kMaxFormBody, so an empty
  // answer shows that the body is refused, not cut at the limit and parsed.
  big.Body = "a=1&" + std::string(kMaxFormBody, 'x');
  EXPECT_EQ(big.FormValue("a"), "");
  Request flagged;
  flagged.Method = "POST";
  flagged.Header.Add("Content-Type", "application/x-www-form-urlencoded");
  flagged.Body = "a=1";
  // This short body would give 1 by itself; the flag alone has to prevent that.
  flagged.BodyTooLarge = true;
  EXPECT_EQ(flagged.FormValue("a"), "");
}

TEST(HttpTest, SessionCookie) {
  struct Case {
    std::vector<std::string> headers;
    std::optional<std::string> want;
  };
  // A cookie with a forbidden character in its value is passed over and the search goes on, into
  // the next header if need be: a\b in the first header leaves second as the answer. Names match
  // by case. An empty value still counts as found, unlike nullopt.
  const Case cases[] = {
      {{"session=abc"}, "abc"},
      {{"a=1; session=abc; b=2"}, "abc"},
      {{"  session=abc  "}, "abc"},
      {{"session=\"abc\""}, "abc"},
      {{"session="}, ""},
      {{"session=a\"b; session=good"}, "good"},
      {{"session=a\\b", "session=second"}, "second"},
      {{"bad name=1; session=x"}, "x"},
      {{"x=1", "session=t2"}, "t2"},
      {{"Session=abc"}, std::nullopt},
      {{"sessionabc"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    std::string trace;
    for (auto& h : c.headers) trace += "[" + h + "]";
    SCOPED_TRACE(trace);
    Request r;
    for (auto& h : c.headers) r.Header.Add("Cookie", h);
    auto got = r.GetCookie("session");
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->Value, *c.want);
    } else {
      // error() may be read only when the result holds no value, so this must stop the test before
      // the next line.
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(kNoCookie));
    }
  }
}

TEST(HttpTest, RedirectForms) {
  struct Case {
    std::string method;
    std::string target;
    int status;
    std::string location;
    std::string content_type;
    std::string body;
  };
  // Location is percent-encoded, so CR and LF become %0D%0A and cannot start a header of their
  // own. The link in the body is HTML-escaped instead and keeps the raw UTF-8 bytes. GET gets type
  // and body, HEAD the type alone, POST neither.
  const Case cases[] = {
      {"GET", "/login", 307, "/login", "text/html; charset=utf-8",
       "<a href=\"/login\">Temporary Redirect</a>.\n\n"},
      {"HEAD", "/login", 307, "/login", "text/html; charset=utf-8", ""},
      {"POST", "/login", 307, "/login", "", ""},
      {"GET", "/current/?a=1&b='<\">'", 301, "/current/?a=1&b='<\">'", "text/html; charset=utf-8",
       "<a href=\"/current/?a=1&amp;b=&#39;&lt;&#34;&gt;&#39;\">Moved Permanently</a>.\n\n"},
      {"GET", "/caf\xc3\xa9/", 301, "/caf%C3%A9/", "text/html; charset=utf-8",
       "<a href=\"/caf\xc3\xa9/\">Moved Permanently</a>.\n\n"},
      {"POST", "/a\r\nSet-Cookie: x=1", 307, "/a%0D%0ASet-Cookie: x=1", "", ""},
      {"GET", "/a/./b/../c/", 307, "/a/c/", "text/html; charset=utf-8",
       "<a href=\"/a/c/\">Temporary Redirect</a>.\n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r;
    r.Method = c.method;
    r.Path = "/x";
    Response w;
    Redirect(w, r, c.target, c.status);
    EXPECT_EQ(w.Status, c.status);
    EXPECT_EQ(w.Header.Get("Location"), c.location);
    EXPECT_EQ(w.Header.Get("Content-Type"), c.content_type);
    EXPECT_EQ(w.Body(), c.body);
  }
  // The 42-byte body of the redirect to the login page.
  Request r;
  r.Method = "GET";
  Response w;
  Redirect(w, r, "/login", kStatusTemporaryRedirect);
  // The link markup around the target takes 9 + 2 + 4 bytes, /login 6, Temporary Redirect 18, and
  // the full stop with two newlines 3, which makes 42.
  EXPECT_EQ(w.Body().size(), 42u);
}

TEST(HttpTest, RedirectKeepsAContentTypeAlreadySet) {
  Request r;
  r.Method = "GET";
  Response w;
  // Set before the call, because Redirect decides by what the header already holds: a GET would
  // otherwise get the HTML type and the link body.
  w.Header.Set("Content-Type", "text/plain");
  Redirect(w, r, "/", kStatusTemporaryRedirect);
  EXPECT_EQ(w.Header.Get("Content-Type"), "text/plain");
  EXPECT_EQ(w.Body(), "");
}

TEST(HttpTest, ErrorForm) {
  Response w;
  // Text already in the body shows that Error replaces it rather than appending to it.
  w.Write("partial page");
  Error(w, "server error", kStatusInternalServerError);
  EXPECT_EQ(w.Status, 500);
  EXPECT_EQ(w.Header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.Body(), "server error\n");
}

TEST(HttpTest, DetectContentType) {
  // Rows with zero bytes pass an explicit length, since a string built from a bare literal would
  // end at the first zero. HTML is matched after leading white space and without regard to case,
  // but the name must end there: htmlx falls back to plain text. A single control byte, as in
  // ab\x01, makes the data binary.
  const std::pair<std::string, std::string> cases[] = {
      {"<!DOCTYPE html>\n<html>", "text/html; charset=utf-8"},
      {"\n  <!doctype HTML>", "text/html; charset=utf-8"},
      {"<html><body>", "text/html; charset=utf-8"},
      {"<!DOCTYPE htmlx", "text/plain; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"hello", "text/plain; charset=utf-8"},
      {"", "text/plain; charset=utf-8"},
      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a....", "image/gif"},
      {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
      {std::string("\0\0\1\0\1\0", 6), "image/x-icon"},
      {std::string("ab\x01", 3), "application/octet-stream"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(DetectContentType(in), want) << in;
}

TEST(HttpTest, SharedBodyIsNotCopied) {
  auto bytes = std::make_shared<const std::string>("image bytes");
  Response w;
  w.SetSharedBody(bytes);
  // Compares addresses, not text: an equal copy would fail here.
  EXPECT_EQ(w.Body().data(), bytes->data());
  w.Write("!");  // appending makes a body of its own
  EXPECT_EQ(w.Body(), "image bytes!");
  // The shared string may serve other holders, so the append must not reach it.
  EXPECT_EQ(*bytes, "image bytes");
}

}  // namespace
}  // namespace inkloom::web
