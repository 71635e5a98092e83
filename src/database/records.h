// The five stored records and their fields. Plain values: copy freely.
//
// Byte lists (thumbnails, password hash and salt) are std::optional<Bytes>;
// an absent list is stored as NULL. Reading NULL gives the field's zero value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace inkloom::database {

using Bytes = std::string;  // raw bytes; std::string for cheap views and sharing

// A title as known from the site. Id is the site's title id.
struct MangaDefinition {
  int64_t Id = 0;
  std::string Title;  // the title slug, words joined by hyphens
  std::optional<Bytes> Thumbnail;
  std::string LastChapterNum;  // newest chapter on the site; empty until refreshed
  bool operator==(const MangaDefinition&) const = default;
};

struct User {
  int64_t Id = 0;
  std::string DisplayName;
  std::string LoginName;
  std::optional<Bytes> PwdHash;
  std::optional<Bytes> Salt;
  bool operator==(const User&) const = default;
};

// A chapter a user opened.
struct Chapter {
  int64_t Id = 0;
  int64_t ChapterId = 0;  // the site's chapter id
  std::string Url{};      // the chapter's sub-URL as opened
  std::string Name{};     // the chapter slug, e.g. ch_12
  std::string Number{};   // the slug with its first "ch_" removed
  int64_t TimeStampUnix = 0;
  int64_t MangaId = 0;
  int64_t UserId = 0;
  bool operator==(const Chapter&) const = default;
};

// A user's reading record of one title. Definition, User and Chapters are
// associations, filled only when a store operation loads them.
struct Manga {
  int64_t Id = 0;
  int64_t MangaDefinitionId = 0;
  MangaDefinition Definition{};
  int64_t UserId = 0;
  ::inkloom::database::User User{};
  int64_t TimeStampUnix = 0;  // when the user first opened the title
  std::vector<Chapter> Chapters{};

  // The chapter read last (greatest TimeStampUnix, ties to the greater Id),
  // or nullptr when Chapters is empty. Points into Chapters.
  const Chapter* GetLatestChapter() const;
};

// A named display setting ("theme", "order").
struct Setting {
  std::string Name;  // primary key
  std::string Value;
  std::string Default;  // the first value ever stored
  bool operator==(const Setting&) const = default;
};

// What the user's account on the title's site calls their reading of it
// ("reading", "on_hold", ...), as the site spells it; one per user and title.
struct ReadingStatus {
  int64_t Id = 0;  // primary key
  int64_t UserId = 0;
  int64_t MangaDefinitionId = 0;
  std::string Status;
  bool operator==(const ReadingStatus&) const = default;
};

}  // namespace inkloom::database
