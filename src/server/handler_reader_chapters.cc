/*
 * Answers one request with the chapter list of a title, starting from a single chapter reference.
 * The reference picks a site, the site's record of that chapter gives the title reference, and the
 * title reference gives the listing, which is written out entry by entry in the order it came.
 * Each step needs the one before it, so the first that fails logs its reason and ends the request
 * with an empty list.
 */
#include "server/handler_reader_chapters.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/json_text.h"
#include "server/library.h"
#include "server/progress.h"
#include "server/reading_address.h"

namespace inkloom::server {
namespace {

// Only web addresses leave the reader.
bool IsWebAddress(std::string_view url) {
  std::string lower(url.substr(0, 8));
  // tolower is undefined for negative values, which a plain char above 127 can be, hence the cast
  // to unsigned char.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

}  // namespace

void HandleReaderChapters(web::Response& w, web::Request& r,
                          const std::vector<std::shared_ptr<provider::Provider>>& sites,
                          const provider::ReadingChoices& choices) {
  w.Header.Set("Content-Type", "application/json");
  w.Header.Set("Cache-Control", "no-store");
  const auto query = web::ParseQuery(r.RawQuery);
  const auto named = query.find("chapter");
  const std::string chapter = named == query.end() ? std::string() : named->second;
  provider::Provider* site = nullptr;
  // An empty reference matches no site, and if several accept it the last one stays chosen.
  for (const auto& s : sites)
    if (!chapter.empty() && s->Accepts(chapter)) site = s.get();
  auto none = [&](std::string_view why) {
    PrintLine(fmt::format("chapter list of {}: {}", chapter, why));
    w.Status = 404;
    w.Write(R"({"chapters":[]})");
  };
  if (!site) return none("no site reads it");
  // The title from the chapter's record, which the viewer's page asked for
  // already: no request to the site for it.
  auto record = site->Record(chapter, choices);
  if (!record) return none(record.error().message());
  const std::string title = site->OwnIds() ? site->TitleReference(record->title_id)
                                           : site->TitleReferenceForKey(record->title_key);
  if (title.empty()) return none("no title reference");
  auto listing = site->ListChapters(title, choices);
  if (!listing) return none(listing.error().message());

  std::string body = R"({"chapters":[)";
  bool first = true;
  for (const provider::ChapterEntry& e : listing->chapters) {
    // Readable wins over external: an entry with a ref and a web address gets only its reader
    // address, and one with neither is left out.
    const bool readable = e.readable && !e.ref.empty();
    const bool external = !readable && IsWebAddress(e.external_url);
    if (!readable && !external) continue;
    const bool current =
        e.ref == chapter || std::ranges::find(e.aliases, chapter) != e.aliases.end();
    // Doubled braces print as one, and JsonString supplies the quotes itself.
    body += fmt::format(
        R"({}{{"ref":{},"label":{},"title":{},"address":{},"external":{},"current":{}}})",
        first ? "" : ",", JsonString(e.ref), JsonString(ChapterLabel(e.number, e.volume)),
        JsonString(e.title), JsonString(readable ? ChapterAddress(*site, e.ref) : std::string()),
        JsonString(external ? e.external_url : std::string()), current);
    // Cleared only once an entry is written, so skipped entries at the front leave no leading
    // comma.
    first = false;
  }
  w.Write(body + "]}");
}

}  // namespace inkloom::server
