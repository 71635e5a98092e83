/*
 * Serves a folder of comic archives and image folders as a provider: titles, chapters, page
 * addresses, page bytes and cover thumbnails. Lookups start at Scan, which compares stamps with
 * the last scan and returns an immutable catalog snapshot; FindTitle and FindChapter resolve a
 * reference in it, and Pages adds a chapter's page list. OpenChapter and CoverAddress only hand
 * out "local:/" addresses, which ReadImages later turns back into files and reads. The catalog,
 * page lists and thumbnails are caches under the non-recursive mu_, so Scan, Pages and Thumbnail
 * must not be called while it is held.
 */
#include "provider/local/local.h"

#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "provider/http_client.h"
#include "provider/local/thumbnail.h"

namespace inkloom::provider::local {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTitlePrefix = "/local/title/";
constexpr std::string_view kChapterPrefix = "/local/chapter/";
// ReadImages takes what lies between this prefix and the address's last slash as the escaped key.
// The prefix is 7 characters and ends in a slash itself, so "local:/3.jpg", whose last slash is at
// index 6, has no key part and is refused.
constexpr std::string_view kAddressPrefix = "local:/";
// Page lists kept; past it the oldest go (a list is a few names a page).
constexpr size_t kKeptPageLists = 256;
// The pages of a title's first chapter tried, in order, for its cover when
// it has no cover file (or that file is corrupt): past the first pages the
// chapter's own images are as likely broken.
constexpr size_t kCoverCandidates = 8;
// Thumbnails kept, so that the library's page does not decode its covers
// again on every visit: about 20 KB each.
constexpr size_t kKeptThumbnails = 1024;

// Only an archive extension is cut: "c01.cbz" gives "c01", while a folder called "Vol. 2" keeps
// its dot and all that follows.
std::string Stem(std::string_view name) {
  if (IsArchiveName(name)) return std::string(name.substr(0, name.rfind('.')));
  return std::string(name);
}

// How a chapter reads in headings and the menu: "ch 12", "vol 2", else its name.
std::string Label(const Chapter& c) {
  if (!c.number.empty()) return "ch " + c.number;
  if (!c.volume.empty()) return "vol " + c.volume;
  return c.name;
}

// Numbers compare as numbers; "" is none.
std::optional<double> Value(const std::string& n) {
  if (n.empty()) return std::nullopt;
  return std::strtod(n.c_str(), nullptr);
}

// Oldest first: by number (then volume) when every chapter has one, by
// volume when every one has that, else by natural order of names.
void Order(std::vector<Chapter>& chapters) {
  // Both flags are settled over the whole list before sorting, so that one rule applies to every
  // pair. Choosing a rule pair by pair would let numbers decide some comparisons and names others,
  // which can contradict each other, and the sort needs a consistent order.
  const bool numbers = std::all_of(chapters.begin(), chapters.end(),
                                   [](const Chapter& c) { return !c.number.empty(); });
  const bool volumes = std::all_of(chapters.begin(), chapters.end(),
                                   [](const Chapter& c) { return !c.volume.empty(); });
  std::stable_sort(chapters.begin(), chapters.end(), [&](const Chapter& a, const Chapter& b) {
    // The dereferences hold because the flags promise a non-empty string in every chapter.
    // Chapters of equal volume fall through to the natural order of their paths.
    if (volumes && !numbers && *Value(a.volume) != *Value(b.volume))
      return *Value(a.volume) < *Value(b.volume);
    if (numbers) {
      // Compared as doubles, so "9" comes before "10" and "10.5" after it, and "01" equals "1" and
      // goes on to the volume.
      if (*Value(a.number) != *Value(b.number)) return *Value(a.number) < *Value(b.number);
      // A chapter without a volume counts as volume 0: of two chapters numbered 1, the one without
      // a volume comes before the one in volume 2.
      const double va = Value(a.volume).value_or(0), vb = Value(b.volume).value_or(0);
      if (va != vb) return va < vb;
    }
    return NaturalLess(a.path, b.path);
  });
}

// The name is lowered first, so "Cover.JPG" matches as "cover." does. Each char goes through
// unsigned char because tolower is undefined for negative values, which bytes of UTF-8 names can
// be.
bool IsCoverName(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.starts_with("cover.") || lower.starts_with("folder.");
}

void Report(const std::string& problem) { fmt::print(stderr, "local library: {}\n", problem); }

}  // namespace

// A variable that is set but empty counts as unset. With XDG_DATA_HOME=/data and no
// INKLOOM_LIBRARY the result is /data/Inkloom/library; with no HOME either, the path starts at the
// working directory. Nothing is created or checked here.
fs::path LibraryFolder() {
  if (const char* set = std::getenv("INKLOOM_LIBRARY"); set && *set) return fs::path(set);
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data)
    return fs::path(data) / "Inkloom" / "library";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : ".") / ".local" / "share" / "Inkloom" / "library";
}

// The folder need not exist: Scan then gives a catalog marked missing, and looks again on later
// calls.
Result<std::shared_ptr<Provider>> MakeLocal() {
  return std::make_shared<LocalSource>(LibraryFolder());
}

std::string LocalSource::FolderLine() const {
  // With the error_code overload a path that cannot be examined reads as not there instead of
  // throwing.
  std::error_code ec;
  const bool there = fs::is_directory(folder_, ec);
  return fmt::format(
      "Local library: {}{}", folder_.string(),
      there ? "" : " (not there yet: put comic archives or folders of images there)");
}

LocalSource::LocalSource(fs::path folder) : folder_(std::move(folder)) {}

// The identity of a file or folder for the caches: modification time in nanoseconds, size and
// inode. A failed stat gives the default stamp with mtime_ns -1, which callers test as "gone". A
// folder's size is recorded as 0, so only its time and inode count. stat follows symlinks, so the
// stamp is the target's.
LocalSource::Stamp LocalSource::StampOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
          S_ISDIR(st.st_mode) ? 0 : static_cast<int64_t>(st.st_size), st.st_ino};
}

std::string LocalSource::TitleRef(std::string_view key) {
  return std::string(kTitlePrefix) + EscapeKey(key);
}
std::string LocalSource::ChapterRef(std::string_view key) {
  return std::string(kChapterPrefix) + EscapeKey(key);
}

bool LocalSource::Accepts(std::string_view ref) const {
  return ref.starts_with(kTitlePrefix) || ref.starts_with(kChapterPrefix);
}
bool LocalSource::IsTitle(std::string_view ref) const { return ref.starts_with(kTitlePrefix); }

// The id is the plain key, which TitleRef or ChapterRef escapes; passing an already escaped one
// would escape it twice. An empty id or another kind gives no reference.
std::optional<std::string> LocalSource::RouteReference(std::string_view kind,
                                                       std::string_view id) const {
  if (id.empty()) return std::nullopt;
  if (kind == "title") return TitleRef(id);
  if (kind == "chapter") return ChapterRef(id);
  return std::nullopt;
}

std::string LocalSource::TitleReferenceForKey(std::string_view key) const { return TitleRef(key); }
// Returns "" both for a reference of another kind and for a key that cannot be unescaped;
// FindTitle relies on that to refuse the two alike.
std::string LocalSource::TitleKey(std::string_view title_ref) const {
  if (!title_ref.starts_with(kTitlePrefix)) return {};
  return UnescapeKey(title_ref.substr(kTitlePrefix.size())).value_or("");
}

// Builds a chapter from its file name and then its ComicInfo.xml. A file whose info cannot be read
// still becomes a chapter, under what its name says, and the error is added to `problems` as well
// as printed.
Chapter LocalSource::ReadChapter(const std::string& rel, bool folder,
                                 std::vector<std::string>& problems) const {
  Chapter c;
  c.path = rel;
  c.folder = folder;
  c.key = LibraryKey(rel);
  c.name = Stem(fs::path(rel).filename().string());
  const ChapterName parsed = ParseChapterName(c.name);
  c.number = parsed.number;
  c.volume = parsed.volume;
  auto info = ReadInfo(folder_ / rel, rel, folder);
  if (!info) {
    problems.push_back(info.error().message());
    Report(info.error().message());
  } else if (*info) {
    // What the file says of itself goes before what its name suggests.
    if (auto n = CleanNumber((*info)->number)) c.number = *n;
    // Number and volume are replaced independently: when CleanNumber yields nothing for one of
    // them, the value parsed from the file name stays.
    if (auto v = CleanNumber((*info)->volume)) c.volume = *v;
    c.title = (*info)->title;
    c.language = (*info)->language;
    c.series = (*info)->series;
    c.summary = (*info)->summary;
    c.web = (*info)->web;
  }
  return c;
}

// Builds one top-level entry of the library. `old` is the previous result for the same path, or
// null; chapters whose stamp still matches are copied from it, so adding one archive to a folder
// of 200 reads one ComicInfo.xml rather than 201.
LocalSource::CachedTitle LocalSource::ScanTitle(const std::string& rel, const Stamp& stamp,
                                                const CachedTitle* old) const {
  CachedTitle out;
  out.stamp = stamp;
  Title& t = out.title;
  t.path = rel;
  t.key = LibraryKey(rel);
  t.name = Stem(rel);
  std::string series, summary, web;
  auto take = [&](const std::string& crel, bool folder) {
    // The stamp is taken before the chapter is read. If the file changes during the read, the
    // stored stamp is the older one, and the next scan of this title reads the chapter again.
    const Stamp s = StampOf(folder_ / crel);
    if (old) {
      if (auto it = old->chapters.find(crel); it != old->chapters.end() && it->second.first == s) {
        out.chapters.emplace(crel, it->second);
        t.chapters.push_back(it->second.second);
        return;
      }
    }
    Chapter c = ReadChapter(crel, folder, out.problems);
    // The chapter is kept twice, in the map by path for reuse by the next scan and in the title's
    // list, so it is copied here before the next line moves it away.
    out.chapters.emplace(crel, std::make_pair(s, c));
    t.chapters.push_back(std::move(c));
  };
  std::error_code ec;
  if (!fs::is_directory(folder_ / rel, ec)) {
    take(rel, false);  // an archive at the top: a title of one volume
  } else {
    // Chapters are gathered first and opened only after the folder has been listed. Their order
    // here does not matter, since the list is sorted below.
    std::vector<std::pair<std::string, bool>> entries;
    for (fs::directory_iterator it(folder_ / rel, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (IsJunkName(name)) continue;
      std::error_code e2;
      const bool dir = it->is_directory(e2);
      if (dir || IsArchiveName(name)) {
        entries.emplace_back(name, dir);
      } else if (IsCoverName(name) && (t.cover.empty() || NaturalLess(name, t.cover))) {
        t.cover = rel + "/" + name;
      }
      if (entries.size() > kMaxEntries) break;
    }
    for (const auto& [name, dir] : entries) take(rel + "/" + name, dir);
  }
  // Sorting comes before the description is put together, because "first summary" means that of
  // the oldest chapter that has one.
  Order(t.chapters);
  // What the files say of the series: the one volume's name, and the first
  // summary and address a chapter gives.
  for (const Chapter& c : t.chapters) {
    if (t.description.empty() && !c.summary.empty()) t.description = c.summary;
    // A web address is added on a line of its own unless the text already contains it, so ten
    // chapters naming the same address add it once.
    if (!c.web.empty() && t.description.find(c.web) == std::string::npos)
      t.description += (t.description.empty() ? "" : "\n") + c.web;
  }
  // Only an archive at the top takes its series as the title's name; a title that is a folder
  // keeps the folder's name, whatever its chapters state.
  if (!fs::is_directory(folder_ / rel, ec) && !t.chapters.empty() &&
      !t.chapters.front().series.empty())
    t.name = t.chapters.front().series;
  return out;
}

// Returns the last catalog when nothing has changed, else builds a new one from the cached titles
// and those whose stamp differs. The lock is held throughout, so callers arriving together wait
// for one scan instead of each doing their own. A catalog is not modified once published: holders
// of an older one can go on reading it.
std::shared_ptr<const Catalog> LocalSource::Scan() const {
  std::lock_guard lock(mu_);
  const Stamp root = StampOf(folder_);
  // The folder's own stamp shows entries added, removed or renamed at the top; the loop then
  // checks the known titles. A folder still missing has the default stamp both times and no
  // titles, so the same catalog is returned.
  if (catalog_ && root == root_stamp_) {
    bool same = true;
    for (const auto& [rel, cached] : titles_) {
      if (StampOf(folder_ / rel) != cached.stamp) {
        same = false;
        break;
      }
    }
    if (same) return catalog_;
  }
  auto catalog = std::make_shared<Catalog>();
  std::map<std::string, CachedTitle> titles;
  std::error_code ec;
  // A negative time is the failed stat of StampOf. The second test refuses a path that exists but
  // is a plain file.
  if (root.mtime_ns < 0 || !fs::is_directory(folder_, ec)) {
    catalog->missing = true;
  } else {
    std::vector<std::string> names;
    for (fs::directory_iterator it(folder_, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (IsJunkName(name)) continue;
      std::error_code e2;
      if (it->is_directory(e2) || IsArchiveName(name)) names.push_back(name);
    }
    if (ec)
      catalog->problems.push_back(fmt::format("the folder cannot be listed: {}", ec.message()));
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
    for (const std::string& name : names) {
      // Taken before ScanTitle reads the title, so that a change during the scan leaves an
      // outdated stamp and is picked up by the next call.
      const Stamp s = StampOf(folder_ / name);
      auto old = titles_.find(name);
      if (old != titles_.end() && old->second.stamp == s) {
        // Moving leaves a hollow entry in titles_. That is harmless only because the lock is held
        // and titles_ is replaced as a whole below; an early return in between would leave emptied
        // titles in the cache.
        titles.emplace(name, std::move(old->second));
      } else {
        titles.emplace(name, ScanTitle(name, s, old != titles_.end() ? &old->second : nullptr));
      }
    }
    for (const std::string& name : names) {
      const CachedTitle& t = titles.at(name);
      catalog->problems.insert(catalog->problems.end(), t.problems.begin(), t.problems.end());
      // A title left out here, for having no chapters or no key, stays in `titles`, so its stamp
      // is still compared and it appears once it gains a chapter. Later code relies on this: a
      // title found in the catalog has at least one chapter, so front() and back() are valid.
      if (t.title.chapters.empty() || t.title.key.empty()) continue;
      // Two names that normalise alike: the first in natural order keeps the key.
      if (catalog->title_by_key.contains(t.title.key)) continue;
      const size_t ti = catalog->titles.size();
      catalog->title_by_key.emplace(t.title.key, ti);
      catalog->titles.push_back(t.title);
      // Maps the key to the title's and the chapter's index. emplace does not overwrite, so when
      // two chapters share a key the lookup gives the first one.
      for (size_t ci = 0; ci < t.title.chapters.size(); ++ci)
        catalog->chapter_by_key.emplace(t.title.chapters[ci].key, std::make_pair(ti, ci));
    }
  }
  // The three are replaced together under the lock. `titles` holds just the names found now, so
  // entries for deleted files go with the old map.
  titles_ = std::move(titles);
  root_stamp_ = root;
  catalog_ = std::move(catalog);
  return catalog_;
}

// The pointers in Found point into the catalog it carries. They stay valid while that Found, or
// another copy of the shared pointer, lives, even if another thread's scan replaces catalog_
// meanwhile.
Result<LocalSource::Found> LocalSource::FindChapter(std::string_view ref) const {
  if (!ref.starts_with(kChapterPrefix)) return Fail(kNotAChapter);
  auto key = UnescapeKey(ref.substr(kChapterPrefix.size()));
  if (!key || key->empty()) return Fail(kNotAChapter);
  Found f{Scan()};
  auto it = f.catalog->chapter_by_key.find(*key);
  if (it == f.catalog->chapter_by_key.end())
    return std::unexpected(
        Error(kChapterNotFound, fmt::format("the chapter {} is no longer in the library folder {}",
                                            *key, folder_.string())));
  f.title = &f.catalog->titles[it->second.first];
  f.chapter = &f.title->chapters[it->second.second];
  return f;
}

// Fills only the catalog and the title; `chapter` stays null.
Result<LocalSource::Found> LocalSource::FindTitle(std::string_view ref) const {
  const std::string key = TitleKey(ref);
  if (key.empty()) return Fail(kTitleNotFound);
  Found f{Scan()};
  auto it = f.catalog->title_by_key.find(key);
  if (it == f.catalog->title_by_key.end())
    return std::unexpected(Error(
        kTitleNotFound,
        fmt::format("the title {} is no longer in the library folder {}", key, folder_.string())));
  f.title = &f.catalog->titles[it->second];
  return f;
}

// Gives the page list from the cache if the file's stamp still matches, else lists the file anew.
// The lock is released while the archive is read, so two threads may list the same chapter at
// once; the later result is the one kept.
Result<std::shared_ptr<const ChapterFiles>> LocalSource::Pages(const Chapter& chapter) const {
  const Stamp stamp = StampOf(folder_ / chapter.path);
  if (stamp.mtime_ns < 0)
    return std::unexpected(Error(
        kChapterNotFound, fmt::format("{} is no longer in the library folder", chapter.path)));
  {
    std::lock_guard lock(mu_);
    if (auto it = pages_.find(chapter.key); it != pages_.end() && it->second.stamp == stamp)
      return it->second.files;
  }
  auto files =
      ListPages(folder_ / chapter.path, chapter.path, chapter.folder, folder_, kMaxImageBytes);
  if (!files) {
    Report(files.error().message());
    return std::unexpected(files.error());
  }
  auto shared = std::make_shared<const ChapterFiles>(std::move(*files));
  std::lock_guard lock(mu_);
  // At the cap the whole map is emptied. Lists already handed out live on through their shared
  // pointers.
  if (pages_.size() >= kKeptPageLists) pages_.clear();
  pages_[chapter.key] = {stamp, shared};
  return shared;
}

// Reads the page list but no page in full: the images are addresses built from the chapter's key
// and the page's index, such as "local:/<key>/0.jpg". The index counts in the list Pages returns,
// which ReadImages consults again to find the entry's name.
Result<OpenedChapter> LocalSource::OpenChapter(std::string_view ref, const ReadingChoices&) {
  auto found = FindChapter(ref);
  if (!found) return std::unexpected(found.error());
  const Chapter& c = *found->chapter;
  OpenedChapter out;
  out.heading = fmt::format("{} - {}", found->title->name, Label(c));
  if (!c.title.empty()) out.heading += ": " + c.title;
  out.credit = fmt::format("Local library · {}", c.path);
  auto pages = Pages(c);
  if (!pages) {
    // A vanished file keeps its own error code; other failures to list the chapter become
    // kFileUnreadable with the same message.
    if (pages.error().Is(kChapterNotFound)) return std::unexpected(pages.error());
    return std::unexpected(Error(kFileUnreadable, pages.error().message()));
  }
  std::vector<std::string> images;
  images.reserve((*pages)->pages.size());
  for (size_t i = 0; i < (*pages)->pages.size(); ++i)
    images.push_back(
        fmt::format("{}{}/{}.{}", kAddressPrefix, EscapeKey(c.key), i, (*pages)->pages[i].kind));
  out.images = std::move(images);
  return out;
}

Result<std::string> LocalSource::Neighbour(std::string_view ref, bool next, const ReadingChoices&) {
  auto found = FindChapter(ref);
  if (!found) return std::unexpected(found.error());
  const auto& list = found->title->chapters;
  // The position comes from pointer subtraction, which holds because FindChapter's pointer is an
  // element of this very vector.
  const size_t at = static_cast<size_t>(found->chapter - list.data());
  // The list is oldest first, so next means newer. Of three chapters, the one at 2 has no next (3
  // >= 3) and the one at 0 no previous; testing first also keeps at - 1 from wrapping round.
  if (next ? at + 1 >= list.size() : at == 0) return Fail(kNoNeighbour);
  return ChapterRef(list[next ? at + 1 : at - 1].key);
}

Result<ChapterRecord> LocalSource::Record(std::string_view ref, const ReadingChoices&) {
  auto found = FindChapter(ref);
  if (!found) return std::unexpected(found.error());
  const Chapter& c = *found->chapter;
  ChapterRecord r;
  r.title_key = found->title->key;
  r.chapter_key = c.key;
  r.title = found->title->name;
  r.chapter = c.name;
  r.number = !c.number.empty() ? c.number : Label(c);
  return r;
}

Result<std::string> LocalSource::FirstChapter(std::string_view title_ref, const ReadingChoices&) {
  auto found = FindTitle(title_ref);
  if (!found) return std::unexpected(found.error());
  return ChapterRef(found->title->chapters.front().key);
}

// Only forms the address, without touching the disk; whether an image can be made from it shows
// when ReadImages asks for the thumbnail.
Result<std::string> LocalSource::CoverAddress(const Title& title) const {
  if (title.cover.empty() && title.chapters.empty())
    return Fail(fmt::format("{}: no chapters", title.path));
  return fmt::format("{}{}/cover", kAddressPrefix, EscapeKey(title.key));
}

Result<std::string> LocalSource::Thumbnail(const Title& title, size_t max_bytes) const {
  // What the thumbnail is made from, as it is on disk now: a new cover file,
  // or a first chapter replaced, makes it again.
  CachedThumbnail now{.cover = title.cover,
                      .chapter = title.chapters.empty() ? "" : title.chapters.front().path};
  // A title without a cover file keeps the default stamp here, which equals the default in the
  // kept entry, so the comparison below still works.
  if (!now.cover.empty()) now.cover_stamp = StampOf(folder_ / now.cover);
  if (!now.chapter.empty()) now.chapter_stamp = StampOf(folder_ / now.chapter);
  {
    std::lock_guard lock(mu_);
    if (auto it = thumbnails_.find(title.key); it != thumbnails_.end()) {
      const CachedThumbnail& kept = it->second;
      if (kept.cover == now.cover && kept.chapter == now.chapter &&
          kept.cover_stamp == now.cover_stamp && kept.chapter_stamp == now.chapter_stamp &&
          kept.bytes->size() <= max_bytes)
        return *kept.bytes;
    }
  }
  // Runs without the lock, because decoding is slow and MakeCover may call Pages, which locks mu_
  // itself. The stamps above were taken earlier, so a file replaced meanwhile no longer matches at
  // the next lookup.
  auto made = MakeCover(title, max_bytes);
  if (!made) return made;
  now.bytes = std::make_shared<const std::string>(*made);
  std::lock_guard lock(mu_);
  if (thumbnails_.size() >= kKeptThumbnails) thumbnails_.clear();
  thumbnails_[title.key] = std::move(now);
  return made;
}

// Tries the title's cover file, then the first pages of its first chapter, and stops at the first
// image that gives a thumbnail. `last` holds the latest failure and is returned when none does.
Result<std::string> LocalSource::MakeCover(const Title& title, size_t max_bytes) const {
  std::optional<std::string> made;
  Error last(fmt::format("the title {} has no cover in the library", title.key));
  // Whether `bytes`, read from `shown`, gave the thumbnail.
  auto take = [&](const std::string& shown, Result<std::string> bytes) {
    if (!bytes) {
      Report(bytes.error().message());
      last = bytes.error();
      return false;
    }
    auto thumb = MakeThumbnail(*bytes);
    if (thumb) {
      made = std::move(*thumb);
      return true;
    }
    // GIF and AVIF are not scaled here: such a cover is kept as it is, as
    // the user chose it, when it is small enough.
    if (thumb.error().Is(kNotScalable) && bytes->size() <= max_bytes) {
      made = std::move(*bytes);
      return true;
    }
    last = Error(thumb.error().Is(kNotScalable)
                     ? fmt::format("{}: a {} of {} bytes, too large to keep as a thumbnail", shown,
                                   ImageKind(*bytes).value_or("file"), bytes->size())
                     : fmt::format("{}: {}", shown, thumb.error().message()));
    Report(last.message());
    return false;
  };
  if (!title.cover.empty()) {
    const fs::path file = folder_ / title.cover;
    // The cover is read as an entry of a folder of images: "One Piece/cover.jpg" becomes the
    // folder "One Piece" and the entry "cover.jpg". The callback's result is inverted because take
    // returns true on success, while ReadPages goes on as long as it gets true.
    const std::string names[] = {file.filename().string()};
    ReadPages(
        file.parent_path(), title.cover, /*folder=*/true, names, kMaxImageBytes,
        [&](size_t, Result<std::string> bytes) { return !take(title.cover, std::move(bytes)); });
  }
  if (!made && !title.chapters.empty()) {
    const Chapter& first = title.chapters.front();
    auto pages = Pages(first);
    if (!pages) return std::unexpected(pages.error());
    std::vector<std::string> names;
    for (size_t i = 0; i < std::min(kCoverCandidates, (*pages)->pages.size()); ++i)
      names.push_back((*pages)->pages[i].name);
    ReadPages(folder_ / first.path, first.path, first.folder, names, kMaxImageBytes,
              [&](size_t k, Result<std::string> bytes) {
                return !take(first.path + ": " + names[k], std::move(bytes));
              });
  }
  if (!made) return std::unexpected(last);
  return std::move(*made);
}

Result<std::string> LocalSource::ThumbnailAddress(std::string_view title_ref) {
  auto found = FindTitle(title_ref);
  if (!found) return std::unexpected(found.error());
  return CoverAddress(*found->title);
}

Result<std::optional<std::string>> LocalSource::NewestNumber(std::string_view title_ref,
                                                             const ReadingChoices&) {
  auto found = FindTitle(title_ref);
  if (!found) return std::unexpected(found.error());
  // Chapters are kept oldest first, so the last one is the newest. Without a number its label
  // stands in, "vol 2" or the file name.
  const Chapter& c = found->title->chapters.back();
  return std::optional<std::string>(!c.number.empty() ? c.number : Label(c));
}

Result<TitleListing> LocalSource::ListChapters(std::string_view title_ref, const ReadingChoices&) {
  auto found = FindTitle(title_ref);
  if (!found) return std::unexpected(found.error());
  const Title& t = *found->title;
  TitleListing listing;
  listing.title_key = t.key;
  listing.name = t.name;
  listing.description = t.description;
  if (auto cover = CoverAddress(t)) listing.cover_address = *cover;
  // Walks backwards, so the listing is newest first, the reverse of the stored order.
  for (auto it = t.chapters.rbegin(); it != t.chapters.rend(); ++it) {
    ChapterEntry e{.ref = ChapterRef(it->key), .number = it->number};
    // The file name stands in for a missing title only when there is neither number nor volume;
    // otherwise those identify the entry and the title stays empty.
    e.title = !it->title.empty()                         ? it->title
              : it->number.empty() && it->volume.empty() ? it->name
                                                         : "";
    e.volume = it->volume;
    e.group = it->language;
    listing.chapters.push_back(std::move(e));
  }
  const Chapter& newest = t.chapters.back();
  listing.newest =
      std::optional<std::string>(!newest.number.empty() ? newest.number : Label(newest));
  return listing;
}

// The reader captures this source by pointer, so it must not be used after the source is gone.
ImageReader LocalSource::Reader() const {
  return [this](std::span<const std::string> addresses, size_t max_bytes,
                const ImageReadEnded& each) { ReadImages(addresses, max_bytes, each); };
}

// Works in three steps: sort the addresses into groups, look each group up in one catalog
// snapshot, then read its pages. Results reach `each` under the address's index in the caller's
// list, and malformed addresses are answered first, during grouping. When `each` returns false,
// the whole call ends.
void LocalSource::ReadImages(std::span<const std::string> addresses, size_t max_bytes,
                             const ImageReadEnded& each) const {
  // Addresses of one chapter are read in one pass of its file, in the
  // order given; a chapter's pages usually come all at once.
  struct Group {
    std::string key;
    std::vector<size_t> indices;
    std::vector<std::string> pages;  // "cover" or the page number
  };
  // Only neighbouring addresses are joined: pages of chapters A, A, B, A make three groups, and
  // A's file is read twice.
  std::vector<Group> groups;
  for (size_t i = 0; i < addresses.size(); ++i) {
    std::string_view a = addresses[i];
    const size_t slash = a.rfind('/');
    if (!a.starts_with(kAddressPrefix) || slash < kAddressPrefix.size()) {
      if (!each(i, Fail(fmt::format("{}: not an address of the local library", a)))) return;
      continue;
    }
    auto key = UnescapeKey(a.substr(kAddressPrefix.size(), slash - kAddressPrefix.size()));
    std::string page(a.substr(slash + 1));
    // Only the part before the dot counts: "3.jpg" and "3.png" both ask for page 3, and the kind
    // is not compared with the file.
    page = page.substr(0, page.find('.'));
    if (!key) {
      if (!each(i, Fail(fmt::format("{}: not an address of the local library", a)))) return;
      continue;
    }
    // A cover is a group of its own: a title's key may be its one chapter's.
    if (groups.empty() || groups.back().key != *key || page == "cover" ||
        groups.back().pages[0] == "cover")
      groups.push_back({*key, {}, {}});
    groups.back().indices.push_back(i);
    groups.back().pages.push_back(std::move(page));
  }
  auto catalog = Scan();
  for (const Group& g : groups) {
    auto fail_all = [&](const Error& e) {
      for (size_t i : g.indices)
        if (!each(i, std::unexpected(e))) return false;
      return true;
    };
    // Grouping gives each cover a group of its own, so pages[0] and indices[0] are all there is in
    // it.
    if (g.pages[0] == "cover") {
      auto t = catalog->title_by_key.find(g.key);
      Result<std::string> thumb =
          t == catalog->title_by_key.end()
              ? Fail(fmt::format("the title {} is no longer in the library folder", g.key))
              : Thumbnail(catalog->titles[t->second], max_bytes);
      if (!each(g.indices[0], std::move(thumb))) return;
      continue;
    }
    auto c = catalog->chapter_by_key.find(g.key);
    if (c == catalog->chapter_by_key.end()) {
      if (!fail_all(Error(kChapterNotFound,
                          fmt::format("the chapter {} is no longer in the library folder", g.key))))
        return;
      continue;
    }
    const Chapter& chapter = catalog->titles[c->second.first].chapters[c->second.second];
    auto pages = Pages(chapter);
    if (!pages) {
      if (!fail_all(pages.error())) return;
      continue;
    }
    std::vector<std::string> names;
    std::vector<size_t> indices;
    for (size_t k = 0; k < g.pages.size(); ++k) {
      size_t n = 0;
      // The whole text must be a number within the list: "12x", "" and "-1" are refused, and in a
      // chapter of 20 pages 19 is the last one accepted. A bad page is answered by itself and the
      // rest of the group is still read.
      auto [p, ec] = std::from_chars(g.pages[k].data(), g.pages[k].data() + g.pages[k].size(), n);
      if (ec != std::errc() || p != g.pages[k].data() + g.pages[k].size() ||
          n >= (*pages)->pages.size()) {
        if (!each(g.indices[k], Fail(fmt::format("{}: no page {} (it has {})", chapter.path,
                                                 g.pages[k], (*pages)->pages.size()))))
          return;
        continue;
      }
      // The two lists grow together, since ReadPages counts in `names` and the caller in
      // `addresses`. If pages 0, 99 and 1 of a 20-page chapter are asked for, names holds two
      // entries and indices is {0, 2}, so the callback's k = 1 is answered as address 2.
      names.push_back((*pages)->pages[n].name);
      indices.push_back(g.indices[k]);
    }
    // ReadPages returns nothing, so `go` carries the caller's wish to stop out of the callback;
    // without it the next group would still be read.
    bool go = true;
    ReadPages(folder_ / chapter.path, chapter.path, chapter.folder, names, max_bytes,
              [&](size_t k, Result<std::string> bytes) {
                if (!bytes) Report(bytes.error().message());
                go = each(indices[k], std::move(bytes));
                return go;
              });
    if (!go) return;
  }
}

}  // namespace inkloom::provider::local
