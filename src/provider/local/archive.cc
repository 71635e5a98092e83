/*
 * Lists the image pages of a chapter, reads its ComicInfo data and hands out page bytes, where the
 * chapter is either a plain folder or an archive read through libarchive. ListPages, ReadInfo and
 * ReadPages share no state: each walks the folder or opens the archive anew. What ties them
 * together is the page name, a "/"-separated relative path that ListPages returns and ReadPages
 * looks up again, so both pass archive entries through the same EntryName. An archive is read
 * forward only, entry by entry, and pages are recognised by their first bytes, not their
 * extension.
 */
#include "provider/local/archive.h"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/core.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <utility>

namespace inkloom::provider::local {
namespace {

namespace fs = std::filesystem;

// The first bytes read of an entry to learn whether it is an image.
constexpr size_t kPeekBytes = 32;

// Ties the libarchive handle to a unique_ptr, so that the many early returns below release it;
// archive_read_free also closes the file.
struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};
using Archive = std::unique_ptr<archive, ArchiveFree>;

Result<Archive> OpenArchive(const fs::path& path, const std::string& shown) {
  Archive a(archive_read_new());
  if (!a) return Fail(fmt::format("{}: out of memory", shown));
  // Only the format the file starts like is offered: with every format
  // registered, libarchive reads a zip through a slower path (a 60-page CBZ
  // took 2.3 times as long). Anything else may be a tar, compressed whole.
  char head[8] = {};
  // A file that cannot be opened leaves `head` all zero and falls through to the tar branch; the
  // open below then reports the error.
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    (void)std::fread(head, 1, sizeof head, f);
    std::fclose(f);
  }
  const std::string_view h(head, sizeof head);
  if (h.starts_with("PK")) {
    archive_read_support_format_zip(a.get());
  } else if (h.starts_with("Rar!")) {
    // Both RAR generations start with "Rar!", so both readers are offered and libarchive picks the
    // one that fits.
    archive_read_support_format_rar(a.get());
    archive_read_support_format_rar5(a.get());
  } else if (h.starts_with("7z\xBC\xAF\x27\x1C")) {
    archive_read_support_format_7zip(a.get());
  } else {
    archive_read_support_format_tar(a.get());
    archive_read_support_filter_all(a.get());
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 1 << 16) != ARCHIVE_OK)
    return Fail(fmt::format(
        "{}: not an archive that can be read ({})", shown,
        archive_error_string(a.get()) ? archive_error_string(a.get()) : "unknown format"));
  return a;
}

// Takes the message from the handle, so it must be called while `a` is alive and before another
// libarchive call replaces the text. libarchive may have no message, hence the fallback.
std::string ArchiveError(archive* a, const std::string& shown, std::string_view doing) {
  const char* e = archive_error_string(a);
  return fmt::format("{}: {} ({})", shown, doing, e ? e : "the archive is damaged");
}

// The entry's path with "\" as "/" and without "./" parts; an error for an
// absolute path or one with "..".
Result<std::string> EntryName(archive_entry* entry, const std::string& shown) {
  // The UTF-8 form is null when the stored name cannot be converted; the name as stored is used
  // then, and an entry without any name becomes "".
  const char* raw = archive_entry_pathname_utf8(entry);
  if (!raw) raw = archive_entry_pathname(entry);
  std::string name = raw ? raw : "";
  std::replace(name.begin(), name.end(), '\\', '/');
  // Tested after the backslashes are replaced, so "\x" is caught as "/x"; the colon test catches
  // drive paths such as "C:/x".
  if (name.starts_with('/') || (name.size() >= 2 && name[1] == ':'))
    return Fail(fmt::format("{}: the entry \"{}\" is an absolute path", shown, name));
  std::string clean;
  // Splits at each "/" and joins again what is left: "./a//b.png" gives the parts ".", "a", "",
  // "b.png" and so "a/b.png". A folder's trailing slash disappears the same way, and "./" alone
  // yields an empty name, which ListPages skips.
  for (size_t at = 0; at <= name.size();) {
    size_t slash = name.find('/', at);
    if (slash == std::string::npos) slash = name.size();
    const std::string_view e = std::string_view(name).substr(at, slash - at);
    if (e == "..")
      return Fail(fmt::format("{}: the entry \"{}\" points out of the archive", shown, name));
    if (!e.empty() && e != ".") {
      if (!clean.empty()) clean.push_back('/');
      clean += e;
    }
    at = slash + 1;
  }
  return clean;
}

// Tests every part of the path, since a junk folder rules out the files below it too. WalkFolder
// needs no such loop: it tests each name on the way down and never enters a junk folder.
bool HasJunk(std::string_view name) {
  for (size_t at = 0; at <= name.size();) {
    size_t slash = name.find('/', at);
    if (slash == std::string_view::npos) slash = name.size();
    if (IsJunkName(name.substr(at, slash - at))) return true;
    at = slash + 1;
  }
  return false;
}

// Compares the whole path without regard to case, so only a file at the top level matches:
// "COMICINFO.xml" does, "ch1/ComicInfo.xml" does not.
bool IsComicInfo(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower == "comicinfo.xml";
}

// Up to `max` bytes of the current entry; `whole` tells whether it ended
// there. An error when the archive cannot be read on.
Result<std::string> ReadEntry(archive* a, size_t max, bool& whole, const std::string& shown) {
  std::string out;
  char buf[1 << 16];
  whole = false;
  for (;;) {
    // Asks for one byte more than `max` to tell an entry that just fits from one that goes on.
    // With max = 32, an entry of 32 bytes gives 32, then 0, and is whole; a longer one reaches 33
    // and is cut back to 32 with `whole` false. `out` never exceeds `max` at this point, so at
    // least 1 byte is asked for.
    const size_t want = std::min(sizeof buf, max + 1 - out.size());
    const la_ssize_t n = archive_read_data(a, buf, want);
    if (n < 0) return Fail(ArchiveError(a, shown, "an entry cannot be read"));
    if (n == 0) {
      whole = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > max) {
      out.resize(max);
      return out;
    }
  }
}

// As ReadEntry, for a file on disk, again with one byte over `max` to detect a longer file. The
// buffer of max + 1 bytes is allocated up front whatever the file's size. The errors are bare
// phrases without a path; ReadPages adds the chapter and page.
Result<std::string> ReadFile(const fs::path& path, size_t max, bool& whole) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail("cannot be opened");
  std::string out(max + 1, '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // A file shorter than the buffer sets eofbit and failbit, which is the normal case here; only
  // badbit means a read error.
  if (in.bad()) return Fail("cannot be read");
  out.resize(static_cast<size_t>(in.gcount()));
  whole = out.size() <= max;
  if (!whole) out.resize(max);
  return out;
}

// Walks a chapter folder: every file below it (at most kMaxFolderDepth
// folders deep) with its path relative to `dir`, in natural order.
Status WalkFolder(const fs::path& dir, const std::string& prefix, const fs::path& library_root,
                  int depth, std::set<std::pair<dev_t, ino_t>>& seen,
                  std::vector<std::string>& files, const std::string& shown) {
  // stat follows links, so a linked folder is known by its target's device and inode, whatever
  // name led to it. `seen` is shared by the whole walk.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Fail(fmt::format("{}: no longer there", shown));
  if (!seen.emplace(st.st_dev, st.st_ino).second)
    return Fail(fmt::format("{}: the folder {} loops back into itself (a symbolic link)", shown,
                            prefix.empty() ? "." : prefix));
  std::error_code ec;
  std::vector<std::pair<std::string, bool>> entries;
  // The checks in the body reuse `ec`, but each `continue` runs increment, which sets it afresh. A
  // failed check thus skips one entry, while a failed increment ends the loop and is reported
  // below it.
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (IsJunkName(name)) continue;
    if (it->is_symlink(ec)) {
      // A link may point anywhere; it is followed only within the library.
      const fs::path target = fs::weakly_canonical(it->path(), ec);
      // With the library at /lib, a target /lib/a/b gives "a/b" and is followed; /other/x gives
      // "../other/x" and is skipped.
      const auto rel = target.lexically_relative(library_root);
      if (ec || rel.empty() || rel.begin()->string() == "..") continue;
    }
    const bool is_dir = it->is_directory(ec);
    if (ec) continue;
    entries.emplace_back(name, is_dir);
    // Counts this folder's entries together with the files already gathered, so a huge folder is
    // stopped while it is being listed, before it is sorted.
    if (entries.size() + files.size() > kMaxEntries)
      return Fail(fmt::format("{}: more than {} files", shown, kMaxEntries));
  }
  if (ec) return Fail(fmt::format("{}: cannot be listed ({})", shown, ec.message()));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return NaturalLess(a.first, b.first); });
  for (const auto& [name, is_dir] : entries) {
    const std::string rel = prefix.empty() ? name : prefix + "/" + name;
    if (is_dir) {
      // The chapter folder itself has depth 0. Folders beyond the limit are left out silently, not
      // reported as an error.
      if (depth >= kMaxFolderDepth) continue;
      if (auto st2 = WalkFolder(dir / name, rel, library_root, depth + 1, seen, files, shown); !st2)
        return st2;
    } else {
      files.push_back(rel);
    }
  }
  return {};
}

}  // namespace

Result<ChapterFiles> ListPages(const fs::path& path, const std::string& shown, bool folder,
                               const fs::path& library, size_t max_page) {
  ChapterFiles out;
  if (folder) {
    std::error_code ec;
    // WalkFolder compares resolved link targets with this root, so it must be resolved too;
    // otherwise a library reached through a link would seem to lie elsewhere.
    const fs::path root = fs::weakly_canonical(library, ec);
    std::set<std::pair<dev_t, ino_t>> seen;
    std::vector<std::string> files;
    if (auto st = WalkFolder(path, "", root, 0, seen, files, shown); !st)
      return std::unexpected(st.error());
    for (const std::string& rel : files) {
      bool whole = false;
      if (IsComicInfo(rel)) {
        auto xml = ReadFile(path / rel, kMaxComicInfoBytes, whole);
        // ComicInfo is optional: a file that cannot be read or exceeds the limit is ignored and
        // the pages are still listed. Cut-off XML is never parsed.
        if (xml && whole) out.info = ParseComicInfo(*xml);
        continue;
      }
      auto head = ReadFile(path / rel, kPeekBytes, whole);
      if (!head) continue;  // gone meanwhile, or unreadable: no page
      const auto kind = ImageKind(*head);
      if (!kind) continue;
      const auto size = fs::file_size(path / rel, ec);
      if (!ec && size > max_page)
        return Fail(fmt::format("{}: the page {} has {} bytes, more than the {} a page may have",
                                shown, rel, size, max_page));
      out.pages.push_back({rel, std::string(*kind)});
    }
    return out;
  }

  auto a = OpenArchive(path, shown);
  if (!a) return std::unexpected(a.error());
  archive_entry* entry = nullptr;
  size_t count = 0;
  for (;;) {
    const int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // libarchive's codes are negative and fall with severity, so ARCHIVE_WARN itself passes: the
    // entry is still usable.
    if (r < ARCHIVE_WARN) return Fail(ArchiveError(a->get(), shown, "the archive is damaged"));
    if (++count > kMaxEntries)
      return Fail(
          fmt::format("{}: more than {} entries; it is read no further", shown, kMaxEntries));
    auto name = EntryName(entry, shown);
    if (!name) return std::unexpected(name.error());
    // Comes before the encryption test, so an encrypted junk file does not make the chapter fail.
    // Any other encrypted file does, image or not, because its kind cannot be told without its
    // data.
    if (archive_entry_filetype(entry) != AE_IFREG || name->empty() || HasJunk(*name)) continue;
    if (archive_entry_is_encrypted(entry))
      return Fail(
          fmt::format("{}: the entry {} is encrypted, which the reader cannot open", shown, *name));
    bool whole = false;
    if (IsComicInfo(*name)) {
      auto xml = ReadEntry(a->get(), kMaxComicInfoBytes, whole, shown);
      if (!xml) return std::unexpected(xml.error());
      if (whole) out.info = ParseComicInfo(*xml);
      continue;
    }
    // Only the peeked bytes are taken; the next archive_read_next_header skips the rest of the
    // entry.
    auto head = ReadEntry(a->get(), kPeekBytes, whole, shown);
    if (!head) return std::unexpected(head.error());
    const auto kind = ImageKind(*head);
    if (!kind) continue;
    // Some archives do not state an entry's size. Such a page is listed here and meets its bound
    // in ReadPages, which counts the bytes actually read.
    if (archive_entry_size_is_set(entry) &&
        static_cast<uint64_t>(archive_entry_size(entry)) > max_page)
      return Fail(fmt::format("{}: the page {} states {} bytes, more than the {} a page may have",
                              shown, *name, archive_entry_size(entry), max_page));
    out.pages.push_back({std::move(*name), std::string(*kind)});
  }
  // Archive entries come in the order they were stored, while WalkFolder has already sorted its
  // files. Names that compare equal keep their stored order.
  std::stable_sort(out.pages.begin(), out.pages.end(), [](const PageEntry& x, const PageEntry& y) {
    return NaturalLess(x.name, y.name);
  });
  return out;
}

// Stops at the first usable ComicInfo, so unlike ListPages it need not go through all entries. No
// such file is a success with an empty optional; an error means the archive could not be read.
Result<std::optional<ComicInfo>> ReadInfo(const fs::path& path, const std::string& shown,
                                          bool folder) {
  if (folder) {
    bool whole = false;
    std::error_code ec;
    for (const char* name : {"ComicInfo.xml", "comicinfo.xml", "COMICINFO.XML"}) {
      if (!fs::is_regular_file(path / name, ec)) continue;
      auto xml = ReadFile(path / name, kMaxComicInfoBytes, whole);
      if (xml && whole) return std::optional<ComicInfo>(ParseComicInfo(*xml));
    }
    return std::optional<ComicInfo>();
  }
  auto a = OpenArchive(path, shown);
  if (!a) return std::unexpected(a.error());
  archive_entry* entry = nullptr;
  // Reaching kMaxEntries ends the search with an empty result, where ListPages returns an error.
  for (size_t count = 0; count < kMaxEntries; ++count) {
    const int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN) return Fail(ArchiveError(a->get(), shown, "the archive is damaged"));
    auto name = EntryName(entry, shown);
    if (!name) return std::unexpected(name.error());
    if (!IsComicInfo(*name) || archive_entry_is_encrypted(entry)) continue;
    bool whole = false;
    auto xml = ReadEntry(a->get(), kMaxComicInfoBytes, whole, shown);
    if (!xml) return std::unexpected(xml.error());
    if (whole) return std::optional<ComicInfo>(ParseComicInfo(*xml));
  }
  return std::optional<ComicInfo>();
}

// Reports each index of `names` once, with bytes or an error, until `each` returns false. A folder
// is read in the order of `names`; an archive is read in a single pass, so its pages arrive in
// stored order and the caller must go by the index.
void ReadPages(const fs::path& path, const std::string& shown, bool folder,
               std::span<const std::string> names, size_t max_bytes, const PageRead& each) {
  // Checks the bytes of one page and hands them on.
  auto hand = [&](size_t i, Result<std::string> bytes, bool whole) {
    // `whole` is false after a failed read as well, so `bytes` is tested first to keep the
    // original error.
    if (bytes && !whole)
      bytes = Fail(fmt::format("{}: the page {} is larger than the {} bytes a page may have", shown,
                               names[i], max_bytes));
    if (bytes && !ImageKind(*bytes))
      bytes = Fail(fmt::format("{}: the page {} is no image", shown, names[i]));
    return each(i, std::move(bytes));
  };
  if (folder) {
    for (size_t i = 0; i < names.size(); ++i) {
      bool whole = false;
      auto bytes = ReadFile(path / names[i], max_bytes, whole);
      if (!bytes)
        bytes = Fail(fmt::format("{}: the page {} {}", shown, names[i], bytes.error().message()));
      if (!hand(i, std::move(bytes), whole)) return;
    }
    return;
  }
  // One name may be asked for several times: {"a", "b", "a"} gives a → {0, 2}, b → {1}. The map
  // holds only what is still unreported, which fail_rest and the last loop rely on.
  std::map<std::string, std::vector<size_t>, std::less<>> wanted;
  for (size_t i = 0; i < names.size(); ++i) wanted[names[i]].push_back(i);
  auto fail_rest = [&](const Error& e) {
    for (const auto& [name, indices] : wanted)
      for (size_t i : indices)
        if (!each(i, std::unexpected(e))) return;
  };
  auto a = OpenArchive(path, shown);
  if (!a) return fail_rest(a.error());
  archive_entry* entry = nullptr;
  // Ends as soon as the last wanted page is found, sparing the rest of the archive.
  for (size_t count = 0; !wanted.empty() && count < kMaxEntries; ++count) {
    const int r = archive_read_next_header(a->get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r < ARCHIVE_WARN)
      return fail_rest(Error(ArchiveError(a->get(), shown, "the archive is damaged")));
    auto name = EntryName(entry, shown);
    if (!name) return fail_rest(name.error());
    auto it = wanted.find(*name);
    if (it == wanted.end() || archive_entry_filetype(entry) != AE_IFREG) continue;
    bool whole = false;
    auto bytes = ReadEntry(a->get(), max_bytes, whole, shown);
    // The indices are moved out and the name erased before anything is handed on, so a later
    // failure cannot report them a second time. If the archive holds two entries of this name, the
    // first one serves.
    std::vector<size_t> indices = std::move(it->second);
    wanted.erase(it);
    for (size_t k = 0; k < indices.size(); ++k) {
      // Every index but the last gets a copy and the last takes the bytes themselves, so a page
      // asked for once is never copied.
      Result<std::string> copy = k + 1 < indices.size() ? bytes : std::move(bytes);
      if (!hand(indices[k], std::move(copy), whole)) return;
    }
  }
  // Names still here matched no regular entry before the end of the archive or the entry limit.
  for (const auto& [name, indices] : wanted)
    for (size_t i : indices)
      if (!each(i, Fail(fmt::format("{}: the page {} is no longer in the archive", shown, name))))
        return;
}

}  // namespace inkloom::provider::local
