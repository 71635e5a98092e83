// The in-memory image buffer: chapter images downloaded in parallel, kept
// while a session slot shows their chapter, and served to the browser.
#include "server/image_buffer.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include <fmt/core.h>

#include "database/repository.h"
#include "provider/http_client.h"
#include "provider/image_download.h"
#include "server/image_reply.h"
#include "server/library.h"
#include "server/safe_headers.h"
#include "server/server.h"

namespace inkloom::server {

Result<std::string> addFileToRam(std::string_view address) {
  return provider::DownloadImage(provider::HttpClient::Shared(), address);
}

namespace {

// Where the site's images may be fetched from; without a site, public
// addresses only.
std::shared_ptr<const provider::AddressPolicy> PolicyOf(const provider::Provider* site) {
  return site ? site->ContentPolicy() : std::make_shared<const provider::AddressPolicy>();
}

// How the site's page images are fetched: its Referer and address policy,
// each request's outcome told to it, and the bounds on their time and bytes.
provider::DownloadOptions OptionsOf(provider::Provider* site, std::chrono::milliseconds timeout,
                                    std::shared_ptr<provider::ByteBudget> budget = nullptr) {
  provider::DownloadOptions options{.referer = site ? site->Referer() : std::string(),
                                    .policy = PolicyOf(site),
                                    .timeout = timeout,
                                    .budget = std::move(budget)};
  if (site) {
    options.fetched = [site](const provider::ImageOutcome& o) { site->ImageFetched(o); };
    options.final_statuses = site->FinalImageStatuses();
    options.read = site->Reader();
  }
  return options;
}

// Images that failed at every address get one more try from the fresh
// addresses the site names for them (MangaDex: the same files from a new
// at-home base, asked for once for all of them). `addresses` becomes where
// each image was last asked for.
void FetchFresh(provider::Provider& site, const provider::DownloadOptions& options,
                std::vector<std::string>& addresses, std::vector<provider::DownloadedImage>& done) {
  std::vector<size_t> failed;
  for (size_t i = 0; i < done.size(); ++i)
    if (!done[i].bytes) failed.push_back(i);
  if (failed.empty()) return;
  std::vector<std::string> old;
  old.reserve(failed.size());
  for (size_t i : failed) old.push_back(addresses[i]);
  std::vector<std::string> fresh = site.FreshAddresses(old);
  if (fresh.size() != failed.size()) return;  // none to be had
  std::vector<provider::ImageSource> again;
  again.reserve(fresh.size());
  for (auto& url : fresh) again.push_back({url, {}});
  auto second = provider::DownloadImageSources(provider::HttpClient::Shared(), again, options);
  for (size_t k = 0; k < failed.size(); ++k) {
    done[failed[k]] = std::move(second[k]);
    addresses[failed[k]] = std::move(fresh[k]);
  }
}

// The provider learns which spare server answered for a failed one, and
// when a server that failed serves again.
void NoteServedBy(provider::Provider& site, const provider::ImageSource& source,
                  const provider::DownloadedImage& done) {
  if (!done.bytes) return;
  if (done.from > 0)
    site.ImageServedBy(source.url, source.alternatives[done.from - 1]);
  else if (source.alternative_first)
    site.ImageServedBy(source.url, source.url);
}

void PrintFailure(const std::string& url, const inkloom::Error& error) {
  const std::string& msg = error.message();
  if (msg.find(url) != std::string::npos)
    PrintLine(msg);
  else
    PrintLine(fmt::format("Get \"{}\": {}", url, msg));
}

// How long after the last image that ended a chapter waits for the ones
// still running before it opens without them (they fill in when they
// arrive). A straggler or two among many: a third of the time the others
// took, at least `floor`; a reader who waited 240 ms for 59 images is not
// made to wait 5 s for the 60th. Many still running (the site is failing
// for part of the chapter): as long as the others took, at least 5 s, so
// that a slow but working site is not cut short.
std::chrono::steady_clock::duration SlowGrace(size_t total, size_t ended,
                                              std::chrono::steady_clock::duration took,
                                              std::chrono::milliseconds floor) {
  const size_t running = total - ended;
  if (running <= std::max<size_t>(1, total / 20))
    return std::max<std::chrono::steady_clock::duration>(floor, took / 3);
  return std::max<std::chrono::steady_clock::duration>(
      std::max<std::chrono::steady_clock::duration>(floor, std::chrono::seconds(5)), took);
}

}  // namespace

std::vector<view::Image> Server::AppendImagesToBuf(std::span<const std::string> urls,
                                                   std::string_view chapter) {
  provider::Provider* site =
      chapter.empty() && !Sites.empty() ? Sites.back().get() : ProviderFor(chapter);
  return appendImages(site, chapter, urls, /*hold=*/false);
}

// The downloads of one chapter while they run: shared by the opening
// request, the client's callbacks and the task that ends them, so that the
// chapter can open before its slow images are in (see appendImages).
struct Server::ImageBatch {
  using Clock = std::chrono::steady_clock;

  std::weak_ptr<Server> server;
  provider::Provider* site = nullptr;  // null: no site to ask for others
  std::string chapter;
  std::vector<std::string> keys;
  std::vector<provider::ImageSource> sources;  // constant after the start
  provider::DownloadOptions options;           // constant after the start

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::vector<std::string> addresses;  // where each was last asked for
  Clock::time_point start;
  Clock::time_point last_end;
  size_t ended = 0;
  std::vector<ImageBytes> arrived;  // bytes taken as each image ended in time
  // The image's bytes came in time: the request stores them (it moves them
  // out of `arrived`).
  std::vector<char> stored_in_time;
  // The request went on without the images still running; from then on
  // each that ends is stored by the callback (late_stored) or by the task.
  bool opened = false;
  std::vector<char> late_stored;
  bool downloaded = false;  // every download has ended; `final` holds its results
  std::vector<provider::DownloadedImage> final;
  LoadProgress::Open* load = nullptr;  // only while !opened
};

void Server::tryAgainElsewhere(ImageBatch& batch) {
  if (!batch.site) return;
  std::vector<provider::DownloadedImage> results;
  std::vector<std::string> addresses;
  {
    std::lock_guard lock(batch.mu);
    results = std::move(batch.final);
    addresses = batch.addresses;
  }
  for (size_t i = 0; i < results.size(); ++i)
    NoteServedBy(*batch.site, batch.sources[i], results[i]);
  FetchFresh(*batch.site, batch.options, addresses, results);
  std::lock_guard lock(batch.mu);
  batch.final = std::move(results);
  batch.addresses = std::move(addresses);
}

std::vector<view::Image> Server::appendImages(provider::Provider* site, std::string_view chapter,
                                              std::span<const std::string> urls, bool hold,
                                              LoadProgress::Open* load) {
  const size_t n = urls.size();
  std::vector<view::Image> images(n);
  if (load) load->Total(n);
  if (n == 0) return images;
  ImageStore::ChapterLoad stored = ImageBuffers.StartChapter(chapter, urls);
  for (size_t i = 0; i < n; ++i) images[i] = view::Image{stored.keys()[i], static_cast<int64_t>(i)};

  // Every download starts at once. The request waits until each has ended,
  // or until every other one has and the slow ones had their grace; then
  // the chapter opens and they come in later.
  auto batch = std::make_shared<ImageBatch>();
  batch->server = weak_from_this();
  batch->chapter = std::string(chapter);
  batch->keys = stored.keys();
  batch->addresses.assign(urls.begin(), urls.end());
  batch->arrived.resize(n);
  batch->stored_in_time.resize(n);
  batch->late_stored.resize(n);
  batch->load = load;
  batch->start = batch->last_end = ImageBatch::Clock::now();
  const bool may_open_early = hold && !weak_from_this().expired();

  batch->site = site;
  batch->sources = provider::SourcesFor(site, urls);
  provider::ImageEnded ended = [batch](size_t i, provider::DownloadedImage& r) {
    ImageBytes bytes;
    if (r.bytes) bytes = std::make_shared<const std::string>(std::move(*r.bytes));
    bool late = false;
    {
      std::lock_guard lock(batch->mu);
      ++batch->ended;
      batch->last_end = ImageBatch::Clock::now();
      late = batch->opened;
      if (!late) {
        batch->stored_in_time[i] = bytes != nullptr;
        batch->arrived[i] = std::move(bytes);
        if (batch->load) batch->load->Step();
      } else if (bytes) {
        batch->late_stored[i] = 1;
      }
    }
    batch->cv.notify_all();
    if (late && bytes)
      if (auto srv = batch->server.lock())
        (void)srv->ImageBuffers.StoreLate(batch->keys[i], std::move(bytes));
  };
  // Runs on the client thread, which must not wait: what is left to do
  // with failures (asking the site for other addresses) is done by the
  // request when it is still waiting, else by a pool task.
  provider::ImagesEnded all_ended = [batch](std::vector<provider::DownloadedImage> results) {
    bool opened = false;
    {
      std::lock_guard lock(batch->mu);
      batch->final = std::move(results);
      batch->downloaded = true;
      opened = batch->opened;
    }
    batch->cv.notify_all();
    if (!opened) return;
    auto srv = batch->server.lock();
    if (!srv) return;
    const bool queued = srv->reading_.Start(nullptr, [srv, batch] {
      srv->tryAgainElsewhere(*batch);
      srv->finishLateImages(*batch);
    });
    // No task to be had (shutting down): the failures stay failed.
    if (!queued) srv->finishLateImages(*batch);
  };
  // The chapter's images, those in and those on their way, share one bound.
  provider::DownloadOptions options =
      OptionsOf(site, ImageTimeout.load(), ImageBuffers.ChapterBudget());
  if (load) options.cancel = load->cancel();
  batch->options = options;
  // Every download starts at once; none needs a thread of its own.
  provider::StartImageSources(provider::HttpClient::Shared(), batch->sources, options,
                              std::move(ended), std::move(all_ended));

  // A user's open answers once the first pages are in, in page order: they
  // fill the first screen, and the rest fill in on the page as they come.
  // A first page that failed waits for the whole chapter, so that its fresh
  // address is tried before the viewer says so.
  const size_t first_pages = load && may_open_early ? std::min(n, FirstPages.load()) : 0;
  size_t first_in = 0;
  std::unique_lock wait(batch->mu);
  for (;;) {
    if (batch->downloaded) break;
    while (first_in < first_pages && batch->stored_in_time[first_in]) ++first_in;
    if (first_pages > 0 && first_in == first_pages && batch->ended < n) {
      batch->opened = true;
      break;
    }
    if (may_open_early && batch->ended > 0 && batch->ended < n) {
      const auto deadline =
          batch->last_end +
          SlowGrace(n, batch->ended, batch->last_end - batch->start, SlowImageGrace.load());
      if (ImageBatch::Clock::now() >= deadline) {
        batch->opened = true;
        break;
      }
      batch->cv.wait_until(wait, deadline);
    } else {
      batch->cv.wait(wait);
    }
  }
  if (!batch->opened && !(load && load->Cancelled())) {
    // Every download ended while the request waited: it asks for the
    // failed ones' other addresses itself.
    wait.unlock();
    tryAgainElsewhere(*batch);
    wait.lock();
  }

  // Given up (the browser went away): nothing of the chapter is kept.
  if (load && load->Cancelled()) {
    batch->load = nullptr;
    return {};
  }
  std::vector<ImageBytes> bytes(n);
  std::vector<char> pending(n);
  for (size_t i = 0; i < n; ++i) {
    if (batch->arrived[i]) {
      bytes[i] = std::move(batch->arrived[i]);
    } else if (batch->opened) {
      pending[i] = 1;  // still running, or failed and perhaps fetched afresh
    } else if (batch->final[i].bytes) {
      // Fetched from a fresh address after the first try failed.
      bytes[i] = std::make_shared<const std::string>(std::move(*batch->final[i].bytes));
    } else {
      // The key stays out of the buffer, so the browser's request for it
      // answers 400 and the viewer offers to retry it.
      PrintFailure(batch->addresses[i], batch->final[i].bytes.error());
    }
  }
  if (load) batch->load = nullptr;

  std::vector<ImageStore::NewPage> pages(n);
  for (size_t i = 0; i < n; ++i) {
    pages[i] = {.bytes = std::move(bytes[i]), .pending = pending[i] != 0};
    if (!pages[i].bytes && !pages[i].pending)
      pages[i].failed = FailedImage{batch->addresses[i], std::string(chapter)};
  }
  // Under the batch's lock still, so that a late image cannot be stored
  // before its key is counted and marked pending.
  ImageBuffers.AddChapter(stored, pages, hold);
  return images;
}

void Server::finishLateImages(ImageBatch& batch) {
  // Every download has ended: the images the request went on without and
  // the callback did not store either came from a fresh address or failed.
  std::vector<std::pair<size_t, ImageBytes>> fetched;
  std::vector<size_t> failed;
  {
    std::lock_guard lock(batch.mu);
    for (size_t i = 0; i < batch.keys.size(); ++i) {
      // The callback moved the bytes of those out of the results: what is
      // left there is empty.
      if (batch.stored_in_time[i] || batch.late_stored[i]) continue;
      auto& r = batch.final[i];
      if (r.bytes) {
        fetched.emplace_back(i, std::make_shared<const std::string>(std::move(*r.bytes)));
      } else if (!r.bytes) {
        failed.push_back(i);
      }
    }
  }
  for (size_t i : failed) PrintFailure(batch.addresses[i], batch.final[i].bytes.error());
  for (auto& [i, bytes] : fetched) (void)ImageBuffers.StoreLate(batch.keys[i], std::move(bytes));
  for (size_t i : failed)
    ImageBuffers.FailLate(batch.keys[i], FailedImage{batch.addresses[i], batch.chapter});
}

Result<std::string> Server::downloadPageImage(provider::Provider* site, std::string& address) {
  const std::vector<std::string> one = {address};
  const auto sources = provider::SourcesFor(site, one);
  const provider::DownloadOptions options = OptionsOf(site, ImageTimeout.load());
  auto done = provider::DownloadImageSources(provider::HttpClient::Shared(), sources, options);
  if (site) {
    NoteServedBy(*site, sources[0], done[0]);
    std::vector<std::string> addresses = one;
    FetchFresh(*site, options, addresses, done);
    address = std::move(addresses[0]);
  }
  return std::move(done[0].bytes);
}

void Server::HandleRetry(Response& w, Request& r) {
  const std::string key = r.PathValue("key");
  const ImageStore::RetryTarget target = ImageBuffers.ForRetry(key);
  if (target.stored) {
    w.Status = 204;  // another retry got it meanwhile
    return;
  }
  std::string address = target.failed ? target.failed->address : std::string();
  const std::string chapter = target.failed ? target.failed->chapter : std::string();
  if (address.empty()) {
    PrintLine(fmt::format("retry: {} is not a failed image", key));
    w.Status = kStatusBadRequest;
    return;
  }
  auto bytes = downloadPageImage(ProviderFor(chapter), address);
  if (!bytes) {
    PrintFailure(address, bytes.error());
    w.Status = 502;
    return;
  }
  // The chapter may have gone out of reach during the download.
  if (!ImageBuffers.StoreRetried(key, std::make_shared<const std::string>(std::move(*bytes)))) {
    w.Status = kStatusBadRequest;
    return;
  }
  w.Status = 204;
}

ViewModelRef Server::holdViewModel(view::ImageViewModel vm) {
  // The deleter may run after the server is gone (process end): then there
  // is no buffer left to release from.
  std::weak_ptr<Server> weak = weak_from_this();
  return ViewModelRef(new view::ImageViewModel(std::move(vm)),
                      [weak](const view::ImageViewModel* p) {
                        if (auto self = weak.lock()) self->ImageBuffers.Release(p->Images);
                        delete p;
                      });
}

void Server::removeChapterImages(view::ImageViewModel vm) {
  // Images that a slot of some session still shows stay; they leave when
  // the last such slot lets go of them.
  ImageBuffers.DropUnheld(vm.Images);
  PrintLine("Cleaned out of scope Last");
}

namespace {

// A thumbnail that left memory, read back from the title's row; null when
// the row has none (the title is gone).
ImageBytes ThumbnailFromDatabase(database::Manager& db, ImageStore& store, std::string_view key) {
  int64_t id = 0;
  auto [ptr, ec] = std::from_chars(key.data(), key.data() + key.size(), id);
  if (ec != std::errc() || ptr != key.data() + key.size()) return nullptr;
  auto def = database::library::FindTitle(db, id);
  if (!def || !*def || !(*def)->Thumbnail) {
    if (def) store.ForgetThumbnail(id);  // a failed read may work next time
    return nullptr;
  }
  auto bytes = std::make_shared<const std::string>(std::move(*(*def)->Thumbnail));
  store.PutThumbnail(id, bytes);
  return bytes;
}

}  // namespace

void Server::HandleImage(Response& w, Request& r) {
  const std::string key = r.PathValue("url");
  // A reference to the bytes, sent after the store's lock is released.
  ImageStore::Found found = ImageBuffers.Get(key);
  if (found.pending) {
    // Still on its way: the viewer shows a placeholder and asks again.
    w.Status = 503;
    w.Header.Set("Retry-After", "1");
    w.Header.Set("Cache-Control", "no-store");
    return;
  }
  const bool thumbnail = found.kind == ImageStore::Found::Kind::kThumbnail;
  if (thumbnail && !found.bytes) {
    // What the browser kept is still the thumbnail: no need to read it back.
    if (TagMatches(r.Header.Get("If-None-Match"), found.tag)) {
      w.Status = 304;
      w.Header.Set("ETag", found.tag);
      w.Header.Set("Cache-Control", "no-cache");
      return;
    }
    found.bytes = ThumbnailFromDatabase(DbMgr, ImageBuffers, key);
  }
  ImageBytes bytes = std::move(found.bytes);
  if (!bytes) {
    PrintLine(fmt::format("url: {} is nil", key));
    w.Status = kStatusBadRequest;
    return;
  }
  // Bytes that are no image (a site's error page, a script) are never passed on.
  const auto type = ImageType(*bytes);
  if (!type) {
    PrintLine(fmt::format("url: {} is no image", key));
    w.Status = kStatusBadGateway;
    w.Header.Set("Cache-Control", "no-store");
    return;
  }
  ImageReply reply{.type = *type};
  if (thumbnail) {
    // The title's site is looked up once per thumbnail kept.
    if (!found.declared_type) {
      int64_t id = 0;
      (void)std::from_chars(key.data(), key.data() + key.size(), id);
      const auto title = TitleSite(id);
      std::optional<std::string_view> declared;
      if (title) declared = title->site->PageImageType();
      found.declared_type = std::string(declared.value_or(""));
      if (title) ImageBuffers.SetThumbnailType(id, *found.declared_type);
    }
    if (!found.declared_type->empty()) reply.type = *found.declared_type;
  } else if (!found.chapter.empty()) {
    if (const provider::Provider* site = ProviderFor(found.chapter))
      if (auto declared = site->PageImageType()) reply.type = *declared;
  }
  if (found.kind == ImageStore::Found::Kind::kPage) {
    // A page's key names one page of one chapter, and a chapter's number is
    // never handed out again.
    reply.caching = ImageCaching::kForever;
  } else if (thumbnail) {
    reply.tag = found.tag.empty() ? ImageTag(*bytes) : std::move(found.tag);
  }
  SendImage(w, r, std::move(bytes), reply);
}

}  // namespace inkloom::server
