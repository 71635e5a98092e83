// A chapter's own address in the reader, "/read/<site>/<rest>": the viewer
// shows it, so that Back, Forward, reload, a bookmark and another tab all
// name the chapter rather than whatever the session showed last.
//
//   ChapterAddress(bato, "/title/110100-moonlit-harbor/2000002-ch_2")
//     == "/read/bato/title/110100-moonlit-harbor/2000002-ch_2"
//   ChapterAddress(mangadex, "/mangadex/chapter/<uuid>") == "/read/mangadex/chapter/<uuid>"
//   ChapterOfAddress(sites, "/read/mangadex/chapter/<uuid>") == "/mangadex/chapter/<uuid>"
//
// <rest> is the chapter's reference, without the site's short name where the
// reference begins with it, percent-escaped where a path needs it. Pure
// functions; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "provider/provider.h"

namespace inkloom::server {

inline constexpr std::string_view kReadPrefix = "/read/";

// The reader's address of a chapter reference of `site`.
[[nodiscard]] std::string ChapterAddress(const provider::Provider& site, std::string_view ref);
// The same, for the site that accepts `ref` among `sites`; "" when none does.
[[nodiscard]] std::string ChapterAddress(
    const std::vector<std::shared_ptr<provider::Provider>>& sites, std::string_view ref);
// The chapter reference a path of ChapterAddress's form names (its raw,
// still escaped form, as the request line has it); nullopt when the path is
// not one, names no source of `sites`, or names a title.
[[nodiscard]] std::optional<std::string> ChapterOfAddress(
    const std::vector<std::shared_ptr<provider::Provider>>& sites, std::string_view path);

}  // namespace inkloom::server
