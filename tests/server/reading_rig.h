// The reading tests' setup: the common server rig plus opening a chapter by
// its path and the buffer keys of its page images.
//
//   ReadingRig rig;
//   std::string cookie = rig.Login();
//   auto r = rig.Send("GET", "/new" + rig.site().ChapterSubUrl(2000002), cookie);
//   ASSERT_TRUE(rig.WaitForLoads(cookie));
#pragma once

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <utility>
#include <vector>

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

  // The file name of a catalogue page image, "2000001_0.bmp": the image
  // route answers it with the page of that name stored last.
  std::string Key(int64_t chapter_id, int page) const {
    std::string path = site_->ImagePath(chapter_id, page);
    return path.substr(path.rfind('/') + 1);
  }

  // The image keys the session's viewer page names, in page order.
  std::vector<std::string> ViewerKeys(const std::string& cookie) {
    RawResponse page = Send("GET", "/current/", cookie);
    static const std::regex kImage("<img src=\"/img/([^\"]+)/\" alt=\"img_");
    std::vector<std::string> keys;
    for (std::sregex_iterator it(page.body.begin(), page.body.end(), kImage), end; it != end; ++it)
      keys.push_back((*it)[1].str());
    return keys;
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
