// What the reader is told when a chapter cannot be opened: a heading and a
// sentence in plain words for each kind of failure (the error ids of
// provider.h), and the status of the error page. The one place that maps
// error kinds to words; a site with failures of its own adds its kinds here.
//
//   if (auto words = WordsFor(error, site.Name(), site.AddressHint()))
//     page = {words->heading, words->sentence, technical_line};
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace inkloom::server {

struct ErrorWords {
  std::string heading;   // "Chapter not found"
  std::string sentence;  // what happened and what to do, in a reader's words
  int status;            // of the error page
};

// The words for an error of a known kind, naming the site ("Bato",
// "MangaDex"), with the site's hint about its addresses where the words
// explain them (Provider::AddressHint, "" none); nullopt for an error of no
// known kind.
[[nodiscard]] std::optional<ErrorWords> WordsFor(const Error& error, std::string_view site,
                                                 std::string_view address_hint = {});

}  // namespace inkloom::server
