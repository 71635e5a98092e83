// The menu's settings forms and its Delete button: each stores or removes
// one record and sends the browser back to the menu (handler_settings.cc).
// The caller has checked the session.
#pragma once

#include "database/manager.h"
#include "server/reading_log.h"
#include "server/session.h"
#include "server/settings.h"
#include "web/http.h"

namespace inkloom::server {

// POST /setting/: the form's "setting" names the setting, its value the
// field of that name.
void HandleSetting(web::Response& w, web::Request& r, Settings& settings);
// GET /setting/set/{setting}/{value}.
void HandleSettingSet(web::Response& w, web::Request& r, Settings& settings);
// POST /delete: the caller's reading record of the title "mangaId".
void HandleDelete(web::Response& w, web::Request& r, const UserSession& session,
                  database::Manager& db, ReadingLog& views);

}  // namespace inkloom::server
