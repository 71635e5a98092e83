// The local library's page: the titles of the user's library folder.
#include <fmt/core.h>

#include <set>
#include <string>
#include <vector>

#include "database/store.h"
#include "provider/local/local.h"
#include "provider/local/names.h"
#include "provider/registry.h"
#include "server/browse_pages.h"
#include "server/library.h"
#include "server/server.h"
#include "view/views.h"

namespace inkloom::server::browse {

void HandleLocal(Response& w, Request&, const UserSession& session, const Sites& sites,
                 database::Manager& db, ReadingLog& views, PageCovers& covers) {
  view::SearchViewModel model;
  model.Heading = "Local library";
  {
    database::Setting theme;
    if (database::FindFirst(db, theme, {{"name = ?", {database::Value("theme")}}}))
      model.Theme = theme.Value;
  }
  auto* local = dynamic_cast<provider::local::LocalSource*>(provider::SourceNamed(sites, "local"));
  if (!local) {
    model.Notice = "This reader has no local library.";
  } else {
    model.Query = local->folder().string();
    auto catalog = local->Scan();
    if (catalog->missing) {
      model.Notice = fmt::format(
          "The folder {} is not there yet. Make it and put your comics in it: one folder per "
          "title, each chapter a comic archive (.cbz, .cbr, .cb7, .cbt, .zip, .rar, .7z, .tar) "
          "or a folder of images; an archive on its own is a title of one volume.",
          local->folder().string());
    } else if (catalog->titles.empty()) {
      model.Notice = fmt::format(
          "No titles in {} yet: put one folder per title there, each chapter a comic archive or "
          "a folder of images.",
          local->folder().string());
    }
    if (!catalog->problems.empty()) {
      std::string list;
      for (size_t i = 0; i < catalog->problems.size() && i < 5; ++i)
        list += (i ? "; " : "") + catalog->problems[i];
      if (catalog->problems.size() > 5)
        list += fmt::format("; and {} more", catalog->problems.size() - 5);
      model.Notice += (model.Notice.empty() ? "" : " ") +
                      fmt::format("Some files could not be read: {}.", list);
    }

    // What this user read of local chapters, the views shown so far included.
    const int64_t user_id = session.User.Id;
    (void)views.WaitSaved(user_id, Server::kViewSaveWait);
    std::vector<database::Chapter> read;
    (void)database::FindAll(db, read,
                            {{"user_id = ?", {user_id}},
                             {"url LIKE ?", {database::Value(std::string("/local/chapter/%"))}}});
    std::set<std::string, std::less<>> read_refs;
    for (const auto& c : read) read_refs.insert(c.Url);

    std::vector<std::string> addresses;
    addresses.reserve(catalog->titles.size());
    for (const auto& t : catalog->titles) addresses.push_back(local->CoverAddress(t).value_or(""));
    std::vector<std::string> paths = covers.Show(&session, *local, addresses);
    size_t chapters = 0;
    for (size_t i = 0; i < catalog->titles.size(); ++i) {
      const auto& t = catalog->titles[i];
      size_t unread = 0;
      for (const auto& c : t.chapters)
        unread += read_refs.contains(provider::local::LocalSource::ChapterRef(c.key)) ? 0 : 1;
      chapters += t.chapters.size();
      view::SearchResultViewModel row;
      row.Title = t.name;
      row.Cover = addresses[i].empty() ? "" : paths[i];
      row.Status =
          fmt::format("{} chapter{}{}", t.chapters.size(), t.chapters.size() == 1 ? "" : "s",
                      unread ? fmt::format(", {} unread", unread) : "");
      // The title page decodes its path once; the reference keeps its escapes.
      row.Url =
          "series/local/title/" + provider::local::EscapeKey(provider::local::EscapeKey(t.key));
      model.Results.push_back(std::move(row));
    }
    if (!catalog->titles.empty())
      model.Summary =
          fmt::format("{} title{}, {} chapter{}", catalog->titles.size(),
                      catalog->titles.size() == 1 ? "" : "s", chapters, chapters == 1 ? "" : "s");
  }
  w.Header.Set("Cache-Control", "no-store");
  std::string page;
  auto rendered = view::Render(view::GetLocalTemplate(), model, page);
  w.Write(page);
  if (!rendered) PrintLine(rendered.error().message());
}

}  // namespace inkloom::server::browse
