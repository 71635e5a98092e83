#include "provider/http_client.h"

#include <curl/curl.h>
#include <sys/resource.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <mutex>
#include <queue>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "common/log.h"

namespace inkloom::provider {
namespace {

using Clock = std::chrono::steady_clock;

// Redirects followed per fetch: at most 10 requests.
constexpr int kMaxRedirects = 9;

void GlobalInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Never cleaned up: other static objects may still run transfers while
    // the process exits.
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      log::Write(log::Stream::kErr, "curl_global_init failed\n");
    }
  });
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiDeleter {
  void operator()(CURLM* h) const { curl_multi_cleanup(h); }
};
struct ShareDeleter {
  void operator()(CURLSH* h) const { curl_share_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// A request waiting to be handed to the multi handle.
struct Pending {
  Clock::time_point not_before;
  uint64_t seq;  // keeps start order among equal times
  std::string url;
  RequestOptions options;
  HttpClient::Callback done;
  int redirects = 0;  // redirects followed by the client before this request
  bool operator>(const Pending& o) const {
    return not_before != o.not_before ? not_before > o.not_before : seq > o.seq;
  }
};

// A transfer owned by the client thread from add to completion.
struct Transfer {
  std::unique_ptr<CURL, EasyDeleter> easy;
  std::string url;
  RequestOptions options;
  std::string body;
  std::vector<HttpHeader> headers;  // of the answer being received
  std::unique_ptr<curl_slist, SlistDeleter> request_headers;
  char error[CURL_ERROR_SIZE] = {};
  HttpClient::Callback done;
  int redirects = 0;
  // Set when the connection goes to the target itself (no proxy): its
  // address is then checked against the policy.
  bool direct = true;
  std::string refused;       // why the connected address was refused
  bool too_large = false;    // the body passed options.max_body_bytes
  std::string proxy;         // with a policy: the proxy used ("" none)
  Clock::time_point asked;   // when it was handed to curl (options.timeout counts from here)
  bool over_budget = false;  // the body would have passed options.budget
  size_t charged = 0;        // bytes of `body` charged to options.budget

  // Gives back what the body took of the budget, once it is dropped.
  void Refund() {
    if (options.budget && charged > 0) options.budget->Give(charged);
    charged = 0;
  }
};

// After connecting (or taking a kept connection), before the request goes
// out: the address actually connected to must pass, whatever name led there.
int CheckConnected(void* user, char* primary_ip, char* local_ip, int primary_port, int local_port) {
  (void)local_ip;
  (void)local_port;
  auto* t = static_cast<Transfer*>(user);
  if (!t->direct) return CURL_PREREQFUNC_OK;  // the proxy resolves the name
  const uint16_t port = static_cast<uint16_t>(primary_port);
  Status ok =
      t->options.policy ? CheckDestination(*t->options.policy, primary_ip, port)
      : (KindOfAddress(primary_ip) == AddressKind::kLoopback && IsOwnPort(port))
          ? Status(Fail(fmt::format("refused: {}:{} is the reader itself", primary_ip, port)))
          : Status();
  if (ok) return CURL_PREREQFUNC_OK;
  t->refused = ok.error().message();
  return CURL_PREREQFUNC_ABORT;
}

// Progress callback: a non-zero answer makes curl end the transfer.
int CheckCancelled(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto* t = static_cast<const Transfer*>(user);
  return t->options.cancel && t->options.cancel->load() ? 1 : 0;
}

// The scheme, host and port of an address as curl reads it.
struct Destination {
  std::string scheme, host;
  uint16_t port = 0;
};
Result<Destination> DestinationOf(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return Fail("out of memory");
  Destination d;
  bool ok = curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  ok = ok && curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
       curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK;
  if (ok) {
    d.scheme = scheme;
    d.host = host;
    d.port = static_cast<uint16_t>(std::atoi(port));
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  if (!ok) return Fail("not a valid address");
  return d;
}

// curl_slist_append gives back the new head, or null (the list unchanged).
void AppendLine(std::unique_ptr<curl_slist, SlistDeleter>& list, const char* line) {
  if (curl_slist* head = curl_slist_append(list.get(), line)) {
    (void)list.release();  // now part of `head`
    list.reset(head);
  }
}

// Called once per header line of every answer, the status line included.
size_t AddHeader(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  // A new status line starts another answer (a redirect's, or after
  // "100 Continue"): only the final answer's headers are kept.
  if (line.starts_with("HTTP/")) {
    t->headers.clear();
    return size * count;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * count;
  auto trim = [](std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() &&
           (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
      v.remove_suffix(1);
    return v;
  };
  t->headers.push_back(
      {std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return size * count;
}

size_t AppendBody(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t max = t->options.max_body_bytes;
  if (max > 0 && t->body.size() + size * count > max) {
    t->too_large = true;
    return 0;  // curl ends the transfer with a write error
  }
  if (t->options.budget) {
    // The announced length is charged with the first bytes: a body that
    // cannot fit fails before it is received, rather than after every
    // body of the budget has taken a share and few can end.
    size_t want = t->body.size() + size * count;
    curl_off_t length = -1;
    if (t->body.empty() &&
        curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && length < (curl_off_t{1} << 40))
      want = std::max(
          want, max > 0 ? std::min(static_cast<size_t>(length), max) : static_cast<size_t>(length));
    if (want > t->charged) {
      if (!t->options.budget->Take(want - t->charged)) {
        t->over_budget = true;
        return 0;
      }
      t->charged = want;
    }
  }
  if (t->body.empty()) {
    // Images are held in memory for long: size the buffer once from the
    // announced length instead of growing it by doubling.
    curl_off_t length = -1;
    if (curl_easy_getinfo(t->easy.get(), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
        length > 0 && length < (curl_off_t{1} << 31)) {
      t->body.reserve(max > 0 ? std::min(static_cast<size_t>(length), max)
                              : static_cast<size_t>(length));
    }
  }
  t->body.append(data, size * count);
  return size * count;
}

}  // namespace

class HttpClient::Impl {
 public:
  explicit Impl(HttpClientOptions options) : options_(options) {
    GlobalInitOnce();
    multi_.reset(curl_multi_init());
    share_.reset(curl_share_init());
    // Everything runs on the client thread, so the share needs no lock
    // callbacks. Connections and DNS are shared by the multi handle already;
    // the share adds TLS session resumption across connections.
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    curl_share_setopt(share_.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
    // Keep the connections of a whole chapter for the next one (hosts without
    // HTTP/2 need one per image in flight); idle ones still age out.
    curl_multi_setopt(multi_.get(), CURLMOPT_MAXCONNECTS, 256L);
    ApplyCaps(options_.max_host_connections, options_.max_total_connections);
    thread_ = std::thread([this] { Run(); });
  }

  ~Impl() { Shutdown(); }

  void Shutdown() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_.get());
    std::lock_guard join(join_mu_);
    if (thread_.joinable()) thread_.join();
  }

  void SetCaps(long per_host, long total) {
    {
      std::lock_guard lock(mu_);
      caps_ = {per_host, total};
    }
    curl_multi_wakeup(multi_.get());
  }

  void Enqueue(Clock::duration delay, std::string url, RequestOptions options, Callback done) {
    {
      std::lock_guard lock(mu_);
      if (!stop_) {
        pending_.push(Pending{Clock::now() + delay, next_seq_++, std::move(url), std::move(options),
                              std::move(done)});
        done = nullptr;
      }
    }
    if (done) {
      done(Fail("http client shut down"));
      return;
    }
    curl_multi_wakeup(multi_.get());
  }

 private:
  void Run() {
    for (;;) {
      std::vector<Pending> due;
      int wait_ms = 1000;
      bool stopping;
      std::optional<std::pair<long, long>> caps;
      {
        std::lock_guard lock(mu_);
        stopping = stop_;
        caps = std::exchange(caps_, std::nullopt);
        const auto now = Clock::now();
        while (!pending_.empty() && (stopping || pending_.top().not_before <= now)) {
          due.push_back(std::move(const_cast<Pending&>(pending_.top())));
          pending_.pop();
        }
        if (!pending_.empty()) {
          auto left = std::chrono::ceil<std::chrono::milliseconds>(pending_.top().not_before - now);
          wait_ms = static_cast<int>(std::min<long>(left.count(), wait_ms));
        }
      }
      if (stopping) {
        for (auto& p : due) p.done(Fail("http client shut down"));
        FailRunning();
        return;
      }
      if (caps) ApplyCaps(caps->first, caps->second);
      for (auto& p : due) Add(std::move(p));

      int running = 0;
      curl_multi_perform(multi_.get(), &running);
      Collect();
      if (const auto now = Clock::now();
          now - last_cancel_scan_ >= std::chrono::milliseconds(200)) {
        last_cancel_scan_ = now;
        DropCancelled();
      }
      // Sleeps until a socket is ready, Enqueue wakes us, or a delayed start
      // is due.
      curl_multi_poll(multi_.get(), nullptr, 0, wait_ms, nullptr);
    }
  }

  // On the client thread (or before it starts).
  void ApplyCaps(long per_host, long total) {
    if (total < 0) {
      rlimit rl{};
      const rlim_t files = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 ? rl.rlim_cur : 1024;
      total = static_cast<long>(std::clamp<rlim_t>(files / 2, 64, 1 << 20));
    }
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_HOST_CONNECTIONS, std::max(per_host, 0L));
    curl_multi_setopt(multi_.get(), CURLMOPT_MAX_TOTAL_CONNECTIONS, total);
  }

  void Add(Pending p) {
    auto t = std::make_unique<Transfer>();
    t->url = std::move(p.url);
    t->options = std::move(p.options);
    t->done = std::move(p.done);
    t->redirects = p.redirects;
    t->asked = Clock::now();
    if (t->options.cancel && t->options.cancel->load()) {
      t->done(std::unexpected(Error(kCancelled, fmt::format("Get \"{}\": cancelled", t->url))));
      return;
    }
    if (t->options.policy) {
      // The address text first: a literal address, and the proxy's part.
      auto dest = DestinationOf(t->url);
      Status ok = dest ? CheckDestination(*t->options.policy, dest->host, dest->port)
                       : Status(std::unexpected(dest.error()));
      if (!ok) {
        t->done(std::unexpected(
            Error(kAddressRefused, fmt::format("Get \"{}\": {}", t->url, ok.error().message()))));
        return;
      }
      // The client decides on the proxy, as curl would from the environment,
      // and tells curl: then it knows whether the address connected to is
      // the target's (checked) or the proxy's.
      t->proxy = ProxyFor(dest->scheme, dest->host);
      t->direct = t->proxy.empty();
    }
    t->easy.reset(curl_easy_init());
    CURL* e = t->easy.get();
    if (!e) {
      t->done(Fail("could not create a transfer"));
      return;
    }
    static const std::string user_agent = fmt::format("Inkloom/{}", INKLOOM_VERSION);
    curl_easy_setopt(e, CURLOPT_URL, t->url.c_str());
    if (t->options.method == HttpMethod::kPost) {
      // The body lives in the transfer until the end.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(t->options.body.size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->options.body.data());
      // Send small bodies at once rather than waiting on "100 Continue".
      AppendLine(t->request_headers, "Expect:");
    } else if (t->options.method == HttpMethod::kDelete) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, "DELETE");
    } else {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }
    for (const HttpHeader& h : t->options.headers) {
      // "Name;" is curl's form for a header sent with an empty value; "Name:"
      // removes one curl would add. An empty value here means remove.
      const std::string line = h.value.empty() ? h.name + ":" : h.name + ": " + h.value;
      AppendLine(t->request_headers, line.c_str());
    }
    if (t->request_headers) curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->request_headers.get());
    if (t->options.timeout.count() > 0)
      curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t->options.timeout.count()));
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_USERAGENT, user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    // With a policy the client follows redirects itself (Collect), so that
    // each target is checked before it is asked.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION,
                     t->options.follow_redirects && !t->options.policy ? 1L : 0L);
    if (t->options.policy) {
      curl_easy_setopt(e, CURLOPT_PROXY, t->proxy.c_str());  // "" is no proxy
      if (!t->direct) curl_easy_setopt(e, CURLOPT_NOPROXY, "");
    }
    if (t->options.cancel) {
      curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
      curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &CheckCancelled);
      curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
    }
    curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &CheckConnected);
    curl_easy_setopt(e, CURLOPT_PREREQDATA, t.get());
    if (t->options.max_body_bytes > 0)
      curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(t->options.max_body_bytes));
    if (!t->options.referer.empty())
      curl_easy_setopt(e, CURLOPT_REFERER, t->options.referer.c_str());
    // 9 redirects followed = at most 10 requests; the tenth redirect fails.
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(kMaxRedirects));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT,
                     static_cast<long>(options_.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, options_.low_speed_bytes);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options_.low_speed_time.count()));
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2TLS);
    // Wait for a connection that may multiplex rather than opening one more,
    // only where that can happen: waiting on a host that never multiplexes
    // costs every transfer but the first a round trip.
    if (MayMultiplex(t->url)) curl_easy_setopt(e, CURLOPT_PIPEWAIT, 1L);
    // Accept every encoding curl can decode; bodies arrive decoded (and are
    // bounded after decoding by max_body_bytes).
    if (t->options.accept_compressed) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_SHARE, share_.get());
    curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 256L * 1024);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &AppendBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &AddHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->error);
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    if (curl_multi_add_handle(multi_.get(), e) != CURLM_OK) {
      t->done(Fail("could not start a transfer"));
      return;
    }
    running_.emplace(e, std::move(t));
  }

  void Collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* e = msg->easy_handle;
      const CURLcode code = msg->data.result;
      curl_multi_remove_handle(multi_.get(), e);
      auto it = running_.find(e);
      if (it == running_.end()) continue;
      std::unique_ptr<Transfer> t = std::move(it->second);
      running_.erase(it);
      if (code != CURLE_OK) {
        t->Refund();
        if (t->over_budget) {
          t->done(std::unexpected(Error(
              kBudgetSpent, fmt::format("Get \"{}\": {}", t->url, t->options.budget->Describe()))));
        } else if (code == CURLE_ABORTED_BY_CALLBACK && t->options.cancel &&
                   t->options.cancel->load()) {
          t->done(std::unexpected(Error(kCancelled, fmt::format("Get \"{}\": cancelled", t->url))));
        } else if (!t->refused.empty()) {
          t->done(std::unexpected(
              Error(kAddressRefused, fmt::format("Get \"{}\": {}", t->url, t->refused))));
        } else if (code == CURLE_OPERATION_TIMEDOUT && t->options.timeout.count() > 0 &&
                   // curl's clock starts a little after ours and its end may
                   // come a moment early; a stall or a connect timeout is
                   // told apart by coming well before the bound.
                   Clock::now() - t->asked >= t->options.timeout * 9 / 10) {
          t->done(std::unexpected(
              Error(kTimedOut, fmt::format("Get \"{}\": no whole answer within {} ms", t->url,
                                           t->options.timeout.count()))));
        } else if (t->too_large || code == CURLE_FILESIZE_EXCEEDED) {
          t->done(std::unexpected(
              Error(kBodyTooLarge, fmt::format("Get \"{}\": the answer is larger than {} bytes",
                                               t->url, t->options.max_body_bytes))));
        } else {
          const char* detail = t->error[0] ? t->error : curl_easy_strerror(code);
          t->done(Fail(fmt::format("Get \"{}\": {}", t->url, detail)));
        }
        continue;
      }
      NoteHttpVersion(e);
      long status = 0;
      curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
      // A body without an announced length grew by doubling; give back the slack.
      if (t->body.capacity() > t->body.size() + t->body.size() / 32) t->body.shrink_to_fit();
      // A delivered body stays charged by its size alone.
      if (t->charged > t->body.size()) {
        t->options.budget->Give(t->charged - t->body.size());
        t->charged = t->body.size();
      }
      if (t->options.policy && t->options.follow_redirects && status >= 300 && status < 400) {
        char* target = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target) {
          t->Refund();
          FollowRedirect(std::move(t), status, target);
          continue;
        }
      }
      HttpResponse response{status, std::move(t->body), {}, std::move(t->headers)};
      if (!t->options.follow_redirects) {
        char* target = nullptr;
        if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &target) == CURLE_OK && target)
          response.redirect_url = target;
      }
      t->done(std::move(response));
    }
  }

  // The next request of a fetch whose redirects the client follows itself:
  // the same limit as curl's (10 requests), and as curl does, a 301 to 303
  // answer to a POST is followed with a GET.
  void FollowRedirect(std::unique_ptr<Transfer> t, long status, std::string target) {
    if (t->redirects >= kMaxRedirects) {
      t->done(
          Fail(fmt::format("Get \"{}\": Maximum ({}) redirects followed", t->url, kMaxRedirects)));
      return;
    }
    if (status <= 303 && t->options.method != HttpMethod::kGet) {
      t->options.method = HttpMethod::kGet;
      t->options.body.clear();
    }
    Add(Pending{Clock::now(), 0, std::move(target), std::move(t->options), std::move(t->done),
                t->redirects + 1});
  }

  // https to a server not known to lack HTTP/2: plain http never multiplexes.
  bool MayMultiplex(std::string_view url) const {
    return Origin(url).starts_with("https://") && !http1_origins_.contains(Origin(url));
  }

  // Learns from a finished transfer whether its server answered over HTTP/2.
  void NoteHttpVersion(CURL* e) {
    long version = 0;
    char* effective = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version) != CURLE_OK || version == 0) return;
    if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &effective) != CURLE_OK || !effective) return;
    std::string origin = Origin(effective);
    if (version >= CURL_HTTP_VERSION_2_0) {
      http1_origins_.erase(origin);
    } else if (origin.starts_with("https://")) {
      http1_origins_.insert(std::move(origin));
    }
  }

  // "https://host:port" of an address, the scheme and host in lower case.
  static std::string Origin(std::string_view url) {
    const size_t scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return {};
    const size_t end = url.find_first_of("/?#", scheme_end + 3);
    std::string origin(url.substr(0, end));
    for (char& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return origin;
  }

  // Transfers whose caller gave up. The progress callback catches those on
  // a connection; this catches the ones still queued for one, which curl
  // does not call back for.
  void DropCancelled() {
    for (auto it = running_.begin(); it != running_.end();) {
      const auto& cancel = it->second->options.cancel;
      if (!cancel || !cancel->load()) {
        ++it;
        continue;
      }
      curl_multi_remove_handle(multi_.get(), it->first);
      std::unique_ptr<Transfer> t = std::move(it->second);
      it = running_.erase(it);
      t->Refund();
      t->done(std::unexpected(Error(kCancelled, fmt::format("Get \"{}\": cancelled", t->url))));
    }
  }

  void FailRunning() {
    for (auto& [e, t] : running_) {
      curl_multi_remove_handle(multi_.get(), e);
      t->Refund();
      t->done(Fail("http client shut down"));
    }
    running_.clear();
  }

  const HttpClientOptions options_;
  // Owned by the client thread after construction.
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURLSH, ShareDeleter> share_;
  std::unordered_map<CURL*, std::unique_ptr<Transfer>> running_;
  Clock::time_point last_cancel_scan_{};
  // https origins that answered over HTTP/1.x: no waiting to multiplex there.
  std::unordered_set<std::string> http1_origins_;

  std::mutex mu_;                              // guards pending_, next_seq_, stop_, caps_
  std::optional<std::pair<long, long>> caps_;  // to apply on the next turn
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
  uint64_t next_seq_ = 0;
  bool stop_ = false;

  std::mutex join_mu_;  // guards thread_'s join
  std::thread thread_;
};

std::optional<std::string_view> HttpResponse::Header(std::string_view name) const {
  for (const HttpHeader& h : headers) {
    if (SameNameIgnoringCase(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::optional<int64_t> HeaderNumber(std::string_view text) {
  constexpr int64_t kCap = 1'000'000'000'000'000;
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    n = std::min(kCap, n * 10 + (c - '0'));  // n <= kCap before: no overflow
  }
  return negative ? -n : n;
}

std::chrono::seconds ClampSiteWait(int64_t seconds) {
  return std::chrono::seconds(std::clamp<int64_t>(seconds, 0, kMaxSiteWait.count()));
}

std::optional<std::chrono::seconds> RetryAfter(const HttpResponse& response,
                                               std::chrono::system_clock::time_point now) {
  const auto value = response.Header("Retry-After");
  if (!value) return std::nullopt;
  if (const auto n = HeaderNumber(*value)) return ClampSiteWait(*n < 0 ? -*n : *n);
  // An HTTP date, in any of the three forms HTTP allows.
  const std::string text(*value);
  const time_t when = curl_getdate(text.c_str(), nullptr);
  if (when == -1) return std::nullopt;
  constexpr int64_t kFar = int64_t{1} << 50;  // both sides within it: no overflow
  const int64_t at = std::clamp<int64_t>(when, -kFar, kFar);
  const int64_t from = std::clamp<int64_t>(
      std::chrono::floor<std::chrono::seconds>(now.time_since_epoch()).count(), -kFar, kFar);
  return ClampSiteWait(at - from);
}

bool ByteBudget::Take(size_t n) {
  size_t taken = taken_.load();
  do {
    if (n > limit_ - std::min(taken, limit_)) return false;
  } while (!taken_.compare_exchange_weak(taken, taken + n));
  return true;
}

void ByteBudget::Give(size_t n) {
  size_t taken = taken_.load();
  while (!taken_.compare_exchange_weak(taken, taken - std::min(taken, n))) {
  }
}

std::string ByteBudget::Describe() const {
  constexpr size_t kMiB = size_t{1} << 20;
  const std::string size = limit_ >= kMiB && limit_ % kMiB == 0
                               ? fmt::format("{} MB", limit_ / kMiB)
                               : fmt::format("{} bytes", limit_);
  return fmt::format("{} may hold {} at most", what_, size);
}

HttpClient& HttpClient::Shared() {
  static HttpClient client;
  return client;
}

HttpClient::HttpClient(HttpClientOptions options) : impl_(std::make_unique<Impl>(options)) {}
HttpClient::~HttpClient() = default;

void HttpClient::Shutdown() { impl_->Shutdown(); }

void HttpClient::SetConnectionCaps(long per_host, long total) { impl_->SetCaps(per_host, total); }

Result<HttpResponse> HttpClient::Get(std::string_view url, const RequestOptions& options) {
  std::promise<Result<HttpResponse>> promise;
  auto future = promise.get_future();
  StartAfter(std::chrono::milliseconds::zero(), std::string(url), options,
             [&promise](Result<HttpResponse> r) { promise.set_value(std::move(r)); });
  return future.get();
}

void HttpClient::Start(std::string url, Callback done) {
  impl_->Enqueue(Clock::duration::zero(), std::move(url), {}, std::move(done));
}

void HttpClient::Start(std::string url, RequestOptions options, Callback done) {
  impl_->Enqueue(Clock::duration::zero(), std::move(url), std::move(options), std::move(done));
}

void HttpClient::StartAfter(std::chrono::milliseconds delay, std::string url, Callback done) {
  impl_->Enqueue(delay, std::move(url), {}, std::move(done));
}

void HttpClient::StartAfter(std::chrono::milliseconds delay, std::string url,
                            RequestOptions options, Callback done) {
  impl_->Enqueue(delay, std::move(url), std::move(options), std::move(done));
}

}  // namespace inkloom::provider
