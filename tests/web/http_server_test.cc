// The HTTP server with test handlers: aborted requests, oversized bodies,
// malformed requests, content sniffing, concurrent connections and the
// handlers' watch of their client.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "raw_client.h"
#include "web/http_server.h"

namespace inkloom::web {
namespace {

using inkloom::testing::RawClient;

class HttpServerTest : public ::testing::Test {
 protected:
  // Port 0 asks the system for a free port, so a test needs no fixed one and reads the real number
  // from Port(). Limits left out of the braces keep their defaults.
  void Serve(HttpServer::Handler h, HttpServerLimits limits = {}) {
    auto http = HttpServer::Listen(0, std::move(h), limits);
    ASSERT_TRUE(http) << http.error().message();
    http_ = std::move(*http);
    http_->ServeInBackground();
  }
  // http_ is null when Listen failed or a test never called Serve. A test may also have called
  // Stop itself, so Stop has to accept a second call.
  void TearDown() override {
    if (http_) http_->Stop();
  }
  std::unique_ptr<HttpServer> http_;
};

TEST_F(HttpServerTest, AbortingHandlerClosesOnlyItsConnection) {
  Serve([](Response& w, Request& r) {
    if (r.Path == "/abort") AbortRequest("cannot build the page");
    if (r.Path == "/throw") throw std::runtime_error("unexpected failure");
    w.Write("ok");
  });
  // This connection is opened before the failures and used again after them, which shows that an
  // abort leaves its neighbours alone.
  RawClient other(http_->Port());
  ASSERT_TRUE(other.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));

  // A deliberate abort and an unexpected exception must look the same to the client, a close
  // without a single byte, and must both leave their message in the log.
  for (const std::string path : {"/abort", "/throw"}) {
    SCOPED_TRACE(path);
    ::testing::internal::CaptureStderr();
    RawClient c(http_->Port());
    ASSERT_TRUE(c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_TRUE(c.ClosedWithoutBytes());
    // The connection thread logs before it closes, so the entry is complete.
    std::string err = ::testing::internal::GetCapturedStderr();
    // The time stamp and the client's address are matched by shape only, since the clock and the
    // client's port differ on every run.
    static const std::regex kEntry(
        R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} http: request aborted serving 127\.0\.0\.1:\d+: )");
    EXPECT_TRUE(std::regex_search(err, kEntry)) << err;
    EXPECT_NE(err.find(path == "/abort" ? "cannot build the page" : "unexpected failure"),
              std::string::npos)
        << err;
  }

  // The other connection and new ones are still served.
  auto again = other.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, "ok");
  RawClient fresh(http_->Port());
  auto r = fresh.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST_F(HttpServerTest, OversizedFormBodyYieldsNoFieldsButAnAnswer) {
  Serve([](Response& w, Request& r) {
    w.Write("a=[" + r.FormValue("a") + "] large=" + (r.BodyTooLarge ? "1" : "0"));
  });
  const std::string small = "a=1";
  // Six bytes of "a=1&b=" plus kMaxFormBody bytes of filler put the body just over the limit. The
  // field a stands at the very front, so the expected empty value shows that an oversized body is
  // not parsed in part.
  const std::string large = "a=1&b=" + std::string(kMaxFormBody, 'x');
  struct Case {
    std::string name;
    std::string request;
    std::string want;
    bool closes;
  };
  // The text in extra goes between complete header lines, so it must end with its own CRLF.
  auto with_length = [](const std::string& body, const std::string& extra = "") {
    return "POST /f HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n" +
           extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  // Cuts the body into chunks of at most 1 MiB, each led by its size in hexadecimal, and ends with
  // the zero chunk. The body "a=1" becomes "3", "a=1" and "0" on lines of their own, then an empty
  // line.
  auto chunked = [](const std::string& body) {
    std::string out =
        "POST /f HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
        "Transfer-Encoding: chunked\r\n\r\n";
    for (size_t i = 0; i < body.size(); i += 1 << 20) {
      std::string part = body.substr(i, 1 << 20);
      char len[32];
      std::snprintf(len, sizeof len, "%zx\r\n", part.size());
      out += len + part + "\r\n";
    }
    return out + "0\r\n\r\n";
  };
  const Case cases[] = {
      {"small", with_length(small), "a=[1] large=0", false},
      {"small chunked", chunked(small), "a=[1] large=0", false},
      {"small with expect", with_length(small, "Expect: 100-continue\r\n"), "a=[1] large=0", false},
      {"large by length", with_length(large), "a=[] large=1", true},
      {"large chunked", chunked(large), "a=[] large=1", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawClient client(http_->Port());
    // Send from another thread: the server may answer before reading it all.
    auto sent = std::async(std::launch::async, [&] { return client.Send(c.request); });
    auto r = client.Read();
    // The sending thread uses client and c by reference, so it must finish before this round ends.
    // Its result is not checked, because the server may close an oversized request before taking
    // all of it.
    sent.wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, c.want);
    // Body bytes left unread on a kept connection would be taken for the next request, so the
    // oversized cases expect the reply to announce the close.
    EXPECT_EQ(r->Get("Connection") == "close", c.closes);
  }
}

TEST_F(HttpServerTest, ContinueIsSentBeforeTheBodyIsRead) {
  // Echoes the raw body, so the reply shows that all five announced bytes reached the handler.
  Serve([](Response& w, Request& r) { w.Write(r.Body); });
  RawClient c(http_->Port());
  ASSERT_TRUE(
      c.Send("PUT /x HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  // The client waits for 100 Continue before it sends the body; Read skips it.
  auto sent = std::async(std::launch::async, [&] { return c.Send("hello"); });
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "hello");
}

TEST_F(HttpServerTest, MalformedRequestsGet400) {
  Serve([](Response& w, Request&) { w.Write("ok"); });
  // In turn: a request line without its parts, a header line without a colon, and a length that is
  // not a number.
  for (const std::string bad : {"GARBAGE\r\n\r\n", "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
                                "GET / HTTP/1.1\r\nContent-Length: x\r\n\r\n"}) {
    SCOPED_TRACE(bad);
    RawClient c(http_->Port());
    auto r = c.RoundTrip(bad);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    // After a request that cannot be parsed there is no telling where the next one starts, so the
    // connection must not be reused.
    EXPECT_EQ(r->Get("Connection"), "close");
  }
}

TEST_F(HttpServerTest, ReplyHeadersAndSniffing) {
  // Each path exercises one kind of reply. /empty and /inject write no body, yet the client must
  // still get a complete reply.
  Serve([](Response& w, Request& r) {
    if (r.Path == "/page") w.Write("<!DOCTYPE html>\n<html></html>");
    if (r.Path == "/empty") w.Status = 400;
    if (r.Path == "/error") Error(w, "server error", kStatusInternalServerError);
    if (r.Path == "/inject") w.Header.Set("X-Test", "a\r\nSet-Cookie: evil=1");
  });
  // All four requests share this connection, so a reply with a wrong length would also upset the
  // reading of the next one.
  RawClient c(http_->Port());
  auto page = c.RoundTrip("GET /page HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->Get("Content-Type"), "text/html; charset=utf-8");

  auto empty = c.RoundTrip("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->status_line, "HTTP/1.1 400 Bad Request");
  // With no body there is nothing to sniff, so no type may be claimed.
  EXPECT_EQ(empty->Get("Content-Type"), std::nullopt);
  EXPECT_EQ(empty->Get("Content-Length"), "0");

  auto err = c.RoundTrip("GET /error HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->status_line, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(err->Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(err->Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(err->body, "server error\n");

  auto inject = c.RoundTrip("GET /inject HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(inject);
  // Written out raw, the CRLF inside the value would end the X-Test line and turn the rest into a
  // header of its own.
  EXPECT_EQ(inject->Count("Set-Cookie"), 0);
}

TEST_F(HttpServerTest, RequestFields) {
  Serve([](Response& w, Request& r) {
    // Joins the fields with bars so that one comparison checks them all. An address that is not
    // local is printed in full, which puts it in the failure message.
    w.Write(r.Method + "|" + r.Path + "|" + r.RawQuery + "|" + std::string(r.Header.Get("X-A")) +
            "|" + (r.RemoteAddr.starts_with("127.0.0.1:") ? "local" : r.RemoteAddr));
  });
  RawClient c(http_->Port());
  auto r = c.RoundTrip("DELETE /a%20b//c?x=1&y HTTP/1.1\r\nHost: x\r\nx-a: v\r\n\r\n");
  ASSERT_TRUE(r);
  // The path keeps its percent escape and its double slash, the query comes without the question
  // mark, and the header sent as x-a is found as X-A.
  EXPECT_EQ(r->body, "DELETE|/a%20b//c|x=1&y|v|local");
  // A request target may be a whole URL. Only its path and query may reach the handler, and the
  // missing X-A reads as empty.
  auto abs = c.RoundTrip("GET http://localhost:1/p/q?z HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(abs);
  EXPECT_EQ(abs->body, "GET|/p/q|z||local");
}

TEST_F(HttpServerTest, ASlowHandlerDoesNotDelayOtherConnections) {
  std::promise<void> fast_ran;
  std::shared_future<void> fast = fast_ran.get_future().share();
  // The shared future is copied into the handler, while fast_ran is used by reference and must
  // outlive the request. The wait has a limit, so a server that handled one connection at a time
  // would fail with "timeout" instead of hanging.
  Serve([&, fast](Response& w, Request& r) {
    if (r.Path == "/slow") {
      // Finishes only once a request on another connection has been served.
      w.Write(fast.wait_for(std::chrono::seconds(20)) == std::future_status::ready ? "after"
                                                                                   : "timeout");
      return;
    }
    w.Write("fast");
    // A promise can be set only once, so this handler can serve a single request outside /slow.
    fast_ran.set_value();
  });
  RawClient slow(http_->Port());
  ASSERT_TRUE(slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  RawClient quick(http_->Port());
  auto q = quick.RoundTrip("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(q);
  EXPECT_EQ(q->body, "fast");
  auto s = slow.Read();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->body, "after");
}

// What a handler sees of its client through WatchClientGone: the client
// closing its connection, or the server shutting it down.
struct Watched {
  // The promises must be declared before the futures, whose initializers call get_future on them.
  // Since each promise can be set only once, a Watched object serves one request.
  std::promise<void> watching_set, gone_set, returned_set;
  std::future<void> watching = watching_set.get_future();
  std::future<void> gone = gone_set.get_future();
  std::future<void> returned = returned_set.get_future();
  // Written by the handler and read by the test, which run on different threads.
  std::atomic<bool> saw_gone{false};
};

// The handler keeps a reference to w, so w must outlive the request. It announces that its watch
// is set, waits up to 20 seconds for the report, drops the watch and then writes its reply.
HttpServer::Handler WaitForGone(Watched& w) {
  return [&w](Response& out, Request& r) {
    auto watch = r.WatchClientGone([&w] { w.gone_set.set_value(); });
    w.watching_set.set_value();
    w.saw_gone = w.gone.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    watch.reset();
    out.Write("after");
    // Set last, so a test that has seen returned can rely on saw_gone being final.
    w.returned_set.set_value();
  };
}

TEST_F(HttpServerTest, AWatchReportsTheClientClosingItsConnection) {
  Watched w;
  Serve(WaitForGone(w));
  auto c = std::make_unique<RawClient>(http_->Port());
  ASSERT_TRUE(c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Without this wait the client could close before the watch exists, and the test would no longer
  // cover a close during a watch.
  ASSERT_EQ(w.watching.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  c.reset();  // the browser gives up
  // Ten seconds longer than the handler's own wait, so a report that never comes shows up as
  // saw_gone being false and not as a timeout here.
  ASSERT_EQ(w.returned.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_TRUE(w.saw_gone);
}

TEST_F(HttpServerTest, StopReportsTheConnectionGoneToAWatchingHandler) {
  Watched w;
  Serve(WaitForGone(w));
  RawClient c(http_->Port());
  ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(w.watching.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  http_->Stop();  // returns once the handler has
  // A wait of zero seconds only looks at the state, so it passes only if the handler had finished
  // by the time Stop returned.
  EXPECT_EQ(w.returned.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(w.saw_gone);
}

TEST_F(HttpServerTest, AWatchEndsWithItsHandlerWhileTheConnectionStaysOpen) {
  std::atomic<int> gone{0};
  Serve([&](Response& out, Request& r) {
    // The watch is a local of the handler and ends when the handler returns, with no explicit
    // reset.
    auto watch = r.WatchClientGone([&] { ++gone; });
    out.Write("done");
  });
  auto c = std::make_unique<RawClient>(http_->Port());
  // Each reply comes while the connection stays open: the handler did not
  // wait for its client to go. A second request on it gets its own watch.
  for (int i = 0; i < 2; ++i) {
    auto reply = c->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, "done");
  }
  // Gone after the handlers ended: nobody is told any more.
  c.reset();
  // Waits until the server has dealt with the close. Reading the counter earlier could give zero
  // merely because the close had not been noticed yet.
  EXPECT_TRUE(http_->WaitConnectionsEnded(std::chrono::seconds(20)));
  EXPECT_EQ(gone.load(), 0);
}

TEST_F(HttpServerTest, ListensOnLoopbackOnly) {
  Serve([](Response& w, Request&) { w.Write("ok"); });
  // Both loopback families share the port; the IPv4 one must answer.
  RawClient c(http_->Port());
  EXPECT_TRUE(c.connected());
  // A second server on the same port fails with the bind error.
  auto again = HttpServer::Listen(http_->Port(), [](Response&, Request&) {});
  ASSERT_FALSE(again);
  EXPECT_NE(again.error().message().find("address already in use"), std::string::npos)
      << again.error().message();
}

TEST_F(HttpServerTest, SilentAndIdleConnectionsAreClosed) {
  using namespace std::chrono_literals;
  // The two limits are short to keep the test quick, and far enough apart to tell which of them
  // closed a connection.
  Serve([](Response& w, Request&) { w.Write("ok"); },
        {.header_timeout = 300ms, .idle_timeout = 600ms});
  RawClient silent(http_->Port());
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(silent.ClosedWithoutBytes(5s));
  // The lower bound sits 50 ms under the header limit because t0 is taken after connecting, when
  // the server's clock may already be running.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 250ms);

  // A header that never ends is cut off too.
  RawClient trickle(http_->Port());
  ASSERT_TRUE(trickle.Send("GET / HTTP/1.1\r\nHost: x\r\nX-A: "));
  EXPECT_TRUE(trickle.ClosedWithoutBytes(5s));

  // Kept alive longer than a header may take, then closed.
  RawClient kept(http_->Port());
  ASSERT_TRUE(kept.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::this_thread::sleep_for(400ms);  // past the header time, within the idle time
  ASSERT_TRUE(kept.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(kept.ClosedWithoutBytes(5s));
}

TEST_F(HttpServerTest, IdleConnectionsMakeRoomForNewOnes) {
  Serve([&](Response& w, Request&) { w.Write("ok"); }, {.max_connections = 4});
  // Four idle connections fill the server; a fifth is still served, and the
  // one idle longest is closed for it.
  std::vector<std::unique_ptr<RawClient>> idle;
  for (int i = 0; i < 4; ++i) {
    idle.push_back(std::make_unique<RawClient>(http_->Port()));
    // The finished round trip makes the connection idle before the next one is opened, so idle[0]
    // is certain to be the one idle longest.
    ASSERT_TRUE(idle.back()->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  RawClient fifth(http_->Port());
  auto r = fifth.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_TRUE(idle[0]->ClosedWithoutBytes());
  // Only one connection may be given up for the fifth, so the other three must still answer.
  for (size_t i = 1; i < idle.size(); ++i)
    EXPECT_TRUE(idle[i]->RoundTrip("GET / HTTP/1.1\r\nHost: x\r\n\r\n")) << i;
}

TEST_F(HttpServerTest, ASlowBodyDoesNotHoldAConnectionAgainstNewOnes) {
  Serve([&](Response& w, Request& r) { w.Write("got " + r.FormValue("a")); },
        {.max_connections = 4});
  // Four clients send their header and then their body slowly: until the
  // whole request is in, each is still waiting, and the one waiting longest
  // makes room for a fifth. (The 100 Continue says the server has the header.)
  const std::string head =
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 3\r\n";
  std::vector<std::unique_ptr<RawClient>> slow;
  for (int i = 0; i < 4; ++i) {
    slow.push_back(std::make_unique<RawClient>(http_->Port()));
    ASSERT_TRUE(slow.back()->Send(head + "Expect: 100-continue\r\n\r\n"));
    ASSERT_EQ(slow.back()->ReadThrough("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    // One of the three announced bytes. The rest follows below as "=" and the index, so client 2
    // completes "a=2" and is answered "got 2".
    ASSERT_TRUE(slow.back()->Send("a"));
  }
  RawClient fifth(http_->Port());
  auto r = fifth.RoundTrip(head + "\r\na=5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "got 5");
  EXPECT_TRUE(slow[0]->ClosedWithoutBytes());
  for (size_t i = 1; i < slow.size(); ++i) {
    auto done = slow[i]->RoundTrip("=" + std::to_string(i));
    ASSERT_TRUE(done) << i;
    EXPECT_EQ(done->body, "got " + std::to_string(i));
  }
}

TEST_F(HttpServerTest, WithEveryConnectionBusyANewOneGets503) {
  std::promise<void> release;
  // A shared future lets all four handlers wait for the same promise, so a single set_value frees
  // them together.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> busy{0};
  Serve(
      [&](Response& w, Request&) {
        ++busy;
        released.wait();
        w.Write("ok");
      },
      {.max_connections = 4});
  std::vector<std::unique_ptr<RawClient>> working;
  for (int i = 0; i < 4; ++i) {
    working.push_back(std::make_unique<RawClient>(http_->Port()));
    ASSERT_TRUE(working.back()->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  // Polls for about ten seconds at least before giving up, so a slow machine does not fail the
  // test.
  for (int i = 0; i < 5000 && busy.load() < 4; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  // All four must be inside the handler before the next client connects. A connection still
  // waiting for its request could be closed to make room, and the newcomer would then not be
  // refused.
  ASSERT_EQ(busy.load(), 4);
  RawClient refused(http_->Port());
  // Nothing has been sent on this connection: the refusal comes without waiting for a request.
  auto no = refused.Read();
  ASSERT_TRUE(no);
  EXPECT_EQ(no->status, 503);
  // The handlers must be freed before their replies are read, as none of them writes until then.
  release.set_value();
  for (auto& c : working) EXPECT_TRUE(c->Read());
}

TEST_F(HttpServerTest, OversizedHeaderValueGets431) {
  Serve([](Response& w, Request&) { w.Write("ok"); });
  // The values are 71,680 and 2,097,152 bytes long. Both must get a readable 431 and not just a
  // closed connection, even when the client is still sending a large header.
  for (size_t n : {size_t{70} << 10, size_t{2} << 20}) {
    SCOPED_TRACE(n);
    RawClient c(http_->Port());
    auto r = c.RoundTrip("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(n, 'a') + "\r\n\r\n");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 431);
  }
}

}  // namespace
}  // namespace inkloom::web
