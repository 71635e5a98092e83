// Hostile requests against a running server: each gets a clear status or a
// closed connection, and a normal reading round trip works right after it.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"

namespace inkloom::robust {
namespace {

using namespace std::string_literals;

// Each test gets its own server, started before its body runs. Tests that need a session call
// Login themselves, which leaves the token in cookie_.
class BadInputTest : public ServerFixture {
 protected:
  void SetUp() override { StartServer(); }
};

TEST_F(BadInputTest, MalformedRequestsGetAStatusOrAClose) {
  Login();
  const std::string cookie = "Cookie: session=" + cookie_ + "\r\n";
  // Two mebibytes (2 << 20 bytes), used once as a plain header and once as a cookie value.
  const std::string big_header(2 << 20, 'a');
  struct Case {
    std::string name;
    std::string raw;
    bool may_close;  // closing without a reply is an acceptable answer
  };
  // Where may_close is false, the request can be read to its end and only its contents are bad, so
  // a reply is required. The stated body lengths of 14 and 15 are exact for that reason: a wrong
  // length would test the framing instead of the form decoding. The NUL in the path needs the s
  // suffix, since a plain literal would end there when made into a string.
  const std::vector<Case> cases = {
      {"oversized header",
       "GET / HTTP/1.1\r\n" + HostLine(port()) + "X-Big: " + big_header + "\r\n\r\n", true},
      {"oversized cookie",
       "GET / HTTP/1.1\r\n" + HostLine(port()) + "Cookie: session=" + big_header + "\r\n\r\n",
       true},
      {"ten thousand headers",
       [this] {
         std::string r = "GET / HTTP/1.1\r\n" + HostLine(port());
         for (int i = 0; i < 10000; ++i) r += "X-H" + std::to_string(i) + ": v\r\n";
         return r + "\r\n";
       }(),
       true},
      {"NUL in path", "GET /cur\0rent/ HTTP/1.1\r\n"s + HostLine(port()) + "\r\n"s, true},
      {"escaped NUL in path", "GET /img/a%00b/ HTTP/1.1\r\n" + HostLine(port()) + cookie + "\r\n",
       false},
      {"invalid escapes in path values",
       "GET /new/title/%zz-a/%g1-ch_%ff HTTP/1.1\r\n" + HostLine(port()) + cookie + "\r\n", false},
      {"invalid escapes in query",
       "GET /?%zz=%%% HTTP/1.1\r\n" + HostLine(port()) + cookie + "\r\n", false},
      {"invalid escapes in form",
       "POST /new/ HTTP/1.1\r\n" + HostLine(port()) + cookie +
           "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: "
           "14\r\n\r\nsubUrl=%zz%4%%",
       false},
      {"garbage request line", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", true},
      {"bad content length",
       "POST /next HTTP/1.1\r\n" + HostLine(port()) + "Content-Length: -5\r\n\r\n", true},
      {"huge content length",
       "POST /next HTTP/1.1\r\n" + HostLine(port()) +
           "Content-Length: 99999999999999999999\r\n\r\n",
       true},
      {"bad chunked body",
       "POST /setting/ HTTP/1.1\r\n" + HostLine(port()) +
           "Transfer-Encoding: "
           "chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n",
       true},
      {"broken multipart",
       "POST /delete HTTP/1.1\r\n" + HostLine(port()) + cookie +
           "Content-Type: multipart/form-data; boundary=B\r\nContent-Length: "
           "15\r\n\r\n--B\r\nnope\r\n--B-",
       false},
      {"non-UTF-8 cookie value",
       "GET / HTTP/1.1\r\n" + HostLine(port()) + "Cookie: session=\xff\xfe\xc3\x28\r\n\r\n", false},
      {"cookie with controls",
       "GET / HTTP/1.1\r\n" + HostLine(port()) + "Cookie: session=\x01\x7f; a\r\n\r\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Send(c.raw);
    if (!r) {
      EXPECT_TRUE(c.may_close) << "closed without a reply";
    } else {
      EXPECT_GE(r->status, 200);
      // Which status comes back is left open, but a 500 would mean that the bad input reached code
      // that did not expect it.
      EXPECT_NE(r->status, 500);
    }
    // Asked after each case, not once at the end, so that damage shows up under the name of the
    // request that caused it.
    ExpectHealthy();
  }
}

// There is no Login here: a cookie value that cannot be a session counts as no session, and the
// reader is sent to the login page instead of getting an error. Unlike some cases above, closing
// without a reply is not accepted.
TEST_F(BadInputTest, BadCookiesLeadToLogin) {
  for (const std::string& value :
       std::vector<std::string>{"\xff\xfe", "\"unterminated", "a b", "", std::string(5000, 'z')}) {
    // Cut to 20 bytes so that the value of 5000 letters does not flood the output.
    SCOPED_TRACE(value.substr(0, 20));
    auto r = Send("GET /current/ HTTP/1.1\r\n" + HostLine(port()) + "Cookie: session=" + value +
                  "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 307);
    EXPECT_EQ(r->Get("Location").value_or(""), "/login");
  }
}

TEST_F(BadInputTest, TraversalNeverLeavesTheBuffer) {
  Login();
  const std::vector<std::string> targets = {
      "/../../../../etc/passwd",
      "/img/..%2f..%2f..%2f..%2fetc%2fpasswd/",
      "/img/%2e%2e/",
      "/img/../../etc/passwd/",
      "/current/../../../etc/passwd",
      "/setting/set/../../../etc/passwd",
      "/new/title/..%2f..%2fetc/passwd",
  };
  for (const auto& t : targets) {
    SCOPED_TRACE(t);
    RawResponse r = Request("GET", t);
    EXPECT_NE(r.status, 0);
    // The status may vary between targets; what counts is that the account file's contents do not
    // appear. Its root entry begins with this text on Unix systems.
    EXPECT_EQ(r.body.find("root:"), std::string::npos);
    // A redirect that tidies the path must not hand the dots back to the client.
    if (r.status == 301) {
      EXPECT_EQ(r.Get("Location").value_or("").find(".."), std::string::npos);
    }
  }
  ExpectHealthy();
}

TEST_F(BadInputTest, TwentyMebibyteFormBody) {
  Login();
  // 20 << 20 is 20,971,520 letters, and the field name with its sign adds 7 bytes. Content-Length
  // is taken from the finished string, so the request itself is well formed and only its size is
  // unusual.
  const std::string body = "subUrl=" + std::string(20 << 20, 'a');
  RawClient c(port());
  ASSERT_TRUE(c.connected());
  // The server may stop reading and close before the whole body is sent.
  const bool sent =
      c.Send("POST /new/ HTTP/1.1\r\n" + HostLine(port()) + "Cookie: session=" + cookie_ +
             "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body);
  // Read even if sending failed, because the server may have answered before it stopped taking the
  // body. For the same reason sent is only printed, not asserted.
  auto r = c.Read();
  if (r) {
    EXPECT_NE(r->status, 500);
    EXPECT_GE(r->status, 200);
  } else {
    EXPECT_TRUE(c.ClosedWithoutBytes()) << "sent=" << sent;
  }
  // The oversized field must not have reached the site.
  for (const auto& line : site_->Log()) EXPECT_LT(line.size(), 4096u);
  ExpectHealthy();
}

TEST_F(BadInputTest, SlowClientsDoNotBlockOthers) {
  // Clients that send part of a request and then nothing more: in the
  // request line, in the headers, and in the middle of a promised body.
  std::vector<std::unique_ptr<RawClient>> slow;
  // The remainder spreads the 64 clients over the three stopping points: 22 stop in the request
  // line, 21 in the headers and 21 in the body.
  for (int i = 0; i < 64; ++i) {
    auto c = std::make_unique<RawClient>(port());
    ASSERT_TRUE(c->connected());
    switch (i % 3) {
      case 0:
        ASSERT_TRUE(c->Send("GET /cur"));
        break;
      case 1:
        ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\n" + HostLine(port()) + "X-Slow: "));
        break;
      case 2:
        // The body promises 1000 bytes and 9 are sent, so the server is left waiting for 991 more.
        ASSERT_TRUE(c->Send("POST /next HTTP/1.1\r\n" + HostLine(port()) +
                            "Content-Type: application/x-www-form-urlencoded\r\n"
                            "Content-Length: 1000\r\n\r\nmangaId=1"));
        break;
    }
    // The clients are kept in the vector so that they still exist, unfinished, while the health
    // check runs.
    slow.push_back(std::move(c));
  }
  ExpectHealthy();
  // Stopping the server with them still open must not hang (TearDown).
}

TEST_F(BadInputTest, ThousandsOfLogins) {
  constexpr int kThreads = 8;
  constexpr int kPerThread = 500;
  // Each thread writes only to its own inner vector and the outer one is sized before they start,
  // so no lock is needed.
  std::vector<std::vector<std::string>> tokens(kThreads);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run; the rest is shared
    // by reference and outlives them through the joins below.
    threads.emplace_back([&, t] {
      // Keep-alive: one connection per thread, many requests on it.
      RawClient c(port());
      for (int i = 0; i < kPerThread; ++i) {
        auto r = c.RoundTrip("GET /login HTTP/1.1\r\n" + HostLine(port()) + "\r\n");
        if (!r || r->status != 307) {
          // Ends this thread only. The count is checked once all threads have been joined.
          ++failures;
          return;
        }
        std::string sc = r->Get("Set-Cookie").value_or("");
        // Skips the 8 characters of "session=" and stops before the first semicolon: in
        // "session=abc; Path=/" the semicolon is at 11, so 3 characters are taken. This relies on
        // the header beginning with that name.
        tokens[t].push_back(sc.substr(8, sc.find(';') - 8));
      }
    });
  }
  for (auto& th : threads) th.join();
  // Must stop the test on failure, since tokens[0][0] is read below and could otherwise be
  // missing.
  ASSERT_EQ(failures.load(), 0);
  std::set<std::string> distinct;
  for (const auto& v : tokens) distinct.insert(v.begin(), v.end());
  // 8 threads with 500 logins each must give 4000 different tokens; a token handed out twice would
  // make the set smaller.
  EXPECT_EQ(distinct.size(), static_cast<size_t>(kThreads * kPerThread));
  // Sessions are capped: one unused since the first logins has made room,
  // and a new one works.
  cookie_ = tokens[0][0];
  EXPECT_EQ(Request("GET", "/").status, 307);
  Login();
  // The same page that redirected the old token now opens, so the redirect came from the lost
  // session and not from the page.
  EXPECT_EQ(Request("GET", "/").status, 200);
  ExpectHealthy();
}

}  // namespace
}  // namespace inkloom::robust
