// What the browser may do with the reader's answers. Bytes from a site (page
// images, thumbnails, covers) are only ever served as an image, and the
// reader's own pages run only their own scripts, inside no other site's frame.
//
//   auto type = ImageType(*bytes);
//   if (!type) { w.Status = 502; return; }   // never passed on
//   SetImageHeaders(w, *type);
//   ...
//   SetAnswerHeaders(w, page_policy);         // after every handler
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string_view>

#include "web/http.h"

namespace inkloom::web {

// The image type of `bytes`, from their leading bytes alone: "image/jpeg",
// "image/png", "image/webp", "image/gif" or "image/avif"; nullopt for
// anything else (a page, a script, SVG, text, nothing), which is never served.
[[nodiscard]] std::optional<std::string_view> ImageType(std::string_view bytes);

// The Content-Security-Policy of every image answer: an image opened on its
// own is shown as an image and nothing in it runs or loads.
inline constexpr std::string_view kImagePolicy = "default-src 'none'; sandbox";

// An image answer: `type` as its Content-Type (never sniffed by the browser),
// kImagePolicy, and the headers of every answer.
void SetImageHeaders(Response& w, std::string_view type);

// The headers every answer gets: X-Content-Type-Options "nosniff",
// Referrer-Policy "no-referrer", X-Frame-Options "DENY", and, unless the
// handler set one (an image), `page_policy` as Content-Security-Policy.
void SetAnswerHeaders(Response& w, std::string_view page_policy);

}  // namespace inkloom::web
