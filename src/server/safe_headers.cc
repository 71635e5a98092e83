/*
 * Joins the view layer's page policy to the web layer's header setter.
 */
#include "server/safe_headers.h"

#include "view/views.h"

namespace inkloom::server {

void SetAnswerHeaders(web::Response& w) { web::SetAnswerHeaders(w, view::PageSecurityPolicy()); }

}  // namespace inkloom::server
