/*
 * Packs a chapter's page images and a ComicInfo.xml into a zip archive, and derives the file names
 * for it. CbzWriter::Open makes a hidden temporary file with an archive on it, Add appends pages
 * in call order, and Finish adds the metadata, syncs the file and renames it to its final name.
 * Finish must be the last call; a writer destroyed before it succeeds removes its temporary file.
 * WriteCbz drives these calls for pages already in memory. The name functions replace unsuitable
 * bytes first, then cut at a character boundary and trim what the cut exposes.
 */
#include "downloads/cbz.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <system_error>

#include "web/safe_headers.h"

namespace inkloom::downloads {
namespace {

namespace fs = std::filesystem;

// XML 1.0 has no place for most control characters, even escaped: they go.
void AppendXmlText(std::string& out, std::string_view text) {
  for (char ch : text) {
    // Unsigned, because where char is signed every byte of a multi-byte UTF-8 character would be
    // negative, pass the c < 0x20 test below and be dropped.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&apos;";
        break;
      default:
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r') break;
        out += ch;
    }
  }
}

// Empty text writes no element at all. Only the text is escaped, so `name` must already be a valid
// XML name.
void AppendElement(std::string& out, std::string_view name, std::string_view text) {
  if (text.empty()) return;
  out += fmt::format("  <{}>", name);
  AppendXmlText(out, text);
  out += fmt::format("</{}>\n", name);
}

// The length of the UTF-8 character starting at s[i], 0 when it is not a
// valid one (a stray continuation byte, an overlong form, a surrogate).
size_t Utf8Length(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = 0;
  uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0)
    n = 2, cp = c & 0x1F;
  else if ((c & 0xF0) == 0xE0)
    n = 3, cp = c & 0x0F;
  else if ((c & 0xF8) == 0xF0)
    n = 4, cp = c & 0x07;
  else
    return 0;
  // A character cut off by the end of the text is invalid too; this check also keeps the loop
  // below inside `s`.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    const auto cc = static_cast<unsigned char>(s[i + k]);
    if ((cc & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (cc & 0x3F);
  }
  // The least code point that needs n bytes, indexed by n; a smaller one is an overlong form. C3
  // A9 gives (0x03 << 6) | 0x29 = 0xE9, at least 0x80, so the length is 2; C0 80 gives 0 and is
  // refused.
  static constexpr uint32_t kLeast[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

bool IsReservedDeviceName(std::string_view name) {
  // Windows refuses these with any extension ("NUL.cbz"), in any case.
  std::string stem(name.substr(0, name.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL"})
    if (stem == r) return true;
  // The size test makes stem[3] readable and lets longer names such as "COM10" through.
  if (stem.size() == 4 && (stem.starts_with("COM") || stem.starts_with("LPT")) && stem[3] >= '0' &&
      stem[3] <= '9')
    return true;
  return false;
}

void TrimEnd(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
}

// `s` cut to at most `max_bytes` at a character boundary (s is valid UTF-8).
std::string CutUtf8(std::string s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  // s[end] is the first byte to go. While it is a continuation byte, its character began earlier
  // and must go whole: "aé" is 3 bytes, and cut to 2 it steps back from A9 to C3 and leaves "a".
  size_t end = max_bytes;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  s.resize(end);
  return s;
}

struct ArchiveWriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// The temporary file: removed on destruction unless Keep() was called.
class TempFile {
 public:
  TempFile(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    // Runs on every early return of the writer, so a failed archive leaves neither an open
    // descriptor nor a file.
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  int fd() const { return fd_; }
  const fs::path& path() const { return path_; }
  [[nodiscard]] Status Close() {
    // The descriptor is given up before the result is known: after a failed close the destructor
    // must not close the same number again, which another thread may have been handed by then.
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return Fail(fmt::format("close: {}", std::strerror(errno)));
    return {};
  }
  void Keep() { kept_ = true; }

 private:
  fs::path path_;
  int fd_;
  bool kept_ = false;
};

std::unexpected<Error> WriteError(const fs::path& path, std::string_view doing, int err) {
  return std::unexpected(
      Error(kWriteFailed, fmt::format("{}: {} ({})", path.string(), doing, std::strerror(err))));
}

// `shown` is used only in error messages: callers pass the final path, which means more to a
// reader than the temporary one.
Status AddEntry(archive* a, const std::string& name, std::string_view bytes,
                const fs::path& shown) {
  std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
  archive_entry_set_pathname_utf8(entry.get(), name.c_str());
  archive_entry_set_filetype(entry.get(), AE_IFREG);
  archive_entry_set_perm(entry.get(), 0644);
  // The size is set before the header is written, and a write that takes fewer bytes than that
  // counts as a failure.
  archive_entry_set_size(entry.get(), static_cast<la_int64_t>(bytes.size()));
  archive_entry_set_mtime(entry.get(), ::time(nullptr), 0);
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK ||
      (!bytes.empty() &&
       archive_write_data(a, bytes.data(), bytes.size()) != static_cast<la_ssize_t>(bytes.size())))
    return std::unexpected(Error(
        kWriteFailed, fmt::format("{}: writing {} failed ({})", shown.string(), name,
                                  archive_error_string(a) ? archive_error_string(a) : "unknown")));
  return {};
}

// Renames without replacing: a file someone else put there stays.
Status RenameNoReplace(const fs::path& from, const fs::path& to) {
  // A plain rename would silently replace an existing file. With the flag the kernel checks and
  // renames in one step, so a file that appeared after Open's check is still kept.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  if (err == EINVAL || err == ENOSYS) {
    // A file system without the flag: a hard link fails the same way on a
    // name that is taken.
    if (::link(from.c_str(), to.c_str()) == 0) {
      ::unlink(from.c_str());
      return {};
    }
    err = errno;
  }
  if (err == EEXIST)
    return std::unexpected(
        Error(kNameClash, fmt::format("{}: a file of that name is already there", to.string())));
  return WriteError(to, "rename failed", err);
}

// Called when the archive already has its final name, so a failure here is not reported as a
// failed write.
void SyncFolder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // the rename is durable once the folder is; best effort
  ::close(fd);
}

}  // namespace

std::string ComicInfoXml(const ChapterInfo& info, size_t pages) {
  std::string out =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
      "<ComicInfo xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
      "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">\n";
  AppendElement(out, "Title", info.title);
  AppendElement(out, "Series", info.series);
  AppendElement(out, "Number", info.number);
  AppendElement(out, "Volume", info.volume);
  AppendElement(out, "Web", info.web);
  // Never empty, so this element is written even for 0 pages.
  AppendElement(out, "PageCount", fmt::format("{}", pages));
  AppendElement(out, "LanguageISO", info.language);
  AppendElement(out, "ScanInformation", info.translator);
  AppendElement(out, "Translator", info.translator);
  out += "</ComicInfo>\n";
  return out;
}

std::string_view ImageExtension(std::string_view bytes) {
  const auto type = web::ImageType(bytes);
  if (!type) return {};
  // The other types use the part after the slash: "image/png" gives "png".
  if (*type == "image/jpeg") return "jpg";
  return type->substr(type->find('/') + 1);
}

std::string SafeFileName(std::string_view name, size_t max_bytes) {
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    const size_t n = Utf8Length(name, i);
    if (n == 0) {
      out += '_';
      // Only one byte is skipped, so a valid character right after a bad byte survives.
      ++i;
      continue;
    }
    const auto c = static_cast<unsigned char>(name[i]);
    if (n == 1 && (c < 0x20 || c == 0x7f || std::strchr("/\\<>:\"|?*", c)))
      out += '_';
    else
      out.append(name.substr(i, n));
    i += n;
  }
  size_t lead = 0;
  while (lead < out.size() && out[lead] == ' ') ++lead;
  out.erase(0, lead);
  // The cut comes before the trim because it can expose a space or dot in the middle of the name.
  // A name of nothing but spaces and dots is empty after the trim and becomes "_".
  out = CutUtf8(std::move(out), max_bytes);
  TrimEnd(out);
  if (out.empty() || out == "." || out == "..") out = "_";
  // "con.txt" becomes "_con.txt". The added byte can push a name over the limit, hence the second
  // cut and trim.
  if (IsReservedDeviceName(out)) out = CutUtf8("_" + out, max_bytes);
  TrimEnd(out);
  return out;
}

std::string TitleFolderName(std::string_view series) { return SafeFileName(series); }

std::string ChapterFileName(const ChapterInfo& info) {
  std::string numbers;
  if (!info.volume.empty()) numbers = "Vol." + info.volume;
  if (!info.number.empty()) numbers += (numbers.empty() ? "Ch." : " Ch.") + info.number;
  if (numbers.empty()) numbers = "Oneshot";
  constexpr std::string_view kExt = ".cbz";
  // Each part is made safe on its own first, so that the cut below never
  // leaves a part's trailing dot or space before the next one.
  std::string series = SafeFileName(info.series.empty() ? "Untitled" : info.series);
  numbers = SafeFileName(numbers);
  std::string title = info.title.empty() ? std::string() : SafeFileName(info.title);
  // Bytes that are not up for cutting: the numbers, the " - " after the series and the extension.
  // "Vol.1 Ch.12.5" gives 13 + 3 + 4 = 20, which leaves room for 210.
  const size_t fixed = numbers.size() + 3 + kExt.size();
  const size_t room = kMaxNameBytes > fixed ? kMaxNameBytes - fixed : 0;
  // The series keeps at least half the room; the chapter's title gets the rest.
  series = CutUtf8(std::move(series), std::max(room / 2, room - std::min(room, title.size() + 3)));
  TrimEnd(series);
  if (series.empty()) series = "_";
  std::string name = series + " - " + numbers;
  // Continues the example: a series of 105 makes a name of 121, and the title gets 230 - 4 - 3 -
  // 121 = 102 bytes, 230 in all. With no room for even one byte of title, its separator is left
  // out as well.
  if (!title.empty() && name.size() + 3 + kExt.size() < kMaxNameBytes) {
    title = CutUtf8(std::move(title), kMaxNameBytes - kExt.size() - 3 - name.size());
    TrimEnd(title);
    if (!title.empty()) name += " - " + title;
  }
  return name + std::string(kExt);
}

bool IsTemporaryName(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  // The shortest match is a dot, then "." with six characters, then ".part": 1 + 7 + 5 = 13 bytes.
  // The length test also keeps the index below in range.
  if (!name.starts_with('.') || !name.ends_with(kSuffix) || name.size() < 1 + 7 + kSuffix.size())
    return false;
  const std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  return stem[stem.size() - 7] == '.';
}

// The order of the members matters: they are destroyed in reverse, so the archive, which may still
// write when freed, goes before the descriptor it writes to is closed.
struct CbzWriter::Parts {
  TempFile temp;
  std::unique_ptr<archive, ArchiveWriteFree> a;
};

CbzWriter::CbzWriter(fs::path folder, fs::path final_path, size_t width,
                     std::unique_ptr<Parts> parts)
    : folder_(std::move(folder)),
      final_path_(std::move(final_path)),
      width_(width),
      parts_(std::move(parts)) {}

// Defined here because destroying the unique_ptr needs the complete Parts, which the header only
// declares.
CbzWriter::~CbzWriter() = default;

Result<std::unique_ptr<CbzWriter>> CbzWriter::Open(const fs::path& folder,
                                                   const std::string& file_name, size_t pages) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(Error(kWriteFailed, fmt::format("{}: the folder cannot be made ({})",
                                                           folder.string(), ec.message())));
  fs::path final_path = folder / file_name;
  // symlink_status does not follow links, so a dangling link also counts as a taken name. This is
  // an early answer; the rename in Finish decides.
  if (fs::exists(fs::symlink_status(final_path, ec)))
    return std::unexpected(Error(
        kNameClash, fmt::format("{}: a file of that name is already there", final_path.string())));

  // In the same folder, because a rename cannot cross file systems. The additions make a 230-byte
  // name 1 + 7 + 5 = 243 bytes, still under 255.
  std::string pattern = (folder / ("." + file_name + ".XXXXXX.part")).string();
  // mkstemps replaces the X's inside `pattern`, so afterwards it holds the real name; 5 is the
  // length of ".part", which it leaves alone.
  const int fd = ::mkstemps(pattern.data(), 5);
  if (fd < 0) return WriteError(final_path, "the file cannot be made", errno);
  // From here TempFile owns the descriptor and the file, and every return below cleans up through
  // it.
  std::unique_ptr<Parts> parts(new Parts{.temp = {pattern, fd}, .a = nullptr});
  ::fchmod(fd, 0644);

  parts->a.reset(archive_write_new());
  if (!parts->a) return Fail("out of memory");
  archive* a = parts->a.get();
  // Pages are images already compressed: storing them keeps their bytes as
  // they came and costs no time.
  if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
      archive_write_set_format_option(a, "zip", "compression", "store") != ARCHIVE_OK ||
      archive_write_open_fd(a, fd) != ARCHIVE_OK)
    return std::unexpected(
        Error(kWriteFailed, fmt::format("{}: {}", final_path.string(), archive_error_string(a))));
  // Zero-padding keeps the pages in order for readers that sort by name: 45 pages give "001", 1200
  // give "0001".
  const size_t width = std::max<size_t>(3, fmt::format("{}", pages).size());
  return std::unique_ptr<CbzWriter>(
      new CbzWriter(folder, std::move(final_path), width, std::move(parts)));
}

Status CbzWriter::Add(std::string_view page) {
  const std::string_view ext = ImageExtension(page);
  if (ext.empty())
    return std::unexpected(
        Error(kNotAnImage, fmt::format("page {} is not an image", written_ + 1)));
  if (auto st = AddEntry(parts_->a.get(), fmt::format("{:0{}}.{}", written_ + 1, width_, ext), page,
                         final_path_);
      !st)
    return st;
  // Counted only once the entry is written, so a refused page uses up no number. Finish reports
  // this count, not the one given to Open.
  ++written_;
  return {};
}

Result<fs::path> CbzWriter::Finish(const ChapterInfo& info) {
  archive* a = parts_->a.get();
  TempFile& temp = parts_->temp;
  if (auto st = AddEntry(a, "ComicInfo.xml", ComicInfoXml(info, written_), final_path_); !st)
    return std::unexpected(st.error());
  // Closing writes the zip's central directory, so it must come before the sync and the close of
  // the descriptor.
  if (archive_write_close(a) != ARCHIVE_OK)
    return std::unexpected(
        Error(kWriteFailed, fmt::format("{}: {}", final_path_.string(), archive_error_string(a))));
  if (::fsync(temp.fd()) != 0) return WriteError(final_path_, "sync failed", errno);
  if (auto st = temp.Close(); !st) return WriteError(final_path_, "close failed", errno);
  if (auto st = RenameNoReplace(temp.path(), final_path_); !st) return std::unexpected(st.error());
  // Only after the rename: on the failures above, the destructor still has to remove the temporary
  // file.
  temp.Keep();
  SyncFolder(folder_);
  return final_path_;
}

Result<fs::path> WriteCbz(const fs::path& folder, const std::string& file_name,
                          std::span<const std::string> pages, const ChapterInfo& info) {
  // Every page is looked at before anything is made.
  for (size_t i = 0; i < pages.size(); ++i)
    if (ImageExtension(pages[i]).empty())
      return std::unexpected(Error(kNotAnImage, fmt::format("page {} is not an image", i + 1)));
  // Any failed return after this destroys the writer and with it the temporary file; a folder made
  // by Open stays.
  auto writer = CbzWriter::Open(folder, file_name, pages.size());
  if (!writer) return std::unexpected(writer.error());
  for (const std::string& page : pages)
    if (auto st = (*writer)->Add(page); !st) return std::unexpected(st.error());
  return (*writer)->Finish(info);
}

}  // namespace inkloom::downloads
