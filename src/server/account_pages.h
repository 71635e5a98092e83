// The MangaDex account as the reader's pages show it: the page at
// /account/mangadex and its forms (sign in with the user's own personal
// client, sign out, import the follows), the follow button of a title page,
// and the read marks a title page brings in step.
//
//   AccountPages pages(sites, db, settings, views);
//   std::optional<bool> following = pages.SyncMarks(site, listing, user.Id);
//
// It holds no state of its own: the account (tokens, notices) is the MangaDex
// source's, the records the database's; everything it uses outlives it.
// Thread-safe as they are.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/manager.h"
#include "provider/provider.h"
#include "server/reading_log.h"
#include "server/session.h"
#include "server/settings.h"
#include "web/http.h"

namespace inkloom::provider {
class MangaDex;
}

namespace inkloom::server {

class AccountPages {
 public:
  // `mangadex` may be null (the reader has no MangaDex source): the page
  // then says so and the forms refuse.
  AccountPages(provider::MangaDex* mangadex, database::Manager& db, Settings& settings,
               ReadingLog& views)
      : md_(mangadex), db_(db), settings_(settings), views_(views) {}
  AccountPages(const AccountPages&) = delete;
  AccountPages& operator=(const AccountPages&) = delete;

  // Signed in to the title's site: brings the read marks of the listing in
  // step both ways and gives whether the user follows the title there;
  // nullopt when not signed in or the site has no account.
  std::optional<bool> SyncMarks(provider::Provider& site, const provider::TitleListing& listing,
                                int64_t user_id);

  // The account page with a sentence on what the last action did.
  void WritePage(web::Response& w, std::string notice = {}, std::string detail = {},
                 int status = 200);

  provider::MangaDex* MangaDex() const { return md_; }
  database::Manager& Db() const { return db_; }
  Settings& StoredSettings() const { return settings_; }
  ReadingLog& Views() const { return views_; }

 private:
  provider::MangaDex* const md_;
  database::Manager& db_;
  Settings& settings_;
  ReadingLog& views_;
};

// The MangaDex source among `sites`; nullptr when there is none.
provider::MangaDex* MangaDexIn(const std::vector<std::shared_ptr<provider::Provider>>& sites);

// The handlers of the account's routes; each writes its reply to `w`. The
// caller has checked the session.
void HandleAccount(web::Response& w, web::Request& r, AccountPages& pages);
void HandleAccountSignIn(web::Response& w, web::Request& r, AccountPages& pages);
void HandleAccountSignOut(web::Response& w, web::Request& r, AccountPages& pages);
void HandleAccountImport(web::Response& w, web::Request& r, const UserSession& session,
                         AccountPages& pages);
// A title page's follow button: POST /account/mangadex/follow/{id}.
void HandleFollow(web::Response& w, web::Request& r, AccountPages& pages);

}  // namespace inkloom::server
