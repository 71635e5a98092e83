/*
 * Imitates the MangaDex API, its image hosts, report endpoint and login on one loopback port, told
 * apart by path prefix. Each request enters Impl::Answer, which logs it, applies latency, faults,
 * maintenance and rate limits, and then routes it to a handler whose Reply goes out through Write.
 * Handlers read the catalogue from an immutable State; an edit copies the catalogue and swaps in a
 * new State, so a handler keeps the one it started with. Knobs, tokens, the log and the faults
 * share mu_, which is not held while an answer sleeps or is written. Paths beginning with /__ give
 * other processes similar controls to the FakeMangaDex methods at the end.
 */
#include "fake_mangadex.h"
#include "fake_http.h"

#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_map>

#include <fmt/core.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include "fake_mangadex_account.h"
#include "fake_mangadex_images.h"

namespace inkloom::fakemangadex {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using json = nlohmann::ordered_json;
using SteadyTime = std::chrono::steady_clock::time_point;

// Stands in when a query names no contentRating. A title with any other rating is then missing
// from Search and has an empty feed until the client asks for that rating.
const std::vector<std::string> kDefaultRatings = {"safe", "suggestive", "erotica"};
constexpr size_t kWindow = 10000;  // offset + limit may not pass this

// ---------------------------------------------------------------------------
// Small helpers

uint64_t Fnv(std::string_view s, uint64_t salt = 0) {
  // Hashes in the FNV-1a order, xor before multiply. The salt changes the start value, so one text
  // yields separate values for separate uses: 1 and 2 make chapter hashes, 3 to 6 page file names,
  // 9 page seeds. The result depends on the input alone, which lets handlers recompute names
  // instead of storing them.
  uint64_t h = 1469598103934665603ULL ^ salt;
  for (char c : s) {
    // Without the cast a byte of 0x80 or more could be sign-extended and flip the upper 56 bits as
    // well.
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

// Pads to 16 digits so that joined pieces have a fixed length: two make a 32-digit chapter hash,
// four the 64 digits in a page file name.
std::string Hex64(uint64_t v) { return fmt::format("{:016x}", v); }

std::string Lower(std::string_view s) {
  std::string out(s);
  // std::tolower is undefined for negative values other than EOF, which a plain char may hold for
  // non-ASCII bytes.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Uses the count directly as a time_t, so Time must keep counting whole seconds. Count 0 becomes
// 1970-01-01T00:00:00+00:00. tm counts years from 1900 and months from 0, hence the two additions.
std::string Rfc3339(Time t) {
  const time_t secs = static_cast<time_t>(t.time_since_epoch().count());
  struct tm tm {};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "YYYY-MM-DDTHH:MM:SS" (UTC), as the *Since parameters take it.
std::optional<Time> ParseSince(std::string_view s) {
  struct tm tm {};
  // The length test rejects trailing text, which sscanf alone would ignore once it has its six
  // numbers.
  if (s.size() != 19 || sscanf(std::string(s).c_str(), "%4d-%2d-%2dT%2d:%2d:%2d", &tm.tm_year,
                               &tm.tm_mon, &tm.tm_mday, &tm.tm_hour, &tm.tm_min, &tm.tm_sec) != 6)
    return std::nullopt;
  // Back to tm's own counting: 2024-03 becomes year 124, month 2. timegm then reads the fields as
  // UTC whatever the time zone of the process, where mktime would apply the local one.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  return Time{std::chrono::seconds{timegm(&tm)}};
}

// Rounded down to whole seconds, the resolution the catalogue's times have, so the two compare
// directly.
Time Now() { return std::chrono::floor<std::chrono::seconds>(Clock::now()); }

// Turns %XX into its byte and '+' into a space: "a%5B%5D+b" becomes "a[] b". A broken escape such
// as "%4g" or a '%' too near the end is kept as plain text.
std::string PercentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(in.data() + i + 1, in.data() + i + 3, v, 16);
      // from_chars stops at the first character that is no hex digit, so the end pointer shows
      // whether both digits were used.
      if (ec == std::errc() && p == in.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i] == '+' ? ' ' : in[i]);
  }
  return out;
}

// The decoded query: keys like "translatedLanguage[]" and "order[chapter]",
// in the order sent.
class Query {
 public:
  // Pairs are split on '&' and '=' before decoding, so an encoded %26 or %3D inside a value does
  // not cut it. A key without '=' gets an empty value, empty pairs are skipped, and a target
  // without '?' leaves the query empty.
  explicit Query(std::string_view target) {
    auto q = target.find('?');
    if (q == std::string_view::npos) return;
    std::string_view rest = target.substr(q + 1);
    while (!rest.empty()) {
      auto amp = rest.find('&');
      std::string_view pair = rest.substr(0, amp);
      if (!pair.empty()) {
        auto eq = pair.find('=');
        pairs_.emplace_back(PercentDecode(pair.substr(0, eq)),
                            eq == std::string_view::npos ? "" : PercentDecode(pair.substr(eq + 1)));
      }
      if (amp == std::string_view::npos) break;
      rest.remove_prefix(amp + 1);
    }
  }
  // The last occurrence wins: limit=5&limit=9 gives "9". The result is nullopt when the key is
  // absent, but an empty string when it was sent without a value.
  std::optional<std::string> Get(std::string_view key) const {
    std::optional<std::string> v;
    for (const auto& [k, val] : pairs_)
      if (k == key) v = val;
    return v;
  }
  // Values of "key[]" (also "key" alone and "key[N]").
  std::vector<std::string> All(std::string_view key) const {
    // For the key "ids" this takes "ids", "ids[]" and "ids[3]", but neither "ids[a]" nor "idsx".
    // The digit search must stop exactly at the closing bracket, which also holds for the empty
    // brackets.
    std::vector<std::string> out;
    for (const auto& [k, val] : pairs_) {
      if (k == key ||
          (k.starts_with(key) && k.size() > key.size() + 1 && k[key.size()] == '[' &&
           k.back() == ']' && k.find_first_not_of("0123456789", key.size() + 1) == k.size() - 1))
        out.push_back(val);
    }
    return out;
  }
  // (field, ascending) for each order[field]=asc|desc, in order.
  std::vector<std::pair<std::string, bool>> Order() const {
    // Drops the 6 characters of "order[" and the closing bracket: "order[chapter]" has 14, leaving
    // 14 - 7 = 7 for "chapter". Any value other than desc, in either letter case, means ascending.
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& [k, val] : pairs_) {
      if (k.starts_with("order[") && k.back() == ']')
        out.emplace_back(k.substr(6, k.size() - 7), Lower(val) != "desc");
    }
    return out;
  }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// 8-4-4-4-12 hexadecimal digits, as the site's ids.
bool IsUuidText(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // One comparison covers both mistakes: a missing dash at the four fixed places and a dash
    // anywhere else.
    if (dash != (s[i] == '-')) return false;
    if (!dash && !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// A chapter or volume string as a sort key: number, then letter suffix; a
// missing or odd value sorts after every number.
std::pair<double, std::string> NumberKey(const std::optional<std::string>& s) {
  // "10" gives (10, ""), "10a" gives (10, "a") and "10.5" gives (10.5, ""), so they sort in that
  // order. A missing value gives (infinity, "") and a word such as "Extra" gives (infinity,
  // "Extra"), so a missing value comes just before the words.
  if (!s || s->empty()) return {std::numeric_limits<double>::infinity(), ""};
  double v = 0;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc()) return {std::numeric_limits<double>::infinity(), *s};
  return {v, std::string(p, s->data() + s->size())};
}

// A chapter hosted elsewhere whose publish date is still ahead counts as readable from its
// creation. Once that date has passed, or without an external URL, the publish date applies. The
// answer therefore depends on `now`.
Time ReadableAt(const Chapter& c, Time now) {
  return c.publish_at > now && c.external_url ? c.created_at : c.publish_at;
}

// What a handler returns and Write sends. Extra headers are set after the content type, so an
// entry of the same name replaces it.
struct Reply {
  unsigned status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> image = nullptr;  // sent without a copy; replaces `body`
};

// Gives an injected fault the title that goes with its status, for faults that bring no body of
// their own.
std::string ErrorTitle(int status) {
  switch (status) {
    case 400:
      return "bad_request_http_exception";
    case 403:
      return "forbidden_http_exception";
    case 404:
      return "not_found_http_exception";
    case 405:
      return "method_not_allowed_http_exception";
    case 429:
      return "too_many_requests_http_exception";
    case 503:
      return "service_unavailable_http_exception";
    default:
      return "http_exception";
  }
}

// ---------------------------------------------------------------------------
// The catalogue as served: an immutable snapshot with its indexes, swapped
// whole on every change so that answers are built without a lock.

struct State {
  // The indexes below hold positions in this catalogue, so it must not change after construction.
  // The server shares a State as a pointer to const for that reason, and an edit builds a new one.
  Catalogue cat;
  std::unordered_map<std::string, size_t> title_index;  // id -> titles[i]
  std::unordered_map<std::string, std::pair<size_t, size_t>>
      chapter_index;  // id -> (title, chapter)
  // Page image addresses carry the chapter's hash and not its id; this leads back to the id.
  std::unordered_map<std::string, std::string> chapter_by_hash;
  std::unordered_map<std::string, std::string> group_names;

  // emplace keeps the first entry, so when two titles or chapters share an id, lookups by id find
  // the earlier one.
  explicit State(Catalogue c) : cat(std::move(c)) {
    for (size_t t = 0; t < cat.titles.size(); ++t) {
      title_index.emplace(cat.titles[t].id, t);
      for (size_t i = 0; i < cat.titles[t].chapters.size(); ++i) {
        const std::string& id = cat.titles[t].chapters[i].id;
        chapter_index.emplace(id, std::pair{t, i});
        chapter_by_hash.emplace(HashOf(id), id);
      }
    }
    for (const auto& g : cat.groups) group_names.emplace(g.id, g.name);
  }

  // Takes the id exactly as written. Other letter case gives another hash, so callers must pass
  // the id as the catalogue has it.
  static std::string HashOf(std::string_view chapter_id) {
    return Hex64(Fnv(chapter_id, 1)) + Hex64(Fnv(chapter_id, 2));
  }
  // The query is lowered but the index keeps ids as the catalogue spells them, so catalogue ids
  // must be lower case to be found. The pointer lives as long as this State; callers must hold its
  // shared_ptr meanwhile.
  const Title* FindTitle(std::string_view id) const {
    auto it = title_index.find(Lower(id));
    return it == title_index.end() ? nullptr : &cat.titles[it->second];
  }
  // Both pointers are null when the id is unknown and both are set otherwise, so testing one is
  // enough.
  std::pair<const Title*, const Chapter*> FindChapter(std::string_view id) const {
    auto it = chapter_index.find(Lower(id));
    if (it == chapter_index.end()) return {nullptr, nullptr};
    const Title& t = cat.titles[it->second.first];
    return {&t, &t.chapters[it->second.second]};
  }
};

// `page` counts from 0 while the name starts from 1: page 0 becomes "1-" plus 64 hex digits and
// ".png", or ".jpg" for the data saver. PageFor reads the number back and rebuilds the whole name
// to check it, so a change here changes both sides together.
std::string PageFile(std::string_view chapter_id, int page, bool saver) {
  const std::string key = fmt::format("{}/{}/{}", chapter_id, page, saver ? "s" : "d");
  return fmt::format("{}-{}{}{}{}{}", page + 1, Hex64(Fnv(key, 3)), Hex64(Fnv(key, 4)),
                     Hex64(Fnv(key, 5)), Hex64(Fnv(key, 6)), saver ? ".jpg" : ".png");
}

// Uses the same key text as PageFile under a salt of its own. The same chapter, page and quality
// therefore give the same seed in each run, and tests can compute the expected bytes.
uint64_t PageSeed(std::string_view chapter_id, int page, bool saver) {
  return Fnv(fmt::format("{}/{}/{}", chapter_id, page, saver ? "s" : "d"), 9);
}

// ---------------------------------------------------------------------------
// JSON shapes

json Localized(const std::vector<std::pair<std::string, std::string>>& m) {
  if (m.empty()) return json::array();  // the API sends empty maps as []
  // The ordered JSON type keeps the languages in catalogue order, and MangaJson and the title sort
  // take the first one as the display title. A language listed twice ends up with its last value.
  json o = json::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}

json Nullable(const std::optional<std::string>& s) { return s ? json(*s) : json(nullptr); }

// Lists each language once, in the order the chapters first show it. Chapters that are unavailable
// or not yet published count too.
std::vector<std::string> AvailableLanguages(const Title& t) {
  std::vector<std::string> out;
  for (const auto& c : t.chapters)
    if (!Contains(out, c.language)) out.push_back(c.language);
  return out;
}

// Swaps the first two characters, so the author's id keeps the form of a UUID and is fixed for a
// title. The id must have at least two characters, or substr throws.
std::string AuthorId(const Title& t) { return "a0" + t.id.substr(2); }
// The same swap on the chapter's id, so each chapter has an uploader derived from it.
std::string UploaderId(const Chapter& c) { return "e5" + c.id.substr(2); }

json MangaAttributes(const Title& t) {
  // Takes the chapter with the newest publish date, a future one included; on a tie the one later
  // in the list wins. A title without chapters reports null.
  const Chapter* latest = nullptr;
  for (const auto& c : t.chapters)
    if (!latest || c.publish_at >= latest->publish_at) latest = &c;
  json alt = json::array();
  // An array of objects with one entry each, so that two alternative titles in the same language
  // can both appear.
  for (const auto& [k, v] : t.alt_titles) alt.push_back(json{{k, v}});
  return json{{"title", Localized(t.title)},
              {"altTitles", alt},
              {"description", Localized(t.description)},
              {"isLocked", false},
              {"links", json::object()},
              {"originalLanguage", t.original_language},
              {"lastVolume", nullptr},
              {"lastChapter", nullptr},
              {"publicationDemographic", nullptr},
              {"status", t.status},
              {"year", t.year ? json(*t.year) : json(nullptr)},
              {"contentRating", t.content_rating},
              {"tags", json::array()},
              {"state", "published"},
              {"chapterNumbersResetOnNewVolume", t.chapter_numbers_reset_on_new_volume},
              {"createdAt", Rfc3339(t.created_at)},
              {"updatedAt", Rfc3339(t.updated_at)},
              {"version", 1},
              {"availableTranslatedLanguages", AvailableLanguages(t)},
              {"latestUploadedChapter", latest ? json(latest->id) : json(nullptr)}};
}

// Each related object is always listed with its id and type. Its attributes are added only when
// the request's includes names that type, so a client that forgets to ask sees bare references.
json MangaJson(const Title& t, const std::vector<std::string>& includes) {
  json rels = json::array();
  // Author and artist share one id: the fake treats them as the same person under two roles.
  json author{{"id", AuthorId(t)}, {"type", "author"}};
  json artist{{"id", AuthorId(t)}, {"type", "artist"}};
  const std::string person = fmt::format("Author of {}", t.title.empty() ? "" : t.title[0].second);
  if (Contains(includes, "author")) author["attributes"] = json{{"name", person}};
  if (Contains(includes, "artist")) artist["attributes"] = json{{"name", person}};
  rels.push_back(author);
  rels.push_back(artist);
  json cover{{"id", t.cover_id}, {"type", "cover_art"}};
  if (Contains(includes, "cover_art")) {
    cover["attributes"] = json{{"description", ""},
                               {"volume", Nullable(t.cover_volume)},
                               {"fileName", t.cover_file},
                               {"locale", t.original_language},
                               {"version", 1},
                               {"createdAt", Rfc3339(t.created_at)},
                               {"updatedAt", Rfc3339(t.created_at)}};
  }
  rels.push_back(cover);
  return json{
      {"id", t.id}, {"type", "manga"}, {"attributes", MangaAttributes(t)}, {"relationships", rels}};
}

json ChapterJson(const State& st, const Title& t, const Chapter& c,
                 const std::vector<std::string>& includes, Time now) {
  // Fields are added in sending order, which the ordered JSON type keeps.
  json a{{"volume", Nullable(c.volume)},
         {"chapter", Nullable(c.chapter)},
         {"title", Nullable(c.title)},
         {"translatedLanguage", c.language},
         {"externalUrl", Nullable(c.external_url)}};
  // Sent only when the catalogue sets it, so a client meets all three cases: absent, false and
  // true.
  if (c.unavailable) a["isUnavailable"] = *c.unavailable;
  a["pages"] = c.pages;
  a["version"] = c.version;
  a["publishAt"] = Rfc3339(c.publish_at);
  // Computed from the caller's `now`, the same value Feed filters and sorts by.
  a["readableAt"] = Rfc3339(ReadableAt(c, now));
  a["createdAt"] = Rfc3339(c.created_at);
  a["updatedAt"] = Rfc3339(c.updated_at);
  json rels = json::array();
  for (const auto& g : c.groups) {
    json r{{"id", g}, {"type", "scanlation_group"}};
    if (Contains(includes, "scanlation_group")) {
      auto it = st.group_names.find(g);
      // A reference that cannot be expanded stays without attributes.
      if (it != st.group_names.end())
        r["attributes"] =
            json{{"name", it->second}, {"altNames", json::array()}, {"locked", false},
                 {"website", nullptr}, {"official", false},         {"verified", false},
                 {"version", 1}};
    }
    rels.push_back(r);
  }
  json manga{{"id", t.id}, {"type", "manga"}};
  if (Contains(includes, "manga")) manga["attributes"] = MangaAttributes(t);
  rels.push_back(manga);
  json user{{"id", UploaderId(c)}, {"type", "user"}};
  if (Contains(includes, "user"))
    user["attributes"] = json{{"username", "uploader"}, {"version", 1}};
  rels.push_back(user);
  return json{{"id", c.id}, {"type", "chapter"}, {"attributes", a}, {"relationships", rels}};
}

Reply JsonReply(const json& j, unsigned status = 200) {
  Reply r;
  r.status = status;
  r.body = j.dump();
  return r;
}

Reply Error(int status, std::string_view title, std::string_view detail) {
  Reply r;
  r.status = static_cast<unsigned>(status);
  r.body = FakeMangaDex::ErrorBody(status, title, detail);
  return r;
}

Reply NotFound(std::string_view detail) { return Error(404, "not_found_http_exception", detail); }

Reply PlainStatus(unsigned status, std::string_view text) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::string(text) + "\n";
  return r;
}

// Shared by all the fakes in the process, so their error ids do not repeat between servers.
std::atomic<uint64_t> g_error_ids{0};

}  // namespace

std::string FakeMangaDex::ErrorBody(int status, std::string_view title, std::string_view detail) {
  const uint64_t n = ++g_error_ids;
  // Spreads the counter over a UUID shape: the top 16 bits go in the second group and the low 48
  // in the last. The first error gets e7707000-0000-4e00-8e00-000000000001.
  json e{{"id", fmt::format("e7707000-{:04x}-4e00-8e00-{:012x}", (n >> 48) & 0xffff,
                            n & 0xffffffffffffULL)},
         {"status", status},
         {"title", title},
         {"detail", detail},
         {"context", nullptr}};
  return json{{"result", "error"}, {"errors", json::array({e})}}.dump();
}

size_t MostStartsInAnyWindow(const std::vector<LoggedRequest>& log,
                             std::chrono::steady_clock::duration window,
                             const std::function<bool(const LoggedRequest&)>& filter) {
  // Counts the most logged starts that fall within one window, with two indexes over the sorted
  // times: `first` moves up until the span to `last` is shorter than the window. With a 1 s
  // window, starts at 0, 0.4 and 1.0 s give 2, since two starts exactly 1 s apart do not share a
  // window. The window must be positive, so that a start compared with itself ends the inner loop.
  // An empty selection gives 0.
  std::vector<SteadyTime> starts;
  for (const auto& r : log)
    if (filter(r)) starts.push_back(r.at);
  std::sort(starts.begin(), starts.end());
  size_t most = 0;
  for (size_t first = 0, last = 0; last < starts.size(); ++last) {
    while (starts[last] - starts[first] >= window) ++first;
    most = std::max(most, last - first + 1);
  }
  return most;
}

// ---------------------------------------------------------------------------

class FakeMangaDex::Impl {
 public:
  // The options are kept twice: options_ follows the knobs, start_options_ stays as given for
  // Reset.
  explicit Impl(Options options)
      : start_options_(options),
        options_(options),
        state_(std::make_shared<const State>(DefaultCatalogue())) {}

  Status Listen() {
    // The port and base address are filled in afterwards because port 0 lets the system choose the
    // number.
    if (auto st = http_.Listen(options_.port, "fake MangaDex"); !st) return st;
    port_ = http_.port();
    base_ = fmt::format("http://127.0.0.1:{}", port_);
    return {};
  }

  ~Impl() {
    {
      // Must come before http_.Stop(). A hung answer waits on wake_ and not on its socket, so
      // joining its thread without this flag would block for ever.
      std::lock_guard lock(mu_);
      stopping_ = true;  // ends the hangs
    }
    wake_.notify_all();
    http_.Stop();
  }

  uint16_t port() const { return port_; }
  const std::string& base() const { return base_; }

  // --- catalogue ---
  std::shared_ptr<const State> state() const {
    // The lock covers just the copy of the pointer. The caller then reads its snapshot without a
    // lock, and the snapshot stays alive although an edit replaces it.
    std::lock_guard lock(mu_);
    return state_;
  }
  void Edit(const std::function<void(Catalogue&)>& edit) {
    // Held from copy to swap, so two edits at once cannot start from the same catalogue and lose
    // one change. The mutex is not recursive: `edit` must not call Edit again.
    std::lock_guard lock(edit_mu_);
    Catalogue c = state()->cat;
    edit(c);
    auto next = std::make_shared<const State>(std::move(c));
    // Taken only for the swap. Copying and indexing a large catalogue happens before it and does
    // not hold up requests.
    std::lock_guard lock2(mu_);
    state_ = std::move(next);
  }

  // --- images ---
  size_t ImageSize() const {
    std::lock_guard lock(mu_);
    return options_.image_bytes;
  }
  // Applies to pages requested from now on. Images of the former size stay in the cache, since the
  // size is part of the key.
  void SetImageBytes(size_t b) {
    std::lock_guard lock(mu_);
    options_.image_bytes = b;
  }
  // Images are made once per seed, kind and size and sent without a copy.
  std::shared_ptr<const std::string> Image(uint64_t seed, bool jpeg, size_t bytes) const {
    // Held while the image is made, so two requests for a new image make it once and the second
    // waits. Reset does not empty this cache; equal keys give equal bytes, so nothing goes stale.
    std::lock_guard lock(cache_mu_);
    // The xor gives the PNG and the JPEG of one seed separate slots.
    auto& slot = images_[{seed ^ (jpeg ? 0x9e3779b97f4a7c15ULL : 0), bytes}];
    if (!slot)
      slot =
          std::make_shared<const std::string>(jpeg ? MakeJpeg(seed, bytes) : MakePng(seed, bytes));
    return slot;
  }
  std::shared_ptr<const std::string> PageImage(std::string_view chapter_id, int page,
                                               bool saver) const {
    // Data-saver pages are JPEGs of a quarter of the set size, at least 256 bytes, and the others
    // PNGs of the full size. With 16384 set, the saver page asks for 4096 bytes; with 800 set, a
    // quarter is 200 and 256 is used.
    const size_t size = ImageSize();
    return Image(PageSeed(chapter_id, page, saver), saver,
                 saver ? std::max<size_t>(size / 4, 256) : size);
  }
  // size 0: the original (PNG or JPEG after its name), else a JPEG thumbnail.
  std::shared_ptr<const std::string> CoverImage(const Title& t, int size) const {
    // The size goes into the salt (11, 267 or 523), so a thumbnail and its original differ in more
    // than length. Cover sizes are fixed here and do not follow SetImageBytes.
    const uint64_t seed = Fnv(t.id, 11 + size);
    if (size == 256) return Image(seed, true, 6 * 1024);
    if (size == 512) return Image(seed, true, 14 * 1024);
    return Image(seed, t.cover_file.ends_with(".jpg"), 32 * 1024);
  }

  // --- knobs ---
  void SetImageBase(ImageBase b) {
    std::lock_guard lock(mu_);
    image_base_ = b;
  }
  // Counts for tokens issued afterwards. A token's expiry is fixed when AtHome hands it out;
  // ExpireTokens ends the ones already out.
  void SetTokenLifetime(std::chrono::seconds l) {
    std::lock_guard lock(mu_);
    options_.token_lifetime = l;
  }
  void ExpireTokens() {
    std::lock_guard lock(mu_);
    const auto now = std::chrono::steady_clock::now();
    // min keeps an expired token from being moved forward to now. Node refuses a token whose
    // expiry equals the current time, so this works at once.
    for (auto& [token, t] : tokens_) t.expires = std::min(t.expires, now);
  }
  // Calls already in the window stay counted and are judged by the new limit and window at the
  // next call.
  void SetAtHomeLimit(int calls, std::chrono::seconds window) {
    std::lock_guard lock(mu_);
    options_.at_home_limit = calls;
    options_.at_home_window = window;
  }
  size_t AtHomeCalls() const {
    std::lock_guard lock(mu_);
    return at_home_calls_;
  }
  // Zero or less turns the limit off.
  void SetApiRateLimit(int per_second) {
    std::lock_guard lock(mu_);
    options_.api_per_second = per_second;
  }
  void SetLatency(std::chrono::milliseconds l) {
    std::lock_guard lock(mu_);
    options_.latency = l;
  }
  void SetFault(std::string path, Fault f) {
    std::lock_guard lock(mu_);
    // One fault per path: setting another replaces the first along with its remaining count.
    faults_[std::move(path)] = std::move(f);
  }
  void ClearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  // Raising a number instead of setting a flag frees the answers hanging now, while one that
  // starts to hang later waits for the next release.
  void ReleaseHangs() {
    {
      std::lock_guard lock(mu_);
      ++hang_generation_;
    }
    wake_.notify_all();
  }
  void SetMaintenance(bool on) {
    std::lock_guard lock(mu_);
    maintenance_ = on;
  }
  void SetGuestLimit(bool on) {
    std::lock_guard lock(mu_);
    guest_limit_ = on;
  }
  void SetHostile(Hostile mode) { hostile_ = mode; }
  AccountSide& account() { return account_; }
  std::vector<LoggedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  std::vector<Report> Reports() const {
    std::lock_guard lock(mu_);
    return reports_;
  }
  // Compares the path without its query, so requests that differ only in parameters are counted
  // together.
  size_t Count(std::string_view path) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::count_if(
        log_.begin(), log_.end(), [&](const LoggedRequest& r) { return r.path == path; }));
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
    reports_.clear();
    // A request under way remembers its index in the log. The new generation tells it that the
    // index belongs to a log that is gone.
    ++log_generation_;
  }
  // Puts knobs, account and catalogue back to their start and frees hung answers. The counters
  // behind tokens and chapter ids run on, so values issued before a reset are not issued again.
  void Reset() {
    {
      std::lock_guard lock(mu_);
      const uint16_t port = options_.port;
      options_ = start_options_;
      options_.port = port;
      faults_.clear();
      maintenance_ = false;
      guest_limit_ = false;
      hostile_ = Hostile::kNone;
      image_base_ = ImageBase::kNode;
      tokens_.clear();
      at_home_times_.clear();
      api_starts_.clear();
      at_home_calls_ = 0;
      served_from_node_.clear();
    }
    // These calls come after the block because ClearLog, ReleaseHangs and Edit lock mu_
    // themselves, and it is not recursive.
    account_.Reset();
    ClearLog();
    ReleaseHangs();
    Edit([](Catalogue& c) { c = DefaultCatalogue(); });
  }

 private:
  // Permission to fetch one chapter's images from one node. AtHome issues it and Node checks all
  // three fields.
  struct Token {
    std::string node;        // "node-a"
    std::string chapter_id;  // the only chapter it serves
    SteadyTime expires;
  };

  // Sleeps for `d` unless the server stops first. Returns false when stopping.
  bool Pause(std::chrono::milliseconds d) { return http_.Pause(d); }

  // Sorts a path by its prefix. The slash is part of the test, so "/apix" is not taken for the
  // API. The address getters at the end of the file build on the same prefixes and must change
  // with them.
  static Role RoleOf(std::string_view path) {
    if (path == "/api" || path.starts_with("/api/")) return Role::kApi;
    if (path.starts_with("/uploads/")) return Role::kUploads;
    if (path.starts_with("/node-")) return Role::kNode;
    if (path == "/report") return Role::kReport;
    if (path.starts_with("/auth/")) return Role::kAuth;
    return Role::kOther;
  }

  // The fault for `path`: exact match, else the longest "prefix*" match.
  std::map<std::string, Fault, std::less<>>::iterator FindFault(const std::string& path) {
    // The caller must hold mu_, and the iterator is good only while it does. A count of 0 means
    // used up, and such an entry is passed over here and below, so a spent exact fault lets a
    // prefix fault take over.
    auto it = faults_.find(path);
    if (it != faults_.end() && it->second.times != 0) return it;
    auto best = faults_.end();
    for (auto f = faults_.begin(); f != faults_.end(); ++f) {
      const std::string& key = f->first;
      if (key.ends_with('*') && f->second.times != 0 &&
          path.starts_with(std::string_view(key).substr(0, key.size() - 1)) &&
          (best == faults_.end() || key.size() > best->first.size()))
        best = f;
    }
    return best;
  }

  // Returns false when the listener must close the connection: on a dropped or hung request, a
  // failed write, or a stop during the wait.
  bool Answer(tcp::socket& socket, const http::request<http::string_body>& req) {
    const std::string target(req.target());
    const std::string path = target.substr(0, target.find('?'));
    // Control routes leave before the log, latency and faults, so they work during maintenance and
    // do not show up in what a test counts.
    if (path.starts_with("/__")) return Write(socket, req, Control(target, path, req));

    const Role role = RoleOf(path);
    std::optional<Fault> fault;
    std::chrono::milliseconds latency;
    bool maintenance;
    bool over_api_limit = false;
    size_t log_index;
    uint64_t log_generation;
    {
      std::lock_guard lock(mu_);
      LoggedRequest entry;
      entry.role = role;
      entry.method = std::string(req.method_string());
      entry.target = target;
      entry.path = path;
      // Taken under the lock, so the entries stand in the log in time order.
      entry.at = std::chrono::steady_clock::now();
      for (const auto& field : req)
        entry.headers[Lower(field.name_string())] = std::string(field.value());
      // The entry is written before the answer exists, so dropped and hung requests are logged
      // too. Index and generation are kept to fill in the status later.
      log_index = log_.size();
      log_generation = log_generation_;
      log_.push_back(std::move(entry));
      // Recorded before faults are looked at, so a report that gets an injected error still
      // appears in Reports.
      if (role == Role::kReport && req.method() == http::verb::post) {
        auto ct = req.find(http::field::content_type);
        reports_.push_back(
            {ct == req.end() ? "" : std::string(ct->value()), req.body(), log_.back().at});
      }
      latency = options_.latency;
      // Reports are still accepted during maintenance.
      maintenance = maintenance_ && role != Role::kReport;
      // A sliding window of one second over request starts. The request is added before the test,
      // so refused ones count too: with a limit of 5 the sixth start within a second gets 429, and
      // a client that does not slow down stays refused.
      if (role == Role::kApi && options_.api_per_second > 0) {
        while (!api_starts_.empty() &&
               api_starts_.front() + std::chrono::seconds(1) <= log_.back().at)
          api_starts_.pop_front();
        api_starts_.push_back(log_.back().at);
        over_api_limit = static_cast<int>(api_starts_.size()) > options_.api_per_second;
      }
      auto it = FindFault(path);
      if (it != faults_.end()) {
        // Copied, because the table may be changed or cleared while this request sleeps.
        fault = it->second;
        // Counts down a limited fault. A negative count is left alone and so lasts until it is
        // cleared.
        if (it->second.times > 0) --it->second.times;
      }
    }
    // Runs without mu_, so slow requests overlap instead of queueing. The fault's latency comes on
    // top of the general one.
    if (!Pause(latency + (fault ? fault->latency : std::chrono::milliseconds::zero())))
      return false;

    Reply reply;
    // From here the first match decides: drop, hang, maintenance, API limit, injected status or
    // body, then the real handler. A dropped or hung request returns before its log entry is given
    // a status.
    if (fault && (fault->drop || fault->hang)) {
      if (fault->drop) return false;
      return Hang(socket);
    }
    if (maintenance) {
      reply.status = 503;
      reply.content_type = "text/html; charset=utf-8";
      reply.body =
          "<!DOCTYPE html><html><head><title>MangaDex - Maintenance</title></head><body>"
          "<h1>MangaDex is currently down for maintenance</h1></body></html>\n";
    } else if (over_api_limit) {
      reply = Error(429, "too_many_requests_http_exception", "You have been rate limited");
      // Sent in both forms: Retry-After as a number of seconds, the other header as an absolute
      // Unix time. Both come to about one second from now.
      const auto at =
          std::chrono::floor<std::chrono::seconds>(Clock::now()) + std::chrono::seconds(1);
      reply.headers = {{"Retry-After", "1"},
                       {"X-RateLimit-Retry-After", std::to_string(at.time_since_epoch().count())}};
    } else if (fault && (fault->status || fault->body)) {
      // A fault with only a body answers 200. One with only an error status gets an error body
      // that suits the role, JSON for the API and reports and plain text elsewhere.
      reply.status = fault->status ? static_cast<unsigned>(fault->status) : 200;
      if (fault->body) {
        reply.body = *fault->body;
      } else if (reply.status >= 400) {
        if (role == Role::kApi || role == Role::kReport) {
          reply.body = FakeMangaDex::ErrorBody(fault->status, ErrorTitle(fault->status),
                                               fmt::format("Injected fault for {}", path));
        } else {
          reply = PlainStatus(reply.status, "error");
        }
      } else {
        // For a status below 400 without a body the real handler runs, side effects included, and
        // just its status is replaced.
        reply = Route(role, path, target, req);
        reply.status = static_cast<unsigned>(fault->status);
      }
    } else {
      reply = Route(role, path, target, req);
      // Hostile bodies replace good API answers only; errors and injected replies go out as they
      // are.
      if (role == Role::kApi && reply.status == 200) Corrupt(reply);
    }
    if (fault) {
      // Applied to whichever reply was chosen, so a fault with headers alone decorates the normal
      // answer, and its headers also go on a maintenance page or a 429.
      for (const auto& h : fault->headers) reply.headers.push_back(h);
      if (fault->retry_in) {
        // Worked out when the answer is sent, so a fault set long before still names a time
        // `retry_in` ahead of this reply.
        const auto at = std::chrono::floor<std::chrono::seconds>(Clock::now()) + *fault->retry_in;
        reply.headers.emplace_back("X-RateLimit-Retry-After",
                                   std::to_string(at.time_since_epoch().count()));
      }
    }
    {
      std::lock_guard lock(mu_);
      // If the log was cleared meanwhile, the index may now belong to another request; its status
      // must not be overwritten.
      if (log_generation == log_generation_ && log_index < log_.size())
        log_[log_index].status = static_cast<int>(reply.status);
    }
    return Write(socket, req, std::move(reply));
  }

  // Sends the reply and reports whether the write succeeded; after a failure the listener ends the
  // connection.
  bool Write(tcp::socket& socket, const http::request<http::string_body>& req, Reply reply) {
    beast::error_code ec;
    const uint64_t n = ++request_ids_;
    // Generic over the body type, so that image and string replies get the same headers.
    auto send = [&](auto& res) {
      res.set(http::field::server, "fake-mangadex");
      res.set(http::field::content_type, reply.content_type);
      res.set("X-Request-ID", fmt::format("{:08x}-fa4e-4d00-8000-{:012x}", port_, n));
      // set replaces an earlier header of the same name, so when a handler and a fault both supply
      // one, the fault's, added later, is sent.
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.keep_alive(req.keep_alive());
      // Derives Content-Length from the body, so the body must be in place before `send` is
      // called.
      res.prepare_payload();
      http::write(socket, res, ec);
    };
    if (reply.image) {
      // `reply.image` keeps the bytes alive until the write has returned.
      http::response<http::span_body<const char>> res{static_cast<http::status>(reply.status),
                                                      req.version()};
      // The span points into the shared image; nothing is copied, however large the page.
      res.body() = {reply.image->data(), reply.image->size()};
      send(res);
    } else {
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.body() = std::move(reply.body);
      send(res);
    }
    return !ec;
  }

  // The hostile body in place of a good answer's, when that mode is on.
  void Corrupt(Reply& reply) const {
    // Well-formed JSON nested 100,000 arrays deep, to try a parser's depth limit. Built on first
    // use and shared by later replies.
    static const auto deep = std::make_shared<const std::string>(
        R"({"result":"ok","data":)" + std::string(100'000, '[') + std::string(100'000, ']') + "}");
    static const auto many = [] {
      std::string body = R"({"result":"ok","data":[)";
      // Fills the body with about 8.4 million zeros and stays below 16 MiB. The loop can pass the
      // bound by one byte and the tail adds three, which is why bound + 4 is reserved; the
      // finished body has 16,777,156 bytes.
      const size_t bound = (16 << 20) - 64;
      body.reserve(bound + 4);
      while (body.size() < bound) body += "0,";
      body += "0]}";
      return std::make_shared<const std::string>(std::move(body));
    }();
    // Setting `image` makes Write ignore the handler's body while the status and content type stay
    // those of a good answer. The mode that ignores limits is handled in Feed and Search instead.
    switch (hostile_.load()) {
      case Hostile::kDeepNesting:
        reply.image = deep;
        break;
      case Hostile::kManyValues:
        reply.image = many;
        break;
      default:
        break;
    }
  }

  // Sends the headers only, then stalls until released or stopping.
  bool Hang(tcp::socket& socket) {
    // Promises 100 bytes and sends none, so the client has its headers and waits for a body that
    // does not come.
    const std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100\r\n\r\n";
    beast::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    std::unique_lock lock(mu_);
    // Read under the lock just before the wait, so a release counts for this answer only if it
    // comes after this point.
    const uint64_t generation = hang_generation_;
    wake_.wait(lock, [&] { return stopping_ || hang_generation_ != generation; });
    // The promised body is still missing, so the connection cannot carry another answer.
    return false;
  }

  // --- routes ---

  Reply Route(Role role, const std::string& path, const std::string& target,
              const http::request<http::string_body>& req) {
    // HEAD is routed like GET.
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    // A missing header becomes an empty string, so the account code gets plain text in either
    // case.
    auto header = [&](http::field f) {
      auto it = req.find(f);
      return it == req.end() ? std::string() : std::string(it->value());
    };
    auto from = [](AccountReply a) {
      Reply r;
      r.status = a.status;
      r.content_type = std::move(a.content_type);
      r.body = std::move(a.body);
      r.headers = std::move(a.headers);
      return r;
    };
    switch (role) {
      case Role::kAuth:
        // Removing the 5 characters of "/auth" leaves a route that begins with a slash.
        return from(account_.Auth(std::string(req.method_string()),
                                  std::string_view(path).substr(5),
                                  header(http::field::content_type), req.body()));
      case Role::kApi:
        // The account side is asked first; if it returns nothing the request goes on to the public
        // catalogue. It sees no catalogue itself and gets title JSON through the callback, nullopt
        // for an unknown id. The callback locks mu_, so this call must be made without that lock.
        if (auto user =
                account_.Api(std::string(req.method_string()), std::string_view(path).substr(4),
                             target, header(http::field::authorization), req.body(),
                             [this](std::string_view id, bool cover) -> std::optional<std::string> {
                               auto st = state();
                               const Title* t = st->FindTitle(id);
                               if (!t) return std::nullopt;
                               return MangaJson(*t, cover ? std::vector<std::string>{"cover_art"}
                                                          : std::vector<std::string>{})
                                   .dump();
                             }))
          return from(std::move(*user));
        // Tested before AtHome runs, so a guest turned away here neither adds to AtHomeCalls nor
        // uses up the rate window.
        if (std::string_view(path).starts_with("/api/at-home/server/") &&
            !account_.AtHomeAllowed(header(http::field::authorization)))
          return Error(403, "guest_limit_exceeded_exception",
                       "The daily chapter limit for guests has been reached; log in with an "
                       "account to keep reading");
        if (!get) return Error(405, "method_not_allowed_http_exception", "Method not allowed");
        return Api(std::string_view(path).substr(4), Query(target));
      case Role::kUploads:
        if (!get) return PlainStatus(405, "method not allowed");
        // Removes the 8 characters of "/uploads". Node below takes the whole path instead, since
        // the node's name is its first part.
        return Uploads(std::string_view(path).substr(8));
      case Role::kNode:
        if (!get) return PlainStatus(405, "method not allowed");
        return Node(path);
      case Role::kReport:
        if (req.method() != http::verb::post) return PlainStatus(405, "method not allowed");
        // Answer has already stored the report; this only acknowledges it.
        return JsonReply(json{{"result", "ok"}});
      case Role::kOther:
        break;
    }
    return PlainStatus(404, "not found");
  }

  // Empty parts are dropped, so "/manga//x/" gives "manga" and "x". The views point into the
  // caller's text, which must outlive them.
  static std::vector<std::string_view> Split(std::string_view p) {
    std::vector<std::string_view> out;
    while (!p.empty()) {
      if (p.front() == '/') {
        p.remove_prefix(1);
        continue;
      }
      auto slash = p.find('/');
      out.push_back(p.substr(0, slash));
      if (slash == std::string_view::npos) break;
      // Leaves the slash in front, and the next round removes it.
      p.remove_prefix(slash);
    }
    return out;
  }

  Reply Api(std::string_view route, const Query& q) {
    const auto parts = Split(route);
    // One snapshot serves the whole answer, so the lookup and the JSON agree even if an edit comes
    // in between.
    auto st = state();
    if (parts.size() == 1 && parts[0] == "manga") return Search(*st, q);
    if (parts.size() == 2 && parts[0] == "manga") {
      const Title* t = st->FindTitle(parts[1]);
      if (!t) return NotFound(fmt::format("Manga with ID \"{}\" could not be found", parts[1]));
      return JsonReply(json{
          {"result", "ok"}, {"response", "entity"}, {"data", MangaJson(*t, q.All("includes"))}});
    }
    if (parts.size() == 3 && parts[0] == "manga" && parts[2] == "feed")
      return Feed(*st, parts[1], q);
    if (parts.size() == 3 && parts[0] == "manga" && parts[2] == "aggregate")
      return Aggregate(*st, parts[1], q);
    if (parts.size() == 2 && parts[0] == "chapter") {
      // A lookup by id applies none of Feed's filters: a chapter that is unavailable or not yet
      // published is still returned.
      auto [t, c] = st->FindChapter(parts[1]);
      if (!c) return NotFound(fmt::format("Chapter with ID \"{}\" could not be found", parts[1]));
      return JsonReply(json{{"result", "ok"},
                            {"response", "entity"},
                            {"data", ChapterJson(*st, *t, *c, q.All("includes"), Now())}});
    }
    if (parts.size() == 3 && parts[0] == "at-home" && parts[1] == "server")
      return AtHome(*st, parts[2]);
    return NotFound("No route matched");
  }

  // limit and offset with their ranges; an error reply when out of range.
  static std::optional<Reply> Window(const Query& q, int max_limit, int min_limit,
                                     int default_limit, size_t& limit, size_t& offset) {
    // The whole text must be a number: "10x" and an empty value are refused rather than read in
    // part. A missing parameter takes the fallback.
    auto number = [](const std::optional<std::string>& s, long fallback) -> std::optional<long> {
      if (!s) return fallback;
      long v = 0;
      auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
      if (ec != std::errc() || p != s->data() + s->size()) return std::nullopt;
      return v;
    };
    auto l = number(q.Get("limit"), default_limit);
    auto o = number(q.Get("offset"), 0);
    if (!l || *l < min_limit || *l > max_limit)
      return Error(
          400, "validation_exception",
          fmt::format("Error validating /limit: must be between {} and {}", min_limit, max_limit));
    if (!o || *o < 0)
      return Error(400, "validation_exception", "Error validating /offset: must be >= 0");
    // Converted only after the range checks, so a negative value cannot wrap to a huge one.
    limit = static_cast<size_t>(*l);
    offset = static_cast<size_t>(*o);
    // Tests the sum: offset 9900 with limit 100 reaches exactly 10000 and passes, offset 9901 does
    // not. `limit` and `offset` are meaningful to the caller only when nullopt is returned.
    if (offset + limit > kWindow)
      return Error(
          400, "bad_request_http_exception",
          fmt::format("Result window is too large, from + size must be less than or equal to: "
                      "[{}] but was [{}]. See the scroll api for a more efficient way to "
                      "request large data sets. This limit can be set by changing the "
                      "[index.max_result_window] index level parameter.",
                      kWindow, offset + limit));
    return std::nullopt;
  }

  // A three-state include flag.
  enum class Tri { kUnset, kNo, kYes, kBad };
  // Keeps "not sent" apart from "sent as 0", because the two filter differently in Feed. Other
  // text gives kBad.
  static Tri Flag(const Query& q, std::string_view key) {
    auto v = q.Get(key);
    if (!v) return Tri::kUnset;
    if (*v == "1" || *v == "true") return Tri::kYes;
    if (*v == "0" || *v == "false") return Tri::kNo;
    return Tri::kBad;
  }
  // Whether `value` passes the flag: unset passes all, 1 only true, 0 only false.
  static bool Passes(Tri flag, bool value) {
    // kBad would act like kNo here, so callers must refuse it first, as Feed does.
    return flag == Tri::kUnset || (flag == Tri::kYes) == value;
  }

  // `total` counts the hits before paging, and the limit is echoed as requested even where the
  // data holds fewer or more.
  static json Collection(json data, size_t limit, size_t offset, size_t total) {
    return json{{"result", "ok"}, {"response", "collection"}, {"data", std::move(data)},
                {"limit", limit}, {"offset", offset},         {"total", total}};
  }

  // Answers one title's chapters: check the parameters, filter, sort, then cut out the page. Bad
  // parameters give 400 only after the title was found, so an unknown id gets 404 whatever the
  // query says.
  Reply Feed(const State& st, std::string_view id, const Query& q) {
    const Title* t = st.FindTitle(id);
    if (!t) return NotFound(fmt::format("Manga with ID \"{}\" could not be found", id));
    size_t limit = 0, offset = 0;
    if (auto bad = Window(q, 500, 1, 100, limit, offset)) return *bad;
    auto empty = Flag(q, "includeEmptyPages");
    auto future = Flag(q, "includeFuturePublishAt");
    auto external = Flag(q, "includeExternalUrl");
    auto unavailable = Flag(q, "includeUnavailable");
    if (empty == Tri::kBad || future == Tri::kBad || external == Tri::kBad ||
        unavailable == Tri::kBad || Flag(q, "includeFutureUpdates") == Tri::kBad)
      return Error(400, "validation_exception", "Error validating an include flag: must be 0 or 1");
    std::optional<Time> since[3];
    const char* since_keys[3] = {"createdAtSince", "updatedAtSince", "publishAtSince"};
    for (int i = 0; i < 3; ++i) {
      if (auto v = q.Get(since_keys[i])) {
        // Set but unreadable is an error; absent leaves the bound off. The three slots follow the
        // order of since_keys and are used by index below.
        since[i] = ParseSince(*v);
        if (!since[i])
          return Error(
              400, "validation_exception",
              fmt::format("Error validating /{}: must match YYYY-MM-DDTHH:MM:SS", since_keys[i]));
      }
    }
    const auto languages = q.All("translatedLanguage");
    auto ratings = q.All("contentRating");
    if (ratings.empty()) ratings = kDefaultRatings;
    const auto original = q.All("originalLanguage");
    const auto excluded_original = q.All("excludedOriginalLanguage");
    const auto excluded_groups = q.All("excludedGroups");
    // Fixed once, so that filter, sort and JSON agree on what is published.
    const Time now = Now();
    // Without any of the three flags the feed shows only what is published.
    const bool published_only =
        empty == Tri::kUnset && future == Tri::kUnset && external == Tri::kUnset;

    std::vector<const Chapter*> hits;
    // Rating and original language belong to the title, so a mismatch empties the feed: the answer
    // is a 200 with no data and not a 404.
    const bool title_ok = Contains(ratings, t->content_rating) &&
                          (original.empty() || Contains(original, t->original_language)) &&
                          !Contains(excluded_original, t->original_language);
    for (const auto& c : t->chapters) {
      if (!title_ok) break;
      if (!languages.empty() && !Contains(languages, c.language)) continue;
      // A chapter made by several groups is left out as soon as one of them is excluded.
      if (std::any_of(c.groups.begin(), c.groups.end(),
                      [&](const std::string& g) { return Contains(excluded_groups, g); }))
        continue;
      // An example of the three states: includeEmptyPages=1 leaves only chapters with 0 pages, and
      // 0 leaves only those with pages.
      if (!Passes(empty, c.pages == 0)) continue;
      if (!Passes(future, c.publish_at > now)) continue;
      if (!Passes(external, c.external_url.has_value())) continue;
      // Sending any of the three flags, even as 0, switches this test off. With just
      // includeEmptyPages=0, chapters with a future date come through.
      if (published_only && c.publish_at > now) continue;
      // Unavailable chapters are hidden unless includeUnavailable=1.
      if (unavailable != Tri::kYes && c.unavailable.value_or(false)) continue;
      // The bounds are inclusive: a chapter created exactly at createdAtSince is kept.
      if (since[0] && c.created_at < *since[0]) continue;
      if (since[1] && c.updated_at < *since[1]) continue;
      if (since[2] && c.publish_at < *since[2]) continue;
      // The pointers refer to the snapshot `st`, which the caller keeps alive until the reply is
      // built.
      hits.push_back(&c);
    }
    const auto order = q.Order();
    if (!order.empty()) {
      // The first field on which two chapters differ decides. An unknown field compares equal and
      // is passed over, and the stable sort leaves ties in catalogue order.
      std::stable_sort(hits.begin(), hits.end(), [&](const Chapter* a, const Chapter* b) {
        for (const auto& [field, asc] : order) {
          int cmp = 0;
          auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
          if (field == "volume")
            cmp = three(NumberKey(a->volume), NumberKey(b->volume));
          else if (field == "chapter")
            cmp = three(NumberKey(a->chapter), NumberKey(b->chapter));
          else if (field == "createdAt")
            cmp = three(a->created_at, b->created_at);
          else if (field == "updatedAt")
            cmp = three(a->updated_at, b->updated_at);
          else if (field == "publishAt")
            cmp = three(a->publish_at, b->publish_at);
          else if (field == "readableAt")
            cmp = three(ReadableAt(*a, now), ReadableAt(*b, now));
          if (cmp != 0) return asc ? cmp < 0 : cmp > 0;
        }
        return false;
      });
    }
    const auto includes = q.All("includes");
    json data = json::array();
    // The hostile mode sends everything from the offset on, while the reply still states the limit
    // that was asked for.
    const size_t sent = hostile_ == Hostile::kIgnoresLimit ? hits.size() : limit;
    // An offset past the last hit gives an empty page with the true total, not an error.
    for (size_t i = offset; i < hits.size() && i < offset + sent; ++i)
      data.push_back(ChapterJson(st, *t, *hits[i], includes, now));
    return JsonReply(Collection(std::move(data), limit, offset, hits.size()));
  }

  Reply Aggregate(const State& st, std::string_view id, const Query& q) {
    const Title* t = st.FindTitle(id);
    if (!t) return NotFound(fmt::format("Manga with ID \"{}\" could not be found", id));
    const auto languages = q.All("translatedLanguage");
    const auto groups = q.All("groups");
    const Time now = Now();
    // volume key -> chapter key -> ids, both in number order.
    using Key = std::pair<std::pair<double, std::string>, std::string>;
    // The key pairs the number with the original text: the number gives the order (2 before 10)
    // and the text keeps "1" and "1.0" apart. A missing volume or chapter is named "none" and
    // sorts after the numbered ones.
    std::map<Key, std::map<Key, std::vector<std::string>>> volumes;
    for (const auto& c : t->chapters) {
      if (!languages.empty() && !Contains(languages, c.language)) continue;
      if (!groups.empty() &&
          std::none_of(c.groups.begin(), c.groups.end(),
                       [&](const std::string& g) { return Contains(groups, g); }))
        continue;
      // Unavailable and future chapters are always left out here; this route has no flags to show
      // them.
      if (c.unavailable.value_or(false) || c.publish_at > now) continue;
      // Entries come into being only together with an id, so each list below has a first element.
      volumes[{NumberKey(c.volume), c.volume.value_or("none")}]
             [{NumberKey(c.chapter), c.chapter.value_or("none")}]
                 .push_back(c.id);
    }
    // An ordered JSON object keeps the map's numeric order in the text sent.
    json vols = json::object();
    for (const auto& [vkey, chapters] : volumes) {
      json chs = json::object();
      size_t count = 0;
      for (const auto& [ckey, ids] : chapters) {
        json others = json::array();
        // The first id in catalogue order represents the chapter and the rest are alternatives.
        // Ids a, b and c give id a, others [b, c] and count 3.
        for (size_t i = 1; i < ids.size(); ++i) others.push_back(ids[i]);
        chs[ckey.second] = json{
            {"chapter", ckey.second}, {"id", ids[0]}, {"others", others}, {"count", ids.size()}};
        count += ids.size();
      }
      vols[vkey.second] = json{{"volume", vkey.second}, {"count", count}, {"chapters", chs}};
    }
    return JsonReply(json{{"result", "ok"}, {"volumes", vols}});
  }

  // Filters titles, rates them against the search text, sorts and pages. Unlike Feed, a limit of 0
  // is allowed and gives the total without data.
  Reply Search(const State& st, const Query& q) {
    size_t limit = 0, offset = 0;
    if (auto bad = Window(q, 100, 0, 10, limit, offset)) return *bad;
    const std::string needle = Lower(q.Get("title").value_or(""));
    auto ratings = q.All("contentRating");
    if (ratings.empty()) ratings = kDefaultRatings;
    const auto languages = q.All("availableTranslatedLanguage");
    const auto statuses = q.All("status");
    const auto ids = q.All("ids");
    // As the site: at most 100 ids, each a UUID.
    if (ids.size() > 100)
      return Error(400, "validation_exception",
                   "Error validating /ids: array must contain at most 100 items");
    for (const auto& i : ids)
      if (!IsUuidText(i))
        return Error(400, "validation_exception", "Error validating /ids: must be a valid uuid");
    const auto original = q.All("originalLanguage");
    struct Hit {
      const Title* t;
      int relevance;  // higher first: exact, prefix, word start, anywhere
    };
    std::vector<Hit> hits;
    for (const auto& t : st.cat.titles) {
      if (!Contains(ratings, t.content_rating)) continue;
      if (!statuses.empty() && !Contains(statuses, t.status)) continue;
      if (!original.empty() && !Contains(original, t.original_language)) continue;
      // Catalogue ids are compared with the lowered query ids, so upper-case ids from a client
      // match too.
      if (!ids.empty() && std::none_of(ids.begin(), ids.end(),
                                       [&](const std::string& i) { return Lower(i) == t.id; }))
        continue;
      // One shared language is enough for a title to stay.
      if (!languages.empty()) {
        const auto have = AvailableLanguages(t);
        if (std::none_of(languages.begin(), languages.end(),
                         [&](const std::string& l) { return Contains(have, l); }))
          continue;
      }
      int relevance = 0;
      if (!needle.empty()) {
        // -1 means that no name matched yet, and a title still at -1 is dropped. With no search
        // text the title keeps 0 and stays.
        relevance = -1;
        // Rates one name. For the needle "sea": "Sea" gets 3, "Sea Glass" 2, "The Sea" 1 and
        // "Overseas" 0. Only the first place it occurs is rated, and a title keeps the best result
        // of all its names.
        auto consider = [&](const std::string& name) {
          const std::string lower = Lower(name);
          const size_t at = lower.find(needle);
          if (at == std::string::npos) return;
          int r = 0;
          if (lower == needle)
            r = 3;
          else if (at == 0)
            r = 2;
          else if (lower[at - 1] == ' ')
            r = 1;
          relevance = std::max(relevance, r);
        };
        for (const auto& [lang, name] : t.title) consider(name);
        for (const auto& [lang, name] : t.alt_titles) consider(name);
        if (relevance < 0) continue;
      }
      hits.push_back({&t, relevance});
    }
    const auto order = q.Order();
    // Without an order parameter hits stay in catalogue order; relevance is used only when the
    // client asks to sort by it.
    if (!order.empty()) {
      // Sorts by the first title, lowered; a title without any name sorts as empty text, first
      // when ascending.
      auto display = [](const Title* t) {
        return t->title.empty() ? std::string() : Lower(t->title[0].second);
      };
      std::stable_sort(hits.begin(), hits.end(), [&](const Hit& a, const Hit& b) {
        for (const auto& [field, asc] : order) {
          // As in Feed, 0 passes on to the next field. followedCount and rating share one number,
          // and a missing year counts as 0.
          int cmp = 0;
          auto three = [](const auto& x, const auto& y) { return x < y ? -1 : (y < x ? 1 : 0); };
          // Without a title, relevance has nothing to rank: the fixed order stays.
          if (field == "relevance")
            cmp = three(a.relevance, b.relevance);
          else if (field == "followedCount" || field == "rating")
            cmp = three(a.t->followed_count, b.t->followed_count);
          else if (field == "title")
            cmp = three(display(a.t), display(b.t));
          else if (field == "year")
            cmp = three(a.t->year.value_or(0), b.t->year.value_or(0));
          else if (field == "createdAt")
            cmp = three(a.t->created_at, b.t->created_at);
          else if (field == "updatedAt" || field == "latestUploadedChapter")
            cmp = three(a.t->updated_at, b.t->updated_at);
          if (cmp != 0) return asc ? cmp < 0 : cmp > 0;
        }
        return false;
      });
    }
    const auto includes = q.All("includes");
    json data = json::array();
    const size_t sent = hostile_ == Hostile::kIgnoresLimit ? hits.size() : limit;
    for (size_t i = offset; i < hits.size() && i < offset + sent; ++i)
      data.push_back(MangaJson(*hits[i].t, includes));
    return JsonReply(Collection(std::move(data), limit, offset, hits.size()));
  }

  // Hands out where a chapter's images are. Under one lock it counts the call, applies the rate
  // window and the guest limit and issues a token; the lists of files are built after the lock is
  // released.
  Reply AtHome(const State& st, std::string_view id) {
    const auto now = std::chrono::steady_clock::now();
    std::string token;
    std::string node;
    int remaining = 0;
    int limit = 0;
    int64_t reset_unix = 0;
    ImageBase base;
    {
      std::lock_guard lock(mu_);
      // Counts refused calls too, so a test sees every attempt that reached this handler.
      ++at_home_calls_;
      const auto window =
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(options_.at_home_window);
      // Forgets calls older than the window; what remains is what the limit applies to.
      while (!at_home_times_.empty() && at_home_times_.front() + window <= now)
        at_home_times_.pop_front();
      // Steady time has no calendar, so the distance from now is added to the wall clock: a moment
      // 42 s ahead becomes the current Unix time plus 42.
      auto unix_at = [&](SteadyTime t) {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   (Clock::now() + (t - now)).time_since_epoch())
            .count();
      };
      // A refused call is not added to the window, so unlike the API limit, trying again does not
      // prolong the wait. front() needs a call in the window, which a limit of at least 1 ensures.
      if (static_cast<int>(at_home_times_.size()) >= options_.at_home_limit) {
        // The conversion drops fractions of a second; adding 1 keeps a client that waits until
        // this time from coming back too early.
        const int64_t retry = unix_at(at_home_times_.front() + window) + 1;
        Reply r = Error(429, "too_many_requests_http_exception", "You have been rate limited");
        r.headers = {{"X-RateLimit-Limit", std::to_string(options_.at_home_limit)},
                     {"X-RateLimit-Remaining", "0"},
                     {"X-RateLimit-Retry-After", std::to_string(retry)}};
        return r;
      }
      // The call uses up quota from here on, even if it then meets the guest limit or an unknown
      // chapter.
      at_home_times_.push_back(now);
      limit = options_.at_home_limit;
      // With a limit of 40, the third call in the window leaves 37.
      remaining = options_.at_home_limit - static_cast<int>(at_home_times_.size());
      reset_unix = unix_at(at_home_times_.front() + window) + 1;
      if (guest_limit_) {
        Reply r =
            Error(403, "guest_limit_exceeded_exception",
                  "The daily chapter limit for guests has been reached; log in with an account "
                  "to keep reading");
        r.headers = {{"X-RateLimit-Limit", std::to_string(options_.at_home_limit)},
                     {"X-RateLimit-Remaining", std::to_string(remaining)},
                     {"X-RateLimit-Retry-After", std::to_string(reset_unix)}};
        return r;
      }
      base = image_base_;
      auto [t, c] = st.FindChapter(id);
      // Only node addresses carry a token. Issued here because tokens_ and the counter need mu_.
      if (c && base == ImageBase::kNode) {
        // Successive calls alternate, node-a for odd counts and node-b for even, so asking again
        // leads a client to the other node.
        const uint64_t n = ++token_counter_;
        node = n % 2 ? "node-a" : "node-b";
        // The counter in the second half makes each token distinct, also for the same chapter.
        token = Hex64(Fnv(c->id, n + 1000)) + Hex64(n);
        tokens_[token] = {node, c->id, now + options_.token_lifetime};
      }
    }
    // Sent with the 404 as well as with the success, since both used up quota.
    std::vector<std::pair<std::string, std::string>> limit_headers = {
        {"X-RateLimit-Limit", std::to_string(limit)},
        {"X-RateLimit-Remaining", std::to_string(remaining)},
        {"X-RateLimit-Retry-After", std::to_string(reset_unix)}};
    auto [t, c] = st.FindChapter(id);
    // Unavailable chapters look unknown here, though the chapter route still returns them.
    if (!c || c->unavailable.value_or(false)) {
      Reply r = NotFound(fmt::format("Chapter with ID \"{}\" could not be found", id));
      r.headers = limit_headers;
      return r;
    }
    json data = json::array(), saver = json::array();
    // Both lists run in page order, so one index means the same page in either quality.
    for (int i = 0; i < c->pages; ++i) {
      data.push_back(PageFile(c->id, i, false));
      saver.push_back(PageFile(c->id, i, true));
    }
    // The client appends /data/{hash}/{file} or /data-saver/{hash}/{file}. Node reads that path
    // with the token, Uploads without one.
    const std::string base_url =
        base == ImageBase::kNode ? fmt::format("{}/{}/{}", base_, node, token) : base_ + "/uploads";
    Reply r = JsonReply(json{
        {"result", "ok"},
        {"baseUrl", base_url},
        {"chapter", json{{"hash", State::HashOf(c->id)}, {"data", data}, {"dataSaver", saver}}}});
    r.headers = limit_headers;
    return r;
  }

  // data/{hash}/{file} or data-saver/{hash}/{file}; nullptr when unknown.
  std::shared_ptr<const std::string> PageFor(const State& st, std::string_view kind,
                                             std::string_view hash, std::string_view file,
                                             std::string* chapter_id) {
    // Settles the image quality before any lookup; the file name checked below depends on it.
    if (kind != "data" && kind != "data-saver") return nullptr;
    const bool saver = kind == "data-saver";
    auto it = st.chapter_by_hash.find(std::string(hash));
    if (it == st.chapter_by_hash.end()) return nullptr;
    auto [t, c] = st.FindChapter(it->second);
    int page = 0;
    // Reads the page number at the front of the name and stops at the dash.
    auto [p, ec] = std::from_chars(file.data(), file.data() + file.size(), page);
    // Rebuilding the full name rejects a wrong page, a name from another chapter and a data-saver
    // name under data, without a table of files.
    if (ec != std::errc() || page < 1 || page > c->pages ||
        PageFile(c->id, page - 1, saver) != file)
      return nullptr;
    // Node needs the chapter to match it against the token; Uploads passes nullptr.
    if (chapter_id) *chapter_id = c->id;
    return PageImage(c->id, page - 1, saver);
  }

  Reply ImageReply(std::shared_ptr<const std::string> bytes, bool jpeg) {
    Reply r;
    r.content_type = jpeg ? "image/jpeg" : "image/png";
    r.image = std::move(bytes);
    return r;
  }

  // Serves covers and, for clients given the uploads base, page images without a token.
  Reply Uploads(std::string_view route) {
    const auto parts = Split(route);
    auto st = state();
    if (parts.size() == 3 && parts[0] == "covers") {
      const Title* t = st->FindTitle(parts[1]);
      if (!t) return PlainStatus(404, "not found");
      const std::string file(parts[2]);
      // The file name must be the title's own: the bare name is the original, and ".256.jpg" or
      // ".512.jpg" after the full name selects a thumbnail.
      if (file == t->cover_file) return ImageReply(CoverImage(*t, 0), file.ends_with(".jpg"));
      if (file == t->cover_file + ".256.jpg") return ImageReply(CoverImage(*t, 256), true);
      if (file == t->cover_file + ".512.jpg") return ImageReply(CoverImage(*t, 512), true);
      return PlainStatus(404, "not found");
    }
    if (parts.size() == 3) {
      if (auto img = PageFor(*st, parts[0], parts[1], parts[2], nullptr))
        return ImageReply(std::move(img), parts[0] == "data-saver");
    }
    return PlainStatus(404, "not found");
  }

  // /node-x/{token}/data[-saver]/{hash}/{file}
  Reply Node(const std::string& path) {
    const auto parts = Split(path);
    if (parts.size() != 5) return PlainStatus(404, "not found");
    auto st = state();
    std::string chapter_id;
    // Looked up before mu_ is taken, since making an image takes time and PageImage locks mu_
    // itself to read the size.
    auto img = PageFor(*st, parts[2], parts[3], parts[4], &chapter_id);
    bool hit = false;
    {
      std::lock_guard lock(mu_);
      auto it = tokens_.find(std::string(parts[1]));
      // A token serves its own node and chapter, until it expires.
      if (it == tokens_.end() || it->second.node != parts[0] ||
          it->second.expires <= std::chrono::steady_clock::now() ||
          (img && it->second.chapter_id != chapter_id))
        return PlainStatus(403, "forbidden");
      // Comes after the token test, so a bad token gets 403 even for a file that does not exist.
      if (!img) return PlainStatus(404, "not found");
      // insert reports whether the entry was new, so the first fetch is a MISS and later ones a
      // HIT. The key is node and file without the token, so a fresh token for the same node still
      // hits.
      hit = !served_from_node_.insert(fmt::format("{}/{}", parts[0], parts[4])).second;
    }
    Reply r = ImageReply(std::move(img), parts[2] == "data-saver");
    r.headers.emplace_back("X-Cache", hit ? "HIT" : "MISS");
    return r;
  }

  // --- control routes for other processes ---

  Reply Control(const std::string& target, const std::string& path,
                const http::request<http::string_body>& req) {
    const Query q(target);
    // from_chars leaves `out` alone when there is no number, so a missing or unreadable value
    // gives the fallback.
    auto num = [&](std::string_view key, long fallback) {
      auto v = q.Get(key);
      long out = fallback;
      if (v) std::from_chars(v->data(), v->data() + v->size(), out);
      return out;
    };
    // A switch route without `on` turns the setting on; only on=0 turns it off.
    auto on = [&] { return q.Get("on").value_or("1") != "0"; };
    // Routes that just change something answer with this "ok"; the ones that return data replace
    // it or return early.
    Reply r = PlainStatus(200, "ok");
    if (path == "/__requests") {
      json all = json::array();
      for (const auto& e : Requests()) {
        // Indexed by the numeric value of Role, so the names must stand in the order of that enum.
        static const char* roles[] = {"api", "uploads", "node", "report", "other", "auth"};
        auto header = [&](const char* name) {
          auto it = e.headers.find(name);
          return it == e.headers.end() ? json(nullptr) : json(it->second);
        };
        all.push_back(
            json{{"role", roles[static_cast<int>(e.role)]},
                 {"method", e.method},
                 {"target", e.target},
                 {"status", e.status},
                 {"ms", std::chrono::duration<double, std::milli>(e.at - started_).count()},
                 {"userAgent", header("user-agent")},
                 {"via", header("via")},
                 {"authorization", header("authorization")}});
      }
      return JsonReply(all);
    }
    // The short form of the log for shell use: method, target and status, one request a line.
    if (path == "/__log") {
      std::string body;
      for (const auto& e : Requests())
        body += fmt::format("{} {} {}\n", e.method, e.target, e.status);
      r.body = body;
    } else if (path == "/__reports") {
      json all = json::array();
      for (const auto& rep : Reports())
        all.push_back(json{{"contentType", rep.content_type}, {"body", rep.body}});
      return JsonReply(all);
    } else if (path == "/__count") {
      r.body = fmt::format("{}\n", Count(q.Get("path").value_or("")));
    } else if (path == "/__clear") {
      ClearLog();
    } else if (path == "/__reset") {
      Reset();
    } else if (path == "/__latency") {
      SetLatency(std::chrono::milliseconds(num("ms", 0)));
    } else if (path == "/__image_bytes") {
      SetImageBytes(static_cast<size_t>(num("bytes", 16 * 1024)));
    } else if (path == "/__fault") {
      auto p = q.Get("path");
      if (!p) return PlainStatus(400, "path= is required");
      Fault f;
      f.status = static_cast<int>(num("status", 0));
      f.latency = std::chrono::milliseconds(num("latency_ms", 0));
      // Presence decides and the value is ignored: hang=0 hangs as well.
      f.hang = q.Get("hang").has_value();
      f.drop = q.Get("drop").has_value();
      // Without `times` the fault stays until it is cleared.
      f.times = static_cast<int>(num("times", -1));
      if (auto b = q.Get("body")) f.body = *b;
      if (auto ra = q.Get("retry_after")) f.headers.emplace_back("Retry-After", *ra);
      // Tested for presence first, so that retry_in_s=0 is a time of now and not the same as
      // leaving it out.
      if (q.Get("retry_in_s")) f.retry_in = std::chrono::seconds(num("retry_in_s", 0));
      SetFault(*p, std::move(f));
    } else if (path == "/__clear_faults") {
      ClearFaults();
    } else if (path == "/__release") {
      ReleaseHangs();
    } else if (path == "/__maintenance") {
      SetMaintenance(on());
    } else if (path == "/__guest_limit") {
      SetGuestLimit(on());
    } else if (path == "/__image_base") {
      SetImageBase(q.Get("mode").value_or("node") == "uploads" ? ImageBase::kUploads
                                                               : ImageBase::kNode);
    } else if (path == "/__api_rate_limit") {
      SetApiRateLimit(static_cast<int>(num("per_second", 0)));
    } else if (path == "/__expire_tokens") {
      ExpireTokens();
    } else if (path == "/__token_lifetime") {
      SetTokenLifetime(std::chrono::seconds(num("s", 900)));
    } else if (path == "/__at_home_limit") {
      SetAtHomeLimit(static_cast<int>(num("calls", 40)), std::chrono::seconds(num("window_s", 60)));
    } else if (path == "/__follow") {
      auto id = q.Get("id");
      if (!id) return PlainStatus(400, "id= is required");
      account_.Follow(*id, on());
    } else if (path == "/__mark_read") {
      auto manga = q.Get("manga");
      auto chapter = q.Get("chapter");
      if (!manga || !chapter) return PlainStatus(400, "manga= and chapter= are required");
      account_.MarkRead(*manga, *chapter, on());
    } else if (path == "/__read_marks") {
      auto manga = q.Get("manga");
      if (!manga) return PlainStatus(400, "manga= is required");
      json marks = json::array();
      for (const auto& id : account_.ReadMarks(*manga)) marks.push_back(id);
      return JsonReply(marks);
    } else if (path == "/__guest_cap") {
      account_.SetGuestCap(static_cast<int>(num("chapters", -1)));
    } else if (path == "/__publish") {
      auto title = q.Get("title");
      auto number = q.Get("chapter");
      if (!title || !number) return PlainStatus(400, "title= and chapter= are required");
      const std::string id =
          Publish(*title, *number, q.Get("lang").value_or("en"), static_cast<int>(num("pages", 5)));
      // Publish returns an empty id when no title matched.
      if (id.empty()) return PlainStatus(404, "unknown title");
      r.body = id + "\n";
    } else {
      (void)req;
      return PlainStatus(404, "unknown control route");
    }
    return r;
  }

 public:
  // Adds a chapter through Edit and returns its id, or an empty string for an unknown title. Edit
  // runs the lambda once before it returns, which is why moving from `chapter` and writing `id` by
  // reference work.
  std::string AddChapter(std::string_view title_id, Chapter chapter) {
    std::string id;
    Edit([&](Catalogue& cat) {
      for (auto& t : cat.titles) {
        if (t.id != Lower(title_id)) continue;
        if (chapter.id.empty()) {
          // Gives an unnamed chapter an id from the counter and a hash of title and counter, so
          // repeated calls for one title get different ids. An id set by the caller is kept as it
          // is.
          const uint64_t n = ++chapter_counter_;
          chapter.id = fmt::format("0a0a{:04x}-9d9d-4e4e-8f8f-{:012x}", n & 0xffff,
                                   Fnv(t.id, n) & 0xffffffffffffULL);
        }
        const Time now = Now();
        // Fills in only dates left at their default. A chapter without dates counts as created and
        // published one second ago, so the feed shows it at once; a future publish_at from the
        // caller is respected.
        if (chapter.created_at == Time{}) chapter.created_at = now - std::chrono::seconds(1);
        if (chapter.publish_at == Time{}) chapter.publish_at = chapter.created_at;
        if (chapter.updated_at == Time{}) chapter.updated_at = chapter.created_at;
        id = chapter.id;
        // Moves forward only, so adding an old chapter does not push the title down in a sort by
        // updatedAt.
        t.updated_at = std::max(t.updated_at, chapter.created_at);
        t.chapters.push_back(std::move(chapter));
        return;
      }
    });
    return id;
  }

  std::string Publish(std::string_view title_id, std::string number, std::string language,
                      int pages) {
    Chapter c;
    c.chapter = std::move(number);
    c.language = std::move(language);
    c.pages = pages;
    if (const Title* t = state()->FindTitle(title_id)) {
      for (const auto& other : t->chapters) {
        // The new chapter takes the first group of the first chapter that has one, so it survives
        // the same group filters as that chapter. If there is none it stays without a group.
        if (!other.groups.empty()) {
          c.groups = {other.groups.front()};
          break;
        }
      }
    }
    return AddChapter(title_id, std::move(c));
  }

 private:
  uint16_t port_ = 0;
  std::string base_;  // constant once listening
  // What Reset goes back to.
  const Options start_options_;
  // Zero point of the "ms" field in /__requests.
  const SteadyTime started_ = std::chrono::steady_clock::now();
  std::atomic<uint64_t> request_ids_{0};
  // Atomic because AddChapter may run on several threads.
  std::atomic<uint64_t> chapter_counter_{0};

  mutable std::mutex cache_mu_;  // guards images_
  // Mutable because const lookups fill it. Shared pointers let an answer go on sending an image
  // without holding cache_mu_.
  mutable std::map<std::pair<uint64_t, size_t>, std::shared_ptr<const std::string>> images_;

  // Taken before mu_ and not the other way round; Edit holds it while it takes mu_ twice.
  std::mutex edit_mu_;  // serialises catalogue edits (copy, change, swap)

  mutable std::mutex mu_;  // guards everything below
  // Wakes hung answers only; waits for latency use the listener's own condition.
  std::condition_variable wake_;
  Options options_;
  // Swapped for a new State and not changed in place, because handlers read the old one without
  // the lock.
  std::shared_ptr<const State> state_;
  std::map<std::string, Fault, std::less<>> faults_;
  std::vector<LoggedRequest> log_;
  uint64_t log_generation_ = 0;  // bumped when the log is cleared
  std::vector<Report> reports_;
  ImageBase image_base_ = ImageBase::kNode;
  bool maintenance_ = false;
  bool guest_limit_ = false;
  AccountSide account_;                            // its own lock
  std::atomic<Hostile> hostile_ = Hostile::kNone;  // read without mu_
  // Expired tokens stay listed until Reset and are refused by their time.
  std::map<std::string, Token> tokens_;
  uint64_t token_counter_ = 0;
  std::deque<SteadyTime> at_home_times_;  // accepted at-home calls inside the window
  size_t at_home_calls_ = 0;
  std::deque<SteadyTime> api_starts_;       // API request starts in the last second (when limited)
  std::set<std::string> served_from_node_;  // node/file pairs already served (X-Cache: HIT)
  uint64_t hang_generation_ = 0;
  bool stopping_ = false;

  // Last: stopped first, before anything its answers use goes.
  fakehttp::Listener http_{
      [this](tcp::socket& socket, const fakehttp::Request& req) { return Answer(socket, req); }};
};

// ---------------------------------------------------------------------------

Result<std::unique_ptr<FakeMangaDex>> FakeMangaDex::Start(Options options) {
  auto impl = std::make_unique<Impl>(options);
  // Only a listening server is handed out, so port() and the addresses are set for whoever gets
  // the object.
  if (auto st = impl->Listen(); !st) return std::unexpected(st.error());
  return std::unique_ptr<FakeMangaDex>(new FakeMangaDex(std::move(impl)));
}

FakeMangaDex::FakeMangaDex(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete; unique_ptr needs the full type to delete it.
FakeMangaDex::~FakeMangaDex() = default;

uint16_t FakeMangaDex::port() const { return impl_->port(); }
std::string FakeMangaDex::base() const { return impl_->base(); }
std::string FakeMangaDex::api_base() const { return impl_->base() + "/api"; }
std::string FakeMangaDex::uploads_base() const { return impl_->base() + "/uploads"; }
std::string FakeMangaDex::report_url() const { return impl_->base() + "/report"; }
// Gives the path in the form the log and the faults use, for Count and SetFault. `route` must
// begin with a slash.
std::string FakeMangaDex::ApiPath(std::string_view route) const {
  return "/api" + std::string(route);
}

// Returns a copy, so changing it does not touch the server; use Edit for that.
Catalogue FakeMangaDex::Snapshot() const { return impl_->state()->cat; }
void FakeMangaDex::Edit(const std::function<void(Catalogue&)>& edit) { impl_->Edit(edit); }
void FakeMangaDex::AddTitle(Title title) {
  impl_->Edit([&](Catalogue& c) { c.titles.push_back(std::move(title)); });
}
// Replaces the whole list and stores the chapters as given; unlike AddChapter it fills in no ids
// or dates. Returns false, with nothing changed, when the title is unknown.
bool FakeMangaDex::SetChapters(std::string_view title_id, std::vector<Chapter> chapters) {
  bool found = false;
  impl_->Edit([&](Catalogue& c) {
    for (auto& t : c.titles) {
      if (t.id == Lower(title_id)) {
        t.chapters = std::move(chapters);
        found = true;
        return;
      }
    }
  });
  return found;
}
std::string FakeMangaDex::AddChapter(std::string_view title_id, Chapter chapter) {
  return impl_->AddChapter(title_id, std::move(chapter));
}
std::string FakeMangaDex::auth_base() const { return impl_->base() + "/auth"; }
void FakeMangaDex::SetAccessLifetime(std::chrono::seconds s) {
  impl_->account().SetAccessLifetime(s);
}
void FakeMangaDex::ExpireAccessTokens() { impl_->account().ExpireAccessTokens(); }
void FakeMangaDex::SetRefreshMode(RefreshMode mode) { impl_->account().SetRefreshMode(mode); }
void FakeMangaDex::SetSignInStatus(int status) { impl_->account().SetSignInStatus(status); }
void FakeMangaDex::SetGuestCap(int chapters) { impl_->account().SetGuestCap(chapters); }
void FakeMangaDex::Follow(std::string_view manga_id, bool on) {
  impl_->account().Follow(manga_id, on);
}
void FakeMangaDex::SetReadingStatus(std::string_view manga_id, std::optional<std::string> status) {
  impl_->account().SetStatus(manga_id, std::move(status));
}
void FakeMangaDex::MarkReadOnSite(std::string_view manga_id, std::string_view chapter_id,
                                  bool read) {
  impl_->account().MarkRead(manga_id, chapter_id, read);
}
AccountCounts FakeMangaDex::Counts() const { return impl_->account().Counts(); }
std::set<std::string> FakeMangaDex::Follows() const { return impl_->account().Follows(); }
std::map<std::string, std::string> FakeMangaDex::ReadingStatuses() const {
  return impl_->account().Statuses();
}
std::set<std::string> FakeMangaDex::ReadMarks(std::string_view manga_id) const {
  return impl_->account().ReadMarks(manga_id);
}
// Adds n titles with one chapter each and follows them. Ids derive from the number alone, so title
// 1 is 7e000000-0000-4000-8000-000000000001 and a second call before a Reset repeats the same ids.
std::vector<std::string> FakeMangaDex::AddFollowedTitles(int n) {
  std::vector<std::string> ids;
  const Time now = Now();
  impl_->Edit([&](Catalogue& cat) {
    for (int i = 1; i <= n; ++i) {
      Title t;
      t.id = fmt::format("7e000000-0000-4000-8000-{:012}", i);
      // Padded to three digits so that sorting by title matches the numbers up to 999.
      t.title = {{"en", fmt::format("Followed {:03}", i)}};
      t.cover_id = fmt::format("7e0000c0-0000-4000-8000-{:012}", i);
      t.cover_file = fmt::format("7e0000f0-0000-4000-8000-{:012}.png", i);
      t.created_at = t.updated_at = now;
      Chapter c;
      c.id = fmt::format("7e00000c-0000-4000-8000-{:012}", i);
      c.chapter = "1";
      c.pages = 2;
      c.created_at = c.publish_at = c.updated_at = now - std::chrono::seconds(1);
      t.chapters.push_back(std::move(c));
      ids.push_back(t.id);
      cat.titles.push_back(std::move(t));
    }
  });
  // Done after the edit, so the titles are in the catalogue before the account refers to them.
  for (const auto& id : ids) Follow(id);
  return ids;
}
std::string FakeMangaDex::PublishChapter(std::string_view title_id, std::string number,
                                         std::string language, int pages) {
  return impl_->Publish(title_id, std::move(number), std::move(language), pages);
}
std::string FakeMangaDex::ChapterId(std::string_view title_id, std::optional<std::string> number,
                                    std::string_view language, std::string_view group_id) const {
  // Returns the first chapter that fits, or an empty string. A nullopt number finds a chapter
  // without a number, and an empty group accepts any group.
  auto st = impl_->state();
  const Title* t = st->FindTitle(title_id);
  if (!t) return {};
  for (const auto& c : t->chapters) {
    if (c.chapter == number && c.language == language &&
        (group_id.empty() || Contains(c.groups, group_id)))
      return c.id;
  }
  return {};
}

std::string FakeMangaDex::ChapterHash(std::string_view chapter_id) const {
  // Computed without a lookup, so an id the catalogue lacks gets a hash too. Lowered to match the
  // index.
  return State::HashOf(Lower(chapter_id));
}
std::vector<std::string> FakeMangaDex::PageFiles(std::string_view chapter_id,
                                                 bool data_saver) const {
  auto st = impl_->state();
  auto [t, c] = st->FindChapter(chapter_id);
  std::vector<std::string> out;
  // The test of `c` stands in the loop condition, so an unknown chapter gives an empty list.
  for (int i = 0; c && i < c->pages; ++i) out.push_back(PageFile(c->id, i, data_saver));
  return out;
}
std::string FakeMangaDex::PageBytes(std::string_view chapter_id, int page, bool data_saver) const {
  // `page` counts from 0. The bytes are what the server sends at the image size set now, so a
  // SetImageBytes between fetch and comparison makes them differ. Neither the chapter nor the page
  // number is looked up.
  return *impl_->PageImage(Lower(chapter_id), page, data_saver);
}
// Size 0 is the original, 256 and 512 are the thumbnails; an unknown title gives an empty string.
std::string FakeMangaDex::CoverBytes(std::string_view title_id, int size) const {
  auto st = impl_->state();
  const Title* t = st->FindTitle(title_id);
  return t ? *impl_->CoverImage(*t, size) : std::string();
}
std::string FakeMangaDex::CoverUrl(std::string_view title_id, int size) const {
  auto st = impl_->state();
  const Title* t = st->FindTitle(title_id);
  if (!t) return {};
  // Builds the names Uploads accepts: cover.png for size 0 and cover.png.256.jpg for 256, if the
  // cover file is cover.png.
  return fmt::format("{}/covers/{}/{}{}", uploads_base(), t->id, t->cover_file,
                     size ? fmt::format(".{}.jpg", size) : "");
}
void FakeMangaDex::SetImageBytes(size_t bytes) { impl_->SetImageBytes(bytes); }

void FakeMangaDex::SetImageBase(ImageBase base) { impl_->SetImageBase(base); }
void FakeMangaDex::SetTokenLifetime(std::chrono::seconds lifetime) {
  impl_->SetTokenLifetime(lifetime);
}
void FakeMangaDex::ExpireTokens() { impl_->ExpireTokens(); }
void FakeMangaDex::SetAtHomeLimit(int calls, std::chrono::seconds window) {
  impl_->SetAtHomeLimit(calls, window);
}
size_t FakeMangaDex::AtHomeCalls() const { return impl_->AtHomeCalls(); }
void FakeMangaDex::SetApiRateLimit(int per_second) { impl_->SetApiRateLimit(per_second); }

void FakeMangaDex::SetLatency(std::chrono::milliseconds latency) { impl_->SetLatency(latency); }
void FakeMangaDex::SetFault(std::string path, Fault fault) {
  impl_->SetFault(std::move(path), std::move(fault));
}
void FakeMangaDex::ClearFaults() { impl_->ClearFaults(); }
void FakeMangaDex::ReleaseHangs() { impl_->ReleaseHangs(); }
void FakeMangaDex::SetMaintenance(bool on) { impl_->SetMaintenance(on); }
void FakeMangaDex::SetGuestLimit(bool on) { impl_->SetGuestLimit(on); }
void FakeMangaDex::SetHostile(Hostile mode) { impl_->SetHostile(mode); }

std::vector<LoggedRequest> FakeMangaDex::Requests() const { return impl_->Requests(); }
// Lists "GET /api/manga?limit=1" and the like, with the query, where Count compares the path
// alone.
std::vector<std::string> FakeMangaDex::Log() const {
  std::vector<std::string> out;
  for (const auto& r : impl_->Requests()) out.push_back(r.method + " " + r.target);
  return out;
}
size_t FakeMangaDex::Count(std::string_view path) const { return impl_->Count(path); }
std::vector<Report> FakeMangaDex::Reports() const { return impl_->Reports(); }
void FakeMangaDex::ClearLog() { impl_->ClearLog(); }
void FakeMangaDex::Reset() { impl_->Reset(); }

}  // namespace inkloom::fakemangadex
