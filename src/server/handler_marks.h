// Read marks set by hand on a title's page: one chapter read or unread, or
// a chapter and every earlier one read ("Mark read up to here"). They are
// chapter rows like those a view writes, stamped older than every view of
// the title, so that the chapter read last stays the one really read last.
// Signed in to MangaDex, the marks go to the account at once (the page's
// next sync would otherwise bring an unread chapter back as read).
#pragma once

#include <memory>
#include <vector>

#include "database/manager.h"
#include "database/records.h"
#include "provider/provider.h"
#include "web/http.h"

namespace inkloom::server::marks {

// "POST /mark" with the form fields "title" (the title's reference), one of
// "read", "unread" or "upto" (a chapter's reference) and "back" (the page
// to return to, a path of this reader). Answers 303 to that page.
void HandleMark(web::Response& w, web::Request& r, const database::User& user,
                database::Manager& db,
                const std::vector<std::shared_ptr<provider::Provider>>& sites,
                const provider::ReadingChoices& choices);

}  // namespace inkloom::server::marks
