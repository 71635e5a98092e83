// Comic archives made in a test: zip, 7z and tar through libarchive's
// writer, RAR 4 by hand (libarchive cannot write it; stored files only, as
// the format's technical note describes the blocks), and small images whose
// first bytes are those of a real JPEG, PNG, ... with bytes of their own.
#pragma once

#include <archive.h>
#include <archive_entry.h>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace inkloom::testing {

struct ArchiveFile {
  std::string name;
  std::string bytes;
};

// An image of `kind` ("jpg", "png", "webp", "gif", "avif") whose bytes
// after the signature are `tag`, repeated to about `size` bytes.
inline std::string FakeImage(std::string_view kind, std::string_view tag, size_t size = 200) {
  std::string b;
  if (kind == "jpg") b = "\xFF\xD8\xFF\xE0";
  if (kind == "png") b = std::string("\x89PNG\r\n\x1A\n", 8);
  if (kind == "gif") b = "GIF89a";
  if (kind == "webp") b = std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16);
  if (kind == "avif")
    b = std::string(
        "\x00\x00\x00\x14"
        "ftypavif\x00\x00\x00\x00mif1",
        20);
  while (b.size() < size) b += tag;
  return b;
}

inline void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A RAR 4 archive of stored files: marker, archive header, one file header
// (LONG_BLOCK, method 0x30 "store") and its data per file, end of archive.
inline std::string Rar4(const std::vector<ArchiveFile>& files) {
  auto le = [](std::string& s, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  auto block = [&](std::string body) {  // body starts at HEAD_TYPE
    const uint32_t crc = static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    std::string out;
    le(out, crc & 0xFFFF, 2);
    return out + body;
  };
  std::string out("Rar!\x1A\x07\x00", 7);
  std::string main;
  main.push_back('\x73');
  le(main, 0, 2);
  le(main, 13, 2);
  le(main, 0, 6);
  out += block(main);
  for (const auto& f : files) {
    std::string h;
    h.push_back('\x74');
    le(h, 0x8000, 2);              // LONG_BLOCK: data follows
    le(h, 32 + f.name.size(), 2);  // HEAD_SIZE
    le(h, f.bytes.size(), 4);      // PACK_SIZE
    le(h, f.bytes.size(), 4);      // UNP_SIZE
    h.push_back('\x00');           // HOST_OS: MS-DOS
    le(h,
       crc32(0, reinterpret_cast<const Bytef*>(f.bytes.data()), static_cast<uInt>(f.bytes.size())),
       4);                    // FILE_CRC
    le(h, 0x5A210000, 4);     // FTIME (DOS time)
    h.push_back('\x14');      // UNP_VER 2.0
    h.push_back('\x30');      // METHOD: store
    le(h, f.name.size(), 2);  // NAME_SIZE
    le(h, 0x20, 4);           // ATTR: archive
    h += f.name;
    out += block(h) + f.bytes;
  }
  std::string end;
  end.push_back('\x7B');
  le(end, 0x4000, 2);
  le(end, 7, 2);
  out += block(end);
  return out;
}

// Writes `files` as an archive of `format`: "zip", "7z", "tar" or "rar".
inline void WriteArchive(const std::filesystem::path& path, std::string_view format,
                         const std::vector<ArchiveFile>& files) {
  std::filesystem::create_directories(path.parent_path());
  if (format == "rar") return WriteFile(path, Rar4(files));
  archive* a = archive_write_new();
  if (format == "zip") archive_write_set_format_zip(a);
  if (format == "7z") archive_write_set_format_7zip(a);
  if (format == "tar") archive_write_set_format_pax_restricted(a);
  if (archive_write_open_filename(a, path.c_str()) != ARCHIVE_OK)
    throw std::runtime_error(archive_error_string(a));
  for (const auto& f : files) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, f.name.c_str());
    archive_entry_set_size(e, static_cast<la_int64_t>(f.bytes.size()));
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, f.bytes.data(), f.bytes.size());
    archive_entry_free(e);
  }
  archive_write_close(a);
  archive_write_free(a);
}

}  // namespace inkloom::testing
