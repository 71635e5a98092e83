// Every entry of a zip archive, read back through libarchive as another
// comic reader would: its name and its bytes, in the archive's order.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <vector>

namespace inkloom::downloads::zip {

struct ZipEntry {
  std::string name;
  std::string bytes;
};

// Empty when the archive cannot be opened.
inline std::vector<ZipEntry> ReadZip(const std::filesystem::path& path) {
  std::vector<ZipEntry> out;
  archive* a = archive_read_new();
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 1 << 16) == ARCHIVE_OK) {
    archive_entry* e = nullptr;
    while (archive_read_next_header(a, &e) == ARCHIVE_OK) {
      ZipEntry entry{archive_entry_pathname(e), {}};
      char buf[1 << 14];
      for (la_ssize_t n; (n = archive_read_data(a, buf, sizeof buf)) > 0;)
        entry.bytes.append(buf, static_cast<size_t>(n));
      out.push_back(std::move(entry));
    }
  }
  archive_read_free(a);
  return out;
}

}  // namespace inkloom::downloads::zip
