// A value bound to a statement parameter: NULL, integer, text or blob.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace inkloom::database {

// A blob parameter; nullopt binds NULL.
struct Blob {
  std::optional<std::string> bytes;
};

using Value = std::variant<std::nullptr_t, int64_t, std::string, Blob>;

}  // namespace inkloom::database
