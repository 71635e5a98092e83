/*
 * Turns references of the form /title/... into chapters, neighbour links, records, thumbnails and
 * title listings by fetching a Bato site's pages and matching patterns in them. Page requests
 * carry PageOptions, and their answers pass through PageOf, which sorts failures into kinds.
 * ReferenceFor makes the reference out of typed text, and the other calls take it from there.
 * Separately, ImageServedBy records which image servers failed and which stood in, and
 * GetImageAlternatives uses that to order its substitutes; servers_mu_ guards this shared memory.
 */
#include "provider/bato/bato.h"

#include "provider/bato/patterns.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <limits>
#include <memory>

#include <fmt/core.h>

namespace inkloom::provider {

using bato_patterns::AllMatches;
using bato_patterns::FirstMatch;
using bato_patterns::Pattern;

// Checks the configured base address and returns it without trailing slashes. The scheme is
// compared without regard to case but kept as written.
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
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f)
      return bad("it holds a space or control character");
  }
  if (rest.find_first_of("?#") != std::string_view::npos)
    return bad("it must not hold a query or fragment");
  // Still includes a port if there is one. An @ is refused because what precedes it would be user
  // data and the real host would follow it.
  const std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty() || host.find('@') != std::string_view::npos) return bad("it needs a host name");
  // Request paths and Referer add their own slash after the base, so none may remain at its end.
  // The non-empty host keeps the loop away from the scheme's slashes.
  std::string out(address);
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// Callers must look at the error before the value: bad syntax gives 0, and overflow gives the
// int64_t limit on the side of the sign.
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
  // Everything after the sign is known to be digits, so the parse can stop early for no reason but
  // overflow, and ptr goes unchecked.
  auto [ptr, ec] = std::from_chars(first, text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    return fail(
        negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
        "value out of range");
  }
  return {value, std::nullopt};
}

// An unset and an empty INKLOOM_SITE both mean the default site. A setting that fails the check is
// returned as an error and does not fall back to the default.
Result<std::shared_ptr<Provider>> MakeBato() {
  const char* setting = std::getenv("INKLOOM_SITE");
  auto base = NormalizeSiteAddress(setting && *setting ? std::string_view(setting) : kDefaultSite);
  if (!base) return std::unexpected(base.error());
  return std::make_shared<Bato>(std::move(*base));
}

// The Open field takes the part of a chapter's address after /title/, or a
// whole address of the site or a mirror, pasted from the browser's address
// bar: https://<host>/title/<id>-<slug>/<id>-ch_<n>.
std::string SubUrlField(std::string value) {
  // Spaces around a pasted address are not part of it.
  const auto space = [](unsigned char c) { return std::isspace(c) != 0; };
  while (!value.empty() && space(static_cast<unsigned char>(value.back()))) value.pop_back();
  const auto first = std::find_if_not(value.begin(), value.end(), space);
  value.erase(value.begin(), first);
  // Without /title/ the text is taken as the short form and returned trimmed but otherwise
  // unchanged.
  const size_t at = value.find("/title/");
  if (at == std::string::npos) return value;
  value.erase(0, at + 7);
  // A pasted address may carry the site's own query or an anchor; the page
  // fetch adds its own query.
  if (at > 0) {
    // Runs only when something stood before /title/, that is for a whole address:
    // bato.to/title/123-a/456-ch_7?x=1 becomes 123-a/456-ch_7. Text that begins with /title/ keeps
    // its query.
    if (auto end = value.find_first_of("?#"); end != std::string::npos) value.resize(end);
    // Cutting the query can expose a space that stood before it, which the first trim could not
    // see.
    while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
      value.pop_back();
  }
  return value;
}

// policy_ is computed from base_, and members are initialised in the order of their declaration,
// so base_ has to be declared before policy_. A base at a local address makes the policy allow
// local addresses.
Bato::Bato(std::string base, HttpClient& client)
    : base_(std::move(base)), client_(client), policy_(SitePolicy({base_})) {}

std::shared_ptr<const AddressPolicy> Bato::ContentPolicy() const { return policy_; }

namespace {

// A page's answer as Fetch gives it.
Result<std::string> PageOf(Result<HttpResponse> response) {
  // The transport's own error is not passed on (callers see one message),
  // but for an answer over its bound or an address refused: that is the
  // site's doing and worth saying. The kind of failure goes with it, for the
  // reader's words.
  if (!response) {
    // The three outcomes for a failed page: these two transport errors keep their message, other
    // transport errors are reduced to the fixed text, and a status of 404 or 410 below becomes
    // kChapterNotFound rather than kSiteUnreachable.
    const Error& why = response.error();
    if (why.Is(kAddressRefused) || why.Is(kBodyTooLarge))
      return std::unexpected(Error(kSiteUnreachable, "could not get html: " + why.message()));
    return std::unexpected(Error(kSiteUnreachable, "could not get html"));
  }
  if (response->status == 404 || response->status == 410)
    return std::unexpected(Error(kChapterNotFound, "could not get html"));
  if (response->status > 300) return std::unexpected(Error(kSiteUnreachable, "could not get html"));
  return std::move(response->body);
}

// Takes the page as a Result so that the blocking and the callback route share it; a failed fetch
// passes through with its kind intact.
Result<std::string> ThumbnailIn(const Result<std::string>& page) {
  if (!page) return std::unexpected(page.error());
  auto m = FirstMatch(Pattern::kThumbnail, *page);
  if (!m) return Fail("could not find Thumbnail url");
  return std::string((*m)[0]);
}

// GetThumbnail and StartThumbnailAddress put /title/ in front themselves, so it is taken off here:
// /title/123-a and 123-a both give 123-a. The result is a view into the caller's text.
std::string_view TitleIdOf(std::string_view title_ref) {
  if (title_ref.starts_with("/title/")) title_ref.remove_prefix(7);
  return title_ref;
}

}  // namespace

Result<std::string> Bato::Fetch(const std::string& address) {
  return PageOf(client_.Get(address, PageOptions()));
}

// Shared by Fetch and StartThumbnailAddress, so both routes send the same referer and obey the
// same address policy and size bound.
RequestOptions Bato::PageOptions() const {
  return {.referer = Referer(), .policy = policy_, .max_body_bytes = kMaxPageBytes};
}

namespace {

// A link of the site's pages must be a path of the site: the address it
// gives is the base followed by it, on the base's host. "//host/..." and
// "@host/..." would name another host.
Result<std::string> SitePath(std::string_view link, std::string_view what) {
  // The set is built with an explicit length of 6 because it holds a NUL, which would end a plain
  // literal after the backslash. /title/1-a/2-b passes; //host/x, an absolute address and an empty
  // link do not.
  const bool path =
      link.starts_with('/') && !link.starts_with("//") && !link.starts_with("/\\") &&
      link.find_first_of(std::string_view("\\\0 \t\r\n", 6)) == std::string_view::npos;
  if (!path) {
    // The link comes from the page and can be of any length, so the message quotes at most 200
    // bytes of it.
    return Fail(fmt::format("the {} \"{}\" is not a path of the site", what, link.substr(0, 200)));
  }
  return std::string(link);
}

}  // namespace

// The base has no trailing slash and the query is appended blindly, so sub_url must start with a
// slash and carry no query.
Result<std::string> Bato::GetHtml(std::string_view sub_url) {
  return Fetch(fmt::format("{}{}?load=2", base_, sub_url));
}

Result<std::string> Bato::GetThumbnail(std::string_view title_id) {
  return ThumbnailIn(Fetch(fmt::format("{}/title/{}", base_, title_id)));
}

// Isolates the list first and then reads its entries, so similar text elsewhere in the page is not
// taken for an image. No list is an error; a list with no matching entry is an empty success.
Result<std::vector<std::string>> Bato::GetImageList(std::string_view page) {
  auto files = FirstMatch(Pattern::kImageFiles, page);
  if (!files) return Fail("no more content");
  std::vector<std::string> images;
  for (const auto& g : AllMatches(Pattern::kImageEntry, (*files)[0])) images.emplace_back(g[0]);
  return images;
}

// A page without the link yields kNoNeighbour, the ordinary end of a title. A link that is there
// but is no site path yields SitePath's error, so the two can be told apart.
Result<std::string> Bato::GetNext(std::string_view page) {
  auto m = FirstMatch(Pattern::kNextLink, page);
  if (!m) return std::unexpected(Error(kNoNeighbour, "no next chapter link found"));
  return SitePath((*m)[0], "next chapter link");
}

Result<std::string> Bato::GetPrev(std::string_view page) {
  auto m = FirstMatch(Pattern::kPrevLink, page);
  if (!m) return std::unexpected(Error(kNoNeighbour, "no previous chapter link found"));
  return SitePath((*m)[0], "previous chapter link");
}

Result<TitleAndChapter> Bato::GetTitleAndChapter(std::string_view sub_url) {
  auto all = AllMatches(Pattern::kSlugs, sub_url);
  if (all.empty()) return Fail("no title or chapter found");
  return TitleAndChapter{std::string(all[0][0]), std::string(all[0][1])};
}

// When the title id fails, both ids are 0. When just the chapter id fails, the title id stays
// valid and the error is set beside it.
TitleAndChapterIds Bato::GetTitleIdAndChapterId(std::string_view sub_url) {
  auto all = AllMatches(Pattern::kIds, sub_url);
  if (all.empty()) return {0, 0, Error("no title or chapter found")};
  auto [title_id, title_error] = ConvertDecimal(all[0][0]);
  if (title_error) return {0, 0, std::move(title_error)};
  auto [chapter_id, chapter_error] = ConvertDecimal(all[0][1]);
  return {title_id, chapter_id, std::move(chapter_error)};
}

std::string Bato::Referer() const { return base_ + "/"; }

// Splits an image address into the parts that GetImageAlternatives puts together again:
// k05.example.org/a.jpg gives server k05, root example.org and rest /a.jpg. Addresses of another
// shape give nullopt and so have no alternatives.
std::optional<ImageServerAddress> SplitImageServer(std::string_view address) {
  const size_t sep = address.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string scheme(address.substr(0, sep + 3));
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http://" && scheme != "https://") return std::nullopt;
  std::string_view rest = address.substr(sep + 3);
  // The host ends before a port, so the port stays in rest and carries over to the rebuilt
  // addresses.
  const size_t host_end = std::min(rest.find_first_of(":/?#"), rest.size());
  std::string host(rest.substr(0, host_end));
  // Looks at the whole part before the path, port included. In k05.example.org:x@other the text
  // before the colon looks like an image server, yet the host is other.
  if (rest.substr(0, rest.find_first_of("/?#")).find('@') != std::string_view::npos)
    return std::nullopt;
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // A letter, two digits, a dot, then a root domain of at least two labels.
  if (host.size() < 7 || !std::isalpha(static_cast<unsigned char>(host[0])) ||
      !std::isdigit(static_cast<unsigned char>(host[1])) ||
      !std::isdigit(static_cast<unsigned char>(host[2])) || host[3] != '.')
    return std::nullopt;
  std::string root = host.substr(4);
  if (root.find('.') == std::string::npos || root.front() == '.' || root.back() == '.' ||
      root.find("..") != std::string::npos ||
      root.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789.-") != std::string::npos)
    return std::nullopt;
  return ImageServerAddress{std::move(scheme), host.substr(0, 3), std::move(root),
                            std::string(rest.substr(host_end))};
}

// Candidates come in order of promise: the learned server, the same digits under n, then n00 to
// n10. For k05 with n03 learned that is n03, n05, n00, n01, n02, n04, n06 and so on to n10.
ImageAlternatives Bato::GetImageAlternatives(std::string_view address) {
  auto split = SplitImageServer(address);
  if (!split) return {};
  std::vector<std::string> servers;
  // Leaves out the server the address already names and labels listed before, so no request is
  // repeated.
  auto add = [&](std::string label) {
    if (label == split->server) return;
    for (const auto& s : servers)
      if (s == label) return;
    servers.push_back(std::move(label));
  };
  bool first = false;
  {
    // Held just while the two shared containers are read; the address strings are built after it
    // is released.
    std::lock_guard lock(servers_mu_);
    if (auto it = learned_servers_.find(split->root); it != learned_servers_.end()) {
      add(it->second);
      // A server that failed lately is not asked before the one that stood in.
      first = !servers.empty() && failed_servers_.contains(split->root + "/" + split->server);
    }
  }
  add(fmt::format("n{}", split->server.substr(1)));
  for (int i = 0; i <= 10; ++i) add(fmt::format("n{:02}", i));
  ImageAlternatives out;
  out.root_domain = split->root;
  out.first = first;
  for (const auto& label : servers)
    out.urls.push_back(fmt::format("{}{}.{}{}", split->scheme, label, split->root, split->rest));
  return out;
}

// Takes the address first wanted and the one that answered. Pairs that do not split, or whose
// roots differ, teach nothing and are ignored.
void Bato::ImageServedBy(std::string_view address, std::string_view served_by) {
  auto failed = SplitImageServer(address);
  auto served = SplitImageServer(served_by);
  if (!failed || !served || failed->root != served->root) return;
  std::lock_guard lock(servers_mu_);
  // The same root/server form as the lookup in GetImageAlternatives; change both together. A root
  // cannot contain a slash, so two different pairs never share a key.
  const std::string failed_server = failed->root + "/" + failed->server;
  if (failed->server == served->server) {
    failed_servers_.erase(failed_server);  // back in service
    return;
  }
  // If n03 answered for k05, n03 becomes the root's one learned server in place of an earlier one,
  // k05 is marked as failed, and a failure mark on n03 is cleared.
  learned_servers_.insert_or_assign(failed->root, served->server);
  failed_servers_.insert(failed_server);
  failed_servers_.erase(served->root + "/" + served->server);
}

// Removes the first ch_ wherever it stands: ch_7 gives 7, and vol_2-ch_7 gives vol_2-7. A slug
// without it comes back unchanged.
std::string ChapterNumber(std::string_view slug) {
  std::string number(slug);
  if (auto at = number.find("ch_"); at != std::string::npos) number.erase(at, 3);
  return number;
}

namespace {

void ReplaceAll(std::string& s, char from, char to) {
  for (char& c : s)
    if (c == from) c = to;
}

// Writes one code point as one to four bytes; 0xE9 becomes C3 A9. Zero, surrogates and values
// above 0x10FFFF are not usable text and become U+FFFD.
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// The text of a piece of the site's HTML: tags dropped, the common character
// references decoded, white space runs made one space. The pages escape it
// again when they show it.
std::string PlainText(std::string_view html) {
  std::string out;
  bool space = false;
  for (size_t i = 0; i < html.size(); ++i) {
    char c = html[i];
    if (c == '<') {
      // An unclosed tag ends the text, and what follows it is dropped. A closed tag leaves no
      // space behind, so a<b>b gives ab.
      size_t end = html.find('>', i);
      if (end == std::string_view::npos) break;
      i = end;
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // The space is only noted here and written before the next character, so white space at the
      // start or the end never reaches the output.
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    if (c != '&') {
      out += c;
      continue;
    }
    const size_t semi = html.find(';', i);
    // A reference has at most nine characters between & and the semicolon, enough for #x10FFFF.
    // Beyond that the ampersand is ordinary text and a distant semicolon is not taken as its end.
    if (semi == std::string_view::npos || semi - i > 10) {
      out += c;
      continue;
    }
    std::string_view name = html.substr(i + 1, semi - i - 1);
    static constexpr std::pair<std::string_view, char> kNamed[] = {
        {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", ' '}};
    bool done = false;
    for (auto [n, ch] : kNamed) {
      if (name == n) {
        out += ch;
        done = true;
      }
    }
    if (!done && name.size() > 1 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      auto [ptr, ec] =
          std::from_chars(digits.data(), digits.data() + digits.size(), cp, hex ? 16 : 10);
      // The digits must be used up completely: &#39; and &#x27; both give an apostrophe, while
      // &#x; or &#12z; stays as written.
      if (ec == std::errc() && ptr == digits.data() + digits.size() && !digits.empty()) {
        AppendUtf8(cp, out);
        done = true;
      }
    }
    if (!done) {
      out += c;
      continue;
    }
    // Jumps past the reference, so decoded text is not decoded again: &amp;lt; gives &lt; and not
    // a bare angle bracket.
    i = semi;
  }
  return out;
}

}  // namespace

bool Bato::Accepts(std::string_view ref) const { return ref.starts_with("/title/"); }

std::optional<std::string> Bato::ReferenceFor(std::string_view typed) const {
  // A whole address of another site is not Bato's; everything else is a
  // Bato address or its short form, as it always was.
  if (!TypedHost(typed).empty() && typed.find("/title/") == std::string_view::npos)
    return std::nullopt;
  // Only the part after /title/ survives, so a mirror's address is read from the configured site.
  // An empty field gives a bare /title/, which OpenChapter refuses without a fetch.
  return "/title/" + SubUrlField(std::string(typed));
}

bool Bato::OwnsHost(std::string_view host) const {
  // TypedHost lower-cases and drops the port, so host must come in that form. The empty test keeps
  // an empty host from equalling a base in which no host was found.
  return !host.empty() && host == TypedHost(base_);
}

std::vector<std::string> Bato::AddressForms() const {
  return {
      "a Bato chapter (https://bato.to/title/<id>-<name>/<id>-ch_<n>, or the part after "
      "/title/)"};
}

namespace {

// "/title/<id>" or "/title/<id>-<slug>": a title's address, no chapter in it.
bool IsTitleRef(std::string_view ref) {
  // /title/123 and /title/123-a/ are titles; /title/123-a/456-ch_7 has a further slash and
  // /title/abc has no numeric id, so neither is.
  if (!ref.starts_with("/title/")) return false;
  ref.remove_prefix(7);
  while (ref.ends_with('/')) ref.remove_suffix(1);
  if (ref.empty() || ref.find('/') != std::string_view::npos) return false;
  const std::string_view id = ref.substr(0, ref.find('-'));
  return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
}

}  // namespace

bool Bato::IsTitle(std::string_view ref) const { return IsTitleRef(ref); }

Result<OpenedChapter> Bato::OpenChapter(std::string_view ref, const ReadingChoices&) {
  // Nothing after /title/ (an empty Open field) names no chapter: no fetch.
  std::string_view rest = ref.starts_with("/title/") ? ref.substr(7) : ref;
  if (rest.find_first_not_of(" /") == std::string_view::npos || IsTitleRef(ref))
    return std::unexpected(Error(kNotAChapter, fmt::format("no chapter in \"{}\"", ref)));
  auto page = GetHtml(ref);
  if (!page) return std::unexpected(page.error());
  // "some title - ch 7" for /title/123-some-title/456-ch_7.
  std::string title = "Unknown";
  // Used when the reference has no readable slugs; after the replacements below the heading reads
  // "Unknown - ch ?".
  std::string chapter = "ch_?";
  if (auto slugs = GetTitleAndChapter(ref)) {
    title = std::move(slugs->title);
    chapter = std::move(slugs->chapter);
  }
  ReplaceAll(title, '-', ' ');
  ReplaceAll(chapter, '_', ' ');
  // The image result is handed over as it is, failure included, so a page without images still
  // delivers its heading.
  return OpenedChapter{title + " - " + chapter, GetImageList(*page)};
}

Result<std::string> Bato::Neighbour(std::string_view ref, bool next, const ReadingChoices&) {
  auto page = GetHtml(ref);
  if (!page) return std::unexpected(page.error());
  return next ? GetNext(*page) : GetPrev(*page);
}

// Works from the reference alone, with no fetch. Ids and slugs are both tried before failing, so
// the message can carry both errors, one to a line.
Result<ChapterRecord> Bato::Record(std::string_view ref, const ReadingChoices&) {
  auto ids = GetTitleIdAndChapterId(ref);
  auto slugs = GetTitleAndChapter(ref);
  if (ids.error || !slugs) {
    std::string lines;
    if (ids.error) lines = ids.error->message();
    if (!slugs) lines += (lines.empty() ? "" : "\n") + slugs.error().message();
    return Fail(std::move(lines));
  }
  return ChapterRecord{.title_id = ids.title_id,
                       .chapter_id = ids.chapter_id,
                       .title = slugs->title,
                       .chapter = slugs->chapter,
                       .number = ChapterNumber(slugs->chapter)};
}

Result<std::string> Bato::ThumbnailAddress(std::string_view title_ref) {
  return GetThumbnail(TitleIdOf(title_ref));
}

// The non-blocking form of ThumbnailAddress. The callback captures done and nothing of this
// object, and it reports failures through done as well.
void Bato::StartThumbnailAddress(std::string_view title_ref, AddressReady done) {
  // The title page's one pattern is matched on the client thread: RE2 over
  // a page bounded by kMaxPageBytes, quick enough for a callback.
  client_.Start(fmt::format("{}/title/{}", base_, TitleIdOf(title_ref)), PageOptions(),
                [done = std::move(done)](Result<HttpResponse> response) {
                  done(ThumbnailIn(PageOf(std::move(response))));
                });
}

Result<std::optional<std::string>> Bato::NewestNumber(std::string_view title_ref,
                                                      const ReadingChoices&) {
  // The page lists oldest first, so the last entry is the newest. An empty list is a success
  // without a number, not an error.
  auto chapters = GetChapterList(title_ref);
  if (!chapters) return std::unexpected(chapters.error());
  if (chapters->empty()) return std::nullopt;
  auto slugs = GetTitleAndChapter(chapters->back());
  if (!slugs) return std::unexpected(slugs.error());
  return ChapterNumber(slugs->chapter);
}

Result<TitleListing> Bato::ListChapters(std::string_view title_ref, const ReadingChoices&) {
  // A title page is /title/<id> or /title/<id>-<slug>, nothing below it.
  std::string_view rest = title_ref;
  // For /title/123-a this is 10, so the id is the 3 characters from position 7. With nothing after
  // the digits it is npos, and the substr below then runs to the end; an empty id is refused by
  // ConvertDecimal.
  const size_t digits_end = rest.starts_with("/title/") ? rest.find_first_not_of("0123456789", 7)
                                                        : std::string_view::npos;
  if (!rest.starts_with("/title/") || digits_end == 7 ||
      (digits_end != std::string_view::npos &&
       (rest[digits_end] != '-' || rest.find('/', digits_end) != std::string_view::npos)))
    return Fail(fmt::format("{} is not the address of a title", title_ref));
  auto [title_id, id_error] = ConvertDecimal(rest.substr(7, digits_end - 7));
  if (id_error) return std::unexpected(*id_error);

  // The same request as NewestNumber's, so that the menu's check and the
  // title page are one fetch each.
  auto page = GetHtml(title_ref);
  if (!page) return std::unexpected(page.error());
  TitleListing out;
  out.title_id = title_id;
  if (auto name = FirstMatch(Pattern::kTitleName, *page)) out.name = PlainText((*name)[0]);
  if (auto cover = FirstMatch(Pattern::kThumbnail, *page)) out.cover_address = (*cover)[0];

  // The anchors exactly as NewestNumber reads them; their labels by address.
  const auto anchors = AllMatches(Pattern::kChapterList, *page);
  // The keys are views into the page, which therefore has to stay alive and unchanged until the
  // entries are built.
  std::map<std::string_view, std::string> labels;
  for (const auto& g : AllMatches(Pattern::kChapterLabel, *page)) {
    std::string label = PlainText(g[1]);
    // Joins the two label parts: "Chapter 7" and "The End" give "Chapter 7: The End", and a lone
    // part stands without the colon.
    if (std::string title = PlainText(g[2]); !title.empty())
      label += label.empty() ? title : ": " + title;
    // emplace keeps the first label when an address occurs twice.
    labels.emplace(g[0], std::move(label));
  }
  out.chapters.reserve(anchors.size());
  // Walks backwards so that the listing runs newest first. An entry whose number, id or label
  // cannot be read is still listed, with that field left at its default.
  for (auto it = anchors.rbegin(); it != anchors.rend(); ++it) {  // the page lists oldest first
    ChapterEntry entry;
    entry.ref = std::string((*it)[0]);
    if (auto slugs = GetTitleAndChapter(entry.ref)) entry.number = ChapterNumber(slugs->chapter);
    if (auto ids = GetTitleIdAndChapterId(entry.ref); !ids.error) entry.chapter_id = ids.chapter_id;
    if (auto label = labels.find((*it)[0]); label != labels.end()) entry.title = label->second;
    out.chapters.push_back(std::move(entry));
  }
  // Three outcomes are kept apart: no chapters, a newest chapter whose address cannot be read, and
  // a number. An unreadable one does not fail the listing itself.
  if (anchors.empty()) {
    out.newest = std::nullopt;
  } else if (auto slugs = GetTitleAndChapter(anchors.back()[0]); !slugs) {
    out.newest = std::unexpected(slugs.error());
  } else {
    out.newest = ChapterNumber(slugs->chapter);
  }
  return out;
}

// All or nothing: one entry that is not a site path fails the whole list, and with it
// NewestNumber. Entries keep the page's order, which NewestNumber relies on.
Result<std::vector<std::string>> Bato::GetChapterList(std::string_view sub_url) {
  auto page = GetHtml(sub_url);
  if (!page) return std::unexpected(page.error());
  std::vector<std::string> chapters;
  for (const auto& g : AllMatches(Pattern::kChapterList, *page)) {
    auto path = SitePath(g[0], "chapter list entry");
    if (!path) return std::unexpected(path.error());
    chapters.push_back(std::move(*path));
  }
  return chapters;
}

}  // namespace inkloom::provider
