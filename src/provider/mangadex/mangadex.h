// The provider for MangaDex: the reader's contract (provider.h) over the
// MangaDex API client (api.h). Its references are
//   /mangadex/chapter/<uuid>   a chapter (what sessions and records keep)
//   /mangadex/title/<uuid>     a title (the Open field, the menu's refresh)
// with UUIDs in lower case. Ids are texts, so records name chapters and
// titles by UUID keys that the server maps to local integer ids.
//
//   auto md = std::make_shared<MangaDex>(std::make_shared<mangadex::Client>(config));
//   auto ref = md->ReferenceFor("https://mangadex.org/chapter/<uuid>/3");
//   auto chapter = md->OpenChapter(*ref, choices);   // heading, page addresses, credit
//
// Chapters are opened by GET /chapter (with its title and groups) and the
// image host from at-home; neighbours, the first and the newest chapter come
// from the title's feed in the chosen language. The client keeps chapters,
// titles and feeds for a few minutes, so recording a view and the neighbour
// of a chapter just opened ask the site nothing more.
//
// Signed in (the client's account), a chapter the user is shown is marked
// read on MangaDex too: views gather for a moment and go out as one POST per
// title, on a thread of the provider's own.
//
// Thread contract: thread-safe; the client is usable from any thread. One
// lock guards the read marks waiting to be sent.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "provider/mangadex/api.h"
#include "provider/provider.h"

namespace inkloom::provider {

// The error of a MangaDex call as the server tells it: the contract's error
// ids for the kinds it words, the technical line as the message.
[[nodiscard]] Error FromApiError(const mangadex::ApiError& e);

// "Dragon Bride - Vol. 2 Ch. 7: The Lake", "Dragon Bride - Oneshot".
[[nodiscard]] std::string ChapterHeading(const mangadex::Chapter& chapter,
                                         std::string_view title_name);
// "MangaDex · Group A, Group B" (the groups' names, in the order given).
[[nodiscard]] std::string ChapterCredit(const mangadex::Chapter& chapter);

// The MangaDex source for the registry, at the addresses of the INKLOOM_MANGADEX_*
// settings (config.h).
[[nodiscard]] Result<std::shared_ptr<Provider>> MakeMangaDex();

class MangaDex final : public Provider {
 public:
  explicit MangaDex(std::shared_ptr<mangadex::Client> client,
                    std::chrono::milliseconds mark_gather = std::chrono::seconds(2));
  // Sends the read marks still waiting, then stops their thread.
  ~MangaDex() override;

  [[nodiscard]] std::string_view Name() const override { return "MangaDex"; }
  [[nodiscard]] std::string_view ShortName() const override { return "mangadex"; }
  [[nodiscard]] bool Accepts(std::string_view ref) const override;
  // A MangaDex address (address.h), or a reference of its own in any case:
  // the reference in its one form, with the UUID in lower case.
  [[nodiscard]] std::optional<std::string> ReferenceFor(std::string_view typed) const override;
  // mangadex.org and its subdomains.
  [[nodiscard]] bool OwnsHost(std::string_view host) const override;
  [[nodiscard]] std::vector<std::string> AddressForms() const override;
  // /new/mangadex/chapter/<uuid> and /new/mangadex/title/<uuid>.
  [[nodiscard]] std::optional<std::string> RouteReference(std::string_view kind,
                                                          std::string_view id) const override;
  [[nodiscard]] bool IsTitle(std::string_view ref) const override;

  [[nodiscard]] Result<OpenedChapter> OpenChapter(std::string_view ref,
                                                  const ReadingChoices& choices) override;
  [[nodiscard]] Result<std::string> Neighbour(std::string_view ref, bool next,
                                              const ReadingChoices& choices) override;
  [[nodiscard]] Result<ChapterRecord> Record(std::string_view ref,
                                             const ReadingChoices& choices) override;

  [[nodiscard]] std::string TitleReferenceForKey(std::string_view key) const override;
  [[nodiscard]] std::string TitleKey(std::string_view title_ref) const override;
  [[nodiscard]] Result<std::string> FirstChapter(std::string_view title_ref,
                                                 const ReadingChoices& choices) override;
  [[nodiscard]] Result<std::string> ThumbnailAddress(std::string_view title_ref) override;
  [[nodiscard]] Result<std::optional<std::string>> NewestNumber(
      std::string_view title_ref, const ReadingChoices& choices) override;

  // The title with its feed in the chosen language (the feed Next and Prev
  // use, kept a few minutes), one chapter per number as Neighbour picks it,
  // external chapters as links out; newest first.
  [[nodiscard]] Result<TitleListing> ListChapters(std::string_view title_ref,
                                                  const ReadingChoices& choices) override;
  // GET /manga with ids[], 100 titles a request: their latestUploadedChapter.
  [[nodiscard]] Result<std::map<std::string, std::string>> UploadMarks(
      std::span<const std::string> title_refs) override;
  // The same request: each title's name under the choices.
  [[nodiscard]] Result<std::map<std::string, std::string>> TitleNames(
      std::span<const std::string> title_refs, const ReadingChoices& choices) override;
  [[nodiscard]] bool Searches() const override { return true; }
  // GET /manga with the title text: 20 a page with covers, titles with
  // chapters in the chosen language, the default content ratings unless
  // the choices add pornographic.
  [[nodiscard]] Result<SearchResults> SearchTitles(std::string_view query, int page,
                                                   const ReadingChoices& choices) override;

  // The same files from a fresh at-home base, asked once per chapter.
  [[nodiscard]] std::vector<std::string> FreshAddresses(
      std::span<const std::string> failed) override;
  // 403: the image host's token expired; a new host is asked for at once.
  [[nodiscard]] std::vector<long> FinalImageStatuses() const override { return {403}; }
  // No image fetch is reported: MangaDex has said reports are no longer
  // needed, and its own site sends none (Client::Report stays for a mirror
  // that asks for them).
  // Public addresses, and local ones only when the API, uploads or report
  // address is itself local (tests, a mirror on the user's network).
  [[nodiscard]] std::shared_ptr<const AddressPolicy> ContentPolicy() const override {
    return policy_;
  }

  mangadex::Client& client() { return *client_; }

  // Signed in: the chapter goes to the read marks sent to MangaDex.
  void ChapterViewed(std::string_view ref) override;
  // While signed out: MangaDex caps the chapters a guest may read a day.
  [[nodiscard]] bool CapsChapterReads() const override;
  // Sends the read marks waiting now and returns when they are sent (tests,
  // and before the reader stops).
  void FlushReadMarks();

 private:
  // GET /manga with ids[] for the titles among `title_refs` (at most 100),
  // each with the reference it was asked by.
  [[nodiscard]] Result<std::vector<std::pair<std::string, mangadex::Manga>>> titlesNamed(
      std::span<const std::string> title_refs);
  // The chapter (with its title and groups), from memory or the site.
  Result<std::shared_ptr<const mangadex::Chapter>> chapter(std::string_view id);
  // The title (names, cover, numbering), from memory or the site.
  Result<std::shared_ptr<const mangadex::Manga>> title(std::string_view id);
  // The title's feed in the language, through the client's feed cache.
  Result<std::shared_ptr<const mangadex::Feed>> feed(std::string_view manga_id,
                                                     std::string_view language);

  const std::shared_ptr<mangadex::Client> client_;
  const std::shared_ptr<const AddressPolicy> policy_;  // from the client's addresses

  // The read marks waiting: title id -> chapter ids.
  void SendMarks();
  const std::chrono::milliseconds mark_gather_;
  std::mutex marks_mu_;  // guards marks_, marks_stop_, marks_sending_
  std::condition_variable marks_cv_;
  std::map<std::string, std::set<std::string>> marks_;
  bool marks_stop_ = false;
  int marks_sending_ = 0;
  std::jthread marks_thread_;
};

}  // namespace inkloom::provider
