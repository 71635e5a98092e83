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
#include "view/views.h"

namespace inkloom::server {

void Server::storeSetting(Response& w, Request& r, const std::string& name,
                          const std::string& value) {
  auto session = getSessionFromCookie(w, r);
  if (!session) return;
  if (auto ok = CheckSetting(name, value); !ok) {
    PrintLine(ok.error().message());
    return Error(w, ok.error().message(), kStatusBadRequest);
  }
  if (auto st = StoredSettings.Store(name, value); !st) return SaveFailed(w, st.error());
  Redirect(w, r, "/", kStatusTemporaryRedirect);
}

void Server::HandleSetting(Response& w, Request& r) {
  const std::string name = r.FormValue("setting");
  storeSetting(w, r, name, r.FormValue(name));
}

void Server::HandleSettingSet(Response& w, Request& r) {
  storeSetting(w, r, r.PathValue("setting"), r.PathValue("value"));
}

void Server::HandleDelete(Response& w, Request& r) {
  auto session = getSessionFromCookie(w, r);
  if (!session) return;
  const std::string text = r.FormValue("mangaId");
  if (text.empty()) return Redirect(w, r, "/", kStatusTemporaryRedirect);
  auto [id, error] = provider::ConvertDecimal(text);
  if (error) {
    PrintLine(error->message());
    return Redirect(w, r, "/", kStatusTemporaryRedirect);
  }
  // Only a record of the caller's own user is removed; its chapters and its
  // title stay. A view still being saved would bring the record back.
  (void)WaitViewsSaved((*session)->User.Id);
  if (auto st = database::library::DeleteTitle(DbMgr, (*session)->User.Id, id); !st)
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
