// The reading tests' setup: the common server rig plus opening a chapter by
// its path and the buffer keys of its page images.
//
//   ReadingRig rig;
//   std::string cookie = rig.Login();
//   auto r = rig.Send("GET", "/new" + rig.site().ChapterSubUrl(2000002), cookie);
//   ASSERT_TRUE(rig.WaitForLoads(cookie));
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "server_rig.h"

namespace inkloom::server::testing {

class ReadingRig : public ServerRig {
 public:
  explicit ReadingRig(fakesite::FakeSiteOptions site_options = {})
      : ServerRig(std::move(site_options), "inkloom-reading") {}

  // Opens a chapter by its path, as the menu's links do.
  RawResponse Open(const std::string& cookie, int64_t chapter_id) {
    return Send("GET", "/new" + site_->ChapterSubUrl(chapter_id), cookie);
  }

  // The buffer key of a catalogue page image: "2000001_0.bmp".
  std::string Key(int64_t chapter_id, int page) const {
    std::string path = site_->ImagePath(chapter_id, page);
    return path.substr(path.rfind('/') + 1);
  }

  // Whether every page image of the chapter is in the buffer (all) or none is.
  bool AllImages(int64_t chapter_id, int pages) {
    for (int i = 0; i < pages; ++i)
      if (!HasImage(Key(chapter_id, i))) return false;
    return true;
  }
  bool NoImages(int64_t chapter_id, int pages) {
    for (int i = 0; i < pages; ++i)
      if (HasImage(Key(chapter_id, i))) return false;
    return true;
  }
};

}  // namespace inkloom::server::testing
