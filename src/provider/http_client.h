// The process-wide HTTP client: every fetch of the program (site pages,
// page images, thumbnails) runs through one of these.
//
// One client thread owns a curl multi handle and runs all transfers, so
// connections, DNS answers and TLS sessions are reused across every caller and
// transfers to one host multiplex over HTTP/2 where the server allows it.
// Callers either wait for one result (`Get`) or start transfers and get a
// callback when each ends (`Start`).
//
//   auto page = HttpClient::Shared().Get("https://example.org/title/1");
//   if (!page) return page.error();
//   if (page->status > 300) ...
//
// Only http and https are spoken, for the first request and every redirect;
// redirects are followed for at most 10 requests per fetch. The reader's own
// port on loopback is never fetched; a request's AddressPolicy bounds where
// else it may go. No cookies are
// kept. The proxy variables of the environment are honoured (lower-case
// http_proxy; https_proxy, ALL_PROXY, no_proxy).
//
// Thread contract: thread-safe; any thread may call any member at once.
// Callbacks run on the client thread and must return quickly; they may call
// `Start`/`StartAfter` but never `Get` (that would wait on its own thread).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "provider/address_policy.h"

namespace inkloom::provider {
// Bounds on what a site's content may make the reader hold. A page or API
// answer, a page image and a thumbnail are counted after decompression.
inline constexpr size_t kMaxPageBytes = 16 << 20;
inline constexpr size_t kMaxImageBytes = 32 << 20;
inline constexpr size_t kMaxThumbnailBytes = 4 << 20;
// Page images of one chapter; a longer list is an error.
inline constexpr size_t kMaxChapterImages = 2000;

// A request's address or one it was redirected to is not allowed by its
// policy (or is the reader itself). Not worth retrying.
inline constexpr ErrorId kAddressRefused{"address refused"};
// The answer passed RequestOptions::max_body_bytes. Not worth retrying.
inline constexpr ErrorId kBodyTooLarge{"answer too large"};
// RequestOptions::cancel was set: nobody waits for the answer any more.
inline constexpr ErrorId kCancelled{"cancelled"};

// The request passed RequestOptions::timeout. Not worth retrying at once
// (another try takes as long).
inline constexpr ErrorId kTimedOut{"timed out"};

// A request's body would take its ByteBudget past the limit. Not worth
// retrying while the budget is held.
inline constexpr ErrorId kBudgetSpent{"budget spent"};

// Bytes that the bodies of several requests may hold between them (the page
// images of one chapter), counted as they arrive, so that many answers each
// under their own bound cannot add up to more.
//
//   auto budget = std::make_shared<ByteBudget>(512 << 20, "the chapter's images");
//   ... RequestOptions{.budget = budget} on each request ...
//
// A body that the client delivers stays charged (its holder has it); the
// client gives back what it drops (a transport error, a redirect it follows),
// and a caller that drops a body may give it back too.
//
// Thread-safe.
class ByteBudget {
 public:
  // `what` names what the bytes are, for the error ("the chapter's images").
  ByteBudget(size_t limit, std::string what) : limit_(limit), what_(std::move(what)) {}
  // Charges `n` bytes; false, and nothing charged, when they would pass the limit.
  [[nodiscard]] bool Take(size_t n);
  void Give(size_t n);
  size_t limit() const { return limit_; }
  size_t taken() const { return taken_.load(); }
  // "the chapter's images may hold 512 MB at most"
  std::string Describe() const;

 private:
  const size_t limit_;
  const std::string what_;
  std::atomic<size_t> taken_{0};
};

// One header line, name as sent.
struct HttpHeader {
  std::string name;
  std::string value;
};

// The final answer of a fetch after redirects.
struct HttpResponse {
  long status = 0;  // final status code
  std::string body;
  // Where a redirect answer points (absolute), when redirects were not
  // followed (RequestOptions::follow_redirects); empty otherwise.
  std::string redirect_url = {};
  // The header lines of the final answer only (none of a redirect's), in
  // the order received, values without surrounding blanks.
  std::vector<HttpHeader> headers = {};

  // The value of the first header named `name` (ASCII case-insensitive), or
  // nothing. The view points into `headers`.
  [[nodiscard]] std::optional<std::string_view> Header(std::string_view name) const;
};

// The longest wait a site's answer may impose (Retry-After and the like): a
// longer ask is taken as this, so that a broken or hostile answer holds
// requests for an hour at most, never until a restart.
inline constexpr std::chrono::seconds kMaxSiteWait{3600};

// A whole number as a header gives one: optional blanks, an optional sign,
// digits and nothing else; nullopt otherwise. Saturates at +-10^15 (beyond
// any time or wait a site can mean), so that any arithmetic on it with a
// time in seconds stays in range.
[[nodiscard]] std::optional<int64_t> HeaderNumber(std::string_view text);

// `seconds` brought into [0, kMaxSiteWait].
[[nodiscard]] std::chrono::seconds ClampSiteWait(int64_t seconds);

// How long an answer's Retry-After asks to wait from `now`: a number of
// seconds (a negative one by its size: servers have sent them) or an HTTP
// date, within [0, kMaxSiteWait]; nullopt when the header is missing or is
// neither.
[[nodiscard]] std::optional<std::chrono::seconds> RetryAfter(
    const HttpResponse& response, std::chrono::system_clock::time_point now);

// kDelete sends no body (MangaDex's unfollow).
enum class HttpMethod { kGet, kPost, kDelete };

// What one request carries besides its address.
struct RequestOptions {
  std::string referer = {};  // sent as the Referer header when not empty
  // When false, a redirect answer is the response itself, with its target in
  // HttpResponse::redirect_url, so that the caller can vet it first.
  bool follow_redirects = true;
  // Further request headers. One named like a header the client sets itself
  // (User-Agent, Content-Type) replaces it; an empty value removes it.
  std::vector<HttpHeader> headers = {};
  // kPost sends `body` as the request body (set its Content-Type in
  // `headers`); a 301 to 303 answer to it is followed with a GET.
  HttpMethod method = HttpMethod::kGet;
  std::string body = {};
  // Bounds the whole request, from the ask (a wait for a free connection
  // to its host included) to the last byte, when above zero; an exceeded
  // bound is a transport error.
  std::chrono::milliseconds timeout{0};
  // Where the request and its redirects may go (address_policy.h); null:
  // anywhere but the reader's own port. With a policy the client follows
  // redirects itself, checking each target.
  std::shared_ptr<const AddressPolicy> policy = nullptr;
  // The largest body accepted, counted after decoding; 0: no bound. A longer
  // one is a transport error that names the bound.
  size_t max_body_bytes = 0;
  // false: no Accept-Encoding is sent and the body is kept as it arrives
  // (images are compressed already; a compressed image is a decompression bomb).
  bool accept_compressed = true;
  // Once `*cancel` turns true the transfer is removed (within about a
  // second) and fails with kCancelled; one not started yet fails at once.
  std::shared_ptr<const std::atomic<bool>> cancel = nullptr;
  // The body's bytes are charged to it as they arrive; past its limit the
  // request fails with kBudgetSpent. Null: only max_body_bytes bounds it.
  std::shared_ptr<ByteBudget> budget = nullptr;
};

// Connections to one host: a chapter's images all at once on a host that
// speaks HTTP/1.1 only (a tighter cap makes them wait for each other, a
// round trip each), with room to spare below the descriptor limit.
inline constexpr long kMaxHostConnections = 256;

struct HttpClientOptions {
  // A transfer that moves less than `low_speed_bytes` per second for
  // `low_speed_time` is aborted; nothing else bounds a running download.
  long low_speed_bytes = 1;
  std::chrono::seconds low_speed_time{30};
  // Bounds name lookup, TCP connect and the TLS handshake together.
  std::chrono::seconds connect_timeout{30};
  // Connections open at once to one host (name and port), and in all;
  // further transfers wait in the client's queue for one (or share one,
  // over HTTP/2), so that no host, slow or hostile, holds more descriptors
  // than this, and the sites together leave the rest of the process its
  // own. RequestOptions::timeout counts the wait in the queue. 0: no cap;
  // a total of -1: half of the process's descriptor limit, at least 64.
  long max_host_connections = kMaxHostConnections;
  long max_total_connections = -1;
};

class HttpClient {
 public:
  using Callback = std::function<void(Result<HttpResponse>)>;

  // The client that the program shares, created on first use and shut down
  // during static destruction at process end; transfers still running then
  // fail, and nothing may call it afterwards.
  static HttpClient& Shared();

  explicit HttpClient(HttpClientOptions options = {});
  // Fails every transfer still pending or running ("http client shut down")
  // and joins the client thread.
  ~HttpClient();
  // The same while the client lives on: every transfer pending or running
  // fails at once, and every later one fails as it is asked for. For the
  // end of the process, when nobody may wait for a site any longer.
  void Shutdown();
  // Sets HttpClientOptions' caps on connections anew, for connections
  // opened from the next turn of the client thread on (tests tighten them).
  void SetConnectionCaps(long per_host, long total);
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Fetches `url` (a GET unless `options` says otherwise) and waits for the
  // end. A transport failure (bad address,
  // refused connection, redirect limit, refused protocol, stalled transfer) is
  // an error; any HTTP status is a response.
  [[nodiscard]] Result<HttpResponse> Get(std::string_view url, const RequestOptions& options = {});

  // Starts a GET of `url`; `done` is called exactly once, on the client
  // thread, when it ends.
  void Start(std::string url, Callback done);
  // As Start, with what the request carries (method, headers, timeout).
  void Start(std::string url, RequestOptions options, Callback done);
  // As Start, but the transfer begins after `delay` (used for retries).
  void StartAfter(std::chrono::milliseconds delay, std::string url, Callback done);
  // As StartAfter, with what the request carries.
  void StartAfter(std::chrono::milliseconds delay, std::string url, RequestOptions options,
                  Callback done);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace inkloom::provider
