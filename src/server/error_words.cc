/*
 * Turns an error into the heading, sentence and HTTP status of the page a reader sees. One
 * constant table holds a row per known error kind, and the lookup walks it from the top, fills the
 * site's name and address hint into the row's texts and returns them. No state changes between
 * calls.
 */
#include "server/error_words.h"

#include <fmt/core.h>
#include <fmt/format.h>

#include <array>

#include "provider/provider.h"

namespace inkloom::server {
namespace {

struct Entry {
  // Points at the id object that the lookup hands to Error::Is.
  const ErrorId* kind;
  const char* heading;  // {0} is the site's name
  // {0} is the site's name, {1} what the site's hint adds: " (for <site>,
  // <hint>)" or nothing.
  const char* sentence;
  int status;
};

// The array's size is deduced from its rows, so a new kind needs only a new row. The first
// matching row wins.
constexpr std::array kWords = {
    Entry{&provider::kChapterNotFound, "Chapter not found",
          "This chapter is not on {0} (removed or never there).", 404},
    Entry{&provider::kTitleNotFound, "Title not found",
          "This title is not on {0} (removed or never there).", 404},
    Entry{&provider::kNoChapters, "No chapters in this language",
          "This title has no chapter to read on {0} in the language chosen on the menu. Choose "
          "another language there to read it.",
          404},
    Entry{&provider::kSiteUnreachable, "The site did not answer",
          "{0} could not be reached or answered with an error. Check the connection and try "
          "again in a moment.",
          502},
    Entry{&provider::kNotAChapter, "This is not a chapter address",
          "Paste the address of a chapter's page{1}.", 400},
    Entry{&provider::kTitleAddress, "This is a title's address",
          "The address names a title, not one of its chapters. Open the chapter to read on {0} "
          "and paste its address.",
          400},
    Entry{&provider::kSiteMaintenance, "{0} is down",
          "{0} is down for maintenance. Try again later.", 503},
    Entry{&provider::kRateLimitedLong, "{0} asks to wait",
          "{0} has had too many requests from Inkloom and asks it to wait before asking again. "
          "Try again in a few minutes.",
          503},
    Entry{&provider::kFileUnreadable, "A file could not be read",
          "A file of the {0} could not be read; the line below names it and says why. The "
          "rest of the library reads on.",
          500},
    Entry{&provider::kGuestLimit, "{0} limits reading without an account",
          "{0} limits how much can be read without an account, and that limit is reached for "
          "now. Sign in with your {0} account to read on, or try again later.",
          403},
};

}  // namespace

std::optional<ErrorWords> WordsFor(const Error& error, std::string_view site,
                                   std::string_view address_hint) {
  // Carries its own leading space and brackets, so that an empty hint leaves "page{1}." as "page."
  // while site "S" with hint "h" gives "page (for S, h)."
  const std::string hint =
      address_hint.empty() ? std::string() : fmt::format(" (for {}, {})", site, address_hint);
  for (const Entry& e : kWords) {
    if (!error.Is(*e.kind)) continue;
    // The texts come from the table at run time, so a malformed placeholder throws here instead of
    // failing the build. Both arguments go to both texts; fmt ignores one that a text does not
    // use.
    return ErrorWords{fmt::format(fmt::runtime(e.heading), site, hint),
                      fmt::format(fmt::runtime(e.sentence), site, hint), e.status};
  }
  return std::nullopt;
}

}  // namespace inkloom::server
