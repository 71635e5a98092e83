// Chapters kept as comic archives: one CBZ (a zip whose pages are stored,
// not recompressed) per chapter, with a ComicInfo.xml that other comic
// readers and the local library read its numbers and names from.
//
//   ChapterInfo info{.series = "Moonlit Harbor", .number = "12.5", .volume = "1"};
//   auto path = WriteCbz(library / TitleFolderName(info.series),
//                        ChapterFileName(info), pages, info);
//   if (!path) ... path.error().message() says what failed, in words
//
// Pure functions; safe from any thread. WriteCbz touches only the folder it
// is given, and only under names of its own until the archive is whole.
#pragma once

#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace inkloom::downloads {

// The final name was taken by a file this writer did not write.
inline constexpr ErrorId kNameClash{"a file of that name is already there"};
// The folder cannot be made or written (permissions, read-only, no space).
inline constexpr ErrorId kWriteFailed{"the chapter's file could not be written"};
// A page's bytes are no image the reader knows.
inline constexpr ErrorId kNotAnImage{"a page is not an image"};

// What a chapter's ComicInfo.xml says of it; "" leaves a field out.
struct ChapterInfo {
  std::string series = {};      // the title's name
  std::string number = {};      // "12.5"
  std::string volume = {};      // "1"
  std::string title = {};       // the chapter's own title
  std::string language = {};    // "en", "pt-br"
  std::string web = {};         // the chapter's address on its site
  std::string translator = {};  // the groups, joined by ", "
};

// The ComicInfo.xml of a chapter of `pages` pages, every text escaped.
[[nodiscard]] std::string ComicInfoXml(const ChapterInfo& info, size_t pages);

// The file name extension of an image from its leading bytes ("jpg", "png",
// "webp", "gif", "avif"); "" for bytes that are no image.
[[nodiscard]] std::string_view ImageExtension(std::string_view bytes);

// The longest file name the writer makes, in bytes: ext4 and most others
// take 255, and the temporary name adds a few.
inline constexpr size_t kMaxNameBytes = 230;

// `name` made a safe file name on every common file system: no "/" or "\",
// none of <>:"|?*, no control characters or invalid UTF-8 (each becomes
// "_"), no leading or trailing spaces or trailing dots, no reserved Windows
// device name (CON, NUL, COM1, ... get a "_" before them), at most
// `max_bytes` long without splitting a character, never empty ("_").
[[nodiscard]] std::string SafeFileName(std::string_view name, size_t max_bytes = kMaxNameBytes);

// The folder of a title in the library: its name made safe.
[[nodiscard]] std::string TitleFolderName(std::string_view series);

// "<Series> - Vol.1 Ch.12.5 - <chapter title>.cbz", leaving out what is
// unknown ("<Series> - Ch.3.cbz", "<Series> - Oneshot.cbz"), made safe; a
// long name loses the end of the chapter's title first, then of the series.
[[nodiscard]] std::string ChapterFileName(const ChapterInfo& info);

// Writes `pages` (in order, named 001.<ext>, 002.<ext>, ... with their real
// extension) and the ComicInfo.xml into `folder`/`file_name`, making the
// folder when missing. The archive is written under a temporary name in the
// same folder, synced, and renamed only when whole, without replacing a
// file of that name (kNameClash); on any failure nothing of it is left. A
// page that is no image fails it (kNotAnImage). Gives the archive's path.
[[nodiscard]] Result<std::filesystem::path> WriteCbz(const std::filesystem::path& folder,
                                                     const std::string& file_name,
                                                     std::span<const std::string> pages,
                                                     const ChapterInfo& info);

// A chapter's archive written a page at a time, as its pages arrive, with
// the guarantees of WriteCbz: under a temporary name until Finish syncs it
// and renames it without replacing; dropped unfinished (a failed page, a
// failed write, a cancel), nothing of it is left.
//
//   auto writer = CbzWriter::Open(folder, file_name, pages.size());
//   for (...) (*writer)->Add(page);           // in page order
//   auto path = (*writer)->Finish(info);
class CbzWriter {
 public:
  // Makes the folder when missing and the temporary file; kNameClash when
  // the final name is taken already. `pages` sets the names' width.
  [[nodiscard]] static Result<std::unique_ptr<CbzWriter>> Open(const std::filesystem::path& folder,
                                                               const std::string& file_name,
                                                               size_t pages);
  ~CbzWriter();
  CbzWriter(const CbzWriter&) = delete;
  CbzWriter& operator=(const CbzWriter&) = delete;

  // Writes the next page (kNotAnImage for bytes that are no image).
  [[nodiscard]] Status Add(std::string_view page);
  // Writes the ComicInfo.xml, syncs and renames; gives the archive's path.
  [[nodiscard]] Result<std::filesystem::path> Finish(const ChapterInfo& info);
  size_t written() const { return written_; }

 private:
  struct Parts;
  CbzWriter(std::filesystem::path folder, std::filesystem::path final_path, size_t width,
            std::unique_ptr<Parts> parts);

  const std::filesystem::path folder_;
  const std::filesystem::path final_path_;
  const size_t width_;
  std::unique_ptr<Parts> parts_;  // the temporary file and the archive on it
  size_t written_ = 0;
};

// Whether `name` is one of the temporary names WriteCbz writes under
// (".<name>.XXXXXX.part"): left by a process that was killed mid-write.
[[nodiscard]] bool IsTemporaryName(std::string_view name);

}  // namespace inkloom::downloads
