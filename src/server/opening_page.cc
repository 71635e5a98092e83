/*
 * Serves an interim page for a chapter address and uses the query with the Sec-Fetch-Dest header
 * to tell three requests apart. A plain navigation gets the page, whose script fetches the same
 * path with the open-now query while polling for progress. If that fetch succeeds, the script
 * loads the plain path again; otherwise it navigates with the query, which WantsOpeningPage turns
 * down, so a failed open cannot loop back here.
 */
#include "server/opening_page.h"

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/sha256.h"

namespace inkloom::server {
namespace {

constexpr std::string_view kStyle = R"(
    body { background: #171717; color: #e0e0e0; font: 16px sans-serif; margin: 0; }
    .opening { position: fixed; left: 0; right: 0; bottom: 0; margin: 0; padding: 14px 10px; background: #262626; text-align: center; }
  )";

// Polls the session's open as the menu does for "/new/" opens, while its own
// request opens the chapter: the page stays on screen until it is in.
constexpr std::string_view kScript = R"(
  (function () {
    "use strict";
    var line = document.getElementById("opening");
    var poll = function () {
      fetch("/loading", { cache: "no-store", credentials: "same-origin" })
        .then(function (r) { return r.json(); })
        .then(function (s) {
          if (s.loading && s.total) line.textContent = "Loading page " + s.done + " of " + s.total + "\u2026";
        })
        .catch(function () {});
    };
    setInterval(poll, 150);
    // Opened, the chapter's address shows it at once; a failed open shows
    // its page by asking once more as a navigation.
    var again = function () { location.replace(location.pathname + "?open=1"); };
    fetch(location.pathname + "?open=1", { cache: "no-store", credentials: "same-origin" })
      .then(function (r) { if (r.ok) location.replace(location.pathname); else again(); })
      .catch(again);
  })();
  )";

// A policy hash covers the exact text between the tags, leading newline and indentation included.
// Even a space added around the placeholders in the page would make the browser refuse the block.
std::string Hash(std::string_view block) { return "'sha256-" + Base64(Sha256(block)) + "'"; }

}  // namespace

// False when the header is absent. The query must equal the open-now one exactly, so a path with
// another query still counts.
bool WantsOpeningPage(const web::Request& r) {
  return r.Method == "GET" && r.Header.Get("Sec-Fetch-Dest") == "document" &&
         r.RawQuery != kOpenNowQuery;
}

// Browsers send "empty" for a fetch() call. The script's fallback navigation has the same query
// but sends "document", so it fails both tests.
bool OpensOnly(const web::Request& r) {
  return r.RawQuery == kOpenNowQuery && r.Header.Get("Sec-Fetch-Dest") == "empty";
}

void WriteOpeningPage(web::Response& w) {
  // Its own blocks are not the templates' (whose hashes the pages' policy
  // lists): a policy of its own, as strict.
  static const std::string policy = fmt::format(
      "default-src 'none'; script-src {}; style-src {}; connect-src 'self'; base-uri 'none'; "
      "form-action 'self'; frame-ancestors 'none'",
      Hash(kScript), Hash(kStyle));
  // Built once, on the first call. The style and script go in as arguments, so their braces are
  // not read as placeholders; a literal brace in the template itself would have to be doubled.
  static const std::string page = fmt::format(R"(<!DOCTYPE html>
<html lang="en">
<head>
  <meta charset="UTF-8">
  <meta name="viewport" content="width=device-width, initial-scale=1">
  <title>Opening the chapter&hellip;</title>
  <style>{}</style>
</head>
<body>
  <p class="opening" id="opening" role="status">Opening the chapter&hellip;</p>
  <script>{}</script>
</body>
</html>
)",
                                              kStyle, kScript);
  w.Header.Set("Content-Type", "text/html; charset=utf-8");
  // The same address can answer with this page or the chapter, so no copy may be reused.
  w.Header.Set("Cache-Control", "no-store");
  w.Header.Set("Content-Security-Policy", policy);
  w.Write(page);
}

}  // namespace inkloom::server
