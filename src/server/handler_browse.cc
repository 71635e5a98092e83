// Finding and browsing: a title's page with its chapter list, search results, and the
// covers those pages show.
#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/repository.h"
#include "database/site_ids.h"
#include "database/title_names.h"
#include "provider/http_client.h"
#include "provider/image_download.h"
#include "server/browse_pages.h"
#include "server/handler_downloads.h"
#include "server/image_reply.h"
#include "server/library.h"
#include "server/progress.h"
#include "server/safe_headers.h"
#include "server/server.h"
#include "view/markdown.h"
#include "view/views.h"

namespace inkloom::server {
namespace {

// "Ch. 7" for a number, the number itself when it is no number ("vol_2_15"),
// "Oneshot" without one.
std::string NumberLabel(std::string_view number, std::string_view volume = {}) {
  return ChapterLabel(number, volume);
}

// A link out only for web addresses; the page puts "http" in front of the rest.
std::string ExternalTail(std::string_view url) {
  std::string lower(url.substr(0, 8));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.starts_with("https://") || lower.starts_with("http://"))
    return std::string(url.substr(4));
  return {};
}

void ShowError(Response& w, std::string title, std::string message, int status,
               std::string detail = {}, std::string sign_in = {}) {
  std::string body;
  view::ErrorViewModel model{std::move(title), std::move(message), std::move(detail)};
  model.SignIn = std::move(sign_in);
  if (auto rendered = view::Render(view::GetErrorTemplate(), model, body); !rendered) {
    PrintLine(rendered.error().message());
    return Error(w, model.Message, status);
  }
  w.Status = status;
  w.Header.Set("Cache-Control", "no-store");
  w.Write(body);
}

// How long a cover request waits for a fetch under way.
constexpr std::chrono::seconds kCoverWait{30};

// The longest query sent to a site; longer text is cut (at a character).
constexpr size_t kMaxQuery = 200;
// Search pages reachable: sites list at most 10,000 results.
constexpr int kMaxSearchPage = 500;

// The language's English name for the texts of the pages; the code itself
// for one not listed.
std::string LanguageName(std::string_view code) {
  static constexpr std::pair<std::string_view, std::string_view> kNames[] = {
      {"en", "English"},
      {"es-la", "Spanish (Latin America)"},
      {"es", "Spanish"},
      {"pt-br", "Portuguese (Brazil)"},
      {"pt", "Portuguese"},
      {"fr", "French"},
      {"de", "German"},
      {"it", "Italian"},
      {"ru", "Russian"},
      {"pl", "Polish"},
      {"tr", "Turkish"},
      {"ar", "Arabic"},
      {"id", "Indonesian"},
      {"vi", "Vietnamese"},
      {"th", "Thai"},
      {"ja", "Japanese"},
      {"ko", "Korean"},
      {"zh", "Chinese (simplified)"},
      {"zh-hk", "Chinese (traditional)"}};
  for (auto [c, name] : kNames)
    if (c == code) return std::string(name);
  return std::string(code);
}

// The query as sent: white space runs made one space, none at the ends,
// at most kMaxQuery bytes without cutting a UTF-8 character.
std::string NormalizeQuery(std::string_view raw) {
  std::string q;
  bool space = false;
  for (char c : raw) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      space = !q.empty();
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (space) q += ' ';
    space = false;
    q += c;
  }
  if (q.size() > kMaxQuery) {
    size_t cut = kMaxQuery;
    while (cut > 0 && (static_cast<unsigned char>(q[cut]) & 0xC0) == 0x80) --cut;
    q.resize(cut);
  }
  return q;
}

// Percent-encodes a query value (letters, digits and -._~ kept).
std::string QueryEscape(std::string_view v) {
  std::string out;
  for (unsigned char c : v) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A failed search or title page in words: the sentence, and the status.
std::pair<std::string, int> InWords(const inkloom::Error& e, std::string_view site,
                                    std::string_view doing) {
  using namespace provider;
  if (e.Is(kSiteMaintenance))
    return {fmt::format("{} is down for maintenance. Try again later.", site), 503};
  if (e.Is(kRateLimitedLong)) {
    const long wait = static_cast<long>(e.wait().count());
    return {wait > 0 ? fmt::format("{} has had too many requests and asks to wait {} before {} "
                                   "again. Try again then.",
                                   site,
                                   wait < 120 ? fmt::format("{} seconds", wait)
                                              : fmt::format("{} minutes", (wait + 59) / 60),
                                   doing)
                     : fmt::format("{} has had too many requests and asks to wait before {} "
                                   "again. Try again in a few minutes.",
                                   site, doing),
            503};
  }
  if (e.Is(kGuestLimit))
    return {fmt::format("{} limits {} without an account, and that limit is reached for now. "
                        "Sign in with your {} account to go on, or try again later.",
                        site, doing, site),
            403};
  if (e.Is(kTitleNotFound) || e.Is(kChapterNotFound))
    return {fmt::format("This title is not on {} (removed or never there).", site), 404};
  // A refusal in the site's own plain words says more than any of ours.
  if (!e.reason().empty())
    return {fmt::format("{} refused the request: \u201c{}\u201d", site, e.reason()),
            kStatusBadGateway};
  return {fmt::format("Could not reach {}.", site), kStatusBadGateway};
}

}  // namespace

namespace browse {

void HandleCover(Response& w, Request& r, const UserSession& session, PageCovers& covers) {
  auto cover = covers.Find(&session, r.PathValue("key"));
  auto bytes = cover ? cover->Wait(kCoverWait) : nullptr;
  const auto type = bytes ? ImageType(*bytes) : std::nullopt;
  if (!type) {
    // Bytes that are no image (a page, a script) are never passed on.
    if (bytes) PrintLine(fmt::format("cover {} is no image", cover->address()));
    w.Status = bytes ? kStatusBadGateway : 404;
    w.Header.Set("Cache-Control", "no-store");
    return;
  }
  // The same key always names the same address, whose image the site may
  // change: the browser asks again and mostly gets a 304.
  std::string tag = ImageTag(*bytes);
  SendImage(w, r, std::move(bytes), {.type = *type, .tag = std::move(tag)});
}

void HandleTitle(Response& w, Request& r, const UserSession& session,
                 const TitleServices& services) {
  const view::Template& tmpl = view::GetTitleTemplate();
  database::Manager& db = services.db;

  // "/series/<id>": a title of the tables (the menu's links); otherwise
  // "/series" followed by the title's reference ("/series/title/110100").
  std::string ref = Unescape(std::string_view(r.Path).substr(std::string_view("/series").size()),
                             /*plus_is_space=*/false)
                        .value_or("");
  provider::Provider* site = nullptr;
  const std::string_view id_text = std::string_view(ref).substr(ref.empty() ? 0 : 1);
  if (!id_text.empty() && id_text.find_first_not_of("-0123456789") == std::string_view::npos) {
    int64_t id = 0;
    auto [ptr, ec] = std::from_chars(id_text.data(), id_text.data() + id_text.size(), id);
    auto title = ec == std::errc() && ptr == id_text.data() + id_text.size()
                     ? services.title_site(id)
                     : Fail(fmt::format("no title {}", id_text));
    if (!title)
      return ShowError(w, "Could not load the title", "This title is not in the library.", 404,
                       title.error().message());
    site = title->site;
    ref = std::move(title->ref);
  } else {
    for (const auto& s : services.sites) {
      if (s->Accepts(ref)) {
        site = s.get();
        break;
      }
    }
  }
  if (!site)
    return ShowError(w, "Could not load the title", "No source of this reader reads this address.",
                     404, ref);

  const provider::ReadingChoices choices = services.settings.Choices();
  auto listing = site->ListChapters(ref, choices);
  if (!listing) {
    PrintLine(fmt::format("title page {}: {}", ref, listing.error().message()));
    auto [words, status] = InWords(listing.error(), site->Name(), "loading titles");
    return ShowError(w, "Could not load the title", std::move(words), status,
                     fmt::format("{}: {}", ref, listing.error().message()),
                     SignInPage(listing.error(), site));
  }
  // What this user read of the title, and the reading record when there is
  // one: the views shown so far first, as the first view of a title gives
  // it its local id.
  const int64_t user_id = session.User.Id;
  (void)services.views.WaitSaved(user_id, Server::kViewSaveWait);
  // The title's id in the tables: its own, or the local id of its key (none
  // yet for a title never opened: nothing read, nothing to mark).
  int64_t title_id = listing->title_id;
  if (!listing->title_key.empty()) {
    auto local = database::FindLocalId(db, site->ShortName(), database::SiteIdKind::kTitle,
                                       listing->title_key);
    title_id = local && *local ? **local : 0;
  }

  // Signed in to the site: its read marks first, so that the rows below show them.
  const std::optional<bool> following = services.accounts.SyncMarks(*site, *listing, user_id);
  if (title_id == 0 && following && !listing->title_key.empty()) {
    auto local = database::FindLocalId(db, site->ShortName(), database::SiteIdKind::kTitle,
                                       listing->title_key);
    title_id = local && *local ? **local : 0;
  }

  std::vector<database::Chapter> read;
  std::optional<database::Manga> manga;
  if (title_id != 0) {
    // A failed read shows the title as unread.
    read = database::reading::ReadChapters(db, user_id, title_id)
               .value_or(std::vector<database::Chapter>{});
    manga = database::reading::FindReading(db, user_id, title_id).value_or(std::nullopt);
  }
  // Same data as the newest-number check: the menu's unread count follows.
  if (manga) services.chapters.Store(title_id, listing->chapters);
  // The name the page gives, for the menu (the record keeps the slug).
  if (manga && site->TitlesAreSlugs()) (void)database::SaveTitleName(db, title_id, listing->name);

  // Continue and the marked row follow the chapter read furthest, not the
  // one opened last: re-reading an old chapter does not move them back.
  const ChapterList readable_list = ReadableChapters(listing->chapters);
  const database::Chapter* last = FurthestRead(read, &readable_list);
  std::set<int64_t> read_ids;
  std::set<std::string, std::less<>> read_refs;
  for (const auto& c : read) {
    if (c.ChapterId > 0) read_ids.insert(c.ChapterId);
    read_refs.insert(c.Url);
  }

  view::TitleViewModel model;
  model.Theme = services.settings.Value("theme");
  model.Source = std::string(site->Name());
  model.Title = !listing->name.empty() ? listing->name
                : manga                ? DisplayTitle(manga->Definition.Title)
                                       : ref;
  model.DescriptionHtml = view::MarkdownToSafeHtml(listing->description);
  if (following) {
    model.FollowUrl = fmt::format("account/mangadex/follow/{}", listing->title_key);
    model.FollowText = *following ? "Unfollow on MangaDex" : "Follow on MangaDex";
    model.FollowOn = *following ? 0 : 1;
  }
  // Kept from the last import; a failed read shows none.
  if (title_id != 0)
    model.SiteStatus =
        view::SiteStatusWords(database::library::SiteStatus(db, user_id, title_id).value_or(""));
  model.TitleRef = ref;
  model.Back = r.Path;
  model.Status = std::move(listing->status);
  model.Year = std::move(listing->year);
  model.Rating = std::move(listing->content_rating);

  // A row stands for its chapter and the other uploads of its number.
  auto same = [](const provider::ChapterEntry& e, const database::Chapter& c) {
    if ((c.ChapterId > 0 && e.chapter_id == c.ChapterId) || e.ref == c.Url) return true;
    return std::find(e.aliases.begin(), e.aliases.end(), c.Url) != e.aliases.end();
  };
  std::optional<size_t> last_row;
  if (last) {
    for (size_t i = 0; i < listing->chapters.size() && !last_row; ++i)
      if (same(listing->chapters[i], *last)) last_row = i;
  }

  model.Chapters.reserve(listing->chapters.size());
  size_t readable = 0, read_rows = 0;
  const provider::ChapterEntry* first = nullptr;  // the oldest readable
  for (size_t i = 0; i < listing->chapters.size(); ++i) {
    provider::ChapterEntry& e = listing->chapters[i];
    view::ChapterRowViewModel row;
    row.Number = NumberLabel(e.number, e.volume);
    row.Title = std::move(e.title);
    row.Group = std::move(e.group);
    row.Date = std::move(e.date);
    if (e.readable && !e.ref.empty()) {
      row.Url = e.ref;
      first = &e;
      ++readable;
    }
    row.External = ExternalTail(e.external_url);
    bool is_read =
        (e.chapter_id > 0 && read_ids.contains(e.chapter_id)) || read_refs.contains(e.ref);
    for (const auto& alias : e.aliases) is_read = is_read || read_refs.contains(alias);
    row.Read = is_read ? 1 : 0;
    read_rows += is_read ? 1 : 0;
    row.Last = last_row == i ? 1 : 0;
    model.Chapters.push_back(std::move(row));
  }

  if (first) {
    model.StartUrl = first->ref;
    if (last) {
      model.ContinueUrl = last->Url;
      model.ContinueText =
          last_row ? fmt::format("Continue: {}", NumberLabel(listing->chapters[*last_row].number,
                                                             listing->chapters[*last_row].volume))
                   : fmt::format("Continue: {}", NumberLabel(last->Number));
    } else {
      model.ContinueUrl = first->ref;
      model.ContinueText = fmt::format("Continue: {}", NumberLabel(first->number, first->volume));
    }
  }
  if (listing->chapters.empty()) {
    // Some sites list every language on one page; others the chosen one.
    model.Notice =
        site->ListsEveryLanguage()
            ? fmt::format("No chapters of this title are listed on {}.", site->Name())
            : fmt::format("No chapters of this title in {} on {}.", choices.language, site->Name());
  } else {
    model.Summary = fmt::format("{} chapter{}{}", readable, readable == 1 ? "" : "s",
                                read_rows ? fmt::format(", {} read", read_rows) : "");
  }

  // The cover: the library's thumbnail when it is at hand (no site request).
  if (manga) {
    const std::string key = ImageStore::ThumbnailKey(title_id);
    bool have = services.images.HasThumbnail(title_id);
    if (!have) {
      auto def = database::library::FindTitle(db, title_id);
      if (def && *def && (*def)->Thumbnail) {
        manga->Definition = std::move(**def);
        have = services.load_thumbnail(*manga);
      }
    }
    if (have) model.Cover = fmt::format("img/{}/", key);
  }
  // Else the site's cover, held while this page is the session's current one.
  if (model.Cover.empty() && !listing->cover_address.empty())
    model.Cover = services.covers.Show(&session, *site, {listing->cover_address}).front();
  else
    services.covers.Drop(&session);

  // Downloads: the forms, and which chapters are kept as files.
  downloads_pages::MarkTitlePage(model, services.downloads, *site, ref, manga.has_value());

  // The read marks change with every chapter read; Back must not show old ones.
  w.Header.Set("Cache-Control", "no-store");
  std::string page;
  page.reserve(4096 + model.Chapters.size() * 200);
  auto rendered = view::Render(tmpl, model, page);
  w.Write(page);
  if (!rendered) PrintLine(rendered.error().message());
}

void HandleSearch(Response& w, Request& r, const UserSession& session, const Sites& sites,
                  Settings& settings, PageCovers& covers) {
  const view::Template& tmpl = view::GetSearchTemplate();

  const auto query = ParseQuery(r.RawQuery);
  auto value = [&](std::string_view name) -> std::string {
    auto it = query.find(name);
    return it == query.end() ? std::string() : it->second;
  };
  // The first source with a title search.
  provider::Provider* site = nullptr;
  for (const auto& s : sites) {
    if (s->Searches()) {
      site = s.get();
      break;
    }
  }
  view::SearchViewModel model;
  model.Theme = settings.Value("theme");
  model.Query = NormalizeQuery(value("q"));
  const std::string heading =
      site ? fmt::format("Find on {}", site->Name()) : std::string("Find titles");
  model.Heading = model.Query.empty() ? heading : fmt::format("{}: {}", heading, model.Query);
  int page = 1;  // as the page shows it; the sites count from 0
  if (const std::string p = value("page"); !p.empty()) {
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), page);
    if (ec != std::errc() || ptr != p.data() + p.size() || page < 1) page = 1;
    page = std::min(page, kMaxSearchPage);
  }
  w.Header.Set("Cache-Control", "no-store");
  auto render = [&] {
    std::string body;
    auto rendered = view::Render(tmpl, model, body);
    w.Write(body);
    if (!rendered) PrintLine(rendered.error().message());
  };

  // A blank query shows the field alone: never the whole site.
  if (model.Query.empty()) {
    covers.Drop(&session);
    return render();
  }
  if (!site) {
    covers.Drop(&session);
    model.Notice = "None of the sites this reader is set up for has a title search.";
    return render();
  }
  const provider::ReadingChoices choices = settings.Choices();
  Result<provider::SearchResults> found = site->SearchTitles(model.Query, page - 1, choices);
  if (!found) {
    PrintLine(fmt::format("search \"{}\": {}", model.Query, found.error().message()));
    auto [words, status] = InWords(found.error(), site->Name(), "searching");
    covers.Drop(&session);
    model.Notice = std::move(words);
    model.SignIn = SignInPage(found.error(), site);
    model.Summary = found.error().message();
    w.Status = status;
    return render();
  }

  const std::string ratings = choices.pornographic ? "all content ratings, pornographic included"
                                                   : "safe, suggestive and erotica";
  if (found->titles.empty()) {
    covers.Drop(&session);
    model.Notice = page == 1 ? fmt::format("No titles match '{}' in {}.", model.Query,
                                           LanguageName(choices.language))
                             : fmt::format("No more titles match '{}' in {}.", model.Query,
                                           LanguageName(choices.language));
    model.Summary = fmt::format("Showing {}.", ratings);
  } else {
    const int size =
        found->page_size > 0 ? found->page_size : static_cast<int>(found->titles.size());
    const int first = (page - 1) * size + 1;
    const int last = first + static_cast<int>(found->titles.size()) - 1;
    model.Summary =
        fmt::format("Titles {}–{} of {} in {}, {}.", first, last, std::max(found->total, last),
                    LanguageName(choices.language), ratings);
  }

  // Covers: fetched by the reader in parallel, held while this page is the
  // session's current one.
  std::vector<std::string> addresses;
  for (const auto& t : found->titles)
    if (!t.cover_address.empty()) addresses.push_back(t.cover_address);
  std::vector<std::string> paths = covers.Show(&session, *site, addresses);
  size_t next_cover = 0;
  for (auto& t : found->titles) {
    view::SearchResultViewModel row;
    row.Title = t.name.empty() ? std::string("(no title)") : std::move(t.name);
    if (!t.cover_address.empty()) row.Cover = paths[next_cover++];
    row.Year = std::move(t.year);
    row.Status = std::move(t.status);
    row.Rating = std::move(t.content_rating);
    row.Url = "series" + t.ref;
    model.Results.push_back(std::move(row));
  }
  const std::string q = QueryEscape(model.Query);
  if (page > 1) model.PrevUrl = fmt::format("search?q={}&page={}", q, page - 1);
  if (found->has_next && page < kMaxSearchPage)
    model.NextUrl = fmt::format("search?q={}&page={}", q, page + 1);
  render();
}

}  // namespace browse
}  // namespace inkloom::server
