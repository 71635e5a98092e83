// The chapter list the viewer jumps from: the title of a chapter with every
// chapter of its listing, newest first, as JSON. Asked by the viewer when
// the list is opened and after a move (to name a chapter the move stepped
// over because it is published elsewhere), never while a chapter opens.
#pragma once

#include <memory>
#include <vector>

#include "provider/provider.h"
#include "web/http.h"

namespace inkloom::server {

// "GET /chapters?chapter=<ref>": {"chapters":[{"ref","label","title",
// "address","external","current"}]}, where "address" is the chapter's
// "/read/..." address ("" for one published elsewhere, whose "external" is
// its web address). 404 with {"chapters":[]} when the site lists none.
void HandleReaderChapters(web::Response& w, web::Request& r,
                          const std::vector<std::shared_ptr<provider::Provider>>& sites,
                          const provider::ReadingChoices& choices);

}  // namespace inkloom::server
