// Writes sample pages (menu light and dark, viewer, error) into a directory,
// for screenshots and for a person to open in a browser.
//
//   render_samples <dir>
#include <cstdio>
#include <fstream>
#include <string>

#include "view/views.h"

using namespace inkloom::view;

namespace {

// False also covers a file that could not be opened, because inserting into a failed stream leaves
// it failed. Binary mode keeps the page's line ends as rendered on every platform.
bool Write(const std::string& path, const std::string& body) {
  std::ofstream f(path, std::ios::binary);
  f << body;
  return static_cast<bool>(f);
}

MenuViewModel SampleMenu(const char* theme) {
  MenuViewModel m;
  m.Settings["theme"] = {.Name = "theme", .Value = theme, .Default = "white"};
  // The apostrophe, ampersand and angle brackets make escaping visible in the rendered page.
  const char* titles[] = {"One Piece", "Chainsaw Man", "Frieren: Beyond Journey's End",
                          "Tom & Jerry <Remastered>"};
  for (int i = 0; i < 4; ++i) {
    // Row i = 2, for example, gets ID 3, Number "114", LastNumber "124", LastTime "14:02
    // (03-02-24)" and Url "/title/1002-sample/5002-ch_114".
    m.Mangas.push_back({.ID = i + 1,
                        .Title = titles[i],
                        .Number = std::to_string(100 + i * 7),
                        .LastNumber = std::to_string(110 + i * 7),
                        .LastTime = "14:0" + std::to_string(i) + " (03-02-24)",
                        .Url = "/title/" + std::to_string(1000 + i) + "-sample/" +
                               std::to_string(5000 + i) + "-ch_" + std::to_string(100 + i * 7),
                        .ThumbnailUrl = std::to_string(1000 + i)});
  }
  return m;
}

}  // namespace

// Exits with 2 for a wrong argument count, 1 when a template, a rendering or a write fails, and 0
// once all four files are written. The directory must already exist, since opening a file does not
// create it.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  auto menu = GetViewTemplate(View::Menu);
  auto viewer = GetViewTemplate(View::Viewer);
  if (!menu || !viewer) {
    std::fprintf(stderr, "templates do not parse\n");
    return 1;
  }
  ImageViewModel chapter{.Title = "one piece - ch 1100", .Images = {}};
  for (int i = 0; i < 4; ++i)
    chapter.Images.push_back({.Path = std::to_string(i) + ".webp", .Index = i});

  struct Page {
    const char* file;
    std::string body;
    inkloom::Status st;
  };
  Page pages[4] = {{"menu-light.html", {}, {}},
                   {"menu-dark.html", {}, {}},
                   {"viewer.html", {}, {}},
                   {"error.html", {}, {}}};
  // All four pages are rendered before any status is looked at. The loop below checks and writes
  // them in order, so pages ahead of a failing one are already on disk when the program exits with
  // 1.
  pages[0].st = Render(**menu, SampleMenu("white"), pages[0].body);
  pages[1].st = Render(**menu, SampleMenu("dark"), pages[1].body);
  pages[2].st = Render(**viewer, chapter, pages[2].body);
  pages[3].st = Render(GetErrorTemplate(),
                       ErrorViewModel{.Title = "Could not load the chapter",
                                      .Message = "GET https://bato.to/title/1-a/2-ch_2: timed out"},
                       pages[3].body);
  for (const Page& p : pages) {
    if (!p.st) {
      std::fprintf(stderr, "%s: %s\n", p.file, p.st.error().message().c_str());
      return 1;
    }
    if (!Write(dir + "/" + p.file, p.body)) {
      std::fprintf(stderr, "cannot write %s/%s\n", dir.c_str(), p.file);
      return 1;
    }
  }
  return 0;
}
