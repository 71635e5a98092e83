/*
 * Serves MangaDex references to the reader by turning them into client calls and shaping the
 * answers into headings, records, listings and neighbour references. A request for a chapter or
 * title first takes the UUID out of its reference with IdOf, then loads through chapter(), title()
 * and feed(), which turn client errors into the reader's Error. The choice of a chapter from a
 * feed is left to the functions of neighbours.h. Read marks take a separate path: ChapterViewed
 * collects them in marks_, and a worker thread or FlushReadMarks takes them out through SendMarks,
 * with marks_mu_ guarding the shared state. The destructor has to stop and join that worker before
 * the members go away.
 */
#include "provider/mangadex/mangadex.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include <cstdio>

#include "common/log_text.h"
#include "provider/mangadex/account.h"
#include "provider/mangadex/address.h"
#include "provider/mangadex/config.h"
#include "provider/mangadex/neighbours.h"

namespace inkloom::provider {
namespace {

constexpr std::string_view kChapterPrefix = "/mangadex/chapter/";
constexpr std::string_view kTitlePrefix = "/mangadex/title/";

// The UUID of a reference with this prefix; "" when it is not one.
std::string_view IdOf(std::string_view ref, std::string_view prefix) {
  // The result is a view into `ref`, so it lives no longer than the caller's text. Its letters
  // keep the case they came in, which is why the id is lowered before it becomes a key or part of
  // a reference.
  if (!ref.starts_with(prefix)) return {};
  std::string_view id = ref.substr(prefix.size());
  return mangadex::IsUuid(id) ? id : std::string_view();
}

std::string ChapterRef(std::string_view id) {
  return std::string(kChapterPrefix) + mangadex::Lower(id);
}

// A mark that could not be sent is not tried again: the next view of the
// title sends its chapter, and the title page shows Inkloom's own marks.
void PrintReadMarkFailure(std::string_view manga, std::string_view why) {
  std::fprintf(
      stderr, "%s\n",
      EscapeControls(fmt::format("MangaDex read marks of {} not sent: {}", manga, why)).c_str());
}

}  // namespace

// Here kNotFound becomes a missing chapter, so a caller asking about something else has to handle
// that kind first, as title() does. OpenChapter likewise settles a guest's 403 before it comes
// here.
Error FromApiError(const mangadex::ApiError& e) {
  using mangadex::ErrorKind;
  switch (e.kind) {
    case ErrorKind::kNotFound:
      return Error(kChapterNotFound, e.detail);
    case ErrorKind::kExternal:
      return Error(kExternalChapter, fmt::format("published at {}", e.external_url))
          .SetAddress(e.external_url);
    case ErrorKind::kMaintenance:
      return Error(kSiteMaintenance, e.detail);
    case ErrorKind::kRateLimited:
      // The wait goes into the message as text and into SetWait as a value, so code that needs the
      // duration does not have to parse the message.
      return Error(kRateLimitedLong,
                   fmt::format("{} (asked to wait {} s)", e.detail, e.wait.count()))
          .SetWait(e.wait);
    case ErrorKind::kGuestLimit:
      return Error(kGuestLimit, e.detail);
    case ErrorKind::kSignIn:
      return Error(kAccountRefused, e.detail).SetReason(e.reason);
    // These kinds have no error id of their own. They leave the switch for the general error
    // below, which puts a fixed text in place of an empty detail so that the message is not blank.
    case ErrorKind::kOversized:
    case ErrorKind::kOther:
      break;
  }
  return Error(e.detail.empty() ? std::string("MangaDex request failed") : e.detail)
      .SetReason(e.reason);
}

// Each part is optional: volume "3" with no number, no title and an empty title_name gives "Vol. 3
// Oneshot". Record passes an empty title_name on purpose, to get the chapter's part alone.
std::string ChapterHeading(const mangadex::Chapter& c, std::string_view title_name) {
  std::string which;
  if (!c.volume.empty()) which = fmt::format("Vol. {} ", c.volume);
  which += c.number.empty() ? std::string("Oneshot") : fmt::format("Ch. {}", c.number);
  if (!c.title.empty()) which += ": " + c.title;
  if (title_name.empty()) return which;
  return fmt::format("{} - {}", title_name, which);
}

std::string ChapterCredit(const mangadex::Chapter& c) {
  std::string groups;
  for (const auto& g : c.groups) {
    // Nameless groups are skipped before the separator is added, so the names "", "A" and "B" give
    // "A, B" without a leading comma.
    if (g.name.empty()) continue;
    if (!groups.empty()) groups += ", ";
    groups += g.name;
  }
  if (groups.empty()) return "MangaDex";
  return "MangaDex · " + groups;
}

Result<std::shared_ptr<Provider>> MakeMangaDex() {
  auto config = mangadex::ConfigFromEnvironment();
  if (!config) return std::unexpected(config.error());
  return std::make_shared<MangaDex>(std::make_shared<mangadex::Client>(*config));
}

// client_ is declared before policy_, so it is already set when the policy reads its config. The
// `client` parameter has been moved from by then and is null, so the initialisers must go through
// client_.
MangaDex::MangaDex(std::shared_ptr<mangadex::Client> client, std::chrono::milliseconds mark_gather)
    : client_(std::move(client)),
      policy_(
          SitePolicy({client_->config().api, client_->config().uploads, client_->config().report})),
      mark_gather_(mark_gather) {
  // Started in the body, once the members it uses are initialised. The thread holds marks_mu_
  // except while it waits or sends.
  marks_thread_ = std::jthread([this] {
    std::unique_lock lock(marks_mu_);
    for (;;) {
      // The predicate is tested before sleeping, so a notify that came early is not lost. It also
      // sends the thread back to sleep after a wakeup meant for FlushReadMarks, which waits on the
      // same condition variable.
      marks_cv_.wait(lock, [&] { return marks_stop_ || !marks_.empty(); });
      // A stop alone does not end the loop. Marks still in the map get another pass, in which the
      // gathering wait returns at once because marks_stop_ is set, and the thread returns when it
      // finds the map empty.
      if (marks_.empty() && marks_stop_) return;
      // Views of a moment (Next, Next) go out together.
      marks_cv_.wait_for(lock, mark_gather_, [&] { return marks_stop_; });
      // SendMarks locks marks_mu_ itself and the mutex is not recursive, so holding it here would
      // deadlock. Releasing it also lets ChapterViewed add marks while the requests run.
      lock.unlock();
      SendMarks();
      lock.lock();
    }
  });
}

MangaDex::~MangaDex() {
  {
    // The flag is set under the lock so that the worker cannot test its predicate, miss the change
    // and then sleep through the notify.
    std::lock_guard lock(marks_mu_);
    marks_stop_ = true;
  }
  marks_cv_.notify_all();
  // The worker does not look at the jthread's stop token, so marks_stop_ must be set before this
  // join or it would not return. The join lasts until the remaining marks have been tried.
  marks_thread_.join();
}

bool MangaDex::CapsChapterReads() const { return !client_->account().SignedIn(); }

void MangaDex::ChapterViewed(std::string_view ref) {
  const std::string_view id = IdOf(ref, kChapterPrefix);
  if (id.empty() || !client_->account().SignedIn()) return;
  // Kept from the view just shown: no request.
  auto c = client_->CachedChapter(mangadex::Lower(id));
  // A failed lookup is dropped without a message, since the view itself has already succeeded. A
  // chapter without a title id is dropped too, because marks are sent per title.
  if (!c || (*c)->manga_id.empty()) return;
  {
    std::lock_guard lock(marks_mu_);
    // The set removes repeats: viewing chapters A, A and B of one title before the next send
    // leaves two ids under that title.
    marks_[(*c)->manga_id].insert((*c)->id);
  }
  // The worker and FlushReadMarks wait on the same condition variable, so notify_one could wake
  // the flush and leave the worker asleep.
  marks_cv_.notify_all();
}

// Runs on the worker and on the thread of a FlushReadMarks caller, possibly at once. The swap
// under the lock hands each waiting mark to just one of them, and the requests then run without
// the lock.
void MangaDex::SendMarks() {
  std::map<std::string, std::set<std::string>> batch;
  {
    std::lock_guard lock(marks_mu_);
    batch.swap(marks_);
    // Raised in the same locked section as the swap, so marks that have left marks_ are still
    // counted as being sent. It is a counter and not a flag because two senders can overlap.
    ++marks_sending_;
  }
  for (const auto& [manga, chapters] : batch) {
    const std::vector<std::string> ids(chapters.begin(), chapters.end());
    // A title that fails is reported and the loop goes on, so one refusal does not hold back the
    // marks of the other titles.
    if (auto sent = client_->MarkRead(manga, ids); !sent)
      PrintReadMarkFailure(manga, sent.error().detail);
  }
  {
    std::lock_guard lock(marks_mu_);
    --marks_sending_;
  }
  // Wakes a FlushReadMarks that is waiting for the count to reach zero.
  marks_cv_.notify_all();
}

// Sends the waiting marks on the caller's own thread, without the gathering delay, then waits for
// a batch the worker may have taken just before. That batch is no longer in marks_, so SendMarks
// alone could return while it is still on its way. Marks added after the swap may still be waiting
// when this returns.
void MangaDex::FlushReadMarks() {
  SendMarks();
  std::unique_lock lock(marks_mu_);
  marks_cv_.wait(lock, [&] { return marks_sending_ == 0; });
}

bool MangaDex::Accepts(std::string_view ref) const {
  return !IdOf(ref, kChapterPrefix).empty() || !IdOf(ref, kTitlePrefix).empty();
}

bool MangaDex::IsTitle(std::string_view ref) const { return !IdOf(ref, kTitlePrefix).empty(); }

std::optional<std::string> MangaDex::ReferenceFor(std::string_view typed) const {
  // A reference of its own, in its one form (lower-case UUID).
  if (auto id = IdOf(typed, kChapterPrefix); !id.empty()) return ChapterRef(id);
  if (auto id = IdOf(typed, kTitlePrefix); !id.empty())
    return std::string(kTitlePrefix) + mangadex::Lower(id);
  auto address = mangadex::ParseAddress(typed);
  if (!address) return std::nullopt;
  // An address that is not a title is taken as a chapter, so a further AddressKind would need its
  // own branch here.
  if (address->kind == mangadex::AddressKind::kTitle)
    return std::string(kTitlePrefix) + address->id;
  return ChapterRef(address->id);
}

bool MangaDex::OwnsHost(std::string_view host) const {
  // The dot in the suffix keeps other domains out: "uploads.mangadex.org" matches and
  // "notmangadex.org" does not. The comparison is exact, so a host written in capitals does not
  // match.
  return host == "mangadex.org" || host.ends_with(".mangadex.org");
}

std::vector<std::string> MangaDex::AddressForms() const {
  return {"a MangaDex chapter (https://mangadex.org/chapter/<id>)",
          "a MangaDex title (https://mangadex.org/title/<id>, which opens the chapter read last "
          "or the first one)"};
}

std::optional<std::string> MangaDex::RouteReference(std::string_view kind,
                                                    std::string_view id) const {
  const std::string ref = fmt::format("/mangadex/{}/{}", kind, id);
  // An unknown kind or an id that is not a UUID ends here. The check has to come before
  // ReferenceFor, which would go on to try the text as a typed address.
  if (!Accepts(ref)) return std::nullopt;
  return ReferenceFor(ref);
}

// The reverse of TitleKey, except that the key is taken as it comes: the UUID check that IdOf
// makes for TitleKey is not made here.
std::string MangaDex::TitleReferenceForKey(std::string_view key) const {
  return std::string(kTitlePrefix) + mangadex::Lower(key);
}

std::string MangaDex::TitleKey(std::string_view title_ref) const {
  return mangadex::Lower(IdOf(title_ref, kTitlePrefix));
}

// Lowers the id itself, so callers can pass the view that IdOf cut from a reference. The chapter
// is shared and const: callers copy what they want to change.
Result<std::shared_ptr<const mangadex::Chapter>> MangaDex::chapter(std::string_view id) {
  auto got = client_->CachedChapter(mangadex::Lower(id));
  if (!got) return std::unexpected(FromApiError(got.error()));
  return std::move(*got);
}

Result<std::shared_ptr<const mangadex::Manga>> MangaDex::title(std::string_view id) {
  auto got = client_->CachedManga(mangadex::Lower(id));
  if (!got) {
    // FromApiError would report this as a missing chapter, so the title's own error id is chosen
    // before it is asked.
    if (got.error().kind == mangadex::ErrorKind::kNotFound)
      return std::unexpected(Error(kTitleNotFound, got.error().detail));
    return std::unexpected(FromApiError(got.error()));
  }
  return std::move(*got);
}

// Unlike chapter() and title(), this passes the id on as given; its callers take it from a chapter
// or title they have already fetched.
Result<std::shared_ptr<const mangadex::Feed>> MangaDex::feed(std::string_view manga_id,
                                                             std::string_view language) {
  auto got = client_->CachedFeed(manga_id, language);
  if (!got) return std::unexpected(FromApiError(got.error()));
  return std::move(*got);
}

Result<OpenedChapter> MangaDex::OpenChapter(std::string_view ref, const ReadingChoices& choices) {
  const std::string_view id = IdOf(ref, kChapterPrefix);
  if (id.empty()) return Fail(fmt::format("not a MangaDex chapter: {}", ref));
  auto c = chapter(id);
  if (!c) return std::unexpected(c.error());
  // Checked before the pages are asked for, so a chapter that cannot be read here, such as one
  // published elsewhere, ends with its own error and without a page request.
  if (auto bad = mangadex::CheckReadable(**c)) return std::unexpected(FromApiError(*bad));
  const auto quality = choices.quality == ImageQuality::kDataSaver ? mangadex::Quality::kDataSaver
                                                                   : mangadex::Quality::kOriginal;
  auto pages = client_->PageUrls((*c)->id, quality);
  if (!pages) {
    // A guest refused the page servers outright: the cap on reading
    // without an account, whatever words the answer used. (A 429 stays a
    // request limit, which the page words with its wait.)
    const mangadex::ApiError& e = pages.error();
    if (e.status == 403 && !client_->account().SignedIn())
      return std::unexpected(Error(kGuestLimit, e.detail));
    return std::unexpected(FromApiError(e));
  }
  // When the chapter came without its title, the name stays empty and ChapterHeading leaves out
  // the title and its dash.
  const std::string name =
      (*c)->manga ? (*c)->manga->Name(choices.language, choices.english_titles) : std::string();
  return OpenedChapter{ChapterHeading(**c, name), std::move(*pages), ChapterCredit(**c)};
}

Result<std::string> MangaDex::Neighbour(std::string_view ref, bool next,
                                        const ReadingChoices& choices) {
  const std::string_view id = IdOf(ref, kChapterPrefix);
  if (id.empty()) return Fail(fmt::format("not a MangaDex chapter: {}", ref));
  auto c = chapter(id);
  if (!c) return std::unexpected(c.error());
  if ((*c)->manga_id.empty()) return Fail(fmt::format("chapter {} names no title", (*c)->id));
  // A oneshot has no neighbours; no feed is needed to know that.
  if ((*c)->number.empty())
    return std::unexpected(Error(kNoNeighbour, next ? "a oneshot has no next chapter"
                                                    : "a oneshot has no previous chapter"));
  // The feed is in the chosen language, whatever the language of the open chapter. That chapter
  // need not be in the feed, since neighbours are found by comparing numbers and not by position.
  auto f = feed((*c)->manga_id, choices.language);
  if (!f) return std::unexpected(f.error());
  // Without the title's data, numbering is taken to run through the whole title, and volumes are
  // left out of the comparison.
  const bool reset = (*c)->manga && (*c)->manga->numbers_reset_per_volume;
  auto n = mangadex::Neighbour((*f)->chapters, **c, next, reset);
  // A chapter whose number has text that does not parse also ends here, since it has no place in
  // the order from which to look for a neighbour.
  if (!n)
    return std::unexpected(Error(kNoNeighbour, next ? "no next chapter" : "no previous chapter"));
  return ChapterRef(n->id);
}

Result<ChapterRecord> MangaDex::Record(std::string_view ref, const ReadingChoices& choices) {
  const std::string_view id = IdOf(ref, kChapterPrefix);
  if (id.empty()) return Fail(fmt::format("not a MangaDex chapter: {}", ref));
  auto c = chapter(id);
  if (!c) return std::unexpected(c.error());
  if ((*c)->manga_id.empty()) return Fail(fmt::format("chapter {} names no title", (*c)->id));
  ChapterRecord out;
  // Lowered as TitleKey does it, so a record and a title reference in any case lead to the same
  // key.
  out.title_key = mangadex::Lower((*c)->manga_id);
  out.chapter_key = mangadex::Lower((*c)->id);
  out.title =
      (*c)->manga ? (*c)->manga->Name(choices.language, choices.english_titles) : std::string();
  // The title's id stands in for a missing name, so that the record still has a text to show.
  if (out.title.empty()) out.title = (*c)->manga_id;
  out.number = (*c)->number.empty() ? std::string("Oneshot") : (*c)->number;
  out.chapter = ChapterHeading(**c, {});
  return out;
}

Result<std::string> MangaDex::FirstChapter(std::string_view title_ref,
                                           const ReadingChoices& choices) {
  const std::string_view id = IdOf(title_ref, kTitlePrefix);
  if (id.empty()) return Fail(fmt::format("not a MangaDex title: {}", title_ref));
  auto t = title(id);
  if (!t) return std::unexpected(t.error());
  auto f = feed((*t)->id, choices.language);
  if (!f) return std::unexpected(f.error());
  // Falls back to a oneshot when nothing readable has a number, so a title made up only of
  // oneshots still opens.
  auto first = mangadex::FirstReadable((*f)->chapters, (*t)->numbers_reset_per_volume);
  if (!first)
    return std::unexpected(
        Error(kNoChapters,
              fmt::format("{} has no readable chapter in \"{}\"",
                          (*t)->Name(choices.language, choices.english_titles), choices.language)));
  return ChapterRef(first->id);
}

Result<std::string> MangaDex::ThumbnailAddress(std::string_view title_ref) {
  const std::string_view id = IdOf(title_ref, kTitlePrefix);
  if (id.empty()) return Fail(fmt::format("not a MangaDex title: {}", title_ref));
  auto t = title(id);
  if (!t) return std::unexpected(t.error());
  std::string url = client_->CoverUrl((*t)->id, (*t)->cover_file);
  // An empty address becomes an error here, while ListChapters and SearchTitles pass it on as it
  // is, because a title without a cover is still worth listing.
  if (url.empty()) return Fail(fmt::format("MangaDex title {} has no cover", (*t)->id));
  return url;
}

Result<std::optional<std::string>> MangaDex::NewestNumber(std::string_view title_ref,
                                                          const ReadingChoices& choices) {
  const std::string_view id = IdOf(title_ref, kTitlePrefix);
  if (id.empty()) return Fail(fmt::format("not a MangaDex title: {}", title_ref));
  auto t = title(id);
  if (!t) return std::unexpected(t.error());
  auto f = feed((*t)->id, choices.language);
  if (!f) return std::unexpected(f.error());
  auto newest = mangadex::NewestReadable((*f)->chapters, (*t)->numbers_reset_per_volume);
  // An empty answer is a success and not an error. A title with only oneshots gets it too, since
  // NewestReadable passes over chapters without a parsable number.
  if (!newest) return std::nullopt;
  return newest->number;
}

Result<std::vector<std::pair<std::string, mangadex::Manga>>> MangaDex::titlesNamed(
    std::span<const std::string> title_refs) {
  std::map<std::string, std::string> ref_of;  // title id -> its reference
  std::vector<std::string> ids;
  for (const std::string& ref : title_refs) {
    const std::string id = mangadex::Lower(IdOf(ref, kTitlePrefix));
    // References that are not titles are skipped, and so are repeats. Two references to one id
    // that differ in case are asked once and answered under the first, because emplace keeps the
    // existing entry.
    if (id.empty() || !ref_of.emplace(id, ref).second) continue;
    ids.push_back(id);
  }
  auto got = client_->GetMangas(ids);
  if (!got) return std::unexpected(FromApiError(got.error()));
  std::vector<std::pair<std::string, mangadex::Manga>> out;
  for (mangadex::Manga& m : *got) {
    // Pairs by id and not by position, so the answer may come in another order or lack some
    // titles. A title left out of it is missing from the result and raises no error.
    if (auto it = ref_of.find(m.id); it != ref_of.end()) out.emplace_back(it->second, std::move(m));
  }
  return out;
}

Result<std::map<std::string, std::string>> MangaDex::UploadMarks(
    std::span<const std::string> title_refs) {
  auto got = titlesNamed(title_refs);
  if (!got) return std::unexpected(got.error());
  std::map<std::string, std::string> out;
  for (const auto& [ref, m] : *got) out[ref] = m.latest_upload;
  return out;
}

Result<std::map<std::string, std::string>> MangaDex::TitleNames(
    std::span<const std::string> title_refs, const ReadingChoices& choices) {
  auto got = titlesNamed(title_refs);
  if (!got) return std::unexpected(got.error());
  std::map<std::string, std::string> out;
  for (const auto& [ref, m] : *got) out[ref] = m.Name(choices.language, choices.english_titles);
  return out;
}

Result<TitleListing> MangaDex::ListChapters(std::string_view title_ref,
                                            const ReadingChoices& choices) {
  const std::string_view id = IdOf(title_ref, kTitlePrefix);
  if (id.empty()) return Fail(fmt::format("not a MangaDex title: {}", title_ref));
  auto found = title(id);
  if (!found) return std::unexpected(found.error());
  // `t` and `chapters` refer into objects held by `found` and `f`, and by_number below keeps
  // pointers into the same feed. Both holders must therefore live until the listing is built.
  const mangadex::Manga& t = **found;
  auto f = feed(t.id, choices.language);
  if (!f) return std::unexpected(f.error());
  const auto& chapters = (*f)->chapters;
  const bool reset = t.numbers_reset_per_volume;

  TitleListing out;
  out.title_key = mangadex::Lower(t.id);
  out.name = t.Name(choices.language, choices.english_titles);
  out.description = mangadex::Pick(t.description, choices.language);
  out.status = t.status;
  if (t.year) out.year = std::to_string(*t.year);
  out.content_rating = t.content_rating;
  out.cover_address = client_->CoverUrl(t.id, t.cover_file);
  // Counts readable chapters only, so the list may begin with an external chapter of a higher
  // number than this one.
  if (auto newest = mangadex::NewestReadable(chapters, reset)) {
    out.newest = newest->number;
  } else {
    out.newest = std::nullopt;
  }

  // Every readable chapter of a number, so that reading any group's upload
  // marks the number read. Keyed by the number's value (and the volume's
  // where numbers restart), as the list collapses them.
  auto key_of = [&](const mangadex::Chapter& c) -> std::string {
    auto number = mangadex::ParseChapterNumber(c.number);
    // An empty key keeps unnumbered chapters out of by_number; otherwise the oneshots of a title
    // would all become aliases of one another.
    if (!number) return {};
    std::string key;
    if (reset) {
      if (auto v = mangadex::ParseChapterNumber(c.volume))
        key = fmt::format("{}.{}{}", v->whole, v->fraction, v->suffix);
      // The bar separates volume from number and is added even when the volume does not parse.
      // With restarting numbers, volume "2" and number "7.50b" give "2.|7.5b", and the same number
      // without a volume gives "|7.5b".
      key += '|';
    }
    return key + fmt::format("{}.{}{}", number->whole, number->fraction, number->suffix);
  };
  std::unordered_map<std::string, std::vector<const mangadex::Chapter*>> by_number;
  by_number.reserve(chapters.size());
  for (const auto& c : chapters)
    if (mangadex::IsReadable(c))
      if (std::string key = key_of(c); !key.empty()) by_number[std::move(key)].push_back(&c);

  // ChapterList returns copies, so the loop below can move texts out of them without touching the
  // shared feed.
  std::vector<mangadex::Chapter> list = mangadex::ChapterList(chapters, reset);
  out.chapters.reserve(list.size());
  // Walking backwards gives newest first. The unnumbered chapters, which ChapterList puts at the
  // front, therefore end up last.
  for (auto it = list.rbegin(); it != list.rend(); ++it) {  // the list is oldest first
    mangadex::Chapter& c = *it;
    ChapterEntry e;
    e.readable = mangadex::IsReadable(c);
    e.ref = ChapterRef(c.id);
    if (e.readable) {
      // Must run before c.number and c.volume are moved out below, because key_of reads both. If
      // groups A, B and C each uploaded chapter 7 and A's is listed, the entry gets B's and C's
      // references as aliases.
      if (auto same = by_number.find(key_of(c)); same != by_number.end()) {
        for (const mangadex::Chapter* other : same->second)
          if (other->id != c.id) e.aliases.push_back(ChapterRef(other->id));
      }
    } else {
      e.external_url = std::move(c.external_url);
    }
    e.number = std::move(c.number);
    e.volume = std::move(c.volume);
    e.title = std::move(c.title);
    for (const auto& g : c.groups) {
      if (g.name.empty()) continue;
      if (!e.group.empty()) e.group += ", ";
      e.group += g.name;
    }
    // Keeps the first ten characters, the length of a YYYY-MM-DD date; a shorter or empty text is
    // kept whole.
    e.date = c.readable_at_text.substr(0, std::min<size_t>(10, c.readable_at_text.size()));
    out.chapters.push_back(std::move(e));
  }
  return out;
}

Result<SearchResults> MangaDex::SearchTitles(std::string_view query, int page,
                                             const ReadingChoices& choices) {
  std::vector<std::string> ratings;
  // Pornographic titles only when the reader chose them; else the site's default.
  if (choices.pornographic)
    for (auto r : mangadex::kAllRatings) ratings.emplace_back(r);
  auto got = client_->Search(query, page, choices.language, ratings);
  if (!got) return std::unexpected(FromApiError(got.error()));
  SearchResults out;
  out.total = got->total;
  // The fixed size of a full page and not the number of titles on this one, which can be smaller
  // on the last page.
  out.page_size = mangadex::kSearchPageSize;
  out.has_next = got->has_next;
  out.titles.reserve(got->titles.size());
  for (const auto& t : got->titles) {
    TitleSummary s;
    s.ref = std::string(kTitlePrefix) + mangadex::Lower(t.id);
    s.name = t.Name(choices.language, choices.english_titles);
    if (t.year) s.year = std::to_string(*t.year);
    s.status = t.status;
    s.content_rating = t.content_rating;
    s.cover_address = client_->CoverUrl(t.id, t.cover_file);
    out.titles.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> MangaDex::FreshAddresses(std::span<const std::string> failed) {
  return client_->FreshPageUrls(failed);
}

}  // namespace inkloom::provider
