// How the reader answers with an image it holds: its type, how long the
// browser may keep it, and the answer to a browser asking whether what it
// kept is still current.
//
//   ImageReply reply{.type = *ImageType(*bytes), .caching = ImageCaching::kRevalidate,
//                    .tag = ImageTag(*bytes)};
//   SendImage(w, r, std::move(bytes), reply);   // 200 with the bytes, or 304
//
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "web/http.h"

namespace inkloom::server {

enum class ImageCaching {
  // The key names these bytes for good (a page of one chapter): the browser
  // keeps them for a year and never asks again.
  kForever,
  // The key may name other bytes later (a thumbnail fetched anew, a file
  // name that a later chapter's page takes): the browser asks each time,
  // and a tag that still matches is answered 304 without the bytes.
  kRevalidate,
};

struct ImageReply {
  std::string_view type;  // the Content-Type
  ImageCaching caching = ImageCaching::kRevalidate;
  std::string tag{};  // the ETag (kRevalidate); "" sends none
};

// A strong validator of the bytes: their length and a 64-bit hash, quoted
// ("\"1f3a-9c2e...\""). Cheap enough to compute for every thumbnail stored.
[[nodiscard]] std::string ImageTag(std::string_view bytes);

// Whether an If-None-Match header value names `tag` (a list of tags, weak
// ones compared by their value, or "*").
[[nodiscard]] bool TagMatches(std::string_view if_none_match, std::string_view tag);

// The image answer: the headers of an image and of its caching, then the
// bytes, or status 304 and no body when the request's If-None-Match names
// the tag.
void SendImage(web::Response& w, const web::Request& r, web::Response::SharedBody bytes,
               const ImageReply& reply);

}  // namespace inkloom::server
