#include "provider/bato/patterns.h"

#include <re2/re2.h>

#include <string>

namespace inkloom::provider::bato_patterns {
namespace {

// The site's fragments, exactly as the site's pages carry them.
constexpr const char* kImageFiles =
    R"re(<astro-island.*props=".*;imageFiles&quot;:\[1,&quot;\[(.*)]&quot;])re";
constexpr const char* kImageEntry = R"re(\[0,\\&quot;([^&]*)\\&quot;])re";
constexpr const char* kNextLink = R"re(<a data-hk="0-6-0" .*? href="(.*?)["'])re";
constexpr const char* kPrevLink = R"re(<a data-hk="0-5-0" .*? href="(.*?)["'])re";
constexpr const char* kThumbnail = R"re(<img data-hk="0-1-0" .*? src="(.*?)["'])re";
constexpr const char* kChapterList = R"re(<div class="space-x-1">.*?<a href="(.*?)" .*?>.*?</a>)re";
// The same anchor as kChapterList, with its text ("Chapter 10") and the
// chapter's title in the span after it, when there is one.
constexpr const char* kChapterLabel =
    R"re(<div class="space-x-1">.*?<a href="(.*?)" .*?>(.*?)</a>(?:<span[^>]*>: ?(.*?)</span>)?)re";
constexpr const char* kTitleName = R"re(<a data-hk="0-1-1" [^>]*>(.*?)</a>)re";
constexpr const char* kSlugs = R"re(/title/\d*-(.*?)/\d*-(.*))re";
constexpr const char* kIds = R"re(/title/(\d*)-.*?/(\d*)-.*)re";

RE2::Options PatternOptions() {
  RE2::Options o;
  // Every literal in the patterns is ASCII, so matching bytes gives the same
  // matches as matching UTF-8 characters, and a stray invalid byte in a page
  // cannot end a "." run early.
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_longest_match(false);  // leftmost-first, lazy quantifiers honoured
  o.set_dot_nl(false);         // "." stops at a line feed; "[^&]" does not
  o.set_never_nl(false);
  o.set_case_sensitive(true);
  o.set_log_errors(true);
  return o;
}

struct Patterns {
  RE2 image_files{kImageFiles, PatternOptions()};
  RE2 image_entry{kImageEntry, PatternOptions()};
  RE2 next_link{kNextLink, PatternOptions()};
  RE2 prev_link{kPrevLink, PatternOptions()};
  RE2 thumbnail{kThumbnail, PatternOptions()};
  RE2 chapter_list{kChapterList, PatternOptions()};
  RE2 slugs{kSlugs, PatternOptions()};
  RE2 ids{kIds, PatternOptions()};
  RE2 chapter_label{kChapterLabel, PatternOptions()};
  RE2 title_name{kTitleName, PatternOptions()};
};

const RE2& Get(Pattern p) {
  static const Patterns patterns;  // RE2 objects are safe for concurrent matching
  switch (p) {
    case Pattern::kImageFiles:
      return patterns.image_files;
    case Pattern::kImageEntry:
      return patterns.image_entry;
    case Pattern::kNextLink:
      return patterns.next_link;
    case Pattern::kPrevLink:
      return patterns.prev_link;
    case Pattern::kThumbnail:
      return patterns.thumbnail;
    case Pattern::kChapterList:
      return patterns.chapter_list;
    case Pattern::kSlugs:
      return patterns.slugs;
    case Pattern::kIds:
      return patterns.ids;
    case Pattern::kChapterLabel:
      return patterns.chapter_label;
    case Pattern::kTitleName:
      return patterns.title_name;
  }
  return patterns.ids;
}

}  // namespace

std::string_view Text(Pattern p) {
  const std::string& s = Get(p).pattern();
  return s;
}

std::optional<std::vector<std::string_view>> FirstMatch(Pattern p, std::string_view text) {
  const RE2& re = Get(p);
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(n + 1);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n + 1)) return std::nullopt;
  return std::vector<std::string_view>(groups.begin() + 1, groups.end());
}

// Groups 1..n of each successive non-overlapping match. Each search resumes
// where the previous match ended; an empty match right where the previous one
// ended is skipped, and after an empty match the search moves on one byte.
std::vector<std::vector<std::string_view>> AllMatches(Pattern p, std::string_view text) {
  const RE2& re = Get(p);
  const int n = re.NumberOfCapturingGroups();
  std::vector<std::vector<std::string_view>> out;
  std::vector<re2::StringPiece> groups(n + 1);
  size_t pos = 0;
  std::optional<size_t> prev_end;
  while (pos <= text.size()) {
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), n + 1)) break;
    const size_t start = groups[0].data() - text.data();
    const size_t end = start + groups[0].size();
    if (groups[0].empty()) {
      if (prev_end != start) out.emplace_back(groups.begin() + 1, groups.end());
      pos = end + 1;
    } else {
      out.emplace_back(groups.begin() + 1, groups.end());
      pos = end;
    }
    prev_end = end;
  }
  return out;
}

}  // namespace inkloom::provider::bato_patterns
