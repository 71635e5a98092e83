#include "provider/image_download.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include <fmt/core.h>

#include "provider/provider.h"

namespace inkloom::provider {
namespace {

// Requests of one alternative, redirects included (as the client allows when
// it follows them itself).
constexpr int kMaxRequests = 10;

// The downloads of one call. Shared with the callbacks so that it outlives
// the last of them.
struct Batch {
  std::vector<DownloadedImage> results;
  ImageEnded ended;
  ImagesEnded all_ended;
  std::mutex mu;  // guards left
  size_t left = 0;

  void Finish(size_t i, DownloadedImage r) {
    results[i] = std::move(r);  // each index is written once, before Finish counts it
    if (ended) ended(i, results[i]);
    {
      std::lock_guard lock(mu);
      if (--left > 0) return;
    }
    // The last one: every result is written and nobody else touches them.
    all_ended(std::move(results));
  }
};

// One image: the addresses it may be fetched from and how far we are.
struct Job {
  std::shared_ptr<Batch> batch;
  size_t index = 0;
  ImageSource source;
  // Candidates in the order tried: 0 is source.url, i is alternatives[i - 1].
  std::vector<size_t> order;
  size_t pos = 0;                  // into order
  size_t current = 0;              // the candidate being fetched
  int attempt = 0;                 // attempts made on the image's own address
  int requests = 0;                // requests on the current alternative (redirects count)
  bool deferred = false;           // own retries put off until the alternatives are done
  std::optional<Error> own_error;  // why the image's own address failed

  const std::string& Candidate() const {
    return current == 0 ? source.url : source.alternatives[current - 1];
  }
  bool AlternativesLeft() const {
    for (size_t p = pos + 1; p < order.size(); ++p)
      if (order[p] != 0) return true;
    return false;
  }
};

bool WithinDomain(std::string_view url, std::string_view root) {
  if (root.empty()) return false;
  const std::string host = HostOf(url);
  return host == root || (host.size() > root.size() && host.ends_with(root) &&
                          host[host.size() - root.size() - 1] == '.');
}

void Request(HttpClient& client, std::shared_ptr<Job> job, const DownloadOptions& options,
             std::chrono::milliseconds delay, std::string url);

std::chrono::milliseconds Backoff(const DownloadOptions& options, int attempt) {
  return options.backoff * (1 << (attempt - 1));
}

// The current address failed for good: on to the next one in order, then
// the own retries put off, then report.
void Next(HttpClient& client, std::shared_ptr<Job> job, const DownloadOptions& options) {
  while (++job->pos < job->order.size()) {
    job->current = job->order[job->pos];
    // The own address comes up in order only when an alternative went first.
    if (job->current == 0 && job->attempt > 0) continue;
    job->requests = 0;
    Request(client, job, options, std::chrono::milliseconds::zero(), job->Candidate());
    return;
  }
  if (job->deferred && job->attempt <= options.retries) {
    job->deferred = false;
    job->current = 0;
    Request(client, job, options, Backoff(options, job->attempt), job->source.url);
    return;
  }
  std::string message = job->own_error ? job->own_error->message()
                                       : fmt::format("Get \"{}\": failed", job->source.url);
  if (!job->source.alternatives.empty())
    message += fmt::format(" (and on {} other servers)", job->source.alternatives.size());
  job->batch->Finish(job->index, {Fail(std::move(message)), 0});
}

void Ended(HttpClient& client, std::shared_ptr<Job> job, const DownloadOptions& options,
           const std::string& url, Result<HttpResponse> r) {
  // Answers that are not kept give their bytes back to the budget.
  const auto drop = [&options](const Result<HttpResponse>& answer) {
    if (options.budget && answer) options.budget->Give(answer->body.size());
  };
  if (!r && (r.error().Is(kCancelled) || r.error().Is(kBudgetSpent))) {
    job->batch->Finish(job->index, {std::unexpected(r.error()), 0});
    return;
  }
  const bool own = job->current == 0;
  if (!own && r && r->status >= 300 && r->status < 400 && !r->redirect_url.empty()) {
    // Only an alternative's redirects are checked here; a made-up server name
    // may well be parked with somebody else.
    drop(r);
    if (WithinDomain(r->redirect_url, job->source.root_domain) && job->requests < kMaxRequests) {
      Request(client, job, options, std::chrono::milliseconds::zero(), r->redirect_url);
      return;
    }
    return Next(client, job, options);
  }
  if (r && r->status < 400 && (own || r->status < 300)) {
    job->batch->Finish(job->index, {std::move(r->body), job->current});
    return;
  }
  drop(r);
  if (!own) return Next(client, job, options);

  ++job->attempt;
  if (!job->own_error) {
    job->own_error = r ? Error(fmt::format("Get \"{}\": status {}", url, r->status)) : r.error();
  }
  // A refused address or an image over its bound stays so, and so does a
  // status the site names as final; a server too slow for the time bound
  // would only hold another request as long: no retries of it.
  const bool final_status =
      r && std::find(options.final_statuses.begin(), options.final_statuses.end(), r->status) !=
               options.final_statuses.end();
  if (final_status || (!r && (r.error().Is(kAddressRefused) || r.error().Is(kBodyTooLarge) ||
                              r.error().Is(kTimedOut)))) {
    job->attempt = options.retries + 1;
    job->deferred = false;
    return Next(client, job, options);
  }
  // An unreachable server is not retried before its alternatives.
  if (!r && job->AlternativesLeft()) {
    job->deferred = true;
    return Next(client, job, options);
  }
  if (job->attempt <= options.retries) {
    Request(client, job, options, Backoff(options, job->attempt), job->source.url);
    return;
  }
  job->deferred = false;
  Next(client, job, options);
}

ImageOutcome Outcome(const std::string& url, const Result<HttpResponse>& r,
                     std::chrono::steady_clock::time_point start) {
  ImageOutcome out;
  out.url = url;
  out.duration = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  if (r) {
    out.success = r->status < 300;
    out.bytes = static_cast<int64_t>(r->body.size());
    const auto cache = r->Header("X-Cache");
    out.cached = cache && cache->starts_with("HIT");
  }
  return out;
}

void Request(HttpClient& client, std::shared_ptr<Job> job, const DownloadOptions& options,
             std::chrono::milliseconds delay, std::string url) {
  ++job->requests;
  RequestOptions request{.referer = options.referer,
                         .follow_redirects = job->current == 0,
                         .policy = options.policy,
                         .max_body_bytes = options.max_bytes,
                         .accept_compressed = false,
                         .cancel = options.cancel,
                         .budget = options.budget};
  request.timeout = options.timeout;
  const auto start = std::chrono::steady_clock::now() + delay;
  client.StartAfter(delay, url, std::move(request),
                    [&client, job, options, url, start](Result<HttpResponse> r) mutable {
                      if (options.fetched) options.fetched(Outcome(url, r, start));
                      Ended(client, std::move(job), options, url, std::move(r));
                    });
}

// Images of a source that reads them itself: in the caller's thread, each
// told as it is read, the ones after a cancel or a stop failed.
std::vector<DownloadedImage> ReadSources(std::span<const ImageSource> sources,
                                         const DownloadOptions& options, const ImageEnded& ended) {
  std::vector<DownloadedImage> results(sources.size(), DownloadedImage{Fail(kCancelled), 0});
  std::vector<std::string> addresses;
  addresses.reserve(sources.size());
  for (const auto& s : sources) addresses.push_back(s.url);
  options.read(addresses, options.max_bytes, [&](size_t i, Result<std::string> bytes) {
    if (i >= results.size()) return true;
    results[i].bytes = std::move(bytes);
    if (ended) ended(i, results[i]);
    return !(options.cancel && options.cancel->load());
  });
  return results;
}

}  // namespace

std::string HostOf(std::string_view url) {
  const size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return {};
  std::string_view rest = url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (auto at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  if (rest.starts_with('[')) {
    rest = rest.substr(0, rest.find(']') + 1);
  } else if (auto colon = rest.find(':'); colon != std::string_view::npos) {
    rest = rest.substr(0, colon);
  }
  std::string host(rest);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

void StartImageSources(HttpClient& client, std::span<const ImageSource> sources,
                       const DownloadOptions& options, ImageEnded ended, ImagesEnded all_ended) {
  if (sources.empty()) return all_ended({});
  // Read in the caller's thread: the files are here, there is nothing to wait for.
  if (options.read) return all_ended(ReadSources(sources, options, ended));
  auto batch = std::make_shared<Batch>();
  batch->results.resize(sources.size(), DownloadedImage{Fail("not downloaded"), 0});
  batch->ended = std::move(ended);
  batch->all_ended = std::move(all_ended);
  batch->left = sources.size();
  for (size_t i = 0; i < sources.size(); ++i) {
    auto job = std::make_shared<Job>();
    job->batch = batch;
    job->index = i;
    job->source = sources[i];
    const size_t n = job->source.alternatives.size();
    if (job->source.alternative_first && n > 0) job->order.push_back(1);
    job->order.push_back(0);
    for (size_t a = job->order.size() == 2 ? 2 : 1; a <= n; ++a) job->order.push_back(a);
    job->current = job->order[0];
    std::string url = job->Candidate();
    Request(client, std::move(job), options, std::chrono::milliseconds::zero(), std::move(url));
  }
}

std::vector<DownloadedImage> DownloadImageSources(HttpClient& client,
                                                  std::span<const ImageSource> sources,
                                                  const DownloadOptions& options,
                                                  const ImageEnded& ended) {
  struct Done {
    std::mutex mu;  // guards results, ended
    std::condition_variable cv;
    std::vector<DownloadedImage> results;
    bool ended = false;
  };
  auto done = std::make_shared<Done>();
  StartImageSources(client, sources, options, ended, [done](std::vector<DownloadedImage> results) {
    std::lock_guard lock(done->mu);
    done->results = std::move(results);
    done->ended = true;
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->ended; });
  return std::move(done->results);
}

std::vector<Result<std::string>> DownloadImages(HttpClient& client,
                                                std::span<const std::string> urls,
                                                const DownloadOptions& options) {
  std::vector<ImageSource> sources;
  sources.reserve(urls.size());
  for (const auto& u : urls) sources.push_back({u, {}, {}});
  auto done = DownloadImageSources(client, sources, options);
  std::vector<Result<std::string>> out;
  out.reserve(done.size());
  for (auto& d : done) out.push_back(std::move(d.bytes));
  return out;
}

Result<std::string> DownloadImage(HttpClient& client, std::string_view url,
                                  const DownloadOptions& options) {
  const std::string one[] = {std::string(url)};
  auto results = DownloadImages(client, one, options);
  return std::move(results.front());
}

std::vector<ImageSource> SourcesFor(Provider* site, std::span<const std::string> urls) {
  std::vector<ImageSource> sources;
  sources.reserve(urls.size());
  for (const auto& url : urls) {
    if (!site) {
      sources.push_back({url, {}});
      continue;
    }
    auto alternatives = site->GetImageAlternatives(url);
    sources.push_back({url, std::move(alternatives.urls), std::move(alternatives.root_domain),
                       alternatives.first});
  }
  return sources;
}

}  // namespace inkloom::provider
