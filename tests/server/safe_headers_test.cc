// What leaves the reader: bytes of a site only as an image of a fixed type
// (covers, page images, thumbnails), never as a document; every page with
// its Content-Security-Policy and the headers that keep it out of frames;
// cover keys that no other site can work out. Over real HTTP against the
// fake site and a real SQLite file.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "common/sha256.h"
#include "menu_rig.h"
#include "server/covers.h"
#include "server/safe_headers.h"
#include "view/views.h"

namespace inkloom::server {
namespace {

using testing::HostLine;
using testing::MenuRig;
using testing::RawClient;
using testing::RawResponse;

constexpr int64_t kMoonlit = 110100;

// A request with extra header lines (Fetch Metadata, another Host).
RawResponse Send(uint16_t port, const std::string& target, const std::string& headers,
                 const std::string& cookie = "", const std::string& method = "GET") {
  RawClient c(port);
  std::string req = method + " " + target + " HTTP/1.1\r\n" + headers;
  if (!cookie.empty()) req += "Cookie: session=" + cookie + "\r\n";
  if (method == "POST") req += "Content-Length: 0\r\n";
  return c.RoundTrip(req + "\r\n").value_or(RawResponse{});
}

const std::string kCrossNav =
    "Sec-Fetch-Site: cross-site\r\nSec-Fetch-Mode: navigate\r\nSec-Fetch-Dest: document\r\n";

struct Body {
  const char* name;
  std::string bytes;
  const char* type;  // nullptr: refused
};

// The leading bytes are all that decide; the rest stands for the image.
const std::vector<Body>& Bodies() {
  static const std::vector<Body> bodies = {
      {"HTML page", "<!DOCTYPE html><html><script>alert(document.domain)</script></html>", nullptr},
      {"HTML without doctype", "<html><body onload=alert(1)>", nullptr},
      {"XML", "<?xml version=\"1.0\"?><x:script xmlns:x=\"http://www.w3.org/1999/xhtml\"/>",
       nullptr},
      {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\" onload=\"alert(1)\"/>", nullptr},
      {"plain text", "Service temporarily unavailable", nullptr},
      {"empty", "", nullptr},
      {"PDF", "%PDF-1.7\n", nullptr},
      {"RIFF but audio", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), nullptr},
      {"HEIC, not AVIF",
       std::string("\0\0\0\x18"
                   "ftypheic\0\0\0\0mif1heic",
                   24),
       nullptr},
      {"JPEG", std::string("\xFF\xD8\xFF\xE0\0\x10JFIF\0", 11) + std::string(64, 'j'),
       "image/jpeg"},
      {"PNG", std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16) + std::string(64, 'p'), "image/png"},
      {"WebP", std::string("RIFF\x40\0\0\0WEBPVP8 ", 16) + std::string(64, 'w'), "image/webp"},
      {"GIF", std::string("GIF89a\x01\0\x01\0", 10) + std::string(64, 'g'), "image/gif"},
      {"AVIF",
       std::string("\0\0\0\x1C"
                   "ftypavif\0\0\0\0avifmif1miaf",
                   28) +
           std::string(64, 'a'),
       "image/avif"},
      {"AVIF as compatible brand",
       std::string("\0\0\0\x1C"
                   "ftypmif1\0\0\0\0mif1avifmiaf",
                   28) +
           std::string(64, 'a'),
       "image/avif"},
  };
  return bodies;
}

std::string Hex(const Digest& d) {
  std::string out;
  for (uint8_t b : d) out += fmt::format("{:02x}", b);
  return out;
}

// The published test vectors (FIPS 180-4 examples, RFC 4231 cases 2 and 6):
// short, two-block and long messages, a short key and one longer than a block.
TEST(Sha256Test, PublishedVectors) {
  EXPECT_EQ(Hex(Sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hex(Sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(Hex(Sha256("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq")),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(Hex(Sha256(std::string(1000000, 'a'))),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(Hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Hex(HmacSha256(std::string(131, '\xaa'),
                           "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
  EXPECT_EQ(Base64(Sha256("abc")), "ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=");
}

TEST(ImageTypeTest, OnlyTheFiveImageTypesFromTheLeadingBytes) {
  for (const auto& b : Bodies()) {
    const auto type = ImageType(b.bytes);
    EXPECT_EQ(type.value_or("refused"), b.type ? b.type : "refused") << b.name;
  }
}

void ExpectImageHeaders(const RawResponse& r, std::string_view type) {
  EXPECT_EQ(r.Get("Content-Type"), type);
  EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Get("Content-Security-Policy"), kImagePolicy);
  EXPECT_EQ(r.Get("X-Frame-Options"), "DENY");
}

// A title page outside the library shows the site's cover through the
// reader: whatever that address answers, only an image leaves, with its own
// type. The same bytes as page images leave as "image/webp".
TEST(SiteBytesTest, CoversAndImagesLeaveOnlyAsImages) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string thumb = "/thumb/110100.bmp";
  for (size_t i = 0; i < Bodies().size(); ++i) {
    const Body& b = Bodies()[i];
    SCOPED_TRACE(b.name);
    // The site claims an image whatever it sends.
    rig.site().SetFault(thumb, {.body = b.bytes, .content_type = "image/jpeg"});
    const std::string cookie = rig.Login();  // a new session: the cover is fetched anew
    RawResponse page = rig.Send("GET", "/series/title/110100", cookie);
    std::smatch m;
    ASSERT_TRUE(
        std::regex_search(page.body, m, std::regex("class=\"cover\" src=\"(/cover/[0-9a-f]+/)\"")))
        << page.body;
    RawResponse cover = rig.Send("GET", m[1].str(), cookie);

    auto& store = rig.server().ImageBuffers;
    const std::vector<std::string> urls = {fmt::format("https://img.example/x/page-{}", i)};
    auto load = store.StartChapter(fmt::format("/title/x/{}", i), urls);
    const std::string key = load.keys()[0];
    std::vector<ImageStore::NewPage> pages = {{std::make_shared<const std::string>(b.bytes)}};
    store.AddChapter(load, pages, /*hold=*/false);
    RawResponse image = rig.Send("GET", "/img/" + key + "/");
    if (!b.type) {
      EXPECT_EQ(cover.status, 502);
      EXPECT_EQ(cover.body, "");
      EXPECT_EQ(cover.Get("Content-Type"), std::nullopt);
      EXPECT_EQ(image.status, 502);
      EXPECT_EQ(image.body, "");
      EXPECT_EQ(image.Get("Content-Type"), std::nullopt);
      continue;
    }
    EXPECT_EQ(cover.status, 200);
    EXPECT_TRUE(cover.body == b.bytes);
    ExpectImageHeaders(cover, b.type);
    EXPECT_EQ(image.status, 200);
    EXPECT_TRUE(image.body == b.bytes);
    ExpectImageHeaders(image, "image/webp");
  }
}

// A thumbnail address that answers a page with status 200: nothing is kept,
// neither in memory nor in the title's record (which is never fetched again).
TEST(SiteBytesTest, AThumbnailThatIsNoImageIsNotKept) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  rig.site().SetFault("/thumb/110100.bmp", {.body = "<html><script>alert(1)</script></html>"});
  rig.AddReading(1, {kMoonlit, "moonlit-harbor", std::nullopt, "100"});
  const std::string cookie = rig.Login();
  RawResponse menu = rig.Send("GET", "/", cookie);
  EXPECT_EQ(menu.status, 200);
  EXPECT_FALSE(rig.HasImage(std::to_string(kMoonlit)));
  EXPECT_FALSE(rig.Definition(kMoonlit).Thumbnail.has_value());
}

// The keys of covers are a keyed hash of their address: the same within one
// reader (a page shown again keeps its covers), different in another, and
// not the plain hash of the public address that any page could compute.
TEST(CoverKeyTest, NotGuessableFromTheAddress) {
  const std::string address = "https://uploads.example/covers/a/b.jpg.256.jpg";
  CoverStore one, two;
  int owner_a = 0, owner_b = 0;
  const std::string key = one.Show(&owner_a, {address}).keys.at(0);
  EXPECT_EQ(one.Show(&owner_b, {address}).keys.at(0), key);
  EXPECT_NE(two.Show(&owner_a, {address}).keys.at(0), key);
  uint64_t fnv = 1469598103934665603ULL;  // what the keys were once
  for (unsigned char c : address) fnv = (fnv ^ c) * 1099511628211ULL;
  EXPECT_NE(key, fmt::format("{:016x}", fnv));
  EXPECT_GE(key.size(), 32u) << "128 bits";
}

// Every page the reader sends, its own fixed pages and redirects included,
// carries the pages' policy; images carry theirs; all keep out of frames.
TEST(AnswerHeadersTest, EveryPageAndEveryImage) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  rig.Read(cookie, 2000001);
  std::smatch page_image;
  const std::string viewer = rig.Send("GET", "/current/", cookie).body;
  ASSERT_TRUE(std::regex_search(viewer, page_image, std::regex("<img src=\"(/img/[^\"]+/)\"")))
      << viewer;
  rig.server().ImageBuffers.PutThumbnail(
      110100, std::make_shared<const std::string>(rig.site().ThumbnailBytes(kMoonlit)));
  const uint16_t port = rig.port();
  const std::string own = HostLine(port);
  const std::string chapter = rig.site().ChapterSubUrl(2000002);
  struct Case {
    std::string name, target, headers;
    bool with_cookie;
    int status;
    bool image = false;
    std::string method = "GET";
  };
  const std::vector<Case> cases = {
      {"menu", "/", own, true, 200},
      {"viewer", "/current/", own, true, 200},
      {"title page", "/series/title/110100", own, true, 200},
      {"search field", "/search", own, true, 200},
      {"error page", "/series/999999", own, true, 404},
      {"redirect to the login", "/", own, false, 307},
      {"router's redirect", "/current", own, true, 301},
      {"open this chapter?", "/new" + chapter, own + kCrossNav, true, 200},
      {"continue to the search?", "/search?q=moon", own + kCrossNav, true, 200},
      {"continue to this title?", "/series/title/110100", own + kCrossNav, true, 200},
      {"refused", "/setting/", own + "Origin: http://evil.example\r\n", true, 403, false, "POST"},
      {"other host", "/", "Host: evil.example\r\n", true, 421},
      {"loading state", "/loading", own, true, 200},
      {"thumbnail", "/img/110100/", own, true, 200, true},
      {"page image", page_image[1].str(), own, true, 200, true},
      {"icon", "/favicon.ico", own, false, 200, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawResponse r = Send(port, c.target, c.headers, c.with_cookie ? cookie : "", c.method);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(r.Get("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(r.Count("Content-Security-Policy"), 1);
    if (c.image) {
      EXPECT_EQ(r.Get("Content-Type"), "image/webp");
      EXPECT_EQ(r.Get("Content-Security-Policy"), kImagePolicy);
    } else {
      EXPECT_EQ(r.Get("Content-Security-Policy"), view::PageSecurityPolicy());
    }
  }
}

// A link from another site to a search or a title's page asks the site for
// nothing until the user continues from the reader's own page.
TEST(ContinuePageTest, LinksFromElsewhereAskTheSiteNothing) {
  MenuRig rig;
  ASSERT_TRUE(rig.ok());
  const std::string cookie = rig.Login();
  const uint16_t port = rig.port();
  const std::string own = HostLine(port);
  rig.site().ClearLog();

  RawResponse title = Send(port, "/series/title/110100", own + kCrossNav, cookie);
  EXPECT_EQ(title.status, 200);
  EXPECT_NE(title.body.find("<h1>Continue to this title?</h1>"), std::string::npos) << title.body;
  EXPECT_NE(title.body.find("<a id=\"continue\" href=\"/series/title/110100\">"
                            "Continue to the title</a>"),
            std::string::npos)
      << title.body;
  RawResponse search = Send(port, "/search?q=%3Cb%3Emoon&page=2", own + kCrossNav, cookie);
  EXPECT_NE(search.body.find("<h1>Continue to the search?</h1>"), std::string::npos);
  EXPECT_NE(search.body.find("to search for \u201c&lt;b&gt;moon\u201d."), std::string::npos)
      << search.body;
  EXPECT_NE(search.body.find("href=\"/search?q=%3Cb%3Emoon&amp;page=2\""), std::string::npos)
      << search.body;
  EXPECT_EQ(rig.site().Log(), std::vector<std::string>{}) << "the site was asked";
  EXPECT_EQ(rig.server().Covers.HeldBytes(), 0u);

  // A blank search asks nothing: the field alone, as from the reader's pages.
  RawResponse blank = Send(port, "/search?q=+", own + kCrossNav, cookie);
  EXPECT_EQ(blank.body.find("Continue to"), std::string::npos) << blank.body;
  EXPECT_NE(blank.body.find("name=\"q\""), std::string::npos) << blank.body;

  // Images are not for other sites at all, navigations included.
  EXPECT_EQ(Send(port, "/cover/0123456789abcdef0123456789abcdef/", own + kCrossNav, cookie).status,
            403);
  EXPECT_EQ(Send(port, "/img/110100/", own + kCrossNav, cookie).status, 403);
  EXPECT_EQ(Send(port, "/favicon.ico", own + kCrossNav).status, 403);

  // The user's own click on Continue (same origin) shows the title.
  RawResponse shown = Send(port, "/series/title/110100",
                           own +
                               "Sec-Fetch-Site: same-origin\r\nSec-Fetch-Mode: navigate\r\n"
                               "Sec-Fetch-Dest: document\r\n",
                           cookie);
  EXPECT_NE(shown.body.find("Moonlit Harbor"), std::string::npos) << shown.body;
}

}  // namespace
}  // namespace inkloom::server
