// The provider for the Bato site: fetches its pages through the shared HTTP
// client and picks chapter images, neighbour links, thumbnails and chapter
// lists out of them with fixed patterns. Its references are sub-URLs: a
// chapter's /title/123-some-title/456-ch_7, a title's /title/123.
//
//   Bato bato(*NormalizeSiteAddress(getenv("INKLOOM_SITE") ?: kDefaultSite));
//   auto page = bato.GetHtml("/title/123-some-title/456-ch_7");
//   auto images = bato.GetImageList(*page);
//
// The Provider operations are made of these page operations: OpenChapter is
// GetHtml and GetImageList, Neighbour is GetHtml and GetNext or GetPrev (the
// chapter's page is fetched anew), Record reads the sub-URL alone.
//
// Image servers of the site are named like k07.mbxxx.org (a letter, two
// digits, the root domain); when one fails, the same path on the n servers
// usually works. GetImageAlternatives lists them, the server that last served
// a failed image of that root domain first; for an image on a server that
// failed lately, that server is worth asking before the image's own.
//
// Thread contract: every operation may be called from any thread at once;
// besides constants it holds only the learned image servers, under their own
// lock. The client must outlive the Bato.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "provider/http_client.h"
#include "provider/provider.h"

namespace inkloom::provider {

inline constexpr std::string_view kDefaultSite = "https://bato.to";

// Checks a site base address (from the INKLOOM_SITE setting): an http or
// https address with a host and no query or fragment. Gives it back without
// trailing slashes, or an error text to print at start-up.
[[nodiscard]] Result<std::string> NormalizeSiteAddress(std::string_view address);

// The Bato source for the registry: at INKLOOM_SITE, else kDefaultSite.
[[nodiscard]] Result<std::shared_ptr<Provider>> MakeBato();

// The Open field's text as the sub-URL's tail: a whole chapter address (of
// the site or a mirror) loses everything up to and including "/title/", and
// its query or anchor; the short form is kept as typed.
[[nodiscard]] std::string SubUrlField(std::string value);

struct TitleAndChapter {
  std::string title;    // title slug, e.g. some-title
  std::string chapter;  // chapter slug, e.g. ch_7
};

// Ids and an error together: a failed conversion still yields values.
struct TitleAndChapterIds {
  int64_t title_id = 0;
  int64_t chapter_id = 0;
  std::optional<Error> error;
};

// The chapter number in a chapter slug: the slug without its first "ch_"
// (ch_105 -> 105, vol_2_ch_15 -> vol_2_15, ch_ch_3 -> ch_3, extra -> extra).
std::string ChapterNumber(std::string_view slug);

// Converts a decimal digit run to a signed 64-bit integer. A value always
// comes back: 0 for empty or malformed text, INT64_MAX (or INT64_MIN) when
// out of range, together with an error that names the text.
[[nodiscard]] std::pair<int64_t, std::optional<Error>> ConvertDecimal(std::string_view text);

class Bato final : public Provider {
 public:
  // `base` is a normalized site address (see NormalizeSiteAddress).
  explicit Bato(std::string base = std::string(kDefaultSite),
                HttpClient& client = HttpClient::Shared());

  // ---- Provider -------------------------------------------------------------
  [[nodiscard]] std::string_view Name() const override { return "Bato"; }
  [[nodiscard]] std::string_view ShortName() const override { return "bato"; }
  // Sub-URLs: every reference that begins with /title/.
  [[nodiscard]] bool Accepts(std::string_view ref) const override;
  // "/title/<id>" or "/title/<id>-<slug>", without a chapter.
  [[nodiscard]] bool IsTitle(std::string_view ref) const override;
  // A whole address with /title/ in it (the site's or a mirror's), or the
  // short form (the part after /title/, any text without a host): the
  // sub-URL "/title/" + SubUrlField(typed).
  [[nodiscard]] std::optional<std::string> ReferenceFor(std::string_view typed) const override;
  // The host of the base address.
  [[nodiscard]] bool OwnsHost(std::string_view host) const override;
  [[nodiscard]] std::vector<std::string> AddressForms() const override;
  [[nodiscard]] std::string AddressHint() const override {
    return "the part after /title/ is enough";
  }
  // The site's page images are answered as WebP, whatever their bytes.
  [[nodiscard]] std::optional<std::string_view> PageImageType() const override {
    return "image/webp";
  }
  // The records keep the ids of the sub-URL; titles are stored as slugs,
  // and a title page lists the chapters of every language.
  [[nodiscard]] bool OwnIds() const override { return true; }
  [[nodiscard]] std::string TitleReference(int64_t title_id) const override {
    return "/title/" + std::to_string(title_id);
  }
  [[nodiscard]] bool TitlesAreSlugs() const override { return true; }
  [[nodiscard]] bool ListsEveryLanguage() const override { return true; }
  // The heading is "some title - ch 7" from the sub-URL's slugs ("Unknown -
  // ch ?" without them); no credit. A reference with nothing after /title/,
  // or a title's, fails with kNotAChapter without asking the site.
  [[nodiscard]] Result<OpenedChapter> OpenChapter(std::string_view ref,
                                                  const ReadingChoices& choices) override;
  [[nodiscard]] Result<std::string> Neighbour(std::string_view ref, bool next,
                                              const ReadingChoices& choices) override;
  // Ids and slugs of the sub-URL. A failure's message holds one line per
  // part that could not be read (ids, slugs).
  [[nodiscard]] Result<ChapterRecord> Record(std::string_view ref,
                                             const ReadingChoices& choices) override;
  // The thumbnail of the title page /title/<id>.
  [[nodiscard]] Result<std::string> ThumbnailAddress(std::string_view title_ref) override;
  void StartThumbnailAddress(std::string_view title_ref, AddressReady done) override;
  // The number in the slug of the last chapter that the title page lists.
  [[nodiscard]] Result<std::optional<std::string>> NewestNumber(
      std::string_view title_ref, const ReadingChoices& choices) override;
  // The title page /title/<id>: its name and cover, and its chapter list
  // newest first (numbers from the slugs, titles from the anchors' text).
  // One fetch, the one NewestNumber makes.
  [[nodiscard]] Result<TitleListing> ListChapters(std::string_view title_ref,
                                                  const ReadingChoices& choices) override;

  // ---- The site's pages ---------------------------------------------------------
  // Sub-URLs of a title's chapters, in page order.
  [[nodiscard]] Result<std::vector<std::string>> GetChapterList(std::string_view sub_url);
  // The page text at base address + sub-URL + "?load=2".
  [[nodiscard]] Result<std::string> GetHtml(std::string_view sub_url);
  // Addresses of a chapter's page images, in page order.
  [[nodiscard]] Result<std::vector<std::string>> GetImageList(std::string_view page);
  [[nodiscard]] Result<std::string> GetNext(std::string_view page);
  [[nodiscard]] Result<std::string> GetPrev(std::string_view page);
  // The address of a title's thumbnail image; title_id in decimal.
  [[nodiscard]] Result<std::string> GetThumbnail(std::string_view title_id);
  [[nodiscard]] Result<TitleAndChapter> GetTitleAndChapter(std::string_view sub_url);
  [[nodiscard]] TitleAndChapterIds GetTitleIdAndChapterId(std::string_view sub_url);

  // ---- Image hosting --------------------------------------------------------------
  // For k07.<root>/path: n07, then n00 to n10 on the same root and path (the
  // learned server of the root first); nothing for other host names.
  [[nodiscard]] ImageAlternatives GetImageAlternatives(std::string_view address) override;
  void ImageServedBy(std::string_view address, std::string_view served_by) override;
  // The base address and a slash, as a browser reading the site sends it.
  [[nodiscard]] std::string Referer() const override;
  // Public addresses only, unless the base itself is local (a mirror or a test site).
  [[nodiscard]] std::shared_ptr<const AddressPolicy> ContentPolicy() const override;

  const std::string& base() const { return base_; }

 private:
  Result<std::string> Fetch(const std::string& address);
  RequestOptions PageOptions() const;  // what every page request carries

  const std::string base_;
  HttpClient& client_;
  const std::shared_ptr<const AddressPolicy> policy_;  // from base_

  mutable std::mutex servers_mu_;  // guards learned_servers_, failed_servers_
  // Root domain -> the server label (n03) that last served a failed image.
  std::map<std::string, std::string, std::less<>> learned_servers_;
  // "root/label" of servers whose image another server had to serve, until
  // one of their own images comes through again.
  std::set<std::string, std::less<>> failed_servers_;
};

// An image server's address split at its host: scheme, letter and two
// digits, root domain, and the rest (port, path and query). Empty when the
// host does not have that shape.
struct ImageServerAddress {
  std::string scheme;  // "https://"
  std::string server;  // "k07", lower case
  std::string root;    // "mbxxx.org", lower case
  std::string rest;    // ":8443/media/1.webp" or "/media/1.webp"
};
[[nodiscard]] std::optional<ImageServerAddress> SplitImageServer(std::string_view address);

}  // namespace inkloom::provider
