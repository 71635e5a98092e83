// The fake MangaDex's user side (internal to the fake): the auth server's
// token and revocation endpoints, access tokens that expire, and the user
// routes (follows, reading statuses, read markers) behind the Bearer check.
// Built from the auth facts' checklist; the knobs are FakeMangaDex's.
//
// Thread contract: thread-safe; one lock guards every field.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fake_mangadex.h"

namespace inkloom::fakemangadex {

struct AccountReply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers = {};
};

class AccountSide {
 public:
  // The manga JSON of a title for the follows listing (with its cover when
  // `cover`), nullopt for an unknown title.
  using MangaJson = std::function<std::optional<std::string>(std::string_view id, bool cover)>;

  AccountSide();

  // POST /auth/realms/mangadex/protocol/openid-connect/{token,revoke}.
  AccountReply Auth(std::string_view method, std::string_view path, std::string_view content_type,
                    std::string_view body);
  // A user route of the API (`route` without "/api"), or nullopt for any
  // other route. `authorization` is the header as sent ("" none).
  std::optional<AccountReply> Api(std::string_view method, std::string_view route,
                                  std::string_view target, std::string_view authorization,
                                  std::string_view body, const MangaJson& manga_json);
  // Whether an at-home call with this Authorization passes the guest cap;
  // counts the call when it is a guest's.
  bool AtHomeAllowed(std::string_view authorization);

  // Knobs (FakeMangaDex forwards them).
  void SetAccessLifetime(std::chrono::seconds s);
  void ExpireAccessTokens();
  void SetRefreshMode(RefreshMode mode);
  void SetSignInStatus(int status);  // of a refused password grant: 400 or 401
  void SetGuestCap(int chapters);
  void Follow(std::string_view manga_id, bool on);
  void SetStatus(std::string_view manga_id, std::optional<std::string> status);
  void MarkRead(std::string_view manga_id, std::string_view chapter_id, bool read);
  AccountCounts Counts() const;
  std::set<std::string> Follows() const;
  std::map<std::string, std::string> Statuses() const;
  std::set<std::string> ReadMarks(std::string_view manga_id) const;
  void Reset();

 private:
  bool ValidToken(std::string_view authorization, bool* expired = nullptr) const;
  std::string Issue(bool with_refresh, std::string& refresh);

  mutable std::mutex mu_;  // guards everything below
  std::chrono::seconds access_lifetime_{900};
  RefreshMode refresh_mode_ = RefreshMode::kRotate;
  int sign_in_status_ = 400;
  int guest_cap_ = -1;
  int guest_reads_ = 0;
  uint64_t counter_ = 0;
  // access token -> when it expires (steady clock)
  std::map<std::string, std::chrono::steady_clock::time_point> access_;
  std::set<std::string> refresh_;  // refresh tokens still good
  std::set<std::string> follows_;
  std::map<std::string, std::string> statuses_;
  std::map<std::string, std::set<std::string>> read_;  // manga -> chapters
  AccountCounts counts_;
};

}  // namespace inkloom::fakemangadex
