// The local library: comics the user keeps on this machine, read as one
// more source. The folder is INKLOOM_LIBRARY, else
// $XDG_DATA_HOME/Inkloom/library (~/.local/share/Inkloom/library); a missing
// folder is an empty library.
//
// Layout: one folder per title, each chapter a comic archive (.cbz/.zip,
// .cbr/.rar, .cb7/.7z, .cbt/.tar) or a folder of images; an archive at the
// top is a title of one volume. A cover.* or folder.* image in a title's
// folder is its cover, else the first page of its first chapter. Chapters
// are numbered from their ComicInfo.xml, else from their names (names.h),
// and ordered by number, else by natural order of names.
//
// Ids: titles and chapters are keyed in the id table by their path in the
// library as LibraryKey normalises it, so a title renamed from "One_Piece"
// to "One Piece" (or a chapter from .cbr to .cbz) keeps its records. The
// references carry the key: /local/title/<key>, /local/chapter/<key> (key
// escaped with EscapeKey), opened by the route /new/local/<kind>/<key>.
// Page images are addresses "local:/<key>/<n>.<kind>" that only this
// source reads (ImageReader), straight from the archive into memory. A
// title's cover is "local:/<key>/cover": a small JPEG (thumbnail.h) made
// from its cover image, else from the first page of its first chapter that
// decodes.
//
// Changes on disk are seen on the next look: each Catalog call compares the
// modification times of the folder and of each title (one stat each) with
// the last scan and reads again only what changed. A chapter's page list is
// kept while its file's time and size stay.
//
//   auto local = MakeLocal();                 // the folder the settings name
//   auto catalog = source.Catalog();          // titles, natural order
//
// Thread contract: every operation may be called from any thread at once;
// the scan state, the page lists and the thumbnails are guarded by one lock
// (mu_), held only while they are looked up or replaced, never while pages
// are read or thumbnails made.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "provider/local/archive.h"
#include "provider/provider.h"

namespace inkloom::provider::local {

struct Chapter {
  std::string key;   // LibraryKey of `path`
  std::string path;  // relative to the library folder, as on disk
  bool folder = false;
  std::string name;      // the file name without its extension
  std::string number;    // "" none
  std::string volume;    // "" none
  std::string title;     // ComicInfo's Title; "" none
  std::string language;  // ComicInfo's LanguageISO; "" none
  std::string series;    // ComicInfo's Series, Summary and Web
  std::string summary;
  std::string web;
};

struct Title {
  std::string key;
  std::string path;   // relative to the library folder
  std::string name;   // the folder's name, or the one-volume archive's series
  std::string cover;  // relative path of its cover.* image; "" none
  std::string description;
  std::vector<Chapter> chapters;  // oldest first
};

struct Catalog {
  bool missing = false;       // the folder is not there
  std::vector<Title> titles;  // natural order of their names
  // Files that could not be read, each a sentence naming the file.
  std::vector<std::string> problems;
  std::unordered_map<std::string, size_t> title_by_key;
  std::unordered_map<std::string, std::pair<size_t, size_t>> chapter_by_key;
};

class LocalSource final : public Provider {
 public:
  explicit LocalSource(std::filesystem::path folder);

  const std::filesystem::path& folder() const { return folder_; }
  // What start-up prints: "Local library: <folder>", and that it is not
  // there yet when it is missing.
  [[nodiscard]] std::string FolderLine() const;
  // The library as it is on disk now (see the header comment).
  [[nodiscard]] std::shared_ptr<const Catalog> Scan() const;
  [[nodiscard]] static std::string TitleRef(std::string_view key);
  [[nodiscard]] static std::string ChapterRef(std::string_view key);
  // The cover's address of a title (ThumbnailAddress by its key).
  [[nodiscard]] Result<std::string> CoverAddress(const Title& title) const;

  std::string_view Name() const override { return "Local library"; }
  std::string_view ShortName() const override { return "local"; }
  bool Accepts(std::string_view ref) const override;
  bool IsTitle(std::string_view ref) const override;
  std::optional<std::string> RouteReference(std::string_view kind,
                                            std::string_view id) const override;
  Result<OpenedChapter> OpenChapter(std::string_view ref, const ReadingChoices& choices) override;
  Result<std::string> Neighbour(std::string_view ref, bool next,
                                const ReadingChoices& choices) override;
  Result<ChapterRecord> Record(std::string_view ref, const ReadingChoices& choices) override;
  std::string TitleReferenceForKey(std::string_view key) const override;
  std::string TitleKey(std::string_view title_ref) const override;
  bool ListsEveryLanguage() const override { return true; }
  Result<std::string> FirstChapter(std::string_view title_ref,
                                   const ReadingChoices& choices) override;
  Result<std::string> ThumbnailAddress(std::string_view title_ref) override;
  Result<std::optional<std::string>> NewestNumber(std::string_view title_ref,
                                                  const ReadingChoices& choices) override;
  Result<TitleListing> ListChapters(std::string_view title_ref,
                                    const ReadingChoices& choices) override;
  ImageReader Reader() const override;

 private:
  struct Stamp {
    int64_t mtime_ns = -1;
    int64_t size = -1;
    ino_t inode = 0;
    bool operator==(const Stamp&) const = default;
  };
  struct CachedTitle {
    Stamp stamp;
    Title title;
    std::vector<std::string> problems;
    std::map<std::string, std::pair<Stamp, Chapter>> chapters;  // by path
  };
  struct CachedPages {
    Stamp stamp;
    std::shared_ptr<const ChapterFiles> files;
  };
  struct CachedThumbnail {
    std::string cover;    // the title's cover file then; "" none
    std::string chapter;  // its first chapter then; "" none
    Stamp cover_stamp = {};
    Stamp chapter_stamp = {};
    std::shared_ptr<const std::string> bytes = {};
  };

  static Stamp StampOf(const std::filesystem::path& path);
  CachedTitle ScanTitle(const std::string& rel, const Stamp& stamp, const CachedTitle* old) const;
  Chapter ReadChapter(const std::string& rel, bool folder,
                      std::vector<std::string>& problems) const;
  // The chapter of a reference in the catalog, with its title; an error
  // says that the file is gone.
  struct Found {
    std::shared_ptr<const Catalog> catalog;
    const Title* title = nullptr;
    const Chapter* chapter = nullptr;
  };
  Result<Found> FindChapter(std::string_view ref) const;
  Result<Found> FindTitle(std::string_view ref) const;
  Result<std::shared_ptr<const ChapterFiles>> Pages(const Chapter& chapter) const;
  // The title's cover made small; a GIF or AVIF cover of at most
  // `max_bytes` as it is. Kept while its files stay as they are.
  Result<std::string> Thumbnail(const Title& title, size_t max_bytes) const;
  Result<std::string> MakeCover(const Title& title, size_t max_bytes) const;
  void ReadImages(std::span<const std::string> addresses, size_t max_bytes,
                  const ImageReadEnded& each) const;

  const std::filesystem::path folder_;
  // Caches of what is on disk: the source's operations are logically const.
  mutable std::mutex mu_;  // guards everything below
  mutable Stamp root_stamp_;
  mutable std::map<std::string, CachedTitle> titles_;  // by path relative to the folder
  mutable std::shared_ptr<const Catalog> catalog_;
  mutable std::unordered_map<std::string, CachedPages> pages_;           // by chapter key
  mutable std::unordered_map<std::string, CachedThumbnail> thumbnails_;  // by title key
};

// The local library at the folder the settings name.
[[nodiscard]] Result<std::shared_ptr<Provider>> MakeLocal();

// The folder the settings name (INKLOOM_LIBRARY, XDG_DATA_HOME, HOME).
[[nodiscard]] std::filesystem::path LibraryFolder();

}  // namespace inkloom::provider::local
