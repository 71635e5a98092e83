/*
 * Runs a small web server on the loopback address that serves a made-up comic catalogue as HTML
 * pages and generated images. A request reaches Impl::Answer, which hands the site's own /__ paths
 * to Control and takes the others through logging, fault lookup, latency and Route, then sends the
 * reply whole, slowly, in part or not at all. Tests steer it through FakeSite's methods or the /__
 * routes, and both change the same state under mu_. Start must succeed before a FakeSite exists,
 * since the base address written into pages is known only after listening. The image getters use
 * the same seeds as the routes, so a test can compare received bytes with served ones.
 */
#include "fake_site.h"

#include <poll.h>
#include <sys/socket.h>

#include <utility>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>

#include "fake_http.h"
#include "fake_mangadex_images.h"

namespace inkloom::fakesite {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The function-local static is built on first use and stays in place until exit, so the title and
// chapter pointers handed out by the lookups stay valid. Chapter ids must be unique across all
// titles, because FindChapter searches the whole list by id alone and stops at the first match.
const std::vector<FakeTitle>& Catalogue() {
  static const std::vector<FakeTitle> titles = {
      {110100,
       "moonlit-harbor",
       "Moonlit Harbor",
       {{2000001, "ch_1", "Chapter 1", 5},
        {2000002, "ch_2", "Chapter 2", 5},
        {2000010, "ch_10", "Chapter 10", 5},
        {2000100, "ch_100", "Chapter 100", 5}}},
      {110200,
       "the-100th-knight-s-oath",
       "The 100th Knight's Oath",
       {{2100014, "vol_1_ch_14", "Volume 1 Chapter 14", 3},
        {2100015, "vol_2_ch_15", "Volume 2 Chapter 15", 3},
        {2100016, "vol_2_ch_16", "Volume 2 Chapter 16", 0, false},
        {2100017, "vol_2_ch_17", "Volume 2 Chapter 17", 0}}},
      {110300, "empty-shelf", "Empty Shelf", {}},
      {110400,
       "long-strip-lab",
       "Long Strip Lab",
       {{2400060, "ch_1", "Chapter 1", 60}, {2400200, "ch_2", "Chapter 2", 200}}},
      {110500,
       "numbered-pages",
       "Numbered Pages",
       {{2500001, "ch_1", "Chapter 1", 3, true, true},
        {2500002, "ch_2", "Chapter 2", 3, true, true},
        {2500003, "ch_3", "Chapter 3", 3, true, true}}},
  };
  return titles;
}

// Expects raw text: an '&' is escaped too, so passing text that is already escaped would double
// it. Both quote characters are covered, which makes the result fit for attribute values as well.
// "The 100th Knight's Oath" becomes "The 100th Knight&#39;s Oath".
std::string HtmlEscape(std::string_view in) {
  std::string out;
  for (char c : in) {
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
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Without a '?' find returns npos and substr keeps the whole target. The result is a view into the
// argument, which must outlive it.
std::string_view PathOf(std::string_view target) { return target.substr(0, target.find('?')); }

// Returns the first match as a view into `target`, still percent-encoded; callers that expect a
// path or an address run it through PercentDecode.
std::optional<std::string_view> QueryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return std::nullopt;
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    auto eq = pair.find('=');
    // A pair without '=' is all key and yields an empty value rather than nullopt, so a bare flag
    // counts as present. In "/__fault?path=%2Fx&hang" the key hang is found with an empty value,
    // while drop gives nullopt.
    if (pair.substr(0, eq) == key) return eq == std::string_view::npos ? "" : pair.substr(eq + 1);
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::string PercentDecode(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%' && i + 2 < in.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(in.data() + i + 1, in.data() + i + 3, v, 16);
      // Both digits must have been consumed. For "%4g" the parse stops after the 4, so p falls one
      // short and the '%' is copied as it stands. For "%2F" v is 47, a '/', and i += 2 with the
      // loop's own step passes all three characters.
      if (ec == std::errc() && p == in.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(in[i] == '+' ? ' ' : in[i]);
  }
  return out;
}

// Parses the digits at the start and ignores the rest: "2000001-ch_1" gives 2000001 and "003.bmp"
// gives 3. from_chars leaves v alone when there is no number or it does not fit, so both cases
// return -1, which matches no catalogue id.
int64_t LeadingNumber(std::string_view s) {
  int64_t v = -1;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Route fills this by position, so the order of the fields matters. A non-empty `location` is sent
// as a Location header.
struct Reply {
  unsigned status = 200;
  std::string content_type = "text/html; charset=utf-8";
  std::string body;
  std::string location;
  // An image from the cache, sent without a copy; replaces `body` when set.
  std::shared_ptr<const std::string> image = nullptr;
  std::string content_encoding = {};  // sent as Content-Encoding when not empty
};

}  // namespace

const std::vector<FakeTitle>& DefaultCatalogue() { return Catalogue(); }

// Holds the state behind FakeSite and answers the requests. Methods that touch shared state lock
// mu_ themselves, and std::mutex is not recursive, so code that holds mu_ must not call them. mu_
// and cache_mu_ are not held together, which leaves no lock order to keep.
class FakeSite::Impl {
 public:
  explicit Impl(FakeSiteOptions options) : options_(options) {}

  // Must succeed before the address getters or page links mean anything. The port is read back
  // from the listener instead of being taken from the options.
  Status Listen() {
    if (auto st = http_.Listen(options_.port, "fake site"); !st) return st;
    port_ = http_.port();
    base_ = fmt::format("http://127.0.0.1:{}", port_);
    return {};
  }

  ~Impl() {
    {
      // Setting the flag under mu_ means a hang either sees it when it tests its condition or is
      // already waiting when the notify comes. Hangs are told to end before the listener is
      // stopped.
      std::lock_guard lock(mu_);
      stopping_ = true;  // ends the hangs
    }
    wake_.notify_all();
    http_.Stop();
  }

  uint16_t port() const { return port_; }
  const std::string& base() const { return base_; }

  const FakeTitle* FindTitle(int64_t id) const {
    for (const auto& t : Catalogue()) {
      if (t.id == id) return &t;
    }
    return nullptr;
  }
  // Returns both pointers or neither, so callers need to test only one of them.
  std::pair<const FakeTitle*, const FakeChapter*> FindChapter(int64_t id) const {
    for (const auto& t : Catalogue()) {
      for (const auto& c : t.chapters) {
        if (c.id == id) return {&t, &c};
      }
    }
    return {nullptr, nullptr};
  }

  // `page` counts from 0, but numbered files count from 1 and are padded to three digits: page 0
  // of chapter 2500001 is /media/c2500001/001.bmp if it has numbered files, and otherwise the name
  // ends in 2500001_0.bmp. An unknown chapter gets the second form. Route compares requests with
  // this result, so a change here changes which addresses are served.
  std::string ImagePath(int64_t chapter_id, int page) const {
    auto [t, c] = FindChapter(chapter_id);
    if (c && c->numbered_files) return fmt::format("/media/c{}/{:03}.bmp", chapter_id, page + 1);
    return fmt::format("/media/c{}/{}_{}.bmp", chapter_id, chapter_id, page);
  }
  // A method of its own so that mu_ is released again before SharedImage takes cache_mu_.
  size_t ImageSize() const {
    std::lock_guard lock(mu_);
    return options_.image_bytes;
  }
  // The seed must stay the same as in Route's /media/ branch, or this would no longer match what
  // is served. Page 3 of chapter 2000001 has seed 2000001003; seeds of neighbouring chapters stay
  // apart as long as a chapter has fewer than 1000 pages. The size is the current one, so the
  // result changes after SetImageBytes.
  std::string ImageBytes(int64_t chapter_id, int page) const {
    return *SharedImage(static_cast<uint64_t>(chapter_id) * 1000 + page, ImageSize());
  }
  // Seed and size are repeated in Route's /thumb/ branch and must change together with it.
  // Thumbnails are fixed at 8192 bytes and ignore SetImageBytes.
  std::string ThumbnailBytes(int64_t title_id) const {
    return *SharedImage(static_cast<uint64_t>(title_id) * 7919, 8 * 1024);
  }

  // Images are made once per seed and size and sent without a copy, so that
  // serving one costs what a static file costs.
  std::shared_ptr<const std::string> SharedImage(uint64_t seed, size_t bytes) const {
    // The lock is held while the image is made, so two requests for the same new image cannot both
    // build it; the second finds the slot filled. The returned pointer shares ownership, so the
    // bytes can be used after the lock is gone.
    std::lock_guard lock(cache_mu_);
    auto& slot = images_[{seed, bytes}];
    if (!slot) slot = std::make_shared<const std::string>(fakemangadex::MakePng(seed, bytes));
    return slot;
  }
  static std::string TitleSubUrl(const FakeTitle& t) {
    return fmt::format("/title/{}-{}", t.id, t.slug);
  }
  static std::string ChapterSubUrl(const FakeTitle& t, const FakeChapter& c) {
    return fmt::format("/title/{}-{}/{}-{}", t.id, t.slug, c.id, c.slug);
  }

  void SetLatency(std::chrono::milliseconds l) {
    std::lock_guard lock(mu_);
    options_.latency = l;
  }
  void SetImageBytes(size_t b) {
    std::lock_guard lock(mu_);
    options_.image_bytes = b;
  }
  // The key is a path without its query, an origin, or an origin followed by a path; Answer looks
  // for all three. An existing fault under the same key is replaced whole, including its remaining
  // count.
  void SetFault(std::string path, Fault f) {
    std::lock_guard lock(mu_);
    faults_[std::move(path)] = std::move(f);
  }
  void ClearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
  }
  void SetImageHost(int64_t chapter_id, int page, std::string origin) {
    std::lock_guard lock(mu_);
    image_hosts_[{chapter_id, page}] = std::move(origin);
  }
  // Falls back to the site's own address for a page that has no entry. Only the host part changes;
  // the path still comes from ImagePath.
  std::string ImageOrigin(int64_t chapter_id, int page) const {
    std::lock_guard lock(mu_);
    auto it = image_hosts_.find({chapter_id, page});
    return it == image_hosts_.end() ? base_ : it->second;
  }
  void ReleaseHangs() {
    {
      std::lock_guard lock(mu_);
      ++hang_generation_;
    }
    wake_.notify_all();
  }
  std::vector<std::string> Log() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> lines;
    for (const auto& r : log_) lines.push_back(r.line);
    return lines;
  }
  std::vector<LoggedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return log_;
  }
  size_t Count(std::string_view path) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : log_) {
      const std::string& line = r.line;
      // A log line is the method, a space and the target, so this skips the method and the query
      // is cut off next. "GET /title/110100?x=1" counts for "/title/110100". A request made in
      // proxy form is logged with its whole address and counts only for that.
      std::string_view target = std::string_view(line).substr(line.find(' ') + 1);
      if (PathOf(target) == path) ++n;
    }
    return n;
  }
  void ClearLog() {
    std::lock_guard lock(mu_);
    log_.clear();
  }
  size_t Connections() const { return http_.Connections(); }

 private:
  // Sleeps for `d` unless the site stops first. Returns false when stopping.
  bool Pause(std::chrono::milliseconds d) { return http_.Pause(d); }

  // Writes one answer; false when the connection must end.
  bool Answer(tcp::socket& socket, const http::request<http::string_body>& req) {
    const std::string target(req.target());
    // A request to a proxy names the whole address: http://host/path.
    std::string origin;
    // The query is dropped here, so faults and routes match on the path alone.
    std::string path(PathOf(target));
    if (path.starts_with("http://")) {
      const size_t slash = path.find('/', 7);
      origin = path.substr(0, slash);
      path = slash == std::string::npos ? "/" : path.substr(slash);
    }
    // Control requests return before the log, latency and faults, so steering the site does not
    // disturb what a test counts and still works while faults are set. A proxied request has an
    // origin and is never treated as control.
    if (origin.empty() && path.starts_with("/__")) return Write(socket, req, Control(target, path));

    std::optional<Fault> fault;
    std::chrono::milliseconds latency;
    {
      std::lock_guard lock(mu_);
      // Logged before any delay or fault, so a request that is dropped or still hanging already
      // shows up in Count.
      LoggedRequest entry{fmt::format("{} {}", std::string(req.method_string()), target), {}};
      for (const auto& field : req) {
        std::string name(field.name_string());
        // Header names are lowered so tests can look them up without regard to case. The cast to
        // unsigned char is needed because tolower is undefined for negative values. If a name
        // repeats, the last value stays.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        entry.headers[name] = std::string(field.value());
      }
      log_.push_back(std::move(entry));
      latency = options_.latency;
      auto it = faults_.end();
      if (!origin.empty()) {
        // The most specific key wins: origin with path, then origin, then path. An entry whose
        // count has reached 0 is passed over, so a used-up fault lets a more general one apply.
        it = faults_.find(origin + path);
        if (it == faults_.end() || it->second.times == 0) it = faults_.find(origin);
      }
      if (it == faults_.end() || it->second.times == 0) it = faults_.find(path);
      if (it != faults_.end() && it->second.times != 0) {
        // The fault is copied, so it stays usable after the lock is released even if a test clears
        // the map meanwhile. A negative count never runs out; with times = 2, two requests get the
        // fault and the third is answered normally.
        fault = it->second;
        if (it->second.times > 0) --it->second.times;
      }
    }
    // mu_ must be free by now: the pause would otherwise block every other request and setter, and
    // Route locks mu_ again for image sizes and origins.
    if (!Pause(latency + (fault ? fault->latency : std::chrono::milliseconds::zero())))
      return false;

    // Routed after the pause, so a change to the image size or hosts made during the delay already
    // applies to this reply.
    Reply reply = Route(path);
    // Replacing the body comes before the hang and trickle cases so that they use the new content.
    // It also turns a 404 from Route into a 200, unless the fault sets a status further down. The
    // image must be cleared because Write prefers it to the body.
    if (fault && fault->body) {
      reply.status = 200;
      reply.content_type = "text/html; charset=utf-8";
      reply.body = *fault->body;
      reply.image = nullptr;
    }
    if (fault && !fault->content_type.empty()) reply.content_type = fault->content_type;
    if (fault) reply.content_encoding = fault->content_encoding;
    if (fault) {
      // The order decides when several are set: drop, hang, trickle, then redirect or status. A
      // dropped request ends without a single byte sent, but only after its latency.
      if (fault->drop) return false;
      if (fault->hang) return Hang(socket, reply);
      if (fault->trickle_bytes > 0) return Trickle(socket, reply, *fault);
      if (!fault->location.empty()) {
        reply.location = fault->location;
        // A redirect without a status of its own is sent as 302.
        reply.status = fault->status ? fault->status : 302;
      } else if (fault->status) {
        reply.status = fault->status;
      }
      // Also applies when Route itself answered 404 and the fault only added, say, latency. The
      // generic page replaces the routed content and resets the content type, even one the fault
      // had set. A body given by the fault is kept.
      if (reply.status >= 400 && !fault->body) {
        reply.content_type = "text/html; charset=utf-8";
        reply.body = fmt::format("<html><body><h1>{} Error</h1></body></html>", reply.status);
        reply.image = nullptr;
      }
    }
    return Write(socket, req, std::move(reply));
  }

  bool Write(tcp::socket& socket, const http::request<http::string_body>& req, Reply reply) {
    beast::error_code ec;
    // Generic because the two branches below pass different response types. The body must be set
    // before the call, since prepare_payload derives Content-Length from it.
    auto send = [&](auto& res) {
      res.set(http::field::server, "fake-bato");
      res.set(http::field::content_type, reply.content_type);
      if (!reply.location.empty()) res.set(http::field::location, reply.location);
      if (!reply.content_encoding.empty())
        res.set(http::field::content_encoding, reply.content_encoding);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(socket, res, ec);
    };
    if (reply.image) {
      // `reply.image` keeps the bytes alive until the write has returned.
      http::response<http::span_body<const char>> res{static_cast<http::status>(reply.status),
                                                      req.version()};
      res.body() = {reply.image->data(), reply.image->size()};
      send(res);
    } else {
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      res.body() = std::move(reply.body);
      send(res);
    }
    return !ec;
  }

  // Sends the headers only, then stalls until released or stopping; the
  // connection then ends. No body bytes, so a client's transfer rate is 0
  // from the start.
  bool Hang(tcp::socket& socket, const Reply& reply) {
    // The declared length is one more than the real one, so even an empty body promises a byte
    // that never comes and the client cannot take the reply as complete. The status line is 200
    // whatever the fault's status says.
    std::string head = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n", reply.content_type,
        (reply.image ? reply.image->size() : reply.body.size()) + 1);
    beast::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    std::unique_lock lock(mu_);
    // Remembering the current generation makes a release end only the hangs already waiting. If it
    // is 0 here, ReleaseHangs makes it 1 and this wait ends, while a hang that starts later
    // remembers 1 and waits for the next release. A plain flag would need resetting at the right
    // moment.
    const uint64_t generation = hang_generation_;
    // A client that gave up closes its end; a real server then lets go too.
    while (!wake_.wait_for(lock, std::chrono::milliseconds(50),
                           [&] { return stopping_ || hang_generation_ != generation; })) {
      // Reached each time 50 ms pass without a release or stop. The lock is held again here, which
      // is fine because PeerGone does not block.
      if (PeerGone(socket)) break;
    }
    return false;
  }

  // The client closed its end (or reset the connection).
  static bool PeerGone(tcp::socket& socket) {
    // A timeout of 0 makes poll return at once. POLLRDHUP has to be asked for, while POLLHUP and
    // POLLERR are reported regardless. POLLIN is left out, so unread data from the client does not
    // count as gone.
    pollfd p{.fd = socket.native_handle(), .events = POLLRDHUP, .revents = 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
  }

  // Sends the headers, then the body a few bytes at a time with a pause
  // before each piece, until it is all out, the client goes or the site
  // stops; the connection then ends.
  bool Trickle(tcp::socket& socket, const Reply& reply, const Fault& fault) {
    const std::string_view body =
        reply.image ? std::string_view(*reply.image) : std::string_view(reply.body);
    std::string head =
        fmt::format("HTTP/1.1 200 OK\r\nContent-Type: {}\r\nContent-Length: {}\r\n\r\n",
                    reply.content_type, body.size());
    beast::error_code ec;
    asio::write(socket, asio::buffer(head), ec);
    // The step must be above 0 or the loop would never advance; Answer checks that before calling.
    // substr shortens the last piece: 10 bytes in steps of 4 go out as 4, 4 and 2, with three
    // pauses.
    for (size_t at = 0; !ec && at < body.size(); at += fault.trickle_bytes) {
      if (!Pause(fault.trickle_every) || PeerGone(socket)) return false;
      asio::write(socket, asio::buffer(body.substr(at, fault.trickle_bytes)), ec);
    }
    return false;
  }

  // Changes the same state as the public setters. Commands that succeed answer 200 with an empty
  // body, apart from /__log and /__bytes, which return content. `path` picks the command and
  // `target` still carries the query.
  Reply Control(const std::string& target, const std::string& path) {
    Reply r;
    r.content_type = "text/plain; charset=utf-8";
    auto num = [&](std::string_view key, int64_t fallback) {
      auto v = QueryValue(target, key);
      // The fallback is used only when the key is absent. A key that is present without a readable
      // number gives -1.
      return v ? LeadingNumber(*v) : fallback;
    };
    if (path == "/__log") {
      for (const auto& line : Log()) r.body += line + "\n";
    } else if (path == "/__clear") {
      ClearLog();
    } else if (path == "/__latency") {
      SetLatency(std::chrono::milliseconds(num("ms", 0)));
    } else if (path == "/__image_bytes") {
      SetImageBytes(static_cast<size_t>(num("bytes", 16 * 1024)));
    } else if (path == "/__fault") {
      auto p = QueryValue(target, "path");
      if (!p) {
        r.status = 400;
        r.body = "path= is required\n";
        return r;
      }
      Fault f;
      f.status = static_cast<int>(num("status", 0));
      f.latency = std::chrono::milliseconds(num("latency_ms", 0));
      // Only the presence of the key counts here and for drop, so "hang=0" also turns the hang on.
      f.hang = QueryValue(target, "hang").has_value();
      f.trickle_bytes = static_cast<size_t>(num("trickle_bytes", 0));
      f.trickle_every = std::chrono::milliseconds(num("trickle_ms", 0));
      // Without times= the fault stays until it is replaced or cleared.
      f.times = static_cast<int>(num("times", -1));
      if (auto loc = QueryValue(target, "location")) f.location = PercentDecode(*loc);
      f.drop = QueryValue(target, "drop").has_value();
      SetFault(PercentDecode(*p), std::move(f));
    } else if (path == "/__image_host") {
      auto origin = QueryValue(target, "origin");
      if (!origin) {
        r.status = 400;
        r.body = "origin= is required\n";
        return r;
      }
      SetImageHost(num("chapter", 0), static_cast<int>(num("page", 0)), PercentDecode(*origin));
    } else if (path == "/__reset") {
      {
        // The inner scope frees mu_ before the calls below, each of which locks it again. Latency
        // ends at zero, not at the value the site was started with.
        std::lock_guard lock(mu_);
        image_hosts_.clear();
      }
      ClearFaults();
      ReleaseHangs();
      ClearLog();
      SetLatency(std::chrono::milliseconds::zero());
    } else if (path == "/__release") {
      ReleaseHangs();
    } else if (path == "/__bytes") {
      // What the path serves, without a log line or a fault: the bytes a
      // test compares what the program shows with.
      auto p = QueryValue(target, "path");
      if (!p) {
        r.status = 400;
        r.body = "path= is required\n";
        return r;
      }
      // The routed reply is returned as it is, with its own content type and status, so an unknown
      // path gives the usual 404.
      return Route(PercentDecode(*p));
    } else {
      r.status = 404;
      r.body = "unknown control route\n";
    }
    return r;
  }

  Reply NotFound() {
    Reply r;
    r.status = 404;
    r.body =
        "<!DOCTYPE html><html><head><title>404 Not Found</title></head><body><h1>Not "
        "Found</h1></body></html>";
    return r;
  }

  // Maps a path without a query to its reply and knows nothing of faults or latency, which lets
  // Control reuse it for /__bytes.
  Reply Route(const std::string& path) {
    std::string_view p = path;
    if (p.starts_with("/title/")) {
      p.remove_prefix(7);
      auto slash = p.find('/');
      // Only the number is looked at, so "/title/110100-anything" finds Moonlit Harbor just as its
      // real slug does.
      const FakeTitle* title = FindTitle(LeadingNumber(p.substr(0, slash)));
      if (!title) return NotFound();
      if (slash == std::string_view::npos)
        return {200, "text/html; charset=utf-8", TitlePage(*title), {}};
      auto [t, c] = FindChapter(LeadingNumber(p.substr(slash + 1)));
      // Comparing addresses works because both lookups point into the one static catalogue. It
      // rejects a chapter of another title, and an unknown chapter too, whose t is null while
      // title is not.
      if (t != title) return NotFound();
      return {200, "text/html; charset=utf-8", ChapterPage(*t, *c), {}};
    }
    if (p.starts_with("/media/c")) {
      // /media/c{chapter}/{chapter}_{page}.bmp, or /media/c{chapter}/{page + 1:03}.bmp
      auto slash = p.rfind('/');
      std::string_view file = p.substr(slash + 1);
      // The prefix "/media/c" is 8 characters long, so the chapter id starts there.
      auto [t, c] = FindChapter(LeadingNumber(p.substr(8)));
      if (!c || !file.ends_with(".bmp")) return NotFound();
      int64_t page = -1;
      if (c->numbered_files)
        page = LeadingNumber(file) - 1;
      else if (const auto under = file.find('_'); under != std::string_view::npos)
        page = LeadingNumber(file.substr(under + 1));
      // The range is checked before the cast to int, so a huge number cannot wrap into a valid
      // page. Comparing with ImagePath then allows only the exact spelling: for a numbered chapter
      // "1.bmp" parses as page 0, but the path must end in "001.bmp", so it is a 404.
      if (page < 0 || page >= c->images || p != ImagePath(c->id, static_cast<int>(page)))
        return NotFound();
      return {200,
              "image/png",
              {},
              {},
              SharedImage(static_cast<uint64_t>(c->id) * 1000 + page, ImageSize())};
    }
    if (p.starts_with("/thumb/")) {
      const FakeTitle* title = FindTitle(LeadingNumber(p.substr(7)));
      if (!title || p != fmt::format("/thumb/{}.bmp", title->id)) return NotFound();
      return {
          200, "image/png", {}, {}, SharedImage(static_cast<uint64_t>(title->id) * 7919, 8 * 1024)};
    }
    if (p.starts_with("/plain/")) {
      auto [t, c] = FindChapter(LeadingNumber(p.substr(7)));
      if (!c) return NotFound();
      std::string body = fmt::format("<!DOCTYPE html><html><head><title>{}</title></head><body>\n",
                                     HtmlEscape(c->name));
      // These images always point at base_, so SetImageHost affects ChapterPage but not this
      // simpler page.
      for (int i = 0; i < c->images; ++i) {
        body += fmt::format("<img src=\"{}{}\" alt=\"page {}\"><br>\n", base_, ImagePath(c->id, i),
                            i + 1);
      }
      body += "</body></html>\n";
      return {200, "text/html; charset=utf-8", std::move(body), {}};
    }
    if (p == "/" || p.empty()) {
      std::string body = "<!DOCTYPE html><html><head><title>Bato.To</title></head><body><ul>\n";
      for (const auto& t : Catalogue()) {
        body += fmt::format("<li><a href=\"{}\">{}</a></li>\n", TitleSubUrl(t), HtmlEscape(t.name));
      }
      body += "</ul></body></html>\n";
      return {200, "text/html; charset=utf-8", std::move(body), {}};
    }
    return NotFound();
  }

  // Escapes the title itself, so callers pass raw text.
  static std::string Head(std::string_view title) {
    return fmt::format(
        "<!DOCTYPE html><html lang=\"en\" data-theme=\"mdark\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>{} - Read Free Manga Online at Bato.To</title>"
        "<link rel=\"stylesheet\" href=\"/_astro/index.B1f0x2.css\">"
        "<script type=\"module\" src=\"/_astro/hoisted.C9d2a1.js\"></script></head>\n",
        HtmlEscape(title));
  }

  static std::string Header() {
    // Another island and anchors with data-hk values the patterns must skip.
    return "<astro-island uid=\"Z1hQq4V\" prefix=\"r1\" component-url=\"/_astro/Header.Dk2c9.js\" "
           "component-export=\"default\" renderer-url=\"/_astro/client.Bq7.js\" "
           "props=\"{&quot;user&quot;:[0,null],&quot;lang&quot;:[0,&quot;en&quot;],&quot;links&"
           "quot;:[1,&quot;[]&quot;]}\" "
           "ssr=\"\" client=\"load\"><header class=\"navbar\"><a data-hk=\"0-0-0\" class=\"btn "
           "btn-ghost\" "
           "href=\"/\">Bato.To</a><a data-hk=\"0-0-1\" class=\"link\" "
           "href=\"/v3x-search\">Search</a>"
           "<img data-hk=\"0-0-2\" class=\"avatar\" src=\"/static/img/logo.png\" "
           "alt=\"logo\"></header></astro-island>";
  }

  std::string TitlePage(const FakeTitle& t) const {
    std::string s = Head(t.name);
    s += "<body class=\"min-h-screen\">" + Header();
    s += fmt::format(
        "<main><div class=\"flex\"><div class=\"w-24 md:w-52\"><img data-hk=\"0-1-0\" "
        "class=\"w-full not-prose shadow-md shadow-black/50\" src=\"{}/thumb/{}.bmp\" "
        "alt=\"{}\"></div>"
        "<div class=\"grow\"><h3 class=\"text-lg\"><a data-hk=\"0-1-1\" class=\"link\" "
        "href=\"{}\">{}</a></h3>"
        "<img data-hk=\"0-1-2\" class=\"flag\" src=\"/static/img/flags/en.svg\" "
        "alt=\"en\"></div></div>\n",
        base_, t.id, HtmlEscape(t.name), TitleSubUrl(t), HtmlEscape(t.name));
    s += "<astro-island uid=\"ZcL2\" prefix=\"r3\" component-url=\"/_astro/Chapters.Xy1.js\" "
         "props=\"{&quot;comicId&quot;:[0," +
         std::to_string(t.id) + "]}\" ssr=\"\" client=\"idle\"><div class=\"scrollable-panel\">\n";
    if (t.chapters.empty()) {
      s += "<div class=\"text-center py-5 opacity-80\">No chapters have been uploaded yet.</div>\n";
    }
    for (const auto& c : t.chapters) {
      s += fmt::format(
          "<div data-name=\"chapter-list-item\" class=\"px-2 py-2 flex flex-wrap justify-between\">"
          "<div class=\"space-x-1\"><a href=\"{}\" class=\"link-hover link-primary "
          "visited:text-accent\">"
          "{}</a><span class=\"opacity-80\">: {}</span></div><div class=\"flex items-center\">"
          "<a data-hk=\"0-2-{}\" href=\"/u/77-uploader\" class=\"link\">uploader</a></div></div>\n",
          ChapterSubUrl(t, c), HtmlEscape(c.name), HtmlEscape(c.slug), c.id % 97);
    }
    s += "</div></astro-island></main><footer class=\"footer\"><a href=\"/about\" "
         "class=\"link\">About</a></footer></body></html>\n";
    return s;
  }

  // `c` must be one of t's chapters, as in the pair FindChapter returns: the search for its index
  // relies on finding it.
  std::string ChapterPage(const FakeTitle& t, const FakeChapter& c) const {
    size_t index = 0;
    while (t.chapters[index].id != c.id) ++index;
    std::string s = Head(t.name + " - " + c.name);
    s += "<body class=\"min-h-screen\">" + Header() + "\n";
    // Navigation, the image island and the bottom navigation on one long line.
    std::string nav = fmt::format("<div class=\"flex justify-center items-center space-x-3\">");
    // The first chapter has no Prev link and the last no Next link. Chapter 2 of Moonlit Harbor
    // has index 1, so it links back to 2000001 and on to 2000010.
    if (index > 0) {
      nav += fmt::format(
          "<a data-hk=\"0-5-0\" class=\"btn btn-sm btn-outline\" href=\"{}\">&#9664; Prev "
          "Chapter</a>",
          ChapterSubUrl(t, t.chapters[index - 1]));
    }
    nav += fmt::format("<a data-hk=\"0-5-1\" class=\"btn btn-sm\" href=\"{}\">{}</a>",
                       TitleSubUrl(t), HtmlEscape(t.name));
    if (index + 1 < t.chapters.size()) {
      nav += fmt::format(
          "<a data-hk=\"0-6-0\" class=\"btn btn-sm btn-outline\" href=\"{}\">Next Chapter "
          "&#9654;</a>",
          ChapterSubUrl(t, t.chapters[index + 1]));
    }
    nav += "</div>";
    s += "<main>" + nav;
    // This piece goes through fmt, so the opening brace of the props is doubled to come out as
    // one. The closing brace is in a plain string below and stays single.
    s += fmt::format(
        "<astro-island uid=\"Z2nEVtB\" prefix=\"r7\" component-url=\"/_astro/ImageList.D8a3.js\" "
        "component-export=\"default\" renderer-url=\"/_astro/client.Bq7.js\" "
        "props=\"{{&quot;comicId&quot;:[0,{}],"
        "&quot;chapterId&quot;:[0,{}],",
        t.id, c.id);
    if (c.has_image_list) {
      s += "&quot;imageFiles&quot;:[1,&quot;[";
      for (int i = 0; i < c.images; ++i) {
        if (i) s += ",";
        // The list is JSON inside a JSON string inside an HTML attribute, hence a backslash before
        // each &quot;. A reader must decode the entities, then the outer JSON, then parse the
        // resulting string again. With no images the list comes out as [].
        s += fmt::format("[0,\\&quot;{}{}\\&quot;]", ImageOrigin(c.id, i), ImagePath(c.id, i));
      }
      s += "]&quot;],";
    } else {
      s += "&quot;notice&quot;:[0,&quot;This chapter is not available.&quot;],";
    }
    s += "&quot;urlP&quot;:[0,1],&quot;lang&quot;:[0,&quot;en&quot;]}\" ssr=\"\" client=\"only\" "
         "opts=\"{&quot;name&quot;:&quot;ImageList&quot;,&quot;value&quot;:&quot;solid&quot;}\"></"
         "astro-island>";
    s += "<div class=\"py-8\"><a data-hk=\"0-7-0\" class=\"btn\" href=\"#top\">Top</a>"
         "<a data-hk=\"0-6-1\" class=\"btn\" href=\"/title/" +
         std::to_string(t.id) + "\">All Chapters</a></div>";
    s += "</main>\n<footer class=\"footer\"><a href=\"/about\" "
         "class=\"link\">About</a></footer></body></html>\n";
    return s;
  }

  uint16_t port_ = 0;
  std::string base_;  // constant once listening

  mutable std::mutex cache_mu_;  // guards images_
  // Keyed by seed and size, so a new image size adds entries and leaves the old ones. Mutable
  // because const getters fill it.
  mutable std::map<std::pair<uint64_t, size_t>, std::shared_ptr<const std::string>> images_;

  mutable std::mutex mu_;  // guards everything below, and options_ after start
  std::condition_variable wake_;
  FakeSiteOptions options_;
  std::map<std::string, Fault, std::less<>> faults_;
  std::map<std::pair<int64_t, int>, std::string> image_hosts_;  // (chapter, page) -> origin
  // Grows with each request that is not a control request, until ClearLog empties it.
  std::vector<LoggedRequest> log_;
  uint64_t hang_generation_ = 0;
  bool stopping_ = false;

  // Last: stopped first, before anything its answers use goes.
  fakehttp::Listener http_{
      [this](tcp::socket& socket, const fakehttp::Request& req) { return Answer(socket, req); }};
};

Result<std::unique_ptr<FakeSite>> FakeSite::Start(FakeSiteOptions options) {
  // Impl stays at one heap address because its listener's handler captures `this`. If listening
  // fails, it is destroyed here and the caller gets only the error.
  auto impl = std::make_unique<Impl>(options);
  if (auto st = impl->Listen(); !st) return std::unexpected(st.error());
  return std::unique_ptr<FakeSite>(new FakeSite(std::move(impl)));
}

FakeSite::FakeSite(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is a complete type, because destroying the unique_ptr needs its
// definition.
FakeSite::~FakeSite() = default;

uint16_t FakeSite::port() const { return impl_->port(); }
std::string FakeSite::base() const { return impl_->base(); }

std::string FakeSite::TitleSubUrl(int64_t title_id) const {
  const FakeTitle* t = impl_->FindTitle(title_id);
  // An unknown id still gives a well-formed path, which Route answers with 404. ChapterSubUrl
  // below returns an empty string instead.
  return t ? Impl::TitleSubUrl(*t) : fmt::format("/title/{}", title_id);
}
std::string FakeSite::ChapterSubUrl(int64_t chapter_id) const {
  auto [t, c] = impl_->FindChapter(chapter_id);
  return c ? Impl::ChapterSubUrl(*t, *c) : std::string();
}
// Builds the addresses from the same two calls as ChapterPage, so they match its image list, hosts
// set by SetImageHost included. An unknown chapter gives an empty vector.
std::vector<std::string> FakeSite::ImageUrls(int64_t chapter_id) const {
  std::vector<std::string> out;
  auto [t, c] = impl_->FindChapter(chapter_id);
  for (int i = 0; c && i < c->images; ++i)
    out.push_back(impl_->ImageOrigin(chapter_id, i) + impl_->ImagePath(chapter_id, i));
  return out;
}
std::string FakeSite::ImagePath(int64_t chapter_id, int page) const {
  return impl_->ImagePath(chapter_id, page);
}
std::string FakeSite::ThumbnailUrl(int64_t title_id) const {
  // The id is not checked; for one that is not in the catalogue the address leads to a 404.
  return fmt::format("{}/thumb/{}.bmp", impl_->base(), title_id);
}
std::string FakeSite::ImageBytes(int64_t chapter_id, int page) const {
  return impl_->ImageBytes(chapter_id, page);
}
std::string FakeSite::ThumbnailBytes(int64_t title_id) const {
  return impl_->ThumbnailBytes(title_id);
}
void FakeSite::SetLatency(std::chrono::milliseconds latency) { impl_->SetLatency(latency); }
void FakeSite::SetImageBytes(size_t bytes) { impl_->SetImageBytes(bytes); }
void FakeSite::SetFault(std::string path, Fault fault) {
  impl_->SetFault(std::move(path), std::move(fault));
}
void FakeSite::ClearFaults() { impl_->ClearFaults(); }
void FakeSite::SetImageHost(int64_t chapter_id, int page, std::string origin) {
  impl_->SetImageHost(chapter_id, page, std::move(origin));
}
void FakeSite::ReleaseHangs() { impl_->ReleaseHangs(); }
size_t FakeSite::Connections() const { return impl_->Connections(); }
std::vector<std::string> FakeSite::Log() const { return impl_->Log(); }
std::vector<LoggedRequest> FakeSite::Requests() const { return impl_->Requests(); }
size_t FakeSite::Count(std::string_view path) const { return impl_->Count(path); }
void FakeSite::ClearLog() { impl_->ClearLog(); }

}  // namespace inkloom::fakesite
