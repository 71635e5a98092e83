// The library tests' setup: the fake site, a real SQLite file in a temp
// directory, the server with the Bato provider on a free loopback port, a
// client that carries the session cookie, and a restart that keeps the file.
//
//   MenuRig rig;
//   std::string cookie = rig.Login();
//   auto menu = rig.Menu(cookie);         // menu.page.body, menu.out (stdout lines)
//   rig.Restart();                        // a new server on the same file
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <regex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/manager.h"
#include "database/store.h"
#include "fake_site.h"
#include "provider/bato.h"
#include "raw_client.h"
#include "server/http_server.h"
#include "server/server.h"

namespace inkloom::server::testing {

using inkloom::testing::RawClient;
using inkloom::testing::RawResponse;
using namespace std::chrono_literals;

// A menu page and the lines the server printed while serving it (background
// refreshes included: they are waited for).
struct MenuView {
  RawResponse page;
  std::vector<std::string> out;
};

inline std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

inline size_t CountOf(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

class MenuRig {
 public:
  explicit MenuRig(fakesite::FakeSiteOptions site_options = {}) {
    auto site = fakesite::FakeSite::Start(site_options);
    if (!site) {
      ADD_FAILURE() << site.error().message();
      return;
    }
    site_ = std::move(*site);
    std::string tmpl = (std::filesystem::temp_directory_path() / "inkloom-menu-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    StartServer();
  }

  ~MenuRig() {
    StopServer();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Stops the server and closes the database, then opens both anew on the
  // same file: what a restart of the program keeps.
  void Restart() {
    StopServer();
    StartServer();
  }

  fakesite::FakeSite& site() { return *site_; }
  Server& server() { return *srv_; }
  database::Manager& db() { return *mgr_; }
  RawResponse Send(const std::string& method, const std::string& target,
                   const std::string& cookie = "",
                   const std::optional<std::string>& form = std::nullopt) {
    RawClient c(http_->Port());
    EXPECT_TRUE(c.connected());
    std::string req = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
    if (!cookie.empty()) req += "Cookie: session=" + cookie + "\r\n";
    if (form) {
      req += "Content-Type: application/x-www-form-urlencoded\r\n";
      req += "Content-Length: " + std::to_string(form->size()) + "\r\n\r\n" + *form;
    } else {
      req += "\r\n";
    }
    auto r = c.RoundTrip(req, method == "HEAD");
    EXPECT_TRUE(r) << method << " " << target << ": no reply";
    return r.value_or(RawResponse{});
  }

  std::string Login() {
    RawResponse r = Send("GET", "/login");
    static const std::regex kCookie("session=([A-Za-z0-9_-]+);.*");
    std::smatch m;
    std::string sc = r.Get("Set-Cookie").value_or("");
    EXPECT_TRUE(std::regex_match(sc, m, kCookie)) << sc;
    return m.size() > 1 ? m[1].str() : "";
  }

  // GET / and what was printed meanwhile, background refreshes included.
  MenuView Menu(const std::string& cookie) {
    ::testing::internal::CaptureStdout();
    MenuView v;
    v.page = Send("GET", "/", cookie);
    srv_->ChapterRefresh.WaitIdle();
    v.out = Lines(::testing::internal::GetCapturedStdout());
    return v;
  }

  // Opens a chapter through the reading flow, as a browser does: the link
  // of the menu, then the page it is sent on to, which records the reading.
  void Read(const std::string& cookie, int64_t chapter_id) {
    RawResponse opened = Send("GET", "/new" + site_->ChapterSubUrl(chapter_id), cookie);
    ASSERT_EQ(opened.status, 307) << opened.body;
    ASSERT_EQ(opened.Get("Location"), "/current/");
    RawResponse page = Send("GET", "/current/", cookie);
    ASSERT_EQ(page.status, 200) << page.body;
    ASSERT_TRUE(srv_->WaitForAllBackground(60s));
  }

  bool HasImage(const std::string& key) {
    std::shared_lock lock(srv_->Mutex);
    return srv_->ImageBuffers.contains(key);
  }

  database::MangaDefinition Definition(int64_t id) {
    database::MangaDefinition def;
    EXPECT_TRUE(database::FindFirst(*mgr_, def, {database::Condition::Key(id)})) << id;
    return def;
  }

  // A reading record of `user_id` for the title, written as the reading
  // flow writes it (title and user rows with it); returns its Id.
  int64_t AddReading(int64_t user_id, database::MangaDefinition def) {
    database::Manga m;
    m.MangaDefinitionId = def.Id;
    m.Definition = std::move(def);
    m.UserId = user_id;
    m.User = database::User{user_id, "user" + std::to_string(user_id),
                            "user" + std::to_string(user_id), std::nullopt, std::nullopt};
    m.TimeStampUnix = 1700000000;
    auto st = database::InsertRecord(*mgr_, m);
    EXPECT_TRUE(st) << st.error().message();
    return m.Id;
  }

  // A chapter row as the reading flow writes it: manga_id is the site's title id.
  void AddChapter(int64_t user_id, int64_t title_id, int64_t chapter_id, std::string url,
                  std::string slug, std::string number, int64_t when) {
    database::Chapter c{0,    chapter_id, std::move(url), std::move(slug), std::move(number),
                        when, title_id,   user_id};
    auto st = database::InsertRecord(*mgr_, c);
    EXPECT_TRUE(st) << st.error().message();
  }

 private:
  void StartServer() {
    database::StoreOptions opts;
    opts.log_sink = [](std::string_view) {};  // lookups that find nothing are expected
    mgr_ = std::make_unique<database::Manager>((dir_ / "db.sqlite").string(), true, opts);
    if (auto st = mgr_->Open(); !st) ADD_FAILURE() << st.error().message();
    srv_ = New(std::make_shared<provider::Bato>(site_->base()), *mgr_);
    auto http = srv_->Listen(0);
    if (!http) {
      ADD_FAILURE() << http.error().message();
      return;
    }
    http_ = std::move(*http);
    http_->ServeInBackground();
  }

  void StopServer() {
    if (site_) site_->ReleaseHangs();
    if (srv_) {
      srv_->ChapterRefresh.WaitIdle();
      EXPECT_TRUE(srv_->WaitForAllBackground(60s)) << "background tasks still running";
    }
    if (http_) http_->Stop();
    http_.reset();
    srv_.reset();
    if (mgr_) (void)mgr_->Close();
    mgr_.reset();
  }

  std::unique_ptr<fakesite::FakeSite> site_;
  std::filesystem::path dir_;
  std::unique_ptr<database::Manager> mgr_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<HttpServer> http_;
};

// Polls `cond` until it holds or the deadline passes, for states no signal
// announces (a request reaching the fake site).
template <class F>
bool Eventually(F&& cond, std::chrono::milliseconds deadline = 30s) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

}  // namespace inkloom::server::testing
