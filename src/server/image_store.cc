/*
 * Keeps page images and thumbnails in memory in two separate halves, each under its own mutex. A
 * chapter load reserves a number and its keys, the downloads run without a lock, and AddChapter
 * then files the results; late and retried pages join through the same storing step. Page entries
 * are counted by the view models that name them, and an entry left with no bytes, count or mark is
 * erased, which may in turn free its chapter's number. Each path that stores page bytes ends by
 * checking the total with the lock released. Erased bytes are gathered under the lock and freed
 * after it.
 */
#include "server/image_store.h"

#include <malloc.h>

#include "server/image_reply.h"
#include "web/http.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <mutex>
#include <utility>

#include <fmt/core.h>

namespace inkloom::server {

std::string PageImageKey(std::string_view address) {
  if (address.empty()) return ".";
  while (address.size() > 1 && address.back() == '/') address.remove_suffix(1);
  if (address == "/") return "/";
  if (auto slash = address.rfind('/'); slash != std::string_view::npos)
    address.remove_prefix(slash + 1);
  return std::string(address);
}

namespace {

// ".webp" for "12.webp?w=800": letters and digits only, so that the key
// needs no escaping in an address; "" when the name has none of that form.
std::string Extension(std::string_view name) {
  // The query goes first, so that a dot inside it is not taken for the start of the extension.
  name = name.substr(0, name.find_first_of("?#"));
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return "";
  const std::string_view ext = name.substr(dot + 1);
  if (ext.empty() || ext.size() > 8) return "";
  std::string out = ".";
  for (char c : ext) {
    if (!std::isalnum(static_cast<unsigned char>(c))) return "";
    out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// Freed page bytes past which the allocator is asked to hand memory back:
// a chapter's worth, not a page's, so that the trim's walk over the heap is
// paid rarely.
constexpr size_t kGiveBackAfter = size_t{16} << 20;

std::random_device::result_type Seed() {
  std::random_device device;
  return device();
}

}  // namespace

// The generator takes a 64-bit seed, made of two 32-bit draws: one for the upper half, one for the
// lower.
ImageStore::ImageStore() : random_((uint64_t{Seed()} << 32) | Seed()) {}

ImageStore::ChapterLoad::ChapterLoad(ImageStore* store, uint64_t number,
                                     std::vector<std::string> keys, std::vector<std::string> names,
                                     std::vector<std::string> addresses)
    : store_(store),
      number_(number),
      keys_(std::move(keys)),
      names_(std::move(names)),
      addresses_(std::move(addresses)) {}

// Emptying the other's store_ leaves one owner of the reservation; otherwise both destructors
// would lower the chapter's loading count.
ImageStore::ChapterLoad::ChapterLoad(ChapterLoad&& other) noexcept
    : store_(std::exchange(other.store_, nullptr)),
      number_(other.number_),
      keys_(std::move(other.keys_)),
      names_(std::move(other.names_)),
      addresses_(std::move(other.addresses_)) {}

ImageStore::ChapterLoad::~ChapterLoad() {
  if (store_) store_->endLoad(number_);
}

// Reserves a number for the chapter and builds one key per address. The lock is held only for the
// number; names and keys are made outside it.
ImageStore::ChapterLoad ImageStore::StartChapter(std::string_view chapter,
                                                 std::span<const std::string> addresses) {
  std::vector<std::string> names;
  names.reserve(addresses.size());
  // The router decodes the path before it names a key, so the alias is the
  // decoded file name ("page%2041.jpg" answers to /img/page%2041.jpg/).
  for (const auto& a : addresses) {
    std::string name = PageImageKey(a);
    names.push_back(web::Unescape(name, /*plus_is_space=*/false).value_or(std::move(name)));
  }
  // Zero is never issued: the loop below draws again on it, and on a number this store has handed
  // out before.
  uint64_t number = 0;
  {
    std::unique_lock lock(mu_);
    const std::string ref(chapter);
    // An empty reference is never looked up or recorded, so each such load gets a number of its
    // own.
    if (auto it = numbers_.find(ref); !ref.empty() && it != numbers_.end()) {
      number = it->second;
    } else {
      // 48 bits: short keys, and a number seen in one address tells nothing
      // of the others.
      do {
        // Dropping 16 of the 64 random bits leaves 48, which is exactly the 12 hex digits of the
        // key.
        number = random_() >> 16;
      } while (number == 0 || !issued_.insert(number).second);
      chapters_[number].ref = ref;
      if (!ref.empty()) numbers_[ref] = number;
    }
    // Counted in the same hold of the lock that chose the number: if another session releases the
    // chapter's last page during the downloads, the number still stays with this load.
    ++chapters_[number].loading;
  }
  std::vector<std::string> keys;
  keys.reserve(names.size());
  // Number 0x2a, index 3 and name "004.WEBP" give "c00000000002a-3.webp".
  for (size_t i = 0; i < names.size(); ++i)
    keys.push_back(fmt::format("c{:012x}-{}{}", number, i, Extension(names[i])));
  return ChapterLoad(this, number, std::move(keys), std::move(names),
                     std::vector<std::string>(addresses.begin(), addresses.end()));
}

// The load being ended still counts in loading, so the chapter's entry exists here and the index
// cannot create a new one.
void ImageStore::endLoad(uint64_t number) {
  std::unique_lock lock(mu_);
  --chapters_[number].loading;
  tidyChapterLocked(number);
}

void ImageStore::tidyChapterLocked(uint64_t number) {
  auto it = chapters_.find(number);
  if (it == chapters_.end() || it->second.pages > 0 || it->second.loading > 0) return;
  if (auto n = numbers_.find(it->second.ref); n != numbers_.end() && n->second == number)
    numbers_.erase(n);
  chapters_.erase(it);
}

// A name with no keys left is removed as a whole, because Get takes the last key of a list without
// checking that there is one.
void ImageStore::unlinkLocked(const std::string& key, const std::string& name) {
  auto it = names_.find(name);
  if (it == names_.end()) return;
  std::erase(it->second, key);
  if (it->second.empty()) names_.erase(it);
}

// The old size is taken off before the new one is added, so replacing 300 bytes with 500 raises
// the total by 200. The key is removed from its name's list and appended again, which keeps it
// there once and makes it the newest.
void ImageStore::storeLocked(const std::string& key, Page& page, ImageBytes bytes) {
  if (page.bytes) page_bytes_ -= page.bytes->size();
  page.bytes = std::move(bytes);
  if (page.bytes) page_bytes_ += page.bytes->size();
  page.failed.reset();
  auto& keys = names_[page.name];
  std::erase(keys, key);
  keys.push_back(key);
}

// The move leaves the page without bytes. Whoever calls this must adjust page_bytes_ first, while
// the size can still be read, and later swap freed_ out under the lock.
void ImageStore::keepFreedLocked(Page& page) {
  if (page.bytes) freed_.push_back(std::move(page.bytes));
}

void ImageStore::giveBack(std::vector<ImageBytes>& freed) {
  size_t bytes = 0;
  // Bytes that a response or another holder still shares are not released by the clear below, so
  // they do not count. Forty pages of 500 KiB come to about 19.5 MiB and lead to a trim; a single
  // such page does not.
  for (const auto& b : freed)
    if (b.use_count() == 1) bytes += b->capacity();
  freed.clear();
  // glibc keeps freed memory at the top of each arena and in its free lists;
  // only a trim returns the pages of large releases to the system.
  if (bytes >= kGiveBackAfter) malloc_trim(0);
}

void ImageStore::eraseLocked(Pages::iterator it) {
  if (it->second.bytes) {
    // The link and the size are dealt with before the bytes are moved away, since both need the
    // page as it was.
    unlinkLocked(it->first, it->second.name);
    page_bytes_ -= it->second.bytes->size();
    keepFreedLocked(it->second);
  }
  // Copied out because the page is gone after the erase, while its chapter still has to be counted
  // down.
  const uint64_t chapter = it->second.chapter;
  pages_.erase(it);
  if (auto c = chapters_.find(chapter); c != chapters_.end()) --c->second.pages;
  tidyChapterLocked(chapter);
}

// May erase the entry, so the iterator must not be used after this call. An entry without bytes is
// all it erases, hence nothing is added to freed_.
void ImageStore::tidyLocked(Pages::iterator it) {
  const Page& p = it->second;
  if (!p.bytes && p.refs == 0 && !p.pending && !p.failed) eraseLocked(it);
}

// Pages beyond the number of keys are ignored. For each page, bytes win over the pending mark, and
// that over the failed one.
void ImageStore::AddChapter(ChapterLoad& load, std::span<NewPage> pages, bool hold) {
  std::unique_lock lock(mu_);
  if (!load.store_) return;  // added already
  const uint64_t number = load.number_;
  // Marks the load as added: a second call returns early, and the destructor no longer lowers the
  // loading count, which is done below instead.
  load.store_ = nullptr;
  chapters_[number].stored = ++stored_;
  for (size_t i = 0; i < pages.size() && i < load.keys_.size(); ++i) {
    NewPage& n = pages[i];
    // The entry may exist already when another session has the same chapter, as both loads got the
    // same number. It is then shared: two held opens leave a count of 2, and it takes two releases
    // to remove the page.
    auto [it, added] = pages_.try_emplace(load.keys_[i]);
    Page& page = it->second;
    if (added) {
      page.chapter = number;
      page.name = load.names_[i];
      if (i < load.addresses_.size()) page.address = load.addresses_[i];
      ++chapters_[number].pages;
    }
    if (n.bytes) {
      storeLocked(it->first, page, std::move(n.bytes));
    } else if (n.pending) {
      page.pending = true;
    } else if (hold && n.failed) {
      // Kept only while a view model names the key (see Release).
      page.failed = std::move(n.failed);
    }
    // The count must rise before the tidying, or a held page with neither bytes nor a mark would
    // be erased at once.
    if (hold) ++page.refs;
    tidyLocked(it);
  }
  // Lowered only after the loop, because tidying may have erased every page, and the loading count
  // is then all that keeps the chapter's entry alive.
  --chapters_[number].loading;
  tidyChapterLocked(number);
  // keepWithinTotal takes this mutex itself, and it is not recursive.
  lock.unlock();
  keepWithinTotal();
}

bool ImageStore::StoreLate(const std::string& key, ImageBytes bytes) {
  {
    std::unique_lock lock(mu_);
    auto it = pages_.find(key);
    if (it == pages_.end()) return false;
    // Cleared first, since a pending mark would keep tidyLocked from erasing the entry.
    it->second.pending = false;
    // The chapter may have gone out of reach meanwhile: then the bytes would
    // stay in the store for good.
    if (it->second.refs == 0) {
      tidyLocked(it);
      return false;
    }
    storeLocked(it->first, it->second, std::move(bytes));
  }
  keepWithinTotal();
  return true;
}

// Does nothing once the page is no longer pending. With no count left, the failure is not recorded
// and the entry can go.
void ImageStore::FailLate(const std::string& key, FailedImage failed) {
  std::unique_lock lock(mu_);
  auto it = pages_.find(key);
  if (it == pages_.end() || !it->second.pending) return;
  it->second.pending = false;
  if (it->second.refs > 0) it->second.failed = std::move(failed);
  tidyLocked(it);
}

ImageStore::RetryTarget ImageStore::ForRetry(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = pages_.find(key);
  if (it == pages_.end()) return {};
  return {static_cast<bool>(it->second.bytes), it->second.failed};
}

bool ImageStore::StoreRetried(const std::string& key, ImageBytes bytes) {
  {
    std::unique_lock lock(mu_);
    auto it = pages_.find(key);
    // The chapter may have gone out of reach during the download: then the
    // bytes would stay in the store for good.
    if (it == pages_.end() || (!it->second.failed && it->second.refs == 0)) return false;
    // Storing also clears the failed mark, so ForRetry then reports the page as stored.
    storeLocked(it->first, it->second, std::move(bytes));
  }
  keepWithinTotal();
  return true;
}

// The thumbnail cap is copied under the thumbnails' own mutex, so PutThumbnail need not take mu_.
// Nothing is dropped here; lower limits take effect when something is next stored.
void ImageStore::SetLimits(Limits limits) {
  {
    std::lock_guard lock(thumb_mu_);
    thumb_cap_ = limits.thumbnail_bytes;
  }
  std::unique_lock lock(mu_);
  limits_ = limits;
}

ImageStore::Limits ImageStore::limits() const {
  std::shared_lock lock(mu_);
  return limits_;
}

void ImageStore::SetShownChapters(ShownChapters shown) {
  std::unique_lock lock(mu_);
  shown_ = std::move(shown);
}

std::shared_ptr<provider::ByteBudget> ImageStore::ChapterBudget() const {
  // Every call makes a new budget, so the downloads of one chapter must share the result of a
  // single call.
  return std::make_shared<provider::ByteBudget>(limits().chapter_bytes, "the chapter's images");
}

void ImageStore::dropBytesLocked(const std::string& key, Page& page) {
  if (!page.bytes) return;
  unlinkLocked(key, page.name);
  page_bytes_ -= page.bytes->size();
  keepFreedLocked(page);
  page.bytes.reset();
}

void ImageStore::keepWithinTotal() {
  ShownChapters shown;
  {
    std::shared_lock lock(mu_);
    // The usual case ends here, under the shared lock and without calling back.
    if (page_bytes_ <= limits_.total_bytes) return;
    shown = shown_;
  }
  // Asked without the lock: the callers' own locks come before this one.
  std::unordered_set<std::string> keep;
  if (shown)
    for (auto& ref : shown()) keep.insert(std::move(ref));

  // Other threads may have changed the store while no lock was held, so everything below is worked
  // out anew from the current entries.
  std::unique_lock lock(mu_);
  std::unordered_map<uint64_t, size_t> held;  // chapter number -> its pages' bytes
  for (const auto& [key, page] : pages_)
    if (page.bytes) held[page.chapter] += page.bytes->size();
  std::vector<std::pair<uint64_t, uint64_t>> order;  // (stored, number), oldest first
  for (const auto& [number, bytes] : held) {
    // A chapter with no reference cannot be recognised among the shown ones, so it may always be
    // dropped.
    const Chapter& chapter = chapters_[number];
    if (chapter.ref.empty() || !keep.contains(chapter.ref))
      order.emplace_back(chapter.stored, number);
  }
  std::sort(order.begin(), order.end());
  std::unordered_set<uint64_t> dropped;
  size_t left = page_bytes_;
  // With a limit of 100 and chapters of 60, 50 and 40 in order of storing, the first is dropped,
  // 90 is left and the loop stops.
  for (const auto& [stored, number] : order) {
    if (left <= limits_.total_bytes) break;
    dropped.insert(number);
    left -= held[number];
  }
  // Reached also when all that is held is shown: the total then stays above the limit.
  if (dropped.empty()) return;
  std::vector<ImageBytes> freed;
  // Pages a slot still names stay as failed ones: Retry fetches them anew.
  for (auto it = pages_.begin(); it != pages_.end();) {
    // Taken beforehand because tidyLocked may erase the current entry; erasing leaves iterators to
    // the others valid.
    auto next = std::next(it);
    Page& page = it->second;
    if (page.bytes && dropped.contains(page.chapter)) {
      dropBytesLocked(it->first, page);
      // The mark is set before tidying, while the chapter's entry with its reference is sure to
      // exist.
      if (page.refs > 0 && !page.pending)
        page.failed = FailedImage{page.address, chapters_[page.chapter].ref};
      tidyLocked(it);
    }
    it = next;
  }
  freed.swap(freed_);
  lock.unlock();
  giveBack(freed);
}

// Unknown keys and entries with no count are skipped, so a count never goes below zero. An image
// listed twice is lowered twice. A page still pending is erased too, and StoreLate then finds no
// entry and returns false.
void ImageStore::Release(std::span<const view::Image> images) {
  std::vector<ImageBytes> freed;
  std::unique_lock lock(mu_);
  for (const auto& img : images) {
    auto it = pages_.find(img.Path);
    if (it == pages_.end() || it->second.refs == 0) continue;
    if (--it->second.refs > 0) continue;
    eraseLocked(it);
  }
  // The bytes change hands under the lock but are freed after it, so that a large release or a
  // trim does not hold up other threads.
  freed.swap(freed_);
  lock.unlock();
  giveBack(freed);
}

void ImageStore::DropUnheld(std::span<const view::Image> images) {
  std::vector<ImageBytes> freed;
  std::unique_lock lock(mu_);
  for (const auto& img : images) {
    auto it = pages_.find(img.Path);
    if (it != pages_.end() && it->second.refs == 0) eraseLocked(it);
  }
  freed.swap(freed_);
  lock.unlock();
  giveBack(freed);
}

std::vector<std::string> ImageStore::Pending(std::span<const view::Image> images) const {
  std::vector<std::string> out;
  std::shared_lock lock(mu_);
  for (const auto& img : images)
    if (auto it = pages_.find(img.Path);
        it != pages_.end() && it->second.pending && !it->second.bytes)
      out.push_back(img.Path);
  return out;
}

ImageStore::Found ImageStore::Get(std::string_view key) const {
  // The result shares ownership of the bytes, so they stay valid for the caller even if the entry
  // is dropped right afterwards. As thumbnails come before file names, a title 12 hides a page
  // file named just "12".
  const std::string k(key);
  // A page's key, else a thumbnail's, else a file name; the two locks are
  // taken one after the other, never together.
  auto page = [&](bool by_name) -> std::optional<Found> {
    std::shared_lock lock(mu_);
    auto chapterOf = [&](const Page& p) {
      auto c = chapters_.find(p.chapter);
      return c == chapters_.end() ? std::string() : c->second.ref;
    };
    if (!by_name) {
      auto it = pages_.find(k);
      if (it == pages_.end()) return std::nullopt;
      return Found{.bytes = it->second.bytes,
                   .pending = !it->second.bytes && it->second.pending,
                   .kind = Found::Kind::kPage,
                   .chapter = chapterOf(it->second)};
    }
    auto it = names_.find(k);
    if (it == names_.end()) return std::nullopt;
    // The key is sure to be in pages_, since a page's link goes whenever its bytes do. If the
    // newest page of the name is dropped, the one stored before it answers again.
    const Page& p = pages_.at(it->second.back());
    return Found{.bytes = p.bytes, .kind = Found::Kind::kName, .chapter = chapterOf(p)};
  };
  if (auto found = page(false)) return std::move(*found);
  {
    std::lock_guard lock(thumb_mu_);
    if (auto it = thumbnails_.find(k); it != thumbnails_.end()) {
      // Splicing moves the list node to the front without invalidating the stored iterator.
      // Without bytes there is no node, and the iterator must not be touched.
      if (it->second.bytes) thumb_use_.splice(thumb_use_.begin(), thumb_use_, it->second.use);
      return {.bytes = it->second.bytes,
              .kind = Found::Kind::kThumbnail,
              .tag = it->second.tag,
              .declared_type = it->second.declared_type};
    }
  }
  if (auto found = page(true)) return std::move(*found);
  return {};
}

std::string ImageStore::ThumbnailKey(int64_t title_id) { return std::to_string(title_id); }

bool ImageStore::HasThumbnail(int64_t title_id) const {
  const std::string key = ThumbnailKey(title_id);
  std::lock_guard lock(thumb_mu_);
  return thumbnails_.contains(key);
}

void ImageStore::PutThumbnail(int64_t title_id, ImageBytes bytes) {
  if (!bytes) return;
  std::string key = ThumbnailKey(title_id);
  // Hashing reads all the bytes, so it is done before the lock is taken.
  std::string tag = ImageTag(*bytes);
  std::vector<ImageBytes> freed;  // let go of after the lock
  std::lock_guard lock(thumb_mu_);
  auto [it, added] = thumbnails_.try_emplace(key);
  Thumbnail& t = it->second;
  // A known thumbnail that has bytes leaves the total and the use list first, so it is not counted
  // or listed twice.
  if (t.bytes) {
    thumb_bytes_ -= t.bytes->size();
    thumb_use_.erase(t.use);
  }
  thumb_bytes_ += bytes->size();
  t.bytes = std::move(bytes);
  t.tag = std::move(tag);
  thumb_use_.push_front(std::move(key));
  t.use = thumb_use_.begin();
  // The one just stored stays, however large.
  while (thumb_bytes_ > thumb_cap_ && thumb_use_.size() > 1) {
    // With a cap of 100 and thumbnails of 60, 30 and 20, newest first, the last one goes and 90 is
    // left. Its entry stays with null bytes, its tag and its declared type.
    Thumbnail& old = thumbnails_.at(thumb_use_.back());
    thumb_bytes_ -= old.bytes->size();
    freed.push_back(std::move(old.bytes));
    thumb_use_.pop_back();
  }
}

void ImageStore::SetThumbnailType(int64_t title_id, std::string type) {
  const std::string key = ThumbnailKey(title_id);
  std::lock_guard lock(thumb_mu_);
  // An unknown title is ignored, so the thumbnail has to be stored before its type.
  if (auto it = thumbnails_.find(key); it != thumbnails_.end())
    it->second.declared_type = std::move(type);
}

void ImageStore::ForgetThumbnail(int64_t title_id) {
  const std::string key = ThumbnailKey(title_id);
  std::lock_guard lock(thumb_mu_);
  auto it = thumbnails_.find(key);
  // An entry with bytes stays: another thread may have stored the thumbnail since the caller
  // looked.
  if (it == thumbnails_.end() || it->second.bytes) return;
  thumbnails_.erase(it);
}

// The two halves are read one after the other, so the figures need not belong to the same moment.
// Thumbnails known only by their tag are not counted.
ImageStore::Totals ImageStore::Count() const {
  Totals t;
  {
    std::lock_guard lock(thumb_mu_);
    t.thumbnails = thumb_use_.size();
    t.thumbnail_bytes = thumb_bytes_;
  }
  std::shared_lock lock(mu_);
  t.chapters = chapters_.size();
  for (const auto& [key, page] : pages_) {
    if (!page.bytes) continue;
    ++t.pages;
    t.page_bytes += page.bytes->size();
    // The bytes' allocation, the key and name, the map node, the name's link
    // and the shared_ptr's block.
    t.page_memory += page.bytes->capacity() + key.capacity() + page.name.capacity() +
                     sizeof(Pages::value_type) + 16 + sizeof(std::string) + 32;
  }
  return t;
}

}  // namespace inkloom::server
