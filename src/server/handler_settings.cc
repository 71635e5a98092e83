// Settings and deletion: each stores or removes one record and sends the
// browser back to the menu.
#include <fmt/core.h>

#include <string>
#include <string_view>

#include "database/store.h"
#include "provider/bato/bato.h"
#include "server/library.h"
#include "server/server.h"

namespace inkloom::server {
namespace {

// Stores a setting: a new one with Default = its first value, else only its
// value changes. Names and values are taken as they come. Store failures are
// ignored: the menu shows what the database holds.
void StoreSetting(database::Manager& db, const std::string& name, const std::string& value) {
  database::Setting setting;
  auto found = database::FindFirst(db, setting, {{"name = ?", {database::Value(name)}}});
  if (!found && found.error().Is(database::kRecordNotFound)) {
    setting = database::Setting{name, value, value};
    (void)database::SaveRecord(db, setting);
    return;
  }
  // After another lookup error the record is empty, and an update through an
  // empty name changes no row.
  (void)database::UpdateColumn(db, setting, "value", database::Value(value));
}

}  // namespace

void Server::HandleSetting(Response& w, Request& r) {
  const std::string name = r.FormValue("setting");
  StoreSetting(DbMgr, name, r.FormValue(name));
  Redirect(w, r, "/", kStatusTemporaryRedirect);
}

void Server::HandleSettingSet(Response& w, Request& r) {
  StoreSetting(DbMgr, r.PathValue("setting"), r.PathValue("value"));
  Redirect(w, r, "/", kStatusTemporaryRedirect);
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
  // title stay.
  database::Manga manga;
  auto found = database::FindFirst(DbMgr, manga,
                                   {database::Condition::Key(database::Value(id)),
                                    {"user_id = ?", {database::Value((*session)->User.Id)}}});
  if (found) (void)database::DeleteByKey<database::Manga>(DbMgr, database::Value(manga.Id));
  Redirect(w, r, "/", kStatusTemporaryRedirect);
}

}  // namespace inkloom::server
