// Runs the fake MangaDex until SIGINT or SIGTERM (placeholder).
#include <cstdio>

#include "fake_mangadex.h"

int main() {
  auto md = inkloom::fakemangadex::FakeMangaDex::Start();
  if (!md) {
    std::fprintf(stderr, "%s\n", md.error().message().c_str());
    return 2;
  }
  return 0;
}
