# Turns page texts into a C++ source at build time, so the program carries its
# pages and never reads them from disk.
#
#   cmake -DOUT=<file.cc> -DINPUTS="<name>=<path>;..." -P embed.cmake
#
# Each input becomes `extern const std::string_view k<name>` in inkloom::view.
set(content "// Generated from the page texts in src/view; do not edit.\n#include <string_view>\n\nnamespace inkloom::view {\n")
foreach(entry IN LISTS INPUTS)
  string(REPLACE "=" ";" parts "${entry}")
  list(GET parts 0 name)
  list(GET parts 1 path)
  file(READ "${path}" hex HEX)
  string(LENGTH "${hex}" hex_len)
  math(EXPR byte_len "${hex_len} / 2")
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Break the array into lines of 16 bytes to keep the source readable by tools.
  string(REGEX REPLACE "(('\\\\x[0-9a-f][0-9a-f]',){16})" "\\1\n" bytes "${bytes}")
  string(APPEND content "static constexpr char k${name}Bytes[] = {\n${bytes}'\\0'};\n")
  string(APPEND content "extern const std::string_view k${name}(k${name}Bytes, ${byte_len});\n")
endforeach()
string(APPEND content "}  // namespace inkloom::view\n")
file(WRITE "${OUT}.tmp" "${content}")
file(RENAME "${OUT}.tmp" "${OUT}")
