// The reader's answer headers: the web layer's (web/safe_headers.h), with
// the policy of the reader's own pages.
//
//   SetAnswerHeaders(w);   // ServeHTTP, after every handler
#pragma once

#include "web/http.h"
#include "web/safe_headers.h"

namespace inkloom::server {

using web::ImageType;
using web::kImagePolicy;
using web::SetImageHeaders;

// The headers every answer gets (web::SetAnswerHeaders) and, unless the
// handler set one (an image), the pages' Content-Security-Policy.
void SetAnswerHeaders(web::Response& w);

}  // namespace inkloom::server
