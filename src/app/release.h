// Where the database file lives: "Inkloom/db.sqlite" under the user's cache
// directory. Not thread-safe (reads the environment); start-up calls it once.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace inkloom::app {

// The database file path: $XDG_CACHE_HOME (unchanged, even when relative) or
// $HOME/.cache, joined with "Inkloom/db.sqlite" in clean form. Creates the
// cache directory itself (0700), the Inkloom directory (0777) and the empty
// file (0666) only where they do not exist; never creates anything above the
// cache directory, never touches an existing file. The error is what
// start-up prints before it stops.
[[nodiscard]] Result<std::string> getDbPath();

// Lexical clean of a file path: repeated separators collapse, "." goes, ".."
// removes the element before it ("" gives ".").
std::string CleanFilePath(std::string_view path);

}  // namespace inkloom::app
