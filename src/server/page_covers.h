// The covers a page of finding and browsing shows (a search's results, a
// title's page, the local library): held per session while that page is
// its current one, fetched at the covers' own pace.
//
//   PageCovers covers{store};
//   auto paths = covers.Show(&session, site, {"https://.../a.jpg"});  // "cover/<key>/"
//   auto cover = covers.Find(&session, key);   // the bytes, once fetched
//   covers.Drop(&session);                     // the session left the page
//
// Thread contract: thread-safe. It keeps no state of its own to lock: the
// store and the fetcher each guard theirs with a lock of their own.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"
#include "server/cover_fetcher.h"
#include "server/covers.h"

namespace inkloom::server {

class PageCovers {
 public:
  // `store` outlives this.
  explicit PageCovers(CoverStore& store) : store_(store) {}
  PageCovers(const PageCovers&) = delete;
  PageCovers& operator=(const PageCovers&) = delete;

  // Shows `addresses` as the page covers of `owner` (a session) and fetches
  // the new ones in parallel in the background; the paths for the page
  // ("cover/<key>/"), one per address.
  [[nodiscard]] std::vector<std::string> Show(const void* owner, const provider::Provider& site,
                                              const std::vector<std::string>& addresses);
  // The cover `owner` shows under `key`; nullptr when it shows none.
  [[nodiscard]] std::shared_ptr<Cover> Find(const void* owner, std::string_view key) const {
    return store_.Find(owner, key);
  }
  // `owner` shows a page without covers.
  void Drop(const void* owner) { store_.Drop(owner); }

 private:
  CoverStore& store_;
  // Paced per image host (cover_fetcher.h).
  CoverFetcher fetches_;
};

}  // namespace inkloom::server
