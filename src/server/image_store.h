// The in-memory image buffer: the page images of the chapters in reach and
// the library's thumbnails, served to the browser from memory.
//
//   auto load = store.StartChapter(ref, urls);     // load.keys(): "c5f3a0e91b27-0.webp", ...
//   ... downloads ...
//   store.AddChapter(load, pages, /*hold=*/true);  // counted for a view model
//   auto found = store.Get("c5f3a0e91b27-0.webp"); // bytes, or pending
//   store.Release(vm.Images);                       // gone once no view model names them
//
// Every page image is kept under a key of its own chapter: the number the
// store hands the chapter, the page's index and the file's extension. Sites
// that number their files (a folder of 001.jpg ...) give many chapters the
// same file names; a key by file name alone would show one chapter's pages
// in another. A chapter keeps its number while any of its pages is in the
// store, so that sessions reading the same chapter share its bytes; once
// none is, a later load gets a new one. The file name still reaches the most
// recently stored page of that name (an alias for addresses made before keys
// were per chapter). Thumbnails are kept under their title id in decimal.
//
// Thumbnails are bounded by `Limits::thumbnail_bytes`: past it, the one used
// longest ago leaves memory but stays known by its tag, and the image route
// reads it back from the database (Get says so); a library of thousands of
// titles does not keep every thumbnail in memory for the life of the process.
//
// Letting go of many page images (a chapter out of reach, a session ended)
// hands the freed memory back to the system, so that the process shrinks
// to about its size before the chapters were read.
//
// Page images are bounded twice. The downloads of one chapter may hold
// `Limits::chapter_bytes` between them (the caller passes ChapterBudget() to
// them). All page images together may hold `Limits::total_bytes`: past it,
// whole chapters lose their bytes, the one stored longest ago first, never one
// a reader shows (ShownChapters: the store asks its callers, so it needs no
// knowledge of sessions). Their pages are marked failed, so that a viewer that
// gets there offers to fetch them again.
//
// Thread-safe: every member may be called from any thread at once. Its lock
// is a leaf: nothing else is taken while it is held (the ShownChapters
// callback runs without it).
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <random>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "provider/http_client.h"
#include "view/viewmodels.h"

namespace inkloom::server {

using ImageBytes = std::shared_ptr<const std::string>;

// A page image that failed to download, kept while a view model names its key.
struct FailedImage {
  std::string address;  // where it was last asked for
  std::string chapter;  // the reference of its chapter (which site to ask)
};

// The last path element of an image's address, computed on the text alone
// (the file name a page's alias answers to). Trailing slashes go, then
// everything up to the last slash; "" gives "." and an address of slashes
// only gives "/".
std::string PageImageKey(std::string_view address);

class ImageStore {
 public:
  // One page of a chapter as AddChapter takes it, in page order.
  struct NewPage {
    ImageBytes bytes;                     // null: not in
    bool pending = false;                 // still downloading after its chapter opened
    std::optional<FailedImage> failed{};  // kept for Retry (held pages only)
  };

  // A chapter's pages on their way into the store, from StartChapter to
  // AddChapter; the chapter keeps its number meanwhile. Dropped without
  // AddChapter (an open given up), it stores nothing.
  class ChapterLoad {
   public:
    ChapterLoad(ChapterLoad&& other) noexcept;
    ChapterLoad& operator=(ChapterLoad&&) = delete;
    ~ChapterLoad();
    // One per address, in page order.
    const std::vector<std::string>& keys() const { return keys_; }

   private:
    friend class ImageStore;
    ChapterLoad(ImageStore* store, uint64_t number, std::vector<std::string> keys,
                std::vector<std::string> names, std::vector<std::string> addresses);
    ImageStore* store_;  // null once added (or moved from)
    uint64_t number_;
    std::vector<std::string> keys_;
    std::vector<std::string> names_;      // the file names (PageImageKey)
    std::vector<std::string> addresses_;  // as given
  };

  // What the image route finds under a key.
  struct Found {
    enum class Kind {
      kNone,
      kPage,       // a page's key: these bytes for good
      kName,       // a file name: the page of that name stored last
      kThumbnail,  // a title's thumbnail
    };
    ImageBytes bytes;      // null: nothing stored (a thumbnail: in the database only)
    bool pending = false;  // not yet in, still on its way
    Kind kind = Kind::kNone;
    std::string chapter{};  // a page's: the reference of its chapter
    std::string tag{};      // a thumbnail's: ImageTag of its bytes
    // A thumbnail's: the type its site declares for it ("" none), once
    // SetThumbnailType told it.
    std::optional<std::string> declared_type{};
  };
  // What Retry finds under a key.
  struct RetryTarget {
    bool stored = false;  // the bytes are in already
    std::optional<FailedImage> failed;
  };

  // Bounds on the page images' bytes (Totals::page_bytes); thumbnails are
  // not counted.
  struct Limits {
    size_t chapter_bytes = size_t{512} << 20;  // one chapter's downloads
    size_t total_bytes = size_t{1536} << 20;   // every chapter's pages
    // The thumbnails kept in memory (a menu of 1,500 of 30 KB or so).
    size_t thumbnail_bytes = size_t{48} << 20;
  };
  // The references of the chapters that readers show now (sessions'
  // current slots); called without the store's lock, from the thread
  // that stored the bytes that passed the total.
  using ShownChapters = std::function<std::vector<std::string>()>;

  ImageStore();
  ImageStore(const ImageStore&) = delete;
  ImageStore& operator=(const ImageStore&) = delete;

  void SetLimits(Limits limits);
  [[nodiscard]] Limits limits() const;
  // Set once, before any chapter is stored; without it no chapter counts
  // as shown.
  void SetShownChapters(ShownChapters shown);
  // A budget of Limits::chapter_bytes for the downloads of one chapter
  // (DownloadOptions::budget).
  [[nodiscard]] std::shared_ptr<provider::ByteBudget> ChapterBudget() const;

  // Starts storing the pages of the chapter `chapter` (its reference; ""
  // for pages of no chapter, which get a number of their own) found at
  // `addresses`. Their keys: "c" and the chapter's number in 12 hex digits,
  // "-", the page index and the extension of the address's file name
  // ("c5f3a0e91b27-3.webp"). The number is the one the chapter holds, else
  // one never handed out before by this store (nor, but by chance, by an
  // earlier run: it is random). The store must outlive the load.
  [[nodiscard]] ChapterLoad StartChapter(std::string_view chapter,
                                         std::span<const std::string> addresses);
  // Stores the chapter's pages, one per key of `load`, in one hold of the
  // lock: the bytes of those in, the pending and failed marks of the others.
  // With `hold`, each page's count rises by one (see Release).
  void AddChapter(ChapterLoad& load, std::span<NewPage> pages, bool hold);
  // A page that arrived after its chapter opened: no longer pending, and
  // stored while a view model still names it; whether it was stored.
  bool StoreLate(const std::string& key, ImageBytes bytes);
  // A pending page that finally failed: marked for Retry while a view model
  // still names it.
  void FailLate(const std::string& key, FailedImage failed);
  // Whether Retry has anything to do for the key, and where to ask.
  [[nodiscard]] RetryTarget ForRetry(const std::string& key) const;
  // Stores a page fetched again by Retry; false when no view model names
  // the key any more (its chapter went out of reach meanwhile).
  bool StoreRetried(const std::string& key, ImageBytes bytes);

  // Lowers each image's count; one that drops to zero leaves the store.
  void Release(std::span<const view::Image> images);
  // Drops the images that no view model names (counted ones stay until
  // Release lets go of them).
  void DropUnheld(std::span<const view::Image> images);
  // The keys of `images` still on their way, in list order.
  [[nodiscard]] std::vector<std::string> Pending(std::span<const view::Image> images) const;

  // The image route's look-up: a page key, a thumbnail key, else a file
  // name (the bytes of the page of that name stored last, of those still in).
  [[nodiscard]] Found Get(std::string_view key) const;

  // Thumbnails: in memory up to the cap, the rest known by their tag.
  static std::string ThumbnailKey(int64_t title_id);
  // Whether the thumbnail is in memory or was and is in the database.
  [[nodiscard]] bool HasThumbnail(int64_t title_id) const;
  // Stores the thumbnail as the one used last; past the cap, the ones used
  // longest ago leave memory.
  void PutThumbnail(int64_t title_id, ImageBytes bytes);
  // The thumbnail was not in the database after all: no longer known.
  void ForgetThumbnail(int64_t title_id);
  // The Content-Type the title's site declares for its images ("": the type
  // of the bytes), kept with the thumbnail so that its site is looked up once.
  void SetThumbnailType(int64_t title_id, std::string type);

  // What is held, for tests and benchmarks.
  struct Totals {
    size_t pages = 0;       // page entries with bytes
    size_t thumbnails = 0;  // thumbnail entries
    size_t chapters = 0;    // chapters holding a number
    // The page bytes with the keys, names, nodes and shared blocks that keep
    // them (an estimate of the memory the page images take).
    size_t page_memory = 0;
    size_t page_bytes = 0;       // the page images' bytes alone, as Limits counts them
    size_t thumbnail_bytes = 0;  // of the thumbnails in memory
  };
  [[nodiscard]] Totals Count() const;

 private:
  struct Page {
    uint64_t chapter = 0;  // its number
    std::string name;
    std::string address;  // where it was fetched from (for Retry once dropped)
    ImageBytes bytes;
    int refs = 0;  // view models held by session slots that name the key
    bool pending = false;
    std::optional<FailedImage> failed;
  };
  using Pages = std::unordered_map<std::string, Page>;
  // A chapter while it holds a number.
  struct Chapter {
    std::string ref;      // "" for pages of no chapter
    size_t pages = 0;     // its entries in pages_
    int loading = 0;      // its ChapterLoads not yet added
    uint64_t stored = 0;  // when its pages were last added (stored_ then)
  };

  // Sets the page's bytes and makes it the one its name reaches.
  void storeLocked(const std::string& key, Page& page, ImageBytes bytes);
  // Erases the page and its name's link to it.
  void eraseLocked(Pages::iterator it);
  // Erases the page when nothing is left of it.
  void tidyLocked(Pages::iterator it);
  void unlinkLocked(const std::string& key, const std::string& name);
  // The chapter gives up its number once it has neither pages nor loads.
  void tidyChapterLocked(uint64_t number);
  // A ChapterLoad dropped before AddChapter.
  void endLoad(uint64_t number);
  // The page loses its bytes (the only place bytes leave but erase).
  void dropBytesLocked(const std::string& key, Page& page);
  // Past Limits::total_bytes: chapters that no reader shows lose their
  // bytes, oldest first, until the pages fit. Takes the lock itself.
  void keepWithinTotal();
  // The bytes of an erased page, let go of after the lock (see GiveBack).
  void keepFreedLocked(Page& page);
  // Lets go of the bytes kept by keepFreedLocked and, when they were many,
  // hands the memory back to the system. Called without the lock.
  void giveBack(std::vector<ImageBytes>& freed);

  struct Thumbnail {
    ImageBytes bytes;  // null: in the database only
    std::string tag;
    std::list<std::string>::iterator use;  // into thumb_use_, while bytes
    std::optional<std::string> declared_type;
  };

  mutable std::shared_mutex mu_;  // guards everything below
  // Page key -> the page. An entry lives while it has bytes, a count, or a
  // pending or failed mark.
  Pages pages_;
  // File name -> the keys of the stored pages of that name, oldest first.
  std::unordered_map<std::string, std::vector<std::string>> names_;
  // Number -> its chapter.
  std::unordered_map<uint64_t, Chapter> chapters_;
  // Chapter reference -> its number, for the chapters of a reference.
  std::unordered_map<std::string, uint64_t> numbers_;
  // Freed page bytes not yet let go of (see keepFreedLocked).
  std::vector<ImageBytes> freed_;

  // Thumbnails have a lock of their own: a look-up makes one the most
  // recently used, which the pages' shared lock would not allow. Never held
  // with mu_.
  mutable std::mutex thumb_mu_;  // guards thumbnails_, thumb_use_, thumb_bytes_, thumb_cap_
  // Title id in decimal -> its thumbnail.
  std::unordered_map<std::string, Thumbnail> thumbnails_;
  mutable std::list<std::string> thumb_use_;  // keys of those in memory, used last first
  size_t thumb_bytes_ = 0;
  size_t thumb_cap_ = Limits{}.thumbnail_bytes;
  // Every chapter number handed out by this store, and their source.
  std::unordered_set<uint64_t> issued_;
  std::mt19937_64 random_;
  Limits limits_;
  ShownChapters shown_;
  size_t page_bytes_ = 0;  // of every page's bytes
  uint64_t stored_ = 0;    // AddChapter calls so far
};

}  // namespace inkloom::server
