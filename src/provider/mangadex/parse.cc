/*
 * Turns the text of an API answer into plain values, in layers. ParseBody bounds and parses the
 * text, OkAnswer lets through only an object marked ok, and the public functions walk from there
 * down to the fields. The small readers take a pointer that may be null and give a default for it,
 * so lookups can be chained without checks in between. MangaFrom and ChapterFrom do not fail: an
 * empty id is their sign that the object is unusable. The pointers lead into the parsed tree,
 * which has to outlive them.
 */
#include "provider/mangadex/parse.h"

#include <chrono>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "provider/mangadex/address.h"

namespace inkloom::provider::mangadex {
namespace {

// Keeps the order of object keys: "the first title given" must stay first.
using Json = nlohmann::ordered_json;

// Parses without exceptions; a discarded value when `body` is not JSON or
// goes beyond the bounds (checked first, so nothing of such a body is built).
Json ParseBody(std::string_view body) {
  if (CheckJsonBounds(body) != JsonBounds::kWithin) return Json(Json::value_t::discarded);
  return Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
}

// Null for a null or non-object parent as well as for a missing key, so Member(Member(x, "a"),
// "b") needs no test in the middle. A key holding JSON null still gives a pointer; the typed
// readers below then refuse it by type.
const Json* Member(const Json* j, std::string_view key) {
  if (j == nullptr || !j->is_object()) return nullptr;
  auto it = j->find(key);
  return it == j->end() ? nullptr : &*it;
}

std::string Text(const Json* j) {
  return j != nullptr && j->is_string() ? j->get<std::string>() : std::string();
}

// A string, or a whole number written as one (a volume or chapter sent as a
// number by a careless server).
std::string TextOrNumber(const Json* j) {
  if (j == nullptr) return {};
  if (j->is_string()) return j->get<std::string>();
  // The unsigned test goes first because is_number_integer is true for unsigned values too, and
  // reading one above the int64_t maximum as signed would change its value.
  if (j->is_number_unsigned()) return std::to_string(j->get<uint64_t>());
  if (j->is_number_integer()) return std::to_string(j->get<int64_t>());
  return {};
}

// A whole number from any JSON number type: 2021 and 2021.0 both give 2021, 2021.5 gives nullopt.
// Unsigned values above the int64_t maximum are held at that maximum.
std::optional<int64_t> Integer(const Json* j) {
  if (j == nullptr) return std::nullopt;
  if (j->is_number_unsigned()) {
    const uint64_t v = j->get<uint64_t>();
    return v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(v);
  }
  if (j->is_number_integer()) return j->get<int64_t>();
  if (j->is_number_float()) {
    const double d = j->get<double>();
    // Below 9e15 a double still holds every whole number exactly, and the cast stays well inside
    // int64_t; casting an out-of-range or non-finite double would be undefined.
    if (std::isfinite(d) && d == std::floor(d) && std::fabs(d) < 9e15)
      return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

// Clamps instead of cutting bits off: 3000000000 becomes 2147483647, not a negative number. A
// missing value and a real 0 look the same to the caller.
int SmallInt(const Json* j) {
  const auto v = Integer(j);
  if (!v) return 0;
  return static_cast<int>(
      std::clamp<int64_t>(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

bool Flag(const Json* j) { return j != nullptr && j->is_boolean() && j->get<bool>(); }

// A language -> text map; anything else (often `[]` for an empty one) is empty.
LocalizedText Localized(const Json* j) {
  LocalizedText out;
  if (j == nullptr || !j->is_object()) return out;
  for (auto it = j->begin(); it != j->end(); ++it) {
    if (it.value().is_string()) out.emplace_back(it.key(), it.value().get<std::string>());
  }
  return out;
}

// Elements that are not text are dropped, so a position in the result can differ from the position
// in the JSON array.
std::vector<std::string> Strings(const Json* j) {
  std::vector<std::string> out;
  if (j == nullptr || !j->is_array()) return out;
  for (const Json& e : *j) {
    if (e.is_string()) out.push_back(e.get<std::string>());
  }
  return out;
}

// The id of an object, lower case, when it is a UUID.
std::string IdOf(const Json* j) {
  std::string id = Text(Member(j, "id"));
  return IsUuid(id) ? Lower(id) : std::string();
}

const Json* Relationships(const Json* j) {
  const Json* r = Member(j, "relationships");
  return r != nullptr && r->is_array() ? r : nullptr;
}

// Serves both a title's own answer and the manga relationship inside a chapter, since both keep
// the id beside an attributes object.
Manga MangaFrom(const Json* j) {
  Manga m;
  m.id = IdOf(j);
  const Json* a = Member(j, "attributes");
  m.title = Localized(Member(a, "title"));
  m.description = Localized(Member(a, "description"));
  if (const Json* alt = Member(a, "altTitles"); alt != nullptr && alt->is_array()) {
    // Each element is a language map of its own; all are flattened into one list in the order
    // given, so a language can occur several times.
    for (const Json& one : *alt)
      for (auto& entry : Localized(&one)) m.alt_titles.push_back(std::move(entry));
  }
  m.status = Text(Member(a, "status"));
  if (auto year = Integer(Member(a, "year")); year && *year > 0 && *year < 10000)
    m.year = static_cast<int>(*year);
  m.content_rating = Text(Member(a, "contentRating"));
  m.original_language = Text(Member(a, "originalLanguage"));
  m.available_languages = Strings(Member(a, "availableTranslatedLanguages"));
  m.numbers_reset_per_volume = Flag(Member(a, "chapterNumbersResetOnNewVolume"));
  // Lower case, the form IdOf gives ids, so that the two can be compared directly.
  m.latest_upload = Lower(Text(Member(a, "latestUploadedChapter")));
  if (const Json* rels = Relationships(j)) {
    for (const Json& r : *rels) {
      // A cover relationship without attributes has no file name; the loop then goes on to the
      // next one, and the first usable name wins.
      if (Text(Member(&r, "type")) != "cover_art") continue;
      std::string file = Text(Member(Member(&r, "attributes"), "fileName"));
      // A file name is one path element.
      if (!file.empty() && file.find_first_of("/?#\\") == std::string::npos && file != "..") {
        m.cover_file = std::move(file);
        break;
      }
    }
  }
  return m;
}

Chapter ChapterFrom(const Json* j) {
  Chapter c;
  c.id = IdOf(j);
  const Json* a = Member(j, "attributes");
  c.volume = TextOrNumber(Member(a, "volume"));
  c.number = TextOrNumber(Member(a, "chapter"));
  c.title = Text(Member(a, "title"));
  c.language = Text(Member(a, "translatedLanguage"));
  // Clamped at 0 because a chapter counts as readable only with pages above 0.
  c.pages = std::max(0, SmallInt(Member(a, "pages")));
  c.external_url = Text(Member(a, "externalUrl"));
  c.unavailable = Flag(Member(a, "isUnavailable"));
  // readableAt is the time a reader could first open it; older answers may
  // lack it, and publishAt is then the same thing.
  for (const char* field : {"readableAt", "publishAt", "createdAt"}) {
    std::string when = Text(Member(a, field));
    // The first field that parses wins, not the first one present: an unreadable readableAt falls
    // through to publishAt. The seconds and the kept text come from the same field.
    if (auto t = ParseTimestamp(when)) {
      c.readable_at = *t;
      c.readable_at_text = std::move(when);
      break;
    }
  }
  if (const Json* rels = Relationships(j)) {
    for (const Json& r : *rels) {
      const std::string type = Text(Member(&r, "type"));
      if (type == "scanlation_group") {
        Group g{IdOf(&r), Text(Member(Member(&r, "attributes"), "name"))};
        // A group needs an id but not a name; the name stays empty when the relationship carries
        // no attributes.
        if (!g.id.empty()) c.groups.push_back(std::move(g));
      } else if (type == "manga" && c.manga_id.empty()) {
        // A manga relationship whose id is not a UUID leaves manga_id empty, so a later one can
        // still fill it. The embedded title is read only when its attributes were sent along.
        c.manga_id = IdOf(&r);
        if (!c.manga_id.empty() && Member(&r, "attributes") != nullptr) c.manga = MangaFrom(&r);
      }
    }
  }
  return c;
}

// The parsed body when it is an object whose result is "ok".
std::optional<Json> OkAnswer(std::string_view body) {
  Json j = ParseBody(body);
  if (j.is_discarded() || !j.is_object() || Text(Member(&j, "result")) != "ok") return std::nullopt;
  return j;
}

// Shared by the chapter and title lists; `from` builds one item, and an item with an empty id is
// skipped rather than failing the page. The page can thus hold fewer items than the server sent,
// so items.size() is no measure for the next offset. An empty data array is a valid, empty page.
template <class T, class From>
std::optional<CollectionPage<T>> ListFrom(std::string_view body, From from) {
  auto j = OkAnswer(body);
  if (!j) return std::nullopt;
  const Json* data = Member(&*j, "data");
  if (data == nullptr || !data->is_array()) return std::nullopt;
  CollectionPage<T> page;
  for (const Json& e : *data) {
    if (!e.is_object()) continue;
    T item = from(&e);
    if (!item.id.empty()) page.items.push_back(std::move(item));
  }
  page.limit = std::max(0, SmallInt(Member(&*j, "limit")));
  page.offset = std::max(0, SmallInt(Member(&*j, "offset")));
  page.total = std::max(0, SmallInt(Member(&*j, "total")));
  return page;
}

bool SafeElement(const std::string& s) {
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\?#") == std::string::npos;
}

// Reads exactly `n` digits at `at`: "05" gives 5. The -1 for a short or non-digit text cannot be
// mistaken for a value, as no sign is accepted.
int Digits(std::string_view s, size_t at, size_t n) {
  if (at + n > s.size()) return -1;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

}  // namespace

JsonBounds CheckJsonBounds(std::string_view body) {
  // Outside strings, every value after the first in an array or object
  // follows a comma, and every array or object opens with a bracket, so
  // 1 + commas + openings bounds the number of values from above.
  int depth = 0;
  // For [1,2] the count is 1 + one opening + one comma = 3: the array and its two numbers. An
  // empty array or object counts one too many, since its opening stands for a first element it
  // lacks.
  size_t values = 1;
  bool in_string = false;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        // Without this skip, the quote in "a\",b" would end the string early, and from there on
        // text and structure would be swapped, hiding real commas and brackets.
        ++i;  // the escaped character, a quote included
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return JsonBounds::kTooDeep;
        if (++values > kMaxJsonValues) return JsonBounds::kTooMany;
        break;
      case ']':
      case '}':
        // A stray closer can take the depth below zero; such text is not JSON, and the parser
        // refuses it.
        --depth;
        break;
      case ',':
        if (++values > kMaxJsonValues) return JsonBounds::kTooMany;
        break;
      default:
        break;
    }
  }
  return JsonBounds::kWithin;
}

std::optional<Manga> ParseMangaAnswer(std::string_view body) {
  auto j = OkAnswer(body);
  if (!j) return std::nullopt;
  const Json* data = Member(&*j, "data");
  if (data == nullptr || !data->is_object()) return std::nullopt;
  Manga m = MangaFrom(data);
  if (m.id.empty()) return std::nullopt;
  return m;
}

std::optional<Chapter> ParseChapterAnswer(std::string_view body) {
  auto j = OkAnswer(body);
  if (!j) return std::nullopt;
  const Json* data = Member(&*j, "data");
  if (data == nullptr || !data->is_object()) return std::nullopt;
  Chapter c = ChapterFrom(data);
  if (c.id.empty()) return std::nullopt;
  return c;
}

std::optional<CollectionPage<Chapter>> ParseChapterList(std::string_view body) {
  return ListFrom<Chapter>(body, ChapterFrom);
}

std::optional<CollectionPage<Manga>> ParseMangaList(std::string_view body) {
  return ListFrom<Manga>(body, MangaFrom);
}

std::optional<AtHome> ParseAtHomeAnswer(std::string_view body) {
  auto j = OkAnswer(body);
  if (!j) return std::nullopt;
  AtHome out;
  out.base_url = Text(Member(&*j, "baseUrl"));
  const std::string scheme = Lower(std::string_view(out.base_url).substr(0, 8));
  if (!scheme.starts_with("https://") && !scheme.starts_with("http://")) return std::nullopt;
  // After a ? or # in the base, anything appended would land in the query or fragment instead of
  // the path.
  if (out.base_url.find_first_of("?# ") != std::string::npos) return std::nullopt;
  while (out.base_url.ends_with('/')) out.base_url.pop_back();
  const Json* chapter = Member(&*j, "chapter");
  out.hash = Text(Member(chapter, "hash"));
  out.data = Strings(Member(chapter, "data"));
  out.data_saver = Strings(Member(chapter, "dataSaver"));
  // The hash matters only when there are files to name; an answer with both lists empty is
  // returned as it is, with the hash unchecked.
  if (!out.data.empty() || !out.data_saver.empty()) {
    if (!SafeElement(out.hash)) return std::nullopt;
    for (const auto* list : {&out.data, &out.data_saver}) {
      for (const std::string& f : *list) {
        if (!SafeElement(f)) return std::nullopt;
      }
    }
  }
  return out;
}

std::optional<std::map<std::string, std::string>> ParseStatusMap(std::string_view body) {
  auto j = OkAnswer(body);
  if (!j) return std::nullopt;
  const Json* statuses = Member(&*j, "statuses");
  // An "ok" answer without a statuses object gives an empty map; nullopt is kept for an answer
  // that is not "ok".
  std::map<std::string, std::string> out;
  // No titles with a status may come as an empty array.
  if (statuses == nullptr || !statuses->is_object()) return out;
  for (auto it = statuses->begin(); it != statuses->end(); ++it)
    if (IsUuid(it.key()) && it.value().is_string())
      out[Lower(it.key())] = it.value().get<std::string>();
  return out;
}

std::optional<ReadMarks> ParseReadMarks(std::string_view body) {
  auto j = OkAnswer(body);
  if (!j) return std::nullopt;
  const Json* data = Member(&*j, "data");
  if (data == nullptr) return std::nullopt;
  ReadMarks out;
  auto ids = [](const Json* list) {
    std::vector<std::string> v;
    for (std::string& id : Strings(list))
      if (IsUuid(id)) v.push_back(Lower(id));
    return v;
  };
  // The shape of data decides the form, so an empty array is flat with no chapters. Flat ids do
  // not tell which title they belong to; the caller has to know.
  if (data->is_array()) {
    out.flat = true;
    out.chapters = ids(data);
  } else if (data->is_object()) {
    for (auto it = data->begin(); it != data->end(); ++it)
      if (IsUuid(it.key())) out.grouped[Lower(it.key())] = ids(&it.value());
  } else {
    return std::nullopt;
  }
  return out;
}

std::optional<ErrorEntry> ParseErrorAnswer(std::string_view body) {
  // Not through OkAnswer, which would refuse an answer whose result is not "ok".
  Json j = ParseBody(body);
  if (j.is_discarded()) return std::nullopt;
  const Json* errors = Member(&j, "errors");
  if (errors == nullptr || !errors->is_array() || errors->empty()) return std::nullopt;
  const Json* first = &(*errors)[0];
  ErrorEntry e;
  e.status = SmallInt(Member(first, "status"));
  e.title = Text(Member(first, "title"));
  e.detail = Text(Member(first, "detail"));
  return e;
}

std::optional<int64_t> ParseTimestamp(std::string_view s) {
  // YYYY-MM-DDTHH:MM:SS
  if (s.size() < 19 || s[4] != '-' || s[7] != '-' ||
      (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  const int year = Digits(s, 0, 4), month = Digits(s, 5, 2), day = Digits(s, 8, 2);
  const int hour = Digits(s, 11, 2), minute = Digits(s, 14, 2), second = Digits(s, 17, 2);
  // The -1 from Digits fails these ranges as well. Second 60 admits a leap second, which counts as
  // the first second of the next minute.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      minute < 0 || minute > 59 || second < 0 || second > 60)
    return std::nullopt;
  // Fraction digits are stepped over, not rounded: 25.999 seconds count as 25. A point with no
  // digit after it is refused.
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return std::nullopt;
  }
  int offset = 0;  // seconds east of UTC
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The zone takes six characters, as in +05:30: sign, two digits, colon, two digits. Digits
    // checks the length itself, so a cut-off zone gives -1.
    const int oh = Digits(s, i + 1, 2), om = Digits(s, i + 4, 2);
    if (oh < 0 || om < 0 || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    offset = (oh * 60 + om) * 60 * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else if (i != s.size()) {
    return std::nullopt;
  }
  // A time without a zone: the API gives UTC times.
  if (i != s.size()) return std::nullopt;
  using namespace std::chrono;
  // The int locals year, month and day hide the chrono types of the same names, hence the
  // qualified names.
  const year_month_day date{std::chrono::year(year),
                            std::chrono::month(static_cast<unsigned>(month)),
                            std::chrono::day(static_cast<unsigned>(day))};
  // Refuses days the 1 to 31 check let through, such as 30 February.
  if (!date.ok()) return std::nullopt;
  const int64_t days = sys_days(date).time_since_epoch().count();
  // The offset is subtracted because zones east of UTC are ahead: 1970-01-02T01:00:00+01:00 is
  // 86400 + 3600 - 3600 = 86400. Dates before 1970 give negative values.
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

}  // namespace inkloom::provider::mangadex
