// The contract of operations on a manga site: a source. Each source lives in
// a folder of its own (provider/bato, provider/mangadex) and is listed once,
// in the registry (registry.h). The server holds the registry's sources and
// hands each chapter or title reference to the one that accepts it; routes,
// the Open field, ids, thumbnails, the menu, title pages, search and the
// error pages reach a site only through this contract, so that a new source
// needs nothing outside its folder, the registry and its tests.
//
// A reference is the text that sessions, records and routes use for a
// chapter or a title. Its form belongs to the site: a Bato sub-URL
// ("/title/123-some-title/456-ch_7", a title "/title/123"), a MangaDex
// "/mangadex/chapter/<uuid>" or "/mangadex/title/<uuid>". A stored chapter
// reference is enough to open the chapter again.
//
//   provider::Provider& site = ...;           // the one that Accepts(ref)
//   auto chapter = site.OpenChapter(ref, choices);
//   auto next = site.Neighbour(ref, /*next=*/true, choices);
//
// Implementations are thread-safe: the same instance is called at once from
// request handlers, prefetch tasks and the menu's background refresh.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "provider/address_policy.h"
#include "provider/background.h"  // which requests the user waits on
#include "provider/image_download.h"

namespace inkloom::provider {

// Failures that the server tells the user about in words. The error's
// message is the technical line shown below the sentence; kExternalChapter
// carries the address where the chapter is published in Error::address(),
// kRateLimitedLong the wait the site asked for in Error::wait().
inline constexpr ErrorId kChapterNotFound{"chapter not found"};
inline constexpr ErrorId kExternalChapter{"chapter published elsewhere"};
inline constexpr ErrorId kSiteMaintenance{"site down for maintenance"};
inline constexpr ErrorId kRateLimitedLong{"rate limited for a long time"};
inline constexpr ErrorId kGuestLimit{"guest limit reached"};
// The user's account on the site refused the sign-in or it has ended;
// Error::reason() says why in the site's words.
inline constexpr ErrorId kAccountRefused{"the account's sign-in was refused"};
// The site has no chapter lists of titles (ListChapters).
inline constexpr ErrorId kNoChapterLists{"this site lists no chapters of titles"};
inline constexpr ErrorId kTitleNotFound{"title not found"};
// A title with no readable chapter in the chosen language.
inline constexpr ErrorId kNoChapters{"no chapters in this language"};
// Neighbour: the chapter has none that way (the first, or the newest chapter).
inline constexpr ErrorId kNoNeighbour{"no neighbouring chapter"};
// The site could not be reached or answered with a server error.
inline constexpr ErrorId kSiteUnreachable{"the site did not answer"};
// The reference cannot name a chapter (empty, or nothing like a chapter's).
inline constexpr ErrorId kNotAChapter{"not a chapter address"};
// FirstChapter: the site cannot tell which chapter a title's address means.
inline constexpr ErrorId kTitleAddress{"a title address"};
// The site cannot tell many titles' uploads at once (UploadMarks).
inline constexpr ErrorId kNoUploadMarks{"this site tells no uploads of many titles at once"};
// The site cannot name many titles at once (TitleNames).
inline constexpr ErrorId kNoTitleNames{"this site names no titles many at once"};
// The site has no title search (SearchTitles).
inline constexpr ErrorId kNoSearch{"this site has no title search"};
// A file on this machine (a comic archive of the local library) cannot be
// read: not an archive, damaged, encrypted or over a cap. The message names it.
inline constexpr ErrorId kFileUnreadable{"a file cannot be read"};

// Image quality as chosen on the menu ("original", "default", "data saver").
enum class ImageQuality { kOriginal, kDefault, kDataSaver };

// What the reader chose on the menu; a site without such choices ignores it.
struct ReadingChoices {
  std::string language = "en";  // chapters' language, a site code such as en or pt-br
  ImageQuality quality = ImageQuality::kDefault;
  // Search shows pornographic titles too (the "ratings" setting "all");
  // otherwise the site's default ratings.
  bool pornographic = false;
  // Titles by an English alternative name where the main one has no English
  // (a romanised "Hoshizora no Tabibito"): the "english" setting "on".
  bool english_titles = false;
};

// A chapter opened for reading.
struct OpenedChapter {
  std::string heading;  // the viewer's heading, e.g. "some title - ch 7"
  // Page image addresses in page order. An error: the chapter has no page
  // list (shown as a chapter without pages; a prefetch of it fails).
  Result<std::vector<std::string>> images;
  // Shown under the heading: the source and who made the chapter; "" none.
  std::string credit = {};
};

// What the reading records keep of a chapter.
struct ChapterRecord {
  // The site whose own numbers the tables keep (Provider::OwnIds) gives
  // them here.
  int64_t title_id = 0;
  int64_t chapter_id = 0;
  // Every other site gives its own ids here instead, as text (MangaDex
  // UUIDs, or another site's numbers in decimal); the server maps them to
  // local integer ids (database/site_ids.h).
  std::string title_key = {};
  std::string chapter_key = {};
  std::string title;    // the title's name as stored (Bato: its slug)
  std::string chapter;  // the chapter's name as stored (Bato: its slug, ch_7)
  std::string number;   // the chapter number the menu shows
};

// One chapter of a title's chapter list.
struct ChapterEntry {
  std::string ref;         // the chapter's reference; opens it when `readable`
  std::string number;      // as the site numbers it ("7", "10.5", "vol_2_15"); "" none
  std::string title = {};  // the chapter's own title; "" none
  std::string group = {};  // who made it (scanlation groups, joined by ", "); "" unknown
  std::string date = {};   // when it became readable, "2024-05-01" (UTC); "" unknown
  // Where it is published when it cannot be read here (an http or https
  // address); "" none.
  std::string external_url = {};
  bool readable = true;     // false: shown as a link out, never opened here
  int64_t chapter_id = 0;   // OwnIds sites: the chapter id the records keep
  std::string volume = {};  // "2" where the site gives volumes; "" none
  // The references of the other chapters this entry stands for (other
  // groups' uploads of its number): reading one of them reads this one.
  std::vector<std::string> aliases = {};
};

// A title as its page shows it, with its chapters in the chosen language.
struct TitleListing {
  // As in ChapterRecord: the tables' own number, or a text key the server maps.
  int64_t title_id = 0;
  std::string title_key = {};
  std::string name;                 // the title's real name; "" unknown
  std::string description = {};     // plain text; "" none
  std::string status = {};          // "ongoing", "completed", ...; "" unknown
  std::string year = {};            // "2019"; "" unknown
  std::string content_rating = {};  // "safe", "suggestive", ...; "" unknown
  std::string cover_address = {};   // a small cover image; "" none
  // Newest first; for sites with several chapters per number (groups), one
  // per number, chosen as Neighbour chooses. Unreadable ones included.
  std::vector<ChapterEntry> chapters;
  // What NewestNumber would answer for the title, from the same fetch.
  Result<std::optional<std::string>> newest = std::optional<std::string>{};
};

// A title in search results.
struct TitleSummary {
  std::string ref;                  // the title's reference
  std::string name;                 // in the chosen language, else English, else the first given
  std::string year = {};            // "" unknown
  std::string status = {};          // "" unknown
  std::string content_rating = {};  // "" unknown
  std::string cover_address = {};   // a small cover image; "" none
};

// One page of search results.
struct SearchResults {
  std::vector<TitleSummary> titles;  // best match first
  int total = 0;                     // every match the site counted
  int page_size = 0;                 // titles a full page holds
  bool has_next = false;             // a further page can be reached
};

// Other addresses that may serve the same image file, best first.
struct ImageAlternatives {
  std::vector<std::string> urls;
  // The domain that redirects of these addresses must stay within.
  std::string root_domain;
  // urls[0] is worth trying before the address itself: its server failed
  // lately and urls[0] served in its place.
  bool first = false;
};

class Provider {
 public:
  virtual ~Provider() = default;

  // The site's name as the console and pages give it ("Bato", "MangaDex").
  [[nodiscard]] virtual std::string_view Name() const = 0;
  // The source's stable short name: lower-case letters and digits ("bato",
  // "mangadex"). It names the source in the route /new/<name>/<kind>/<id>
  // and in the id table, so it never changes once a library holds it.
  [[nodiscard]] virtual std::string_view ShortName() const = 0;
  // Whether `ref` is a chapter or title reference of this site. References
  // of different sources never look alike: each keeps a form of its own.
  [[nodiscard]] virtual bool Accepts(std::string_view ref) const = 0;
  // Whether `ref` names a title rather than a chapter.
  [[nodiscard]] virtual bool IsTitle(std::string_view ref) const {
    (void)ref;
    return false;
  }

  // ---- Addresses ------------------------------------------------------------
  // The reference for what was typed into the Open field (a whole site
  // address, with or without scheme, or a short form of the site's own), or
  // nullopt when it is not this site's. Asked in the registry's order.
  [[nodiscard]] virtual std::optional<std::string> ReferenceFor(std::string_view typed) const {
    (void)typed;
    return std::nullopt;
  }
  // Whether `host` (lower case, as TypedHost gives it) is this site's: a
  // typed address on it that ReferenceFor does not take is refused with the
  // forms below instead of being offered to the other sources.
  [[nodiscard]] virtual bool OwnsHost(std::string_view host) const {
    (void)host;
    return false;
  }
  // The forms of address the Open field takes for this site, each as the
  // page lists it: "a MangaDex chapter (https://mangadex.org/chapter/<id>)".
  [[nodiscard]] virtual std::vector<std::string> AddressForms() const { return {}; }
  // The reference the route /new/<ShortName>/<kind>/<id> names, or nullopt
  // when the site has no such reference (the route then goes to the menu).
  [[nodiscard]] virtual std::optional<std::string> RouteReference(std::string_view kind,
                                                                  std::string_view id) const {
    (void)kind;
    (void)id;
    return std::nullopt;
  }

  // ---- Chapters -----------------------------------------------------------
  // Opens a chapter: its heading, page image addresses and credit.
  [[nodiscard]] virtual Result<OpenedChapter> OpenChapter(std::string_view ref,
                                                          const ReadingChoices& choices) = 0;
  // The reference of the chapter after (`next`) or before the chapter.
  [[nodiscard]] virtual Result<std::string> Neighbour(std::string_view ref, bool next,
                                                      const ReadingChoices& choices) = 0;
  // What the records keep of a chapter that was opened.
  [[nodiscard]] virtual Result<ChapterRecord> Record(std::string_view ref,
                                                     const ReadingChoices& choices) = 0;

  // ---- Titles and their ids ------------------------------------------------
  // Whether the tables keep this site's own integer ids as they are
  // (ChapterRecord's title_id and chapter_id): Bato's, whose title id in the
  // sub-URL is the record's id. At most one source may say so (the registry
  // checks): a title id with no row in the id table is that source's.
  // Every other source gives keys, which the id table maps.
  [[nodiscard]] virtual bool OwnIds() const { return false; }
  // OwnIds sites: the title reference a title id of the tables stands for.
  [[nodiscard]] virtual std::string TitleReference(int64_t title_id) const {
    (void)title_id;
    return {};
  }
  // Sites with keys (ChapterRecord's title_key): the title reference of a
  // title key, and the key of a title reference ("" when it is none).
  [[nodiscard]] virtual std::string TitleReferenceForKey(std::string_view key) const {
    (void)key;
    return {};
  }
  [[nodiscard]] virtual std::string TitleKey(std::string_view title_ref) const {
    (void)title_ref;
    return {};
  }
  // Whether the stored title (ChapterRecord::title) is a slug that the menu
  // shows title-cased ("moonlit-harbor" as "Moonlit Harbor"), rather than the
  // title's own name.
  [[nodiscard]] virtual bool TitlesAreSlugs() const { return false; }
  // Whether a title's chapter list holds every language at once, rather than
  // the one chosen on the menu (how a title page words an empty list).
  [[nodiscard]] virtual bool ListsEveryLanguage() const { return false; }
  // The first readable chapter of a title, for a title address opened with
  // nothing read in it yet.
  [[nodiscard]] virtual Result<std::string> FirstChapter(std::string_view title_ref,
                                                         const ReadingChoices& choices) {
    (void)title_ref;
    (void)choices;
    return std::unexpected(Error(kTitleAddress, "this site opens chapters only"));
  }
  // The address of the title's thumbnail image.
  [[nodiscard]] virtual Result<std::string> ThumbnailAddress(std::string_view title_ref) = 0;
  // ThumbnailAddress without waiting where the site can: `done` is called
  // once, on the HTTP client's thread (it must return quickly and never
  // wait there) or on this one. The default asks ThumbnailAddress here, so
  // it waits as that does; a site whose address needs a request of its own
  // overrides it, so that a menu of new titles costs one round trip.
  using AddressReady = std::function<void(Result<std::string>)>;
  virtual void StartThumbnailAddress(std::string_view title_ref, AddressReady done) {
    done(ThumbnailAddress(title_ref));
  }
  // The number of the title's newest readable chapter; nullopt when the
  // title has none (the stored number stays).
  [[nodiscard]] virtual Result<std::optional<std::string>> NewestNumber(
      std::string_view title_ref, const ReadingChoices& choices) = 0;

  // The title's page: name, details and chapter list. The menu's newest
  // number check uses it too (its `newest`), so that a title page and the
  // unread counts cost the site one request. kNoChapterLists: a site without
  // lists (the server then asks NewestNumber).
  [[nodiscard]] virtual Result<TitleListing> ListChapters(std::string_view title_ref,
                                                          const ReadingChoices& choices) {
    (void)title_ref;
    (void)choices;
    return Fail(kNoChapterLists);
  }

  // For each title reference the site knows among `title_refs`, a mark that
  // changes whenever the title gains a chapter ("" for one without any),
  // asking about many titles a request: the newest-number check asks each
  // title itself only when its mark changed. Titles the site does not know
  // are left out. kNoUploadMarks: a site without (each title is asked).
  [[nodiscard]] virtual Result<std::map<std::string, std::string>> UploadMarks(
      std::span<const std::string> title_refs) {
    (void)title_refs;
    return Fail(kNoUploadMarks);
  }

  // For each title reference the site knows among `title_refs`, its name
  // under `choices` (language, English names), many titles a request: the
  // library's names follow a change of those choices without a title page
  // per title. Titles the site does not know are left out. kNoTitleNames: a
  // site without (its names are kept as they are).
  [[nodiscard]] virtual Result<std::map<std::string, std::string>> TitleNames(
      std::span<const std::string> title_refs, const ReadingChoices& choices) {
    (void)title_refs;
    (void)choices;
    return Fail(kNoTitleNames);
  }

  // Whether the site has a title search (SearchTitles); the search page uses
  // the first source in the registry that has one.
  [[nodiscard]] virtual bool Searches() const { return false; }
  // One page (from 0) of the site's titles whose names match `query` and
  // that have chapters in the chosen language, best match first. A blank
  // query gives no titles. kNoSearch: a site without search.
  [[nodiscard]] virtual Result<SearchResults> SearchTitles(std::string_view query, int page,
                                                           const ReadingChoices& choices) {
    (void)query;
    (void)page;
    (void)choices;
    return Fail(kNoSearch);
  }

  // ---- Image hosting ----------------------------------------------------------
  // Where else the image at `address` may be fetched from when it fails; a
  // site without spare image servers keeps this default.
  [[nodiscard]] virtual ImageAlternatives GetImageAlternatives(std::string_view address) {
    (void)address;
    return {};
  }
  // The image at `address` was served by `served_by`: one of its alternatives
  // (its own server failed; later lists may put that server first), or the
  // address itself after an alternative went first (its server is back).
  virtual void ImageServedBy(std::string_view address, std::string_view served_by) {
    (void)address;
    (void)served_by;
  }
  // Images of one chapter that failed with every address above: new
  // addresses for the same files (one per address given, in order), to be
  // tried once; an empty list when the site has none.
  [[nodiscard]] virtual std::vector<std::string> FreshAddresses(
      std::span<const std::string> failed) {
    (void)failed;
    return {};
  }
  // The user was shown the chapter (the reader recorded the view); a site
  // that keeps the user's read marks itself marks it there, in the
  // background. Returns at once.
  virtual void ChapterViewed(std::string_view ref) { (void)ref; }
  // Whether each chapter opened now spends an allowance the site caps (a
  // visitor's daily chapters without an account): the reader then fetches
  // ahead only the next chapter, not the previous one.
  [[nodiscard]] virtual bool CapsChapterReads() const { return false; }
  // Told of every page image request as it ends (image_download.h), on the
  // HTTP client's thread; must return quickly (a site that reports outcomes
  // does so in the background).
  virtual void ImageFetched(const ImageOutcome& outcome) { (void)outcome; }
  // Image statuses a retry would only repeat (MangaDex: 403, an expired
  // image host); the fresh addresses are asked for at once instead.
  [[nodiscard]] virtual std::vector<long> FinalImageStatuses() const { return {}; }
  // A source whose page images and thumbnails are not on the web (the local
  // library) reads them with this instead of the HTTP client; the default,
  // empty, has them downloaded.
  [[nodiscard]] virtual ImageReader Reader() const { return {}; }
  // The Content-Type the reader's image route gives this site's page
  // images whatever their bytes are; nullopt (the default): the type their
  // bytes show.
  [[nodiscard]] virtual std::optional<std::string_view> PageImageType() const {
    return std::nullopt;
  }
  // The Referer that requests for the site's pages and images carry; empty: none.
  [[nodiscard]] virtual std::string Referer() const { return {}; }
  // Where the site's content (its pages, page images, thumbnails and their
  // redirects) may be fetched from; build it with SitePolicy from the
  // addresses the site is configured at. The default allows public addresses
  // only.
  [[nodiscard]] virtual std::shared_ptr<const AddressPolicy> ContentPolicy() const {
    return std::make_shared<const AddressPolicy>();
  }

  // ---- Words ------------------------------------------------------------------
  // What the page for kNotAChapter adds about this site's addresses, after
  // "for <Name>, ": "the part after /title/ is enough"; "" nothing.
  [[nodiscard]] virtual std::string AddressHint() const { return {}; }
};

}  // namespace inkloom::provider
