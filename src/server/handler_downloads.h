// The pages of downloads: the Downloads page at "/downloads" and its forms,
// the Download forms of a site's title page, and what the title page, the
// menu and the open path learn from the queue (downloads/queue.h).
//
//   {"GET /downloads", [](Server& s, Response& w, Request& r) {
//      downloads_pages::HandlePage(w, r, s.Downloads(), s.Sessions, s.StoredSettings); }, kRead},
//
// Free functions over the services they are handed; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "database/manager.h"
#include "downloads/queue.h"
#include "provider/provider.h"
#include "server/session.h"
#include "server/settings.h"
#include "view/viewmodels.h"
#include "web/http.h"
#include "web/session_store.h"

namespace inkloom::server::downloads_pages {

using Sessions = web::SessionStore<UserSession>;
using Sources = std::vector<std::shared_ptr<provider::Provider>>;

// GET /downloads: the queue, each chapter's progress or failure, the disk used.
void HandlePage(web::Response& w, web::Request& r, downloads::Queue& queue, Sessions& sessions,
                Settings& settings);
// POST /downloads/add: "title" and "chapter" (one chapter), or "title" and
// "which" = "all" or "unread"; back to the title's page.
void HandleAdd(web::Response& w, web::Request& r, downloads::Queue& queue, Sessions& sessions,
               const Sources& sites, Settings& settings, database::Manager& db);
// POST /downloads/keep: "title" and "keep" = 1 (queue its chapters now and
// whenever the chapter check finds new ones) or 0; back to the title's page.
void HandleKeep(web::Response& w, web::Request& r, downloads::Queue& queue, Sessions& sessions,
                const Sources& sites, Settings& settings);
// POST /downloads/retry, /downloads/cancel: "id"; back to the Downloads page.
void HandleRetry(web::Response& w, web::Request& r, downloads::Queue& queue, Sessions& sessions);
void HandleCancel(web::Response& w, web::Request& r, downloads::Queue& queue, Sessions& sessions);
// POST /downloads/delete: "id" (one chapter's file) or "title" alone (every
// downloaded chapter of it); back to the title's page when "title" is given.
void HandleDelete(web::Response& w, web::Request& r, downloads::Queue& queue, Sessions& sessions);

// The title page's part: the Download forms and each row's file or state.
// `in_library`: the title is in the user's library (Keep downloaded is offered).
void MarkTitlePage(view::TitleViewModel& model, const downloads::Queue& queue,
                   const provider::Provider& site, std::string_view title_ref, bool in_library);
// A title's chapter list was learned (the hourly check, its page): a kept
// title's chapters not downloaded yet are queued.
void KeepUp(downloads::Queue& queue, std::string_view title_ref,
            const std::vector<provider::ChapterEntry>& chapters, const std::string& language);
// The menu's line while chapters download ("" none).
[[nodiscard]] std::string MenuLine(const downloads::Queue& queue);
// The local library's reference of a downloaded chapter, which reads its
// file instead of the site; nullopt when it has none.
[[nodiscard]] std::optional<std::string> LocalCopy(const downloads::Queue& queue,
                                                   const Sources& sites,
                                                   std::string_view chapter_ref);

}  // namespace inkloom::server::downloads_pages
