// The provider's extraction on arbitrary page text: image list, neighbour
// links, every pattern on its own, and the sub-URL helpers. No network: the
// client is never asked for anything.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "provider/bato/bato.h"
#include "provider/bato/patterns.h"
#include "provider/http_client.h"

namespace prov = inkloom::provider;
namespace pat = inkloom::provider::bato_patterns;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static prov::HttpClient client;
  static prov::Bato bato("http://127.0.0.1:9", client);
  std::string_view page(reinterpret_cast<const char*>(data), size);

  if (auto images = bato.GetImageList(page))
    for (const auto& i : *images)
      if (i.size() > page.size()) std::abort();
  (void)bato.GetNext(page);
  (void)bato.GetPrev(page);
  (void)bato.GetTitleAndChapter(page);
  (void)bato.GetTitleIdAndChapterId(page);

  for (auto p : {pat::Pattern::kImageFiles, pat::Pattern::kImageEntry, pat::Pattern::kNextLink,
                 pat::Pattern::kPrevLink, pat::Pattern::kThumbnail, pat::Pattern::kChapterList,
                 pat::Pattern::kSlugs, pat::Pattern::kIds}) {
    (void)pat::FirstMatch(p, page);
    for (const auto& groups : pat::AllMatches(p, page))
      for (auto g : groups)
        if (!g.empty() &&
            (g.data() < page.data() || g.data() + g.size() > page.data() + page.size()))
          std::abort();
  }
  (void)prov::ConvertDecimal(page);
  (void)prov::NormalizeSiteAddress(page);
  return 0;
}
