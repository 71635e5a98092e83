/*
 * Reads a Bato site's HTML with regular expressions and returns image lists, neighbour links,
 * thumbnails, chapter lists, slugs and ids. GetHtml, GetThumbnail and GetChapterList join the base
 * and a path and go through Fetch; GetImageList, GetNext and GetPrev search a page the caller
 * already holds. The matchers return views into the searched text, which the methods copy into
 * strings before that text goes away. The compiled patterns are shared by all calls and built on
 * first use.
 */
#include "provider/bato.h"

#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <limits>

#include <fmt/core.h>

namespace inkloom::provider {
namespace {

// The site's fragments, exactly as the site's pages carry them.
constexpr const char* kImageFiles =
    R"re(<astro-island.*props=".*;imageFiles&quot;:\[1,&quot;\[(.*)]&quot;])re";
// Applied to the text that kImageFiles captures, not to the whole page. The quotes are still
// HTML-escaped there, so an address runs up to the backslash before the next ampersand.
constexpr const char* kImageEntry = R"re(\[0,\\&quot;([^&]*)\\&quot;])re";
// The data-hk value alone tells the next link from the previous one. The lazy capture ends at the
// first quote of either kind, and the tag up to there must lie on one line.
constexpr const char* kNextLink = R"re(<a data-hk="0-6-0" .*? href="(.*?)["'])re";
constexpr const char* kPrevLink = R"re(<a data-hk="0-5-0" .*? href="(.*?)["'])re";
constexpr const char* kThumbnail = R"re(<img data-hk="0-1-0" .*? src="(.*?)["'])re";
constexpr const char* kChapterList = R"re(<div class="space-x-1">.*?<a href="(.*?)" .*?>.*?</a>)re";
// For /title/123-some-title/456-ch_7 this captures some-title and ch_7, and kIds captures 123 and
// 456. The digits are optional in both, so an empty id can match; ConvertDecimal then turns it
// down.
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
};

// The static is built by the first call, and the language makes that safe when several threads
// arrive at once.
const Patterns& P() {
  static const Patterns patterns;  // RE2 objects are safe for concurrent matching
  return patterns;
}

// Groups 1..n of the first match, or nothing.
std::optional<std::vector<std::string_view>> FirstMatch(const RE2& re, std::string_view text) {
  // Group 0 is the whole match, hence n + 1 slots and a result that starts at the second. The
  // views returned point into text, which must outlive them.
  const int n = re.NumberOfCapturingGroups();
  std::vector<re2::StringPiece> groups(n + 1);
  if (!re.Match(text, 0, text.size(), RE2::UNANCHORED, groups.data(), n + 1)) return std::nullopt;
  return std::vector<std::string_view>(groups.begin() + 1, groups.end());
}

// Groups 1..n of each successive non-overlapping match. Each search resumes
// where the previous match ended; an empty match right where the previous one
// ended is skipped, and after an empty match the search moves on one byte.
std::vector<std::vector<std::string_view>> AllMatches(const RE2& re, std::string_view text) {
  const int n = re.NumberOfCapturingGroups();
  std::vector<std::vector<std::string_view>> out;
  std::vector<re2::StringPiece> groups(n + 1);
  size_t pos = 0;
  std::optional<size_t> prev_end;
  while (pos <= text.size()) {
    if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, groups.data(), n + 1)) break;
    const size_t start = groups[0].data() - text.data();
    const size_t end = start + groups[0].size();
    // With x* over "xa" the match "x" ends at 1, the empty match at 1 is skipped, and the one at 2
    // is kept. Moving on by one byte is what keeps an empty match from looping forever.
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

}  // namespace

Result<std::string> NormalizeSiteAddress(std::string_view address) {
  auto bad = [&](std::string_view why) {
    return Fail(fmt::format("INKLOOM_SITE \"{}\" is not usable: {}", address, why));
  };
  std::string_view rest;
  for (std::string_view scheme : {"https://", "http://"}) {
    if (address.size() >= scheme.size()) {
      bool same = true;
      for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(address[i])) != scheme[i]) same = false;
      }
      if (same) {
        rest = address.substr(scheme.size());
        break;
      }
    }
  }
  if (rest.data() == nullptr) return bad("only http and https addresses are allowed");
  for (char c : address) {
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return bad("it holds a space or control character");
  }
  if (rest.find_first_of("?#") != std::string_view::npos) return bad("it must not hold a query or fragment");
  const std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty() || host.find('@') != std::string_view::npos) return bad("it needs a host name");
  // Paths are appended with their own leading slash, so trailing ones are dropped. The host is
  // known to be non-empty here, so this stops before the slashes of the scheme.
  std::string out(address);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// Returns a value even beside an error: 0 for bad syntax, the nearest int64_t limit for a number
// out of range.
std::pair<int64_t, std::optional<Error>> ConvertDecimal(std::string_view text) {
  auto fail = [&](int64_t value, std::string_view why) {
    return std::pair<int64_t, std::optional<Error>>{
        value, Error(fmt::format("could not convert \"{}\" to an integer: {}", text, why))};
  };
  std::string_view digits = text;
  const bool negative = digits.starts_with('-');
  if (negative || digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) {
    return fail(0, "invalid syntax");
  }
  // from_chars takes a minus sign but not a plus sign.
  const char* first = negative ? text.data() : digits.data();
  int64_t value = 0;
  // The digit check above leaves overflow as the one way to fail, so ptr needs no look. A minus
  // sign stays in the parsed range, which lets the lowest int64_t convert.
  auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return fail(negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
                "value out of range");
  }
  return {value, std::nullopt};
}

Bato::Bato(std::string base, HttpClient& client) : base_(std::move(base)), client_(client) {}

Result<std::string> Bato::Fetch(const std::string& address) {
  auto response = client_.Get(address);
  // The transport's own error is not passed on; callers see one message.
  if (!response || response->status > 300) return Fail("could not get html");
  return std::move(response->body);
}

// sub_url needs a leading slash and no query of its own, as both ends are joined on as they are.
Result<std::string> Bato::GetHtml(std::string_view sub_url) {
  return Fetch(fmt::format("{}{}?load=2", base_, sub_url));
}

Result<std::string> Bato::GetThumbnail(std::string_view title_id) {
  auto page = Fetch(fmt::format("{}/title/{}", base_, title_id));
  if (!page) return std::unexpected(page.error());
  auto m = FirstMatch(P().thumbnail, *page);
  if (!m) return Fail("could not find Thumbnail url");
  return std::string((*m)[0]);
}

// Works in two steps: find the list in the page, then its entries. A missing list is an error,
// while a list without matching entries gives an empty vector.
Result<std::vector<std::string>> Bato::GetImageList(std::string_view page) {
  auto files = FirstMatch(P().image_files, page);
  if (!files) return Fail("no more content");
  std::vector<std::string> images;
  for (const auto& g : AllMatches(P().image_entry, (*files)[0])) images.emplace_back(g[0]);
  return images;
}

Result<std::string> Bato::GetNext(std::string_view page) {
  auto m = FirstMatch(P().next_link, page);
  if (!m) return Fail("no next chapter link found");
  return std::string((*m)[0]);
}

Result<std::string> Bato::GetPrev(std::string_view page) {
  auto m = FirstMatch(P().prev_link, page);
  if (!m) return Fail("no previous chapter link found");
  return std::string((*m)[0]);
}

Result<TitleAndChapter> Bato::GetTitleAndChapter(std::string_view sub_url) {
  auto all = AllMatches(P().slugs, sub_url);
  if (all.empty()) return Fail("no title or chapter found");
  return TitleAndChapter{std::string(all[0][0]), std::string(all[0][1])};
}

// A bad title id zeroes both ids. A bad chapter id keeps the title id and comes with
// ConvertDecimal's value, so error has to be checked first.
TitleAndChapterIds Bato::GetTitleIdAndChapterId(std::string_view sub_url) {
  auto all = AllMatches(P().ids, sub_url);
  if (all.empty()) return {0, 0, Error("no title or chapter found")};
  auto [title_id, title_error] = ConvertDecimal(all[0][0]);
  if (title_error) return {0, 0, std::move(title_error)};
  auto [chapter_id, chapter_error] = ConvertDecimal(all[0][1]);
  return {title_id, chapter_id, std::move(chapter_error)};
}

Result<std::vector<std::string>> Bato::GetChapterList(std::string_view sub_url) {
  auto page = GetHtml(sub_url);
  if (!page) return std::unexpected(page.error());
  std::vector<std::string> chapters;
  for (const auto& g : AllMatches(P().chapter_list, *page)) chapters.emplace_back(g[0]);
  return chapters;
}

}  // namespace inkloom::provider
