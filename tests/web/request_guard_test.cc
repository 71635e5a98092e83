// Who may talk to the reader: the Host allowlist and the origin decision as
// pure functions of the request's headers.
#include <gtest/gtest.h>

#include <string>

#include "web/request_guard.h"

namespace inkloom::web {
namespace {

// Tables of header values are run through the Host check and the origin decision, with the
// server's port passed in, so no server or shared state is needed. The Host check answers yes or
// no for a name and port. The origin decision weighs the Fetch Metadata values, the Origin header
// and the method against the guard of the route, and returns a verdict that can also ask for a
// step between allowing and refusing.
TEST(HostAllowedTest, OnlyTheReadersOwnNamesAndPort) {
  struct Case {
    const char* host;
    uint16_t port;
    bool allowed;
  };
  // The port is compared as written, so 08000 does not pass for 8000. A host without a port stands
  // for port 80, the HTTP default: localhost passes on 80 and fails on 8000. The name must match
  // as a whole, apart from case, so a trailing dot or a longer domain fails, and the IPv6 address
  // needs its brackets.
  const Case cases[] = {
      {"localhost:8000", 8000, true},
      {"127.0.0.1:8000", 8000, true},
      {"[::1]:8000", 8000, true},
      {"LocalHost:8000", 8000, true},
      {"localhost", 80, true},
      {"localhost:80", 80, true},
      {"[::1]", 80, true},
      // Rebinding names, other ports, and forms no browser sends.
      {"evil.example:8000", 8000, false},
      {"localhost.evil.example:8000", 8000, false},
      {"localhost.:8000", 8000, false},
      {"127.0.0.2:8000", 8000, false},
      {"0.0.0.0:8000", 8000, false},
      {"localhost", 8000, false},
      {"localhost:8001", 8000, false},
      {"localhost:08000", 8000, false},
      {"localhost:", 8000, false},
      {"localhost:8000:8000", 8000, false},
      {"[::1]8000", 8000, false},
      {"[::1", 8000, false},
      {"::1", 8000, false},
      {"", 8000, false},
      {"localhost:+8000", 8000, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HostAllowed(c.host, c.port), c.allowed) << c.host << " on " << c.port;
  }
  // Scheme, host and port must all agree, so https on the right port is still foreign. Browsers
  // send null for an origin they will not name, and it must not count as ours.
  EXPECT_TRUE(OriginIsOurs("http://localhost:8000", 8000));
  EXPECT_FALSE(OriginIsOurs("https://localhost:8000", 8000));
  EXPECT_FALSE(OriginIsOurs("null", 8000));
  EXPECT_FALSE(OriginIsOurs("http://localhost:8001", 8000));
}

TEST(JudgeOriginTest, OwnPagesActOthersOnlyLink) {
  using enum RouteGuard;
  using enum OriginVerdict;
  struct Case {
    const char* name;
    // Filled by position: method, the site, mode and destination from Fetch Metadata, Origin,
    // port, guard. The strings share a type, so two swapped values would still compile.
    OriginFacts facts;
    OriginVerdict want;
  };
  // A site value, when present, decides: cross-site is refused for a state change even if Origin
  // is ours, and an unknown value is refused too. With no site value Origin decides, and with
  // neither the caller is taken for a non-browser and allowed. A cross-site GET that navigates a
  // whole document is then judged by guard: kRead allows it, kOpen gives kConfirm, kAsksSite gives
  // kContinue, while kChangesState and kImage refuse. Frames, images and fetches from other sites
  // are refused. Another port on localhost counts as same-site, which is not enough to post.
  const Case cases[] = {
      {"own page posts",
       {"POST", "same-origin", "navigate", "document", "", 8000, kChangesState},
       kAllow},
      {"typed address", {"GET", "none", "navigate", "document", "", 8000, kOpen}, kAllow},
      {"curl: no browser", {"POST", "", "", "", "", 8000, kChangesState}, kAllow},
      {"old browser, own origin",
       {"POST", "", "", "", "http://127.0.0.1:8000", 8000, kChangesState},
       kAllow},
      {"cross-site form post",
       {"POST", "cross-site", "navigate", "document", "http://evil", 8000, kChangesState},
       kRefuse},
      {"other localhost port",
       {"POST", "same-site", "navigate", "document", "", 8000, kChangesState},
       kRefuse},
      {"old browser, other origin",
       {"POST", "", "", "", "http://evil", 8000, kChangesState},
       kRefuse},
      {"old browser, null origin", {"POST", "", "", "", "null", 8000, kChangesState}, kRefuse},
      {"Fetch Metadata wins over Origin",
       {"POST", "cross-site", "cors", "empty", "http://localhost:8000", 8000, kChangesState},
       kRefuse},
      {"cross-site link to a setting",
       {"GET", "cross-site", "navigate", "document", "", 8000, kChangesState},
       kRefuse},
      {"cross-site link to a chapter",
       {"GET", "cross-site", "navigate", "document", "", 8000, kOpen},
       kConfirm},
      {"cross-site image of a chapter",
       {"GET", "cross-site", "no-cors", "image", "", 8000, kOpen},
       kRefuse},
      {"chapter in a cross-site frame",
       {"GET", "cross-site", "navigate", "iframe", "", 8000, kOpen},
       kRefuse},
      {"cross-site post to a chapter",
       {"POST", "cross-site", "navigate", "document", "", 8000, kOpen},
       kRefuse},
      {"cross-site link to the menu",
       {"GET", "cross-site", "navigate", "document", "", 8000, kRead},
       kAllow},
      {"cross-site image probe",
       {"GET", "cross-site", "no-cors", "image", "", 8000, kRead},
       kRefuse},
      {"cross-site fetch of a page",
       {"GET", "cross-site", "cors", "empty", "http://evil", 8000, kRead},
       kRefuse},
      {"menu in a cross-site frame",
       {"GET", "cross-site", "navigate", "iframe", "", 8000, kRead},
       kRefuse},
      {"cross-site link to a search",
       {"GET", "cross-site", "navigate", "document", "", 8000, kAsksSite},
       kContinue},
      {"own search", {"GET", "same-origin", "navigate", "document", "", 8000, kAsksSite}, kAllow},
      {"cross-site fetch of a search",
       {"GET", "cross-site", "cors", "empty", "http://evil", 8000, kAsksSite},
       kRefuse},
      {"cross-site link to an image",
       {"GET", "cross-site", "navigate", "document", "", 8000, kImage},
       kRefuse},
      {"same-site image", {"GET", "same-site", "no-cors", "image", "", 8000, kImage}, kRefuse},
      {"own image", {"GET", "same-origin", "no-cors", "image", "", 8000, kImage}, kAllow},
      {"typed image address", {"GET", "none", "navigate", "document", "", 8000, kImage}, kAllow},
      {"unknown Fetch Metadata",
       {"GET", "same-planet", "navigate", "document", "", 8000, kChangesState},
       kRefuse},
  };
  for (const auto& c : cases) EXPECT_EQ(JudgeOrigin(c.facts), c.want) << c.name;
}

}  // namespace
}  // namespace inkloom::web
