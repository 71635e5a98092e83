// What the MangaDex client gives back: titles, chapters, image hosts and
// search pages as plain values, and the errors of its calls.
//
// Every field may be missing or of another type in an answer; the client
// then leaves the field at its default here (empty, 0, false, nullopt).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace inkloom::provider::mangadex {

// ---- Errors -------------------------------------------------------------------

// What kind of failure a call met; the server words each one for the user.
enum class ErrorKind {
  kNotFound,     // 404: no such chapter or title (removed, unavailable or never there)
  kExternal,     // the chapter is published elsewhere: see ApiError::external_url
  kMaintenance,  // 503: the site is down for maintenance
  kRateLimited,  // 429 whose wait is long (or did not clear): see ApiError::wait
  kGuestLimit,   // the site limits reading without an account
  kOversized,    // an answer nested too deep or with too many values to read (parse.h)
  kSignIn,       // the account's sign-in was refused or has ended: see ApiError::reason
  kOther,        // anything else: transport failure, other status, a bad answer
};

struct ApiError {
  ErrorKind kind = ErrorKind::kOther;
  // The technical line for every kind: what was asked and what came back,
  // e.g. `GET https://api.mangadex.org/chapter/…: HTTP 404
  // not_found_http_exception (X-Request-ID 5c1…)`.
  std::string detail;
  std::string external_url = {};  // kExternal: where the chapter is published
  std::chrono::seconds wait{0};   // kRateLimited: until requests may be made again
  // The site's own words, for the page: a refusal's plain-text reason
  // ("You must set an appropriate User-Agent header"), or why a sign-in
  // failed; "" none.
  std::string reason = {};
  // The HTTP status the site answered; 0 when it gave none (no connection,
  // or the reader's own request limit held the call back).
  int status = 0;
};

template <class T>
using ApiResult = std::expected<T, ApiError>;

// ---- Values -----------------------------------------------------------------------

// A localized text: (language code, text) pairs in the order the site gave.
using LocalizedText = std::vector<std::pair<std::string, std::string>>;

// The text in `language`, else in English, else the first non-empty one;
// empty when there is none.
[[nodiscard]] std::string Pick(const LocalizedText& text, std::string_view language);

struct Manga {
  std::string id;  // UUID, lower case
  LocalizedText title;
  LocalizedText alt_titles;  // altTitles, each one-key map as one entry, in order
  LocalizedText description;
  std::string status;  // ongoing, completed, hiatus, cancelled; "" unknown
  std::optional<int> year;
  std::string content_rating;  // safe, suggestive, erotica, pornographic; "" unknown
  std::string original_language;
  std::vector<std::string> available_languages;  // availableTranslatedLanguages
  // The main cover's file name (cover_art relationship); "" when not given.
  std::string cover_file;
  // chapterNumbersResetOnNewVolume: chapter numbers start again each volume.
  bool numbers_reset_per_volume = false;
  // latestUploadedChapter: the id of the chapter uploaded last, in any
  // language; "" none. It changes whenever the title gains a chapter.
  std::string latest_upload;

  // The display name (Pick of `title`). With `english`, an English
  // alternative title goes before a main title that has no English one (a
  // romanised "Hoshizora no Tabibito" shows as "Traveler of the Starry Sky").
  [[nodiscard]] std::string Name(std::string_view language, bool english = false) const;
};

struct Group {
  std::string id;    // UUID, lower case
  std::string name;  // "" when the group was not expanded
};

struct Chapter {
  std::string id;        // UUID, lower case
  std::string manga_id;  // from the manga relationship; "" when missing
  std::string volume;    // "" none
  std::string number;    // the `chapter` attribute as given; "" none (a oneshot)
  std::string title;     // "" none
  std::string language;  // translatedLanguage
  int pages = 0;
  std::string external_url;  // "" none
  bool unavailable = false;  // isUnavailable; missing counts as false
  // readableAt in seconds since 1970 UTC; 0 when missing or unreadable.
  int64_t readable_at = 0;
  std::string readable_at_text;  // as given, e.g. "2021-05-24T05:39:25+00:00"
  std::vector<Group> groups;     // scanlation groups, in the order given
  // The title, when the answer expanded the manga relationship (GetChapter
  // asks for it): its names and whether numbers restart per volume.
  std::optional<Manga> manga = {};
};

// The readable form of a chapter: pages above 0 and not unavailable.
[[nodiscard]] inline bool IsReadable(const Chapter& c) { return c.pages > 0 && !c.unavailable; }

// A title's chapters in one language, in the order the site gave.
struct Feed {
  std::vector<Chapter> chapters;
  int total = 0;           // what the site counted
  bool truncated = false;  // the site has more than the 10,000 a listing may reach
};

// Where a chapter's images are served from (GET /at-home/server/{chapter}).
struct AtHome {
  std::string base_url;  // no trailing slash
  std::string hash;
  std::vector<std::string> data;        // file names of the originals, page order
  std::vector<std::string> data_saver;  // file names of the compressed copies
};

enum class Quality { kOriginal, kDataSaver };

// One page of search results.
struct SearchPage {
  std::vector<Manga> titles;  // with cover_file
  int total = 0;              // every match the site counted (may exceed the reachable)
  int page = 0;               // from 0
  bool has_next = false;      // a further page exists and can be reached
};

// How one image fetch from an image host ended (for the report endpoint).
struct ImageReport {
  std::string url;  // the whole image address
  bool success = false;
  int64_t bytes = 0;  // 0 when there was no answer
  std::chrono::milliseconds duration{0};
  bool cached = false;  // the X-Cache answer header started with HIT
};

}  // namespace inkloom::provider::mangadex
