// The user's own MangaDex account: sign-in with a personal API client (the
// OAuth password grant at the auth server), the access token renewed before
// it expires, sign-out. The only part of the reader that holds MangaDex
// secrets.
//
//   mangadex::Account account(config, HttpClient::Shared());
//   if (auto st = account.SignIn({user, password, client_id, secret}); !st) ...
//   auto header = account.Authorization();   // "Bearer <access token>", renewed when due
//
// Secrets: the password is sent once and never kept. The refresh token and
// the client secret live in memory and in Config::secrets_file, a file of
// their own with mode 0600 in a directory of mode 0700 (never the database),
// written whole and renamed into place. No error line, log line or address
// carries a secret: tokens and secrets travel in form bodies and headers only.
//
// A refresh token the auth server rejects for good (invalid_grant) ends the
// sign-in: the tokens and the file are dropped and TakeNotice says so once;
// reading goes on as a guest. A refresh that fails for a passing reason
// (429, 5xx, a page that is no OAuth answer, no connection) keeps both
// tokens and is tried again on the next call.
//
// Thread contract: thread-safe. One lock guards the tokens and the notice;
// a second one serialises renewals, so that callers at once cause one
// refresh and share its token (a refresh token may be single-use).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "provider/http_client.h"
#include "provider/mangadex/config.h"
#include "provider/mangadex/types.h"

namespace inkloom::provider::mangadex {

// What the sign-in form takes: the account and the user's personal client.
struct Credentials {
  std::string username;
  std::string password;
  std::string client_id;
  std::string client_secret;
};

// What the secrets file keeps.
struct StoredAccount {
  std::string username;
  std::string client_id;
  std::string client_secret;
  std::string refresh_token;
  int64_t refresh_expires_at = 0;  // seconds since 1970; 0 unknown
};

// Reads the secrets file; nullopt when there is none or it cannot be read
// as one (a broken file signs nobody in). A file readable by others is
// brought back to mode 0600 first.
[[nodiscard]] std::optional<StoredAccount> LoadAccountFile(const std::string& path);
// Writes it whole with mode 0600 (its directory created with mode 0700).
[[nodiscard]] Status SaveAccountFile(const std::string& path, const StoredAccount& account);

class Account {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // Signed in at once when the secrets file holds an account.
  Account(const Config& config, HttpClient& http, Clock now = {},
          std::chrono::milliseconds timeout = std::chrono::seconds(20));
  Account(const Account&) = delete;
  Account& operator=(const Account&) = delete;

  // The password grant. kSignIn with the server's reason ("Invalid user
  // credentials") when it refuses; a passing failure as kOther or
  // kRateLimited. On success the secrets file is written.
  [[nodiscard]] ApiResult<void> SignIn(const Credentials& credentials);
  // Forgets the tokens and the file at once, then asks the auth server to
  // revoke the refresh token (best effort: a failure changes nothing here).
  void SignOut();

  [[nodiscard]] bool SignedIn() const;
  [[nodiscard]] std::string Username() const;
  // A sentence for the account page and the menu once, then "".
  [[nodiscard]] std::string TakeNotice();

  // "Bearer <access token>", refreshed first when it expires within a
  // minute. kSignIn when nobody is signed in or the sign-in just ended.
  [[nodiscard]] ApiResult<std::string> Authorization();
  // After the API said the token `stale` ("Bearer ...") expired: a fresh
  // one, refreshed unless another call already did.
  [[nodiscard]] ApiResult<std::string> Renewed(std::string_view stale);

  // The host names that may see the Authorization header: the API's and the
  // auth server's.
  [[nodiscard]] bool MaySeeToken(std::string_view url) const;

 private:
  struct Tokens {
    StoredAccount stored = {};
    std::string access_token = {};
    std::chrono::system_clock::time_point access_until = {};
  };
  // POSTs a form to the token endpoint; the answer or a passing failure.
  [[nodiscard]] ApiResult<std::string> TokenRequest(std::string form, std::string_view what);
  // Takes the token answer into `tokens`; false when it holds no access token.
  [[nodiscard]] bool TakeAnswer(std::string_view body, Tokens& tokens) const;
  [[nodiscard]] ApiResult<std::string> Refresh(std::string_view stale);
  void Forget(std::string notice);
  std::string TokenUrl() const;

  const Config config_;
  HttpClient& http_;
  const Clock now_;
  const std::chrono::milliseconds timeout_;
  const std::shared_ptr<const AddressPolicy> policy_;

  mutable std::mutex mu_;  // guards tokens_, notice_
  std::optional<Tokens> tokens_;
  std::string notice_;
  std::mutex refresh_mu_;  // held for a whole refresh (one at a time)
};

}  // namespace inkloom::provider::mangadex
