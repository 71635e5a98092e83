// Median time per render: the menu with 1,000 rows and the viewer with 200
// images, rendered into a reused buffer as the server does per response.
//
//   bench_view --benchmark_repetitions=10 --benchmark_report_aggregates_only=true
#include <benchmark/benchmark.h>

#include <string>

#include "view/views.h"

namespace inkloom::view {

extern const std::string_view kMenu;  // the embedded page text (generated pages.cc)

namespace {

MenuViewModel BigMenu(int rows) {
  MenuViewModel m;
  m.Settings["theme"] = {.Name = "theme", .Value = "dark", .Default = "white"};
  m.Settings["order"] = {.Name = "order", .Value = "title", .Default = "title"};
  for (int i = 0; i < rows; ++i) {
    m.Mangas.push_back({.ID = i + 1,
                        .Title = "Some Long Title & Co " + std::to_string(i),
                        .Number = std::to_string(i % 300),
                        .LastNumber = std::to_string(i % 300 + 5),
                        .LastTime = "14:05 (03-02-24)",
                        .Url = "/title/" + std::to_string(10000 + i) + "-some-long-title/" +
                               std::to_string(200000 + i) + "-ch_" + std::to_string(i % 300),
                        .ThumbnailUrl = std::to_string(10000 + i)});
  }
  return m;
}

ImageViewModel BigChapter(int images) {
  ImageViewModel v{.Title = "some long title - ch 120", .Images = {}};
  for (int i = 0; i < images; ++i)
    v.Images.push_back({.Path = "a1b2c3d4e5f6_" + std::to_string(i) + ".webp", .Index = i});
  return v;
}

void BM_RenderMenu1000(benchmark::State& state) {
  const MenuViewModel m = BigMenu(1000);
  const Template& t = **GetViewTemplate(View::Menu);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!Render(t, m, out)) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RenderMenu1000)->Unit(benchmark::kMicrosecond);

void BM_RenderViewer200(benchmark::State& state) {
  const ImageViewModel v = BigChapter(200);
  const Template& t = **GetViewTemplate(View::Viewer);
  std::string out;
  for (auto _ : state) {
    out.clear();
    if (!Render(t, v, out)) state.SkipWithError("render failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_RenderViewer200)->Unit(benchmark::kMicrosecond);

// What parsing and checking the menu anew would cost per request, next to
// the render above; the templates are parsed once and reused instead.
void BM_ParseMenu(benchmark::State& state) {
  for (auto _ : state) {
    auto t = Template::Parse("menu", kMenu);
    benchmark::DoNotOptimize(t);
  }
}
BENCHMARK(BM_ParseMenu)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace inkloom::view

BENCHMARK_MAIN();
