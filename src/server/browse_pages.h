// Finding and browsing: a title's page with its chapters, search results,
// the local library's titles, the covers those pages show, and the icon
// (handler_browse.cc, handler_local.cc, favicon.cc). The caller has checked
// the session and hands it in.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "database/manager.h"
#include "database/records.h"
#include "downloads/queue.h"
#include "provider/provider.h"
#include "server/account_pages.h"
#include "server/chapter_lists.h"
#include "server/image_store.h"
#include "server/library_service.h"
#include "server/page_covers.h"
#include "server/reading_log.h"
#include "server/session.h"
#include "server/settings.h"
#include "web/http.h"

namespace inkloom::server::browse {

using Sites = std::vector<std::shared_ptr<provider::Provider>>;

// What a title's page reads and shows, each thread-safe on its own.
struct TitleServices {
  const Sites& sites;
  database::Manager& db;
  Settings& settings;
  // The views shown so far are written before the read marks are read.
  ReadingLog& views;
  // The site's read marks brought in step for a signed-in user.
  AccountPages& accounts;
  // The listing, kept for the menu's unread count.
  ChapterLists& chapters;
  ImageStore& images;
  PageCovers& covers;
  downloads::Queue& downloads;
  // The site and reference of a title of the tables.
  Library::TitleSiteFn title_site;
  // Puts the title's stored thumbnail into `images`; false when it could not.
  std::function<bool(database::Manga&)> load_thumbnail;
};

// "/series/<id>" (a title of the tables) or "/series" followed by its
// reference: details, chapters newest first with this user's read marks,
// Continue and Start.
void HandleTitle(web::Response& w, web::Request& r, const UserSession& session,
                 const TitleServices& services);
// "/search?q=<text>&page=<n>" (n from 1): 20 titles a page from the first
// site with a search; a blank query shows the field alone and asks nothing.
void HandleSearch(web::Response& w, web::Request& r, const UserSession& session, const Sites& sites,
                  Settings& settings, PageCovers& covers);
// "/cover/{key}/": a cover the session's current page shows; waits for its
// fetch when it is still under way.
void HandleCover(web::Response& w, web::Request& r, const UserSession& session, PageCovers& covers);
// "/local/": the local library's titles with their covers, chapters and
// unread chapters; where files go when the folder is not there.
void HandleLocal(web::Response& w, web::Request& r, const UserSession& session, const Sites& sites,
                 database::Manager& db, ReadingLog& views, PageCovers& covers);
// "/favicon.ico": the embedded icon.
void HandleFavicon(web::Response& w, web::Request& r);

}  // namespace inkloom::server::browse
