// What a browser shows while a chapter named by its own address
// ("/read/...") opens: a small page whose script asks the address to open
// the chapter (marked with kOpenNowQuery), says meanwhile how many of its
// pages are in, and then shows the address again, opened by now.
#pragma once

#include "web/http.h"

namespace inkloom::server {

// The query that asks for the chapter itself rather than this page.
inline constexpr std::string_view kOpenNowQuery = "open=1";

// A browser's navigation to the address (not a script's request, not
// another client, not the page's own second request).
[[nodiscard]] bool WantsOpeningPage(const web::Request& r);

// The opening page's own request: open, then answer 204 rather than the viewer.
[[nodiscard]] bool OpensOnly(const web::Request& r);

void WriteOpeningPage(web::Response& w);

}  // namespace inkloom::server
