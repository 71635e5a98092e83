// The server tests' common setup: the fake site, a real SQLite file in a
// temp directory, the server with the Bato provider on a free loopback port,
// a client that carries the session cookie like a browser, and a restart
// that keeps the file. One per test; not thread-safe.
//
//   ServerRig rig({}, "inkloom-menu");
//   std::string cookie = rig.Login();
//   auto r = rig.Send("GET", "/", cookie);
//   rig.Restart();                        // a new server on the same file
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "database/manager.h"
#include "database/store.h"
#include "fake_site.h"
#include "provider/bato/bato.h"
#include "raw_client.h"
#include "server/server.h"
#include "web/http_server.h"

namespace inkloom::server::testing {

using inkloom::testing::HostLine;
using inkloom::testing::RawClient;
using inkloom::testing::RawResponse;
using namespace std::chrono_literals;

class ServerRig {
 public:
  // `dir_prefix` names the temp directory ("inkloom-menu" gives
  // /tmp/inkloom-menu-XXXXXX), so a left-over one tells whose it was.
  // `provider_base` empty: the provider reads from the fake site's own
  // address. `drain` bounds the wait for background tasks at a stop.
  // `extra_sites` makes the sites asked before Bato, anew at every (re)start.
  explicit ServerRig(fakesite::FakeSiteOptions site_options, std::string_view dir_prefix,
                     std::string provider_base = "", std::chrono::milliseconds drain = 60s,
                     std::function<Providers()> extra_sites = {})
      : provider_base_(std::move(provider_base)),
        drain_(drain),
        extra_sites_(std::move(extra_sites)) {
    auto site = fakesite::FakeSite::Start(site_options);
    if (!site) {
      ADD_FAILURE() << site.error().message();
      return;
    }
    site_ = std::move(*site);
    std::string tmpl =
        (std::filesystem::temp_directory_path() / (std::string(dir_prefix) + "-XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
    dir_ = tmpl;
    StartServer();
  }

  ~ServerRig() {
    StopServer();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  ServerRig(const ServerRig&) = delete;
  ServerRig& operator=(const ServerRig&) = delete;

  // Stops the server and closes the database, then opens both anew on the
  // same file: what a restart of the program keeps.
  void Restart() {
    StopServer();
    StartServer();
  }
  // The same, with `between(file)` run while nothing has the file open (to
  // put a file of another version in its place, say).
  void Restart(const std::function<void(const std::filesystem::path&)>& between) {
    StopServer();
    between(dir_ / "db.sqlite");
    StartServer();
  }

  // The site, the database and the server all came up.
  bool ok() const { return site_ && mgr_ && srv_ && http_; }
  fakesite::FakeSite& site() { return *site_; }
  Server& server() { return *srv_; }
  // The database once the views shown so far are written: the viewer's
  // page does not wait for its records.
  database::Manager& db() {
    if (srv_) {
      EXPECT_TRUE(srv_->WaitAllViewsSaved(60s)) << "views still being saved";
    }
    return *mgr_;
  }
  // The server's Bato provider, for reading the fake site's pages directly.
  provider::Bato& bato() { return static_cast<provider::Bato&>(*srv_->Sites.back()); }
  uint16_t port() const { return http_->Port(); }
  // The server's directory, its database written up to the views shown so
  // far (for tests that open the file themselves).
  const std::filesystem::path& dir() {
    if (srv_) {
      EXPECT_TRUE(srv_->WaitAllViewsSaved(60s)) << "views still being saved";
    }
    return dir_;
  }

  // One request on a fresh connection. `cookie` is the session token ("" for
  // none); `form` is sent as an urlencoded body.
  RawResponse Send(const std::string& method, const std::string& target,
                   const std::string& cookie = "",
                   const std::optional<std::string>& form = std::nullopt) {
    RawClient c(http_->Port());
    EXPECT_TRUE(c.connected());
    std::string req = method + " " + target + " HTTP/1.1\r\n" + HostLine(http_->Port());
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

  std::shared_ptr<UserSession> Session(const std::string& cookie) {
    return srv_->Sessions.Find(cookie);
  }

  // Until the session's chapter loads and prefetches have ended.
  [[nodiscard]] bool WaitForLoads(const std::string& cookie) {
    auto s = Session(cookie);
    return s && srv_->WaitForBackground(*s, 60s);
  }

  // Whether the image route has bytes under `key` (a page key, a title id,
  // or a page's file name).
  bool HasImage(const std::string& key) { return srv_->ImageBuffers.Get(key).bytes != nullptr; }

 protected:
  std::unique_ptr<fakesite::FakeSite> site_;
  std::filesystem::path dir_;
  std::unique_ptr<database::Manager> mgr_;
  std::shared_ptr<Server> srv_;
  std::unique_ptr<HttpServer> http_;

 private:
  void StartServer() {
    database::StoreOptions opts;
    opts.log_sink = [](std::string_view) {};  // lookups that find nothing are expected
    mgr_ = std::make_unique<database::Manager>((dir_ / "db.sqlite").string(), true, opts);
    if (auto st = mgr_->Open(); !st) ADD_FAILURE() << st.error().message();
    Providers sites = extra_sites_ ? extra_sites_() : Providers{};
    sites.push_back(
        std::make_shared<provider::Bato>(provider_base_.empty() ? site_->base() : provider_base_));
    srv_ = New(std::move(sites), *mgr_);
    // A chapter opens with all its images, however the machine's load
    // spreads their ends; the tests of the slow-image grace and of the first pages
    // set their own.
    srv_->SlowImageGrace = 30s;
    srv_->FirstPages = 0;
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
    // Handlers first: one still running (its client gave up) may start
    // background work, which must end before the database closes.
    if (http_) http_->Stop();
    http_.reset();
    if (srv_) {
      srv_->ChapterRefresh.WaitIdle();
      EXPECT_TRUE(srv_->WaitForAllBackground(drain_)) << "background tasks still running";
      EXPECT_TRUE(srv_->WaitAllViewsSaved(drain_)) << "views still being saved";
    }
    // A task that has ended may still hold the server for an instant; what
    // the rig owns below it (the database, a site's limiter) must outlive it.
    std::weak_ptr<Server> held = srv_;
    srv_.reset();
    const auto deadline = std::chrono::steady_clock::now() + drain_;
    while (!held.expired() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(held.expired()) << "the server is still held after its tasks ended";
    if (mgr_) (void)mgr_->Close();
    mgr_.reset();
  }

  std::string provider_base_;
  std::chrono::milliseconds drain_;
  std::function<Providers()> extra_sites_;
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
