// What a site's image nodes can make the reader hold: the bytes of one
// chapter, all page images together, and the time and connections of slow
// nodes, against the fake site over real loopback HTTP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "provider/http_client.h"
#include "reading_rig.h"

namespace inkloom::server::testing {
namespace {

constexpr int64_t kStrip = 2400060;  // 60 pages; its next chapter has 200
constexpr int kStripPages = 60;

size_t OpenDescriptors() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++n;
  return n;
}

// One hostile way of answering for every page of the chapter.
struct NodeCase {
  std::string name;
  size_t image_bytes;
  fakesite::Fault fault;
  ImageStore::Limits limits;
  // At most this many pages come in; the others fail, each asked for once.
  int most_in;
  std::string words;  // in the failures' lines
};

TEST(ImageCaps, HostileNodesAreBoundedInBytesTimeAndDescriptors) {
  const NodeCase cases[] = {
      // 60 pages of 64 KiB, each well under the per-image cap, past a chapter
      // cap of 1 MiB: the chapter opens with the pages that fit.
      {"huge pages past the chapter's total",
       64 << 10,
       {},
       {.chapter_bytes = 1 << 20},
       16,
       "the chapter's images may hold 1 MB at most"},
      // 16 KiB at 64 bytes every 200 ms would take 51 s a page, and never
      // trips the low-speed limit.
      {"a node that trickles",
       16 << 10,
       {.trickle_bytes = 64, .trickle_every = std::chrono::milliseconds(200)},
       {},
       0,
       "no whole answer within 1000 ms"},
      {"a node that hangs after its headers",
       16 << 10,
       {.hang = true},
       {},
       0,
       "no whole answer within 1000 ms"},
  };
  // Tighter than the shipped cap, which lets a whole chapter's images come
  // at once from a host that speaks HTTP/1.1 only.
  struct Caps {
    Caps() { provider::HttpClient::Shared().SetConnectionCaps(16, -1); }
    ~Caps() { provider::HttpClient::Shared().SetConnectionCaps(provider::kMaxHostConnections, -1); }
  } caps;
  auto other = fakesite::FakeSite::Start();
  ASSERT_TRUE(other) << other.error().message();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadingRig rig({.image_bytes = c.image_bytes});
    rig.server().ImageTimeout = std::chrono::milliseconds(1000);
    rig.server().ImageBuffers.SetLimits(c.limits);
    auto& site = rig.site();
    for (int i = 0; i < kStripPages; ++i) site.SetFault(site.ImagePath(kStrip, i), c.fault);
    const std::string cookie = rig.Login();
    const size_t fds_before = OpenDescriptors();

    ::testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    RawResponse opened;
    std::atomic<bool> open_done = false;  // `opened` is read only once it is set
    std::thread open([&] {
      opened = rig.Open(cookie, kStrip);
      open_done = true;
    });
    // While the chapter's images are on their way, the reader answers its
    // own pages, and other hosts answer the reader.
    EXPECT_TRUE(Eventually([&] { return site.Count(site.ImagePath(kStrip, 0)) > 0; }));
    EXPECT_EQ(rig.Send("GET", "/", cookie).status, 200);
    auto elsewhere = provider::HttpClient::Shared().Get(other->get()->base() + "/");
    ASSERT_TRUE(elsewhere) << elsewhere.error().message();
    EXPECT_EQ(elsewhere->status, 200);
    size_t most_connections = 0, most_fds = 0;
    while (!Eventually([&] { return open_done.load(); }, std::chrono::milliseconds(20))) {
      most_connections = std::max(most_connections, site.Connections());
      most_fds = std::max(most_fds, OpenDescriptors());
    }
    open.join();
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(rig.WaitForLoads(cookie));
    const std::string out = ::testing::internal::GetCapturedStdout();

    EXPECT_LT(took, std::chrono::seconds(15));
    EXPECT_EQ(opened.status, 307) << opened.body;
    // The site sees a closed connection go a moment after the reader has
    // opened the next one (later still in a sanitizer build); without the
    // cap all 60 are open at once.
    EXPECT_LE(most_connections, 2 * 16u);
    // The reader's side and the site's side of each connection to the node.
    EXPECT_LE(most_fds, fds_before + 2 * (2 * 16) + 12);
    const auto keys = rig.ViewerKeys(cookie);
    ASSERT_EQ(keys.size(), size_t{kStripPages});
    int in = 0;
    for (int i = 0; i < kStripPages; ++i) {
      SCOPED_TRACE(i);
      if (rig.HasImage(keys[i])) {
        ++in;
        continue;
      }
      // A failed page, offered for Retry, asked for once at most (a request
      // still queued for a connection when its time is up is never sent).
      EXPECT_TRUE(rig.server().ImageBuffers.ForRetry(keys[i]).failed);
      EXPECT_LE(site.Count(site.ImagePath(kStrip, i)), 1u);
    }
    EXPECT_LE(in, c.most_in);
    if (c.most_in > 0) {
      EXPECT_GE(in, c.most_in / 2);
    }
    EXPECT_LE(rig.server().ImageBuffers.Count().page_bytes,
              c.limits.chapter_bytes * 2 /* the chapter and its next */);
    EXPECT_NE(out.find(c.words), std::string::npos) << out;
    site.ReleaseHangs();
    // Once the requests ended, their descriptors are given back; what stays
    // are the connections kept for the host (the next chapter came in whole).
    EXPECT_TRUE(Eventually([&] { return OpenDescriptors() <= fds_before + 2 * 16 + 8; },
                           std::chrono::seconds(10)))
        << OpenDescriptors() << " open, " << fds_before << " before";
  }
}

// Past the total, the neighbours' pages go, the one prefetched first first;
// the chapter shown stays whole.
TEST(ImageCaps, PastTheTotalTheOldestPrefetchedChapterGoesNeverTheOneShown) {
  ReadingRig rig;
  const int64_t ch2 = 2000002;  // prev ch_1, next ch_10: 5 pages each
  const size_t page = rig.site().ImageBytes(ch2, 0).size();
  // Room for two chapters and a bit, not for three.
  rig.server().ImageBuffers.SetLimits({.total_bytes = 11 * page});
  const std::string cookie = rig.Login();
  ASSERT_EQ(rig.Open(cookie, ch2).status, 307);
  ASSERT_TRUE(rig.WaitForLoads(cookie));

  EXPECT_TRUE(rig.AllImages(ch2, 5));
  const bool prev_in = rig.AllImages(2000001, 5), next_in = rig.AllImages(2000010, 5);
  EXPECT_NE(prev_in, next_in) << "exactly one neighbour kept";
  EXPECT_TRUE(rig.NoImages(prev_in ? 2000010 : 2000001, 5));
  EXPECT_LE(rig.server().ImageBuffers.Count().page_bytes, 11 * page);
}

ImageStore::NewPage Bytes(size_t n) {
  return {std::make_shared<const std::string>(std::string(n, 'x'))};
}

TEST(ImageCaps, StoreDropsTheOldestChaptersNotShownAndMarksHeldPagesForRetry) {
  ImageStore store;
  store.SetLimits({.total_bytes = 100});
  std::vector<std::string> shown = {"/c/shown"};
  store.SetShownChapters([&] { return shown; });
  auto add = [&](std::string ref, bool hold) {
    const std::vector<std::string> urls = {"https://img.example" + ref + "/1.png",
                                           "https://img.example" + ref + "/2.png"};
    std::vector<ImageStore::NewPage> pages;
    pages.push_back(Bytes(20));
    pages.push_back(Bytes(20));
    auto load = store.StartChapter(ref, urls);
    store.AddChapter(load, pages, hold);
    return load.keys();
  };
  const auto kept = add("/c/shown", true);    // oldest, but shown
  const auto first = add("/c/first", true);   // 80 bytes
  const auto loose = add("/c/loose", false);  // 120: the oldest not shown goes
  EXPECT_EQ(store.Count().page_bytes, 80u);
  EXPECT_TRUE(store.Get(kept[0]).bytes && store.Get(kept[1]).bytes);
  EXPECT_FALSE(store.Get(first[0]).bytes);
  const auto retry = store.ForRetry(first[1]);
  ASSERT_TRUE(retry.failed);
  EXPECT_EQ(retry.failed->address, "https://img.example/c/first/2.png");
  EXPECT_EQ(retry.failed->chapter, "/c/first");

  // Another shown now: the unheld chapter goes too, and leaves nothing behind.
  shown.push_back("/c/last");
  const auto last = add("/c/last", true);
  EXPECT_EQ(store.Count().page_bytes, 80u);
  EXPECT_FALSE(store.ForRetry(loose[0]).failed);
  EXPECT_TRUE(store.Get(last[0]).bytes);
  // Everything shown: over the total, nothing more to drop.
  shown.push_back("/c/more");
  (void)add("/c/more", true);
  EXPECT_EQ(store.Count().page_bytes, 120u);
}

}  // namespace
}  // namespace inkloom::server::testing
