// The built-in catalogue of the fake MangaDex (documented in README.md).
#include <fmt/core.h>

#include "fake_mangadex.h"

namespace inkloom::fakemangadex {
namespace {

using std::chrono::days;
using std::chrono::hours;
using std::chrono::minutes;

// 2024-01-01T00:00:00Z.
constexpr Time kEpoch{std::chrono::seconds{1704067200}};

// Zero padding keeps the id's length fixed and lets it depend on n alone: title 1 ends in
// 000000000001, title 124 in 000000000124. Two titles must not share an n, or they would share an
// id.
std::string TitleUuid(int n) { return fmt::format("4d2f0a11-6c1e-4b7a-9f10-{:012}", n); }
// The title fills the first group and the position k the last, so chapters of different titles
// cannot collide. k is the place in the list, not the chapter number: "4.5" of title 3 stands
// fifth and gets 00000003-3c4d-4e5f-8a6b-000000000005.
std::string ChapterUuid(int title, int k) {
  return fmt::format("{:08}-3c4d-4e5f-8a6b-{:012}", title, k);
}
std::string GroupUuid(int n) { return fmt::format("5b1e0c22-7a3d-4c8e-8b21-{:012}", n); }

// These strings are constructed during static initialisation and Build copies them, so the first
// DefaultCatalogue call has to come after that, for example from inside main and not from another
// file's static initialiser.
const std::string kLantern = GroupUuid(1);
const std::string kAlpha = GroupUuid(2);
const std::string kBeta = GroupUuid(3);
const std::string kLune = GroupUuid(4);
const std::string kShelf = GroupUuid(5);

// Build fills these rows by position, so the field order matters: a new field belongs at the end,
// with a default, or the existing rows would shift. A row may stop after the group, which gives a
// chapter with no external link, not marked unavailable and published at its upload time.
struct ChapterSpec {
  std::optional<std::string> volume;
  std::optional<std::string> number;
  std::optional<std::string> name;
  std::string language = "en";
  int pages = 5;
  std::string group;
  std::optional<std::string> external_url = std::nullopt;
  // Three states: null stands for a chapter whose JSON leaves the attribute out, which a client
  // may have to treat differently from false.
  std::optional<bool> unavailable = false;
  std::optional<Time> publish_at = std::nullopt;  // default: the chapter's upload time
};

// Derives ids, cover name, dates and year from n, so the fixtures are the same on each run; Build
// then overwrites what a case needs. Title 1 is created on 2024-01-02 and updated on 2025-02-05,
// and has the year 2016 until Build sets 2021.
Title MakeTitle(int n, std::vector<std::pair<std::string, std::string>> names,
                std::string content_rating, int followed, std::string cover_ext = "png") {
  Title t;
  t.id = TitleUuid(n);
  t.title = std::move(names);
  t.content_rating = std::move(content_rating);
  t.followed_count = followed;
  t.cover_id = fmt::format("c07e2a33-1b2c-4d3e-9f40-{:012}", n);
  t.cover_file = fmt::format("{:08}-f11e-4a11-9b22-{:012}.{}", n, n, cover_ext);
  t.cover_volume = "1";
  t.created_at = kEpoch + days(n);
  t.updated_at = kEpoch + days(n + 400);
  t.year = 2015 + n % 10;
  return t;
}

// Chapter k (from 1) of title n, uploaded `k` hours after the title.
void AddChapters(Title& t, int n, const std::vector<ChapterSpec>& specs, int first_k = 1) {
  // n must be the number given to MakeTitle, since the ids come from n but the times from t. A
  // second call for the same title would need a first_k past the last k used, or ids would repeat.
  int k = first_k;
  for (const auto& s : specs) {
    Chapter c;
    c.id = ChapterUuid(n, k);
    c.volume = s.volume;
    c.chapter = s.number;
    c.title = s.name;
    c.language = s.language;
    c.pages = s.pages;
    // A row with no group leaves the list empty instead of holding one empty id.
    if (!s.group.empty()) c.groups = {s.group};
    c.external_url = s.external_url;
    c.unavailable = s.unavailable;
    c.created_at = t.created_at + hours(k);
    // Has to follow the assignment of created_at, which is the fallback. Only chapter 8 of title 3
    // brings its own time.
    c.publish_at = s.publish_at.value_or(c.created_at);
    c.updated_at = c.created_at;
    t.chapters.push_back(std::move(c));
    ++k;
  }
}

// The titles are stored in the order of these blocks and the search test relies on it: a search
// without a title answers in catalogue order, with title 1 first and title 3 third.
Catalogue Build() {
  Catalogue cat;
  cat.groups = {{kLantern, "Lantern Scans"},
                {kAlpha, "Alpha Scans"},
                {kBeta, "Beta Team"},
                {kLune, "Équipe Lune"},
                {kShelf, "Night Shelf"}};

  {  // A plain title: en 1-4, found by a search for "moon".
    Title t = MakeTitle(1, {{"en", "Moonlit Lighthouse"}}, "safe", 5000);
    t.alt_titles = {{"ja", "月明かりの灯台"}};
    t.description = {{"en", "A keeper's daughter keeps the lamp lit <b>through</b> every storm."},
                     {"fr", "La fille du gardien garde la lampe allumée."}};
    t.year = 2021;
    AddChapters(t, 1,
                {{"1", "1", "Arrival", "en", 5, kLantern},
                 {"1", "2", "The Lamp", "en", 5, kLantern},
                 {"2", "3", "Storm", "en", 5, kLantern},
                 {"2", "4", "Dawn", "en", 5, kLantern}});
    cat.titles.push_back(std::move(t));
  }
  {  // Duplicate numbers from two groups; ch 2 of Beta is older than Alpha's.
    Title t = MakeTitle(2, {{"en", "Crossroads Inn"}}, "suggestive", 3000);
    t.description = {{"en", "Travellers meet where the roads cross."}};
    // The row order sets the upload times, an hour apart. Chapter 2 comes from Beta at hour 2 and
    // Alpha at hour 3, but chapter 4 from Alpha at hour 5 and Beta at hour 6, so neither group is
    // the earlier one in both pairs.
    AddChapters(t, 2,
                {{std::nullopt, "1", "Open Doors", "en", 4, kAlpha},
                 {std::nullopt, "2", "Guests", "en", 4, kBeta},
                 {std::nullopt, "2", "Guests", "en", 4, kAlpha},
                 {std::nullopt, "3", "Rain", "en", 4, kBeta},
                 {std::nullopt, "4", "Night Bell", "en", 4, kAlpha},
                 {std::nullopt, "4", "Night Bell", "en", 4, kBeta},
                 {std::nullopt, "5", "Together", "en", 4, kAlpha}});
    // A ChapterSpec holds one group, so the second is added afterwards. back() is chapter 5 only
    // while that row stays last.
    t.chapters.back().groups = {kAlpha, kBeta};  // a joint release
    cat.titles.push_back(std::move(t));
  }
  {  // External, unavailable, empty, future, decimal and lettered chapters.
    Title t = MakeTitle(3, {{"en", "Harbor Signals"}}, "safe", 800);
    t.description = {{"en", "Flags, lamps and the people who read them."}};
    const Time future = Time{std::chrono::seconds{4070908800}};  // 2099-01-01
    // The feed test expects exactly this stored order; 6a before 5.5 shows whether a sort was
    // applied. Links and page counts vary separately: 2 has a link and no pages, 7 a link and 3
    // pages, 4.5 neither.
    AddChapters(
        t, 3,
        {{"1", "1", "Flags", "en", 4, kLantern},
         {"1", "2", "Elsewhere", "en", 0, kLantern, "https://publisher.example/harbor-signals/2"},
         {"1", "3", "No Flag Field", "en", 4, kLantern, std::nullopt, std::nullopt},
         {"1", "4", "Taken Down", "en", 4, kLantern, std::nullopt, true},
         {"1", "4.5", "Blank", "en", 0, kLantern},
         {"2", "5", "Lamps", "en", 4, kLantern},
         {"2", "6a", "Morse, Part A", "en", 4, kLantern},
         {"2", "5.5", "Interlude", "en", 4, kLantern},
         {"2", "7", "Publisher Copy", "en", 3, kLantern,
          "https://publisher.example/harbor-signals/7"},
         {"2", "8", "Tomorrow", "en", 4, kLantern, std::nullopt, false, future}});
    cat.titles.push_back(std::move(t));
  }
  {  // A oneshot: chapter, volume and title all null.
    Title t = MakeTitle(4, {{"en", "Lantern Festival"}}, "erotica", 1200);
    t.description = {{"en", "One night, one festival."}};
    t.status = "completed";
    AddChapters(t, 4, {{std::nullopt, std::nullopt, std::nullopt, "en", 6, kLantern}});
    cat.titles.push_back(std::move(t));
  }
  {  // Numbering restarts with each volume.
    Title t = MakeTitle(5, {{"en", "Four Seasons Academy"}}, "safe", 2500);
    t.description = {{"en", "A school year in four seasons."}};
    t.chapter_numbers_reset_on_new_volume = true;
    // Numbers 1 to 3 occur twice, so a chapter is identified only together with its volume.
    AddChapters(t, 5,
                {{"1", "1", "Spring", "en", 3, kShelf},
                 {"1", "2", "Rain Season", "en", 3, kShelf},
                 {"1", "3", "Summer", "en", 3, kShelf},
                 {"2", "1", "Autumn", "en", 3, kShelf},
                 {"2", "2", "First Snow", "en", 3, kShelf},
                 {"2", "3", "Winter", "en", 3, kShelf}});
    cat.titles.push_back(std::move(t));
  }
  {  // No chapters in en.
    // The title has an English name but no English chapter, so a search for "midnight" limited to
    // en translations must find nothing.
    Title t = MakeTitle(6, {{"en", "Midnight Garden"}, {"fr", "Le Jardin de minuit"}}, "safe", 600);
    t.original_language = "fr";
    t.description = {{"fr", "Un jardin qui ne fleurit que la nuit."}};
    AddChapters(t, 6,
                {{"1", "1", "Graines", "fr", 3, kLune},
                 {"1", "2", "Racines", "fr", 3, kLune},
                 {"1", "3", "Fleurs", "fr", 3, kLune}});
    cat.titles.push_back(std::move(t));
  }
  {  // The title map lacks en; the description is empty (sent as []).
    // A search for "traveler" can match only through the alternative titles. The year and cover
    // volume that MakeTitle filled in are cleared below, to give null fields.
    Title t = MakeTitle(7, {{"ja-ro", "Hoshizora no Tabibito"}}, "safe", 900, "jpg");
    t.alt_titles = {{"en", "Traveler of the Starry Sky"}, {"ja", "星空の旅人"}};
    t.status = "completed";
    t.year = std::nullopt;
    t.cover_volume = std::nullopt;
    AddChapters(
        t, 7,
        {{"1", "1", "Departure", "en", 3, kShelf}, {"1", "2", "North Star", "en", 3, kShelf}});
    cat.titles.push_back(std::move(t));
  }
  {  // Two languages: en has 1 and 3, fr has 1, 2 and 3.
    Title t = MakeTitle(8, {{"en", "Twin Rivers"}, {"fr", "Deux Rivières"}}, "safe", 1500);
    t.description = {{"en", "Two rivers, one town."}};
    // Positions run on across the languages: English 3 is k = 2, French 1 is k = 3. French 2 has
    // no English counterpart.
    AddChapters(t, 8,
                {{"1", "1", "Source", "en", 3, kLantern},
                 {"1", "3", "Delta", "en", 3, kLantern},
                 {"1", "1", "Source", "fr", 3, kLune},
                 {"1", "2", "Confluent", "fr", 3, kLune},
                 {"1", "3", "Delta", "fr", 3, kLune}});
    cat.titles.push_back(std::move(t));
  }
  {  // Hidden from the feed and search unless pornographic is asked for.
    Title t = MakeTitle(9, {{"en", "Velvet Night"}}, "pornographic", 4000);
    t.description = {{"en", "Adults only."}};
    AddChapters(t, 9,
                {{"1", "1", "Dusk", "en", 3, kShelf}, {"1", "2", "Midnight", "en", 3, kShelf}});
    cat.titles.push_back(std::move(t));
  }
  {  // 1,500 chapters: the feed needs three pages of 500.
    Title t = MakeTitle(10, {{"en", "Endless Archive"}}, "safe", 7000);
    t.description = {{"en", "Every shelf holds another story."}};
    t.chapters.reserve(1500);
    // Built without AddChapters so that uploads lie a minute apart: 1,500 chapters span 25 hours
    // instead of 62 days. The language stays at Chapter's default, which the paging test needs to
    // be en.
    for (int k = 1; k <= 1500; ++k) {
      Chapter c;
      c.id = ChapterUuid(10, k);
      c.chapter = std::to_string(k);
      c.title = fmt::format("Shelf {}", k);
      c.pages = 2;
      c.groups = {kShelf};
      c.created_at = t.created_at + minutes(k);
      c.publish_at = c.created_at;
      c.updated_at = c.created_at;
      t.chapters.push_back(std::move(c));
    }
    cat.titles.push_back(std::move(t));
  }
  {  // Long chapters for benchmarks.
    Title t = MakeTitle(11, {{"en", "Long Strip Lab"}}, "safe", 100);
    t.description = {{"en", "Tall pages for measuring."}};
    AddChapters(t, 11,
                {{std::nullopt, "1", "Sixty", "en", 60, kLantern},
                 {std::nullopt, "2", "Two Hundred", "en", 200, kLantern}});
    cat.titles.push_back(std::move(t));
  }
  // Filler for search paging: "Paper Crane 01" ... "Paper Crane 24".
  const char* statuses[] = {"ongoing", "completed", "hiatus", "cancelled"};
  // n starts at 101, clear of titles 1 to 11. The remainders vary the other fields: i = 6 gives
  // title 106, suggestive, 60 follows, a jpg cover and "hiatus". With 24 titles, a search at 20
  // per page has a second page of 4.
  for (int i = 1; i <= 24; ++i) {
    const int n = 100 + i;
    Title t = MakeTitle(n, {{"en", fmt::format("Paper Crane {:02}", i)}},
                        i % 2 ? "safe" : "suggestive", i * 10, i % 3 ? "png" : "jpg");
    t.status = statuses[i % 4];
    t.description = {{"en", fmt::format("The {}th fold.", i)}};
    AddChapters(t, n, {{std::nullopt, "1", "Fold", "en", 2, kShelf}});
    cat.titles.push_back(std::move(t));
  }
  return cat;
}

}  // namespace

// Built on the first call and shared from then on; C++ makes that initialisation thread-safe. The
// reference is const, so a caller that wants to change the catalogue has to work on a copy.
const Catalogue& DefaultCatalogue() {
  static const Catalogue catalogue = Build();
  return catalogue;
}

}  // namespace inkloom::fakemangadex
