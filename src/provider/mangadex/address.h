// MangaDex addresses that a reader pastes: pure parsing, no requests.
//
//   auto a = ParseAddress("mangadex.org/chapter/A54C491C-8E4C-4E97-8873-5B79E59DA210/3");
//   if (a && a->kind == AddressKind::kChapter) open(a->id);   // id in lower case, page 3
//
// Understood: an optional http:// or https:// scheme (any case), the hosts
// mangadex.org, www.mangadex.org and canary.mangadex.dev, and the paths
//   /chapter/<uuid>            with an optional /<page> (digits) or slash
//   /title/<uuid>              with an optional /<slug> or slash
//   /manga/<uuid>              the same, an older form of title addresses
// each followed by an optional query or fragment. A UUID is 8-4-4-4-12 hex
// digits in any case. Surrounding blanks are ignored.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace inkloom::provider::mangadex {

enum class AddressKind { kChapter, kTitle };

struct Address {
  AddressKind kind = AddressKind::kChapter;
  std::string id;                // the UUID, lower case
  std::optional<int> page = {};  // a chapter address's page (from 1), when given
  bool operator==(const Address&) const = default;
};

// The chapter or title a pasted MangaDex address names, or nullopt when the
// text is no such address.
[[nodiscard]] std::optional<Address> ParseAddress(std::string_view typed);

// Whether `text` is a UUID (8-4-4-4-12 hex digits, any case).
[[nodiscard]] bool IsUuid(std::string_view text);

// `text` in lower case (ASCII only), e.g. a UUID as the API and the
// database keep it.
[[nodiscard]] std::string Lower(std::string_view text);

}  // namespace inkloom::provider::mangadex
