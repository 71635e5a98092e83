// A fake Bato site for tests and benchmarks: serves title pages, chapter
// pages, page images and thumbnails shaped like the real site's on a loopback
// port, with latency and fault injection and a request log. See README.md for
// the catalogue, the routes and the knobs.
//
//   auto site = FakeSite::Start({.latency = 100ms});
//   Bato bato((*site)->base());
//   auto page = bato.GetHtml((*site)->ChapterSubUrl(2000001));
//   (*site)->SetFault("/media/c2000001/2000001_2.bmp", {.status = 404});
//   for (auto& line : (*site)->Log()) ...   // "GET /title/...?load=2"
//
// Thread contract: thread-safe; every member may be called while requests are
// being served. The destructor stops serving, ends hanging answers and waits
// for every connection thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace inkloom::fakesite {

struct FakeChapter {
  int64_t id = 0;
  std::string slug;  // ch_10, vol_2_ch_15
  std::string name;  // shown text, e.g. "Chapter 10"
  int images = 0;
  bool has_image_list = true;  // false: the page carries no image list at all
  // Pages named by their number alone, /media/c{id}/001.bmp ...: every
  // chapter of such a title has the same file names, as image servers that
  // number pages have.
  bool numbered_files = false;
};

struct FakeTitle {
  int64_t id = 0;
  std::string slug;                   // the-100th-knight-s-oath
  std::string name;                   // The 100th Knight's Oath
  std::vector<FakeChapter> chapters;  // oldest first, as the title page lists them
};

// The built-in catalogue (see README.md).
const std::vector<FakeTitle>& DefaultCatalogue();

struct FakeSiteOptions {
  uint16_t port = 0;                     // 0 picks a free port
  size_t image_bytes = 16 * 1024;        // about this many bytes per page image
  std::chrono::milliseconds latency{0};  // added before every answer
};

// What to do with requests for one path (query ignored). Fields combine:
// latency first, then hang, else status/location.
struct Fault {
  int status = 0;                        // 0: the normal status (302 when `location` is set)
  std::string location{};                // Location header to send
  std::chrono::milliseconds latency{0};  // extra delay for this path
  std::optional<std::string> body{};     // served instead of the normal body
  bool hang = false;                     // send the headers, then stall with no body
  // Above zero: send the headers, then the body `trickle_bytes` at a time,
  // one piece every `trickle_every` (a node that never quite stalls).
  size_t trickle_bytes = 0;
  std::chrono::milliseconds trickle_every{0};
  int times = -1;     // requests it applies to; -1: all
  bool drop = false;  // close the connection without an answer
  // With `body`: sent as Content-Encoding (the body must then be encoded so,
  // e.g. gzip bytes) and as Content-Type instead of text/html.
  std::string content_encoding{};
  std::string content_type{};
};

// One logged request: the log line and the request's headers (names in
// lower case).
struct LoggedRequest {
  std::string line;  // "GET /title/1?load=2"
  std::map<std::string, std::string> headers;
};

class FakeSite {
 public:
  [[nodiscard]] static Result<std::unique_ptr<FakeSite>> Start(FakeSiteOptions options = {});
  ~FakeSite();
  FakeSite(const FakeSite&) = delete;
  FakeSite& operator=(const FakeSite&) = delete;

  uint16_t port() const;
  std::string base() const;  // http://127.0.0.1:PORT (no trailing slash)

  // Addresses of the catalogue. The chapter must exist.
  std::string TitleSubUrl(int64_t title_id) const;      // /title/110100-moonlit-harbor
  std::string ChapterSubUrl(int64_t chapter_id) const;  // /title/110100-moonlit-harbor/2000001-ch_1
  std::vector<std::string> ImageUrls(int64_t chapter_id) const;  // full addresses
  // /media/c2000001/2000001_0.bmp; /media/c2500001/001.bmp for numbered files.
  std::string ImagePath(int64_t chapter_id, int page) const;
  std::string ThumbnailUrl(int64_t title_id) const;
  // The exact bytes served for an image or thumbnail.
  std::string ImageBytes(int64_t chapter_id, int page) const;
  std::string ThumbnailBytes(int64_t title_id) const;

  void SetLatency(std::chrono::milliseconds latency);
  void SetImageBytes(size_t bytes);
  // `path` is a path ("/media/..."), or in proxy use an absolute address
  // without query ("http://k07.mbxxx.org/media/...") or a whole host
  // ("http://k07.mbxxx.org"); the most specific match applies.
  void SetFault(std::string path, Fault fault);
  // Proxy use: the chapter page names image `page` of the chapter at
  // `origin` ("http://k07.mbxxx.org") instead of the site's own address.
  // Requests in absolute form (as sent to an HTTP proxy) are served like the
  // site's own, whatever their host; their log line keeps the address.
  void SetImageHost(int64_t chapter_id, int page, std::string origin);
  void ClearFaults();
  // Ends every hanging answer (the connection is closed).
  void ReleaseHangs();

  // One line per request in arrival order: method, space, target
  // ("GET /title/1?load=2"). Control routes (/__...) are not logged.
  std::vector<std::string> Log() const;
  // The same requests with their headers.
  std::vector<LoggedRequest> Requests() const;
  // Requests whose target's path (query removed) equals `path`.
  size_t Count(std::string_view path) const;
  void ClearLog();
  // Connections open to the site now.
  size_t Connections() const;

  class Impl;

 private:
  explicit FakeSite(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace inkloom::fakesite
