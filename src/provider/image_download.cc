#include "provider/image_download.h"

#include <condition_variable>
#include <memory>
#include <mutex>

#include <fmt/core.h>

namespace inkloom::provider {
namespace {

// The downloads of one call. Shared with the callbacks so that it outlives
// the last of them even after the caller has stopped waiting.
struct Batch {
  std::vector<Result<std::string>> results;
  std::mutex mu;  // guards left
  std::condition_variable cv;
  size_t left = 0;

  void Finish(size_t i, Result<std::string> r) {
    results[i] = std::move(r);  // each index is written once, before Finish counts it
    std::lock_guard lock(mu);
    if (--left == 0) cv.notify_all();
  }
};

// One image: the addresses it may be fetched from and how far we are.
struct Job {
  std::shared_ptr<Batch> batch;
  size_t index = 0;
  std::vector<std::string> candidates;
  size_t candidate = 0;
  int attempt = 0;  // attempts made on the current candidate
};

void Attempt(HttpClient& client, std::shared_ptr<Job> job, const DownloadOptions& options,
             std::chrono::milliseconds delay) {
  const std::string& url = job->candidates[job->candidate];
  client.StartAfter(delay, url, [&client, job, options](Result<HttpResponse> r) mutable {
    Result<std::string> outcome;
    if (!r) {
      outcome = std::unexpected(r.error());
    } else if (r->status >= 400) {
      outcome =
          Fail(fmt::format("Get \"{}\": status {}", job->candidates[job->candidate], r->status));
    } else {
      job->batch->Finish(job->index, std::move(r->body));
      return;
    }
    ++job->attempt;
    if (job->attempt <= options.retries) {
      Attempt(client, job, options, options.backoff * (1 << (job->attempt - 1)));
      return;
    }
    if (job->candidate + 1 < job->candidates.size()) {
      ++job->candidate;
      job->attempt = 0;
      Attempt(client, job, options, std::chrono::milliseconds::zero());
      return;
    }
    job->batch->Finish(job->index, std::move(outcome));
  });
}

}  // namespace

std::vector<Result<std::string>> DownloadImages(HttpClient& client,
                                                std::span<const std::string> urls,
                                                const DownloadOptions& options) {
  if (urls.empty()) return {};
  auto batch = std::make_shared<Batch>();
  batch->results.resize(urls.size());
  batch->left = urls.size();
  for (size_t i = 0; i < urls.size(); ++i) {
    auto job = std::make_shared<Job>();
    job->batch = batch;
    job->index = i;
    job->candidates = {urls[i]};
    Attempt(client, std::move(job), options, std::chrono::milliseconds::zero());
  }
  std::unique_lock lock(batch->mu);
  batch->cv.wait(lock, [&] { return batch->left == 0; });
  return std::move(batch->results);
}

Result<std::string> DownloadImage(HttpClient& client, std::string_view url,
                                  const DownloadOptions& options) {
  const std::string one[] = {std::string(url)};
  auto results = DownloadImages(client, one, options);
  return std::move(results.front());
}

}  // namespace inkloom::provider
