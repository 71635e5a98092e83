// The menu at "/": the user's library, a page of rows at a time, sorted and
// filtered over every title, with the settings (handler_menu.cc).
//
//   HandleMenu(w, r, session, services);
//
// The page never waits on a site: thumbnails missing from the buffer and
// the file are fetched together, and newest numbers are asked in the
// background (services.start).
#pragma once

#include <functional>
#include <span>
#include <vector>

#include "database/manager.h"
#include "downloads/queue.h"
#include "server/image_store.h"
#include "server/library_service.h"
#include "server/reading_log.h"
#include "server/server.h"
#include "server/session.h"
#include "server/settings.h"
#include "web/http.h"

namespace inkloom::server {

struct MenuServices {
  database::Manager& db;
  Settings& settings;
  // The views shown so far are written before the rows are read.
  ReadingLog& views;
  // Rows, thumbnails from the file, the newest-number refresh.
  Library& library;
  ImageStore& images;
  // Its one line while chapters download.
  downloads::Queue& downloads;
  // The site of each title id (nullptr where none of the sources).
  std::function<std::vector<provider::Provider*>(std::span<const int64_t>)> title_sites;
  // Thumbnails from the buffer, the record or the site (thumbnails.cc).
  std::function<Result<LoadedThumbnail>(database::Manga&)> load_thumbnail;
  std::function<std::vector<Result<LoadedThumbnail>>(std::span<database::Manga* const>)>
      load_thumbnails;
  // Runs the task in the background, counted by the library's
  // ChapterRefresh; false when none can run (the caller then does it).
  std::function<bool(std::function<void(Library&)>)> start;
};

void HandleMenu(web::Response& w, web::Request& r, UserSession& session,
                const MenuServices& services);

}  // namespace inkloom::server
