// Settings and deletion: each stores or removes one record and sends the
// browser back to the menu.
#include <fmt/core.h>

#include <cstdio>

#include <string>
#include <string_view>

#include "common/log.h"
#include "common/log_text.h"
#include "database/repository.h"
#include "provider/bato/bato.h"
#include "server/library.h"
#include "server/server.h"
#include "server/setting_rules.h"
#include "server/settings_pages.h"
#include "view/views.h"

namespace inkloom::server {

namespace {

// Checks and stores one setting, then sends the browser back to the menu.
void StoreSetting(Response& w, Request& r, Settings& settings, const std::string& name,
                  const std::string& value) {
  if (auto ok = CheckSetting(name, value); !ok) {
    PrintLine(ok.error().message());
    return Error(w, ok.error().message(), kStatusBadRequest);
  }
  if (auto st = settings.Store(name, value); !st) return SaveFailed(w, st.error());
  Redirect(w, r, "/", kStatusTemporaryRedirect);
}

}  // namespace

void HandleSetting(Response& w, Request& r, Settings& settings) {
  const std::string name = r.FormValue("setting");
  StoreSetting(w, r, settings, name, r.FormValue(name));
}

void HandleSettingSet(Response& w, Request& r, Settings& settings) {
  StoreSetting(w, r, settings, r.PathValue("setting"), r.PathValue("value"));
}

void HandleDelete(Response& w, Request& r, const UserSession& session, database::Manager& db,
                  ReadingLog& views) {
  const std::string text = r.FormValue("mangaId");
  if (text.empty()) return Redirect(w, r, "/", kStatusTemporaryRedirect);
  auto [id, error] = provider::ConvertDecimal(text);
  if (error) {
    PrintLine(error->message());
    return Redirect(w, r, "/", kStatusTemporaryRedirect);
  }
  // Only a record of the caller's own user is removed; its chapters and its
  // title stay. A view still being saved would bring the record back.
  (void)views.WaitSaved(session.User.Id, Server::kViewSaveWait);
  if (auto st = database::library::DeleteTitle(db, session.User.Id, id); !st)
    return SaveFailed(w, st.error());
  Redirect(w, r, "/", kStatusTemporaryRedirect);
}

void SaveFailed(Response& w, const inkloom::Error& error) {
  LogSaveFailure(error);
  std::string body;
  view::ErrorViewModel model{"Could not save: " + error.message(),
                             "Nothing was changed. Free some disk space, then try again."};
  if (auto rendered = view::Render(view::GetErrorTemplate(), model, body); !rendered)
    return Error(w, model.Title, kStatusInternalServerError);
  w.Status = kStatusInternalServerError;
  w.Header.Set("Cache-Control", "no-store");
  w.Write(body);
}

void LogSaveFailure(const inkloom::Error& error) {
  std::string line = "could not save: " + EscapeControls(error.message()) + "\n";
  log::Write(log::Stream::kErr, line);
}

}  // namespace inkloom::server
