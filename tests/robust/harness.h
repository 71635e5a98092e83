// An in-process Inkloom server reading from the fake Bato site, on a real
// SQLite file in a temp dir (the server tests' rig), and a small client that
// keeps its session cookie and sends raw requests. Shared by the robustness
// tests; not thread-safe (one per test).
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "database/manager.h"
#include "fake_site.h"
#include "raw_client.h"
#include "server/server.h"
#include "server_rig.h"

namespace inkloom::robust {

using inkloom::testing::HostLine;
using inkloom::testing::RawClient;
using inkloom::testing::RawResponse;

inline std::string Urlencode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

class ServerFixture : public ::testing::Test {
 protected:
  // `site_base` empty: the fake site's own address.
  void StartServer(std::string site_base = "") {
    rig_ = std::make_unique<server::testing::ServerRig>(fakesite::FakeSiteOptions{},
                                                        "inkloom-robust", std::move(site_base),
                                                        std::chrono::seconds(120));
    ASSERT_TRUE(rig_->ok());
    site_ = &rig_->site();
    mgr_ = &rig_->db();
    srv_ = &rig_->server();
  }

  void TearDown() override {
    site_ = nullptr;
    mgr_ = nullptr;
    srv_ = nullptr;
    rig_.reset();
  }

  uint16_t port() const { return rig_->port(); }

  // One request on a fresh connection; nullopt when the server closed it.
  std::optional<RawResponse> Send(const std::string& raw, bool head = false) {
    RawClient c(port());
    if (!c.connected()) return std::nullopt;
    return c.RoundTrip(raw, head);
  }

  RawResponse Request(const std::string& method, const std::string& target,
                      const std::string& body = "", const std::string& type = "") {
    std::string raw = method + " " + target + " HTTP/1.1\r\n" + HostLine(port());
    if (!cookie_.empty()) raw += "Cookie: session=" + cookie_ + "\r\n";
    if (!type.empty()) raw += "Content-Type: " + type + "\r\n";
    if (!body.empty() || method == "POST")
      raw += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    raw += "\r\n" + body;
    auto r = Send(raw, method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target << ": no reply";
    return r.value_or(RawResponse{});
  }

  void Login() {
    cookie_.clear();
    RawResponse r = Request("GET", "/login");
    ASSERT_EQ(r.status, 307);
    std::string sc = r.Get("Set-Cookie").value_or("");
    ASSERT_TRUE(sc.starts_with("session="));
    cookie_ = sc.substr(8, sc.find(';') - 8);
  }

  // POST /new/ with the chapter's sub-URL as the menu form sends it.
  RawResponse Open(std::string_view sub_url) {
    std::string_view rest = sub_url;
    if (rest.starts_with("/title/")) rest.remove_prefix(7);
    return Request("POST", "/new/", "subUrl=" + Urlencode(rest),
                   "application/x-www-form-urlencoded");
  }

  // The server still answers: the icon without a session, the menu and a
  // whole chapter with one.
  void ExpectHealthy() {
    SCOPED_TRACE("healthy check");
    RawResponse icon = Request("GET", "/favicon.ico");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.body.size(), 1406u);
    const std::string saved = cookie_;
    Login();
    EXPECT_EQ(Request("GET", "/").status, 200);
    RawResponse opened = Open(site_->ChapterSubUrl(2000001));
    EXPECT_EQ(opened.status, 307) << opened.body;
    RawResponse page = Request("GET", "/current/");
    EXPECT_EQ(page.status, 200);
    // The first page, by the key the viewer names and by its file name.
    const size_t at = page.body.find("<img src=\"/img/");
    ASSERT_NE(at, std::string::npos);
    const size_t from = at + 10, to = page.body.find('"', from);
    for (const std::string& path :
         {page.body.substr(from, to - from), std::string("/img/2000001_0.bmp/")}) {
      RawResponse img = Request("GET", path);
      EXPECT_EQ(img.status, 200) << path;
      EXPECT_EQ(img.body, site_->ImageBytes(2000001, 0)) << path;
    }
    cookie_ = saved;
  }

  std::unique_ptr<server::testing::ServerRig> rig_;
  // The rig's parts, named for the tests' brevity; null outside a test.
  fakesite::FakeSite* site_ = nullptr;
  database::Manager* mgr_ = nullptr;
  server::Server* srv_ = nullptr;
  std::string cookie_;
};

}  // namespace inkloom::robust
