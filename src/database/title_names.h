// The sites' own names of titles whose records keep the slug of their
// address (Bato's: "dont-stop-the-100th-regression"), so that the menu shows
// the name the site's page gives while the records stay as they are.
//
//   (void)database::SaveTitleName(db, 110100, "Moonlit Harbor");
//   auto names = database::TitleNames(db, ids);   // id -> name
//
// Thread-safe, like the store.
#pragma once

#include <cstdint>
#include <map>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/manager.h"

namespace inkloom::database {

inline constexpr std::string_view kTitleNamesTable =
    "CREATE TABLE `title_names` (`title_id` integer PRIMARY KEY,`name` text NOT NULL)";

// Stores the name of the title; an empty one is not stored.
[[nodiscard]] Status SaveTitleName(Manager& db, int64_t title_id, std::string_view name,
                                   std::source_location loc = std::source_location::current());

// The stored names of these titles; ids without one are left out.
[[nodiscard]] Result<std::map<int64_t, std::string>> TitleNames(
    Manager& db, std::span<const int64_t> title_ids,
    std::source_location loc = std::source_location::current());

}  // namespace inkloom::database
