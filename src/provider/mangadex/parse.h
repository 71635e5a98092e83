// Reading the API's JSON answers into the client's values; used by the
// Client, public for tests. Never throws: a body that is not JSON or not an
// "ok" answer of the expected shape gives nullopt, and a field that is
// missing, null or of another type keeps its default (a localized map may
// also come as an empty array). A body beyond the bounds below gives nullopt
// too, before anything of it is built in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/mangadex/types.h"

namespace inkloom::provider::mangadex {

// What an answer may make the reader build. A parsed value costs many times
// its text (`[[[[` takes about 80 bytes a byte), so the 16 MB bound on an
// answer's size alone still lets one answer take more than a gigabyte. The
// largest real answers, a feed page of 500 chapters with their groups, hold
// a few tens of thousands of values, nested less than ten deep.
inline constexpr int kMaxJsonDepth = 64;           // arrays and objects inside each other
inline constexpr size_t kMaxJsonValues = 250'000;  // values of every kind, keys not counted

enum class JsonBounds {
  kWithin,
  kTooDeep,  // arrays and objects nested more than kMaxJsonDepth deep
  kTooMany,  // more than kMaxJsonValues values
};

// Whether `body` keeps within the bounds, read in one pass that allocates
// nothing and stops at the first excess. Text that is not JSON may pass (the
// parser refuses it then); no JSON beyond the bounds does.
[[nodiscard]] JsonBounds CheckJsonBounds(std::string_view body);

// One page of a collection answer.
template <class T>
struct CollectionPage {
  std::vector<T> items;
  int limit = 0;
  int offset = 0;
  int total = 0;
};

// {"result":"ok","data":{manga}} (GET /manga/{id}).
[[nodiscard]] std::optional<Manga> ParseMangaAnswer(std::string_view body);
// {"result":"ok","data":{chapter}} (GET /chapter/{id}).
[[nodiscard]] std::optional<Chapter> ParseChapterAnswer(std::string_view body);
// A collection of chapters (GET /manga/{id}/feed).
[[nodiscard]] std::optional<CollectionPage<Chapter>> ParseChapterList(std::string_view body);
// A collection of titles (GET /manga).
[[nodiscard]] std::optional<CollectionPage<Manga>> ParseMangaList(std::string_view body);
// {"result":"ok","baseUrl":…,"chapter":{"hash","data","dataSaver"}}; nullopt
// also for a base that is not http(s) or a file name that would leave the
// chapter's path (a slash, "..", a query).
[[nodiscard]] std::optional<AtHome> ParseAtHomeAnswer(std::string_view body);

// {"result":"ok","statuses":{"<manga id>":"reading",…}} (GET /manga/status);
// entries whose status is not a text are left out.
[[nodiscard]] std::optional<std::map<std::string, std::string>> ParseStatusMap(
    std::string_view body);

// GET /manga/read: {"data":{"<manga>":["<chapter>",…]}} grouped, or
// {"data":["<chapter>",…]} (what the site answers for one title, even when
// asked to group).
struct ReadMarks {
  bool flat = false;
  std::vector<std::string> chapters;                          // flat
  std::map<std::string, std::vector<std::string>> grouped;  // grouped
};
[[nodiscard]] std::optional<ReadMarks> ParseReadMarks(std::string_view body);

// The first entry of an error answer's `errors`.
struct ErrorEntry {
  int status = 0;
  std::string title;   // e.g. not_found_http_exception
  std::string detail;  // free text; never matched on except for guest limits
};
[[nodiscard]] std::optional<ErrorEntry> ParseErrorAnswer(std::string_view body);

// An RFC 3339 time ("2021-05-24T05:39:25+00:00", "…Z", fractions allowed) in
// seconds since 1970 UTC; nullopt when it is not one.
[[nodiscard]] std::optional<int64_t> ParseTimestamp(std::string_view text);

}  // namespace inkloom::provider::mangadex
