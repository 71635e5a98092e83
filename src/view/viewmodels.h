// What the two pages are rendered from. Plain values.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "database/records.h"

namespace inkloom::view {

// One page image of a chapter.
struct Image {
  std::string Path;   // the image key in the image buffer
  int64_t Index = 0;  // position in page order, from 0
  bool operator==(const Image&) const = default;
};

// What the viewer shows. Built complete once, never changed afterwards, and
// shared by reference between session slots.
struct ImageViewModel {
  std::string Title;  // e.g. "some title - ch 7"
  std::vector<Image> Images;
  // The sub-URL of the chapter these pages belong to. Not shown; lets the
  // viewer tell a slot whose sub-URL moved on (a failed open) from its pages.
  std::string SubUrl = {};
  // Shown under the heading: the source and the chapter's makers (MangaDex
  // and its scanlation groups); "" shows nothing.
  std::string Credit = {};
};

// One row of the menu's table.
struct MangaViewModel {
  int64_t ID = 0;
  std::string Title;
  std::string Number;
  std::string LastNumber;
  std::string LastTime;
  std::string Url;
  std::string ThumbnailUrl;
};

struct MenuViewModel {
  std::map<std::string, database::Setting> Settings;  // by Name; the page reads "theme"
  std::vector<MangaViewModel> Mangas;                 // in display order
};

// What the error page shows: a short heading naming the failure and its detail.
struct ErrorViewModel {
  std::string Title;    // e.g. "Could not load the chapter"
  std::string Message;  // the error's text, or a sentence saying what happened
  // The technical line shown below a sentence; "" none.
  std::string Detail = {};
  // An https address the reader may go on to (where an external chapter is
  // published), without its "https://" (the page puts the scheme in front,
  // so no other scheme can get into the link); "" none.
  std::string Link = {};
};

}  // namespace inkloom::view
