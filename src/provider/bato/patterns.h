// The fixed patterns that pick data out of the Bato site's pages, and the two
// ways they are searched. Internal to the provider; its own header so that the
// patterns can be tested one by one.
//
// Thread contract: the patterns are compiled once on first use and then only
// read; every function may be called from any thread at once.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace inkloom::provider::bato_patterns {

enum class Pattern {
  kImageFiles,   // the escaped image list inside a chapter page's island props
  kImageEntry,   // one address inside that list
  kNextLink,     // the following chapter's anchor
  kPrevLink,     // the preceding chapter's anchor
  kThumbnail,    // a title page's cover image
  kChapterList,  // one chapter anchor of a title page
  kSlugs,        // title and chapter slugs of a sub-URL
  kIds,          // title and chapter ids of a sub-URL
  kChapterLabel,  // a chapter anchor of a title page with its text and title
  kTitleName,     // a title page's name heading
};

// The pattern's text exactly as the engine receives it.
std::string_view Text(Pattern p);

// Groups 1..n of the leftmost-first match, or nothing. Views into `text`.
std::optional<std::vector<std::string_view>> FirstMatch(Pattern p, std::string_view text);

// Groups 1..n of each successive non-overlapping match, left to right; each
// search resumes where the previous match ended. Views into `text`.
std::vector<std::vector<std::string_view>> AllMatches(Pattern p, std::string_view text);

}  // namespace inkloom::provider::bato_patterns
