// The MangaDex server tests' setup: the common server rig (fake Bato, SQLite
// file, server, cookie client, restart) with the fake MangaDex beside it and
// the MangaDex provider asked first, as the program sets it up. The client
// has a rate limiter of its own, so that tests do not pace each other.
//
//   MangaDexRig rig;
//   std::string cookie = rig.Login();
//   auto r = rig.OpenAddress(cookie, "https://mangadex.org/chapter/" + id);
//   ASSERT_TRUE(rig.WaitForLoads(cookie));
//   rig.md().Count(rig.md().ApiPath("/at-home/server/" + id));
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fake_mangadex.h"
#include "provider/mangadex/api.h"
#include "provider/mangadex/mangadex.h"
#include "server_rig.h"

namespace inkloom::server::testing {

namespace md = inkloom::fakemangadex;

// Started before the server rig, which builds the provider from it.
struct MangaDexParts {
  MangaDexParts(md::Options options, provider::mangadex::ClientOptions client,
                provider::mangadex::RateLimits limits, provider::mangadex::RateLimiter::Clock now)
      : limiter(limits, std::move(now)), client_options(std::move(client)) {
    auto started = md::FakeMangaDex::Start(options);
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return;
    }
    fake = std::move(*started);
  }

  std::unique_ptr<md::FakeMangaDex> fake;
  provider::mangadex::RateLimiter limiter;
  provider::mangadex::ClientOptions client_options;
};

class MangaDexRig : private MangaDexParts, public ServerRig {
 public:
  // `limits` and `now`: the client's own rate limiter's (the steady clock when empty).
  explicit MangaDexRig(md::Options options = {}, provider::mangadex::ClientOptions client = {},
                       provider::mangadex::RateLimits limits = {},
                       provider::mangadex::RateLimiter::Clock now = {})
      : MangaDexParts(options, std::move(client), limits, std::move(now)),
        ServerRig({}, "inkloom-mangadex", "", std::chrono::seconds(60),
                  [this] { return MakeSites(); }) {}

  md::FakeMangaDex& md() { return *fake; }
  // Where the account's secrets file goes: in the server's directory.
  std::string secrets_file() { return (dir() / "config/Inkloom/mangadex-account.json").string(); }
  provider::MangaDex& mangadex() { return static_cast<provider::MangaDex&>(*srv_->Sites.front()); }

  static std::string ChapterRef(std::string_view id) {
    return "/mangadex/chapter/" + std::string(id);
  }

  // Submits the Open field, as the menu's form does.
  RawResponse OpenAddress(const std::string& cookie, std::string_view typed) {
    return Send("POST", "/new/", cookie, "subUrl=" + FormEscape(typed));
  }
  // Opens a chapter by its path, as the menu's "To chapter" links do.
  RawResponse OpenChapter(const std::string& cookie, std::string_view id) {
    return Send("GET", "/new/mangadex/chapter/" + std::string(id), cookie);
  }

  // The file name of a page image of a chapter, which the image route
  // answers with the page of that name stored last.
  std::string Key(std::string_view chapter_id, int page, bool data_saver = false) {
    return fake->PageFiles(chapter_id, data_saver).at(page);
  }
  bool AllPages(std::string_view chapter_id, bool data_saver = false) {
    auto files = fake->PageFiles(chapter_id, data_saver);
    for (size_t i = 0; i < files.size(); ++i) {
      auto bytes = srv_->ImageBuffers.Get(files[i]).bytes;
      if (!bytes || *bytes != fake->PageBytes(chapter_id, static_cast<int>(i), data_saver))
        return false;
    }
    return !files.empty();
  }

  static std::string FormEscape(std::string_view text) {
    static const char* kHex = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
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

 private:
  Providers MakeSites() {
    if (!fake) return {};
    provider::mangadex::Config config{fake->api_base(), fake->uploads_base(), fake->report_url(),
                                      fake->auth_base(), secrets_file()};
    auto client = std::make_shared<provider::mangadex::Client>(
        config, client_options, provider::HttpClient::Shared(), limiter);
    return {std::make_shared<provider::MangaDex>(std::move(client), std::chrono::milliseconds(50))};
  }
};

}  // namespace inkloom::server::testing
