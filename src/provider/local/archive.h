// The files of a chapter: a comic archive read through libarchive (zip,
// rar, 7z, tar; nothing is extracted to disk) or a folder of images. Pages
// are the entries whose first bytes are an image, in natural order of their
// path inside the chapter; junk (names.h IsJunkName) is left out.
//
//   auto pages = ListPages("/lib/Title/c01.cbz", "Title/c01.cbz");
//   ReadPages(path, "Title/c01.cbz", true, {(*pages)[0].name}, kMaxImageBytes,
//             [](size_t i, Result<std::string> bytes) { ...; return true; });
//
// Every read is bounded: at most kMaxEntries entries are looked at, an
// entry is never read past the cap it is read with (whatever its header
// states), ComicInfo.xml past kMaxComicInfoBytes is ignored. An entry named
// with ".." or an absolute path makes the whole archive an error: such a
// file was made to escape a folder it is unpacked into. Errors name the
// file by the `shown` name the caller gives (its path in the library).
//
// Thread contract: free functions, safe from any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "provider/local/names.h"

namespace inkloom::provider::local {

inline constexpr size_t kMaxEntries = 10000;
inline constexpr size_t kMaxComicInfoBytes = 1 << 20;
// How deep the folders below a chapter folder are walked.
inline constexpr int kMaxFolderDepth = 4;

struct PageEntry {
  std::string name;  // the entry's path in the archive, or the file's below the folder
  std::string kind;  // "jpg", "png", ... (ImageKind of its first bytes)
};

struct ChapterFiles {
  std::vector<PageEntry> pages;
  std::optional<ComicInfo> info;  // from its ComicInfo.xml
};

// The pages of an archive (`folder` false) or a folder of images, and its
// ComicInfo.xml. `max_page` is the image cap: a page whose stated size is
// larger fails the chapter. Folder walks never leave `library` (symlinks
// that point out of it are skipped) and fail on a symlink loop.
[[nodiscard]] Result<ChapterFiles> ListPages(const std::filesystem::path& path,
                                             const std::string& shown, bool folder,
                                             const std::filesystem::path& library, size_t max_page);

// Only the ComicInfo.xml of an archive or folder (the library's scan): no
// page is read.
[[nodiscard]] Result<std::optional<ComicInfo>> ReadInfo(const std::filesystem::path& path,
                                                        const std::string& shown, bool folder);

// Called with each page as it is read, by its index in `names`; false stops
// the reading (the pages not read yet are not reported).
using PageRead = std::function<bool(size_t index, Result<std::string> bytes)>;

// Reads the entries `names` (as ListPages gave them) in one pass, each at
// most `max_bytes`; one that is missing or larger, or whose bytes are no
// image, is an error naming the file and the entry.
void ReadPages(const std::filesystem::path& path, const std::string& shown, bool folder,
               std::span<const std::string> names, size_t max_bytes, const PageRead& each);

}  // namespace inkloom::provider::local
