/*
 * Answers an image request from bytes already in memory: the headers are set first, then, for an
 * image to be revalidated, the request's If-None-Match is compared with the reply's tag to choose
 * between a 304 and the bytes.
 */
#include "server/image_reply.h"

#include <functional>

#include <fmt/core.h>

#include "server/safe_headers.h"

namespace inkloom::server {

std::string ImageTag(std::string_view bytes) {
  return fmt::format("\"{:x}-{:016x}\"", bytes.size(), std::hash<std::string_view>{}(bytes));
}

bool TagMatches(std::string_view if_none_match, std::string_view tag) {
  if (tag.empty()) return false;
  while (!if_none_match.empty()) {
    const size_t comma = if_none_match.find(',');
    std::string_view one = if_none_match.substr(0, comma);
    // The comma goes with its tag, so every turn shortens the rest and the loop ends.
    if_none_match.remove_prefix(comma == std::string_view::npos ? if_none_match.size() : comma + 1);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t')) one.remove_prefix(1);
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t')) one.remove_suffix(1);
    if (one == "*") return true;
    // W/"1f-ab" therefore matches the tag "1f-ab".
    if (one.starts_with("W/")) one.remove_prefix(2);
    if (one == tag) return true;
  }
  return false;
}

void SendImage(web::Response& w, const web::Request& r, web::Response::SharedBody bytes,
               const ImageReply& reply) {
  SetImageHeaders(w, reply.type);
  if (reply.caching == ImageCaching::kForever) {
    w.Header.Set("Cache-Control", "private, max-age=31536000, immutable");
  } else {
    w.Header.Set("Cache-Control", "no-cache");
    if (!reply.tag.empty()) {
      w.Header.Set("ETag", reply.tag);
      if (TagMatches(r.Header.Get("If-None-Match"), reply.tag)) {
        // The headers are set by now, so the 304 carries Cache-Control and ETag too.
        w.Status = 304;
        return;
      }
    }
  }
  w.SetSharedBody(std::move(bytes));
}

}  // namespace inkloom::server
