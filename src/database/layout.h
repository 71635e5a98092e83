// How each record maps onto its table: the table name, the columns in field
// order with their declared types, the key, the foreign-key constraints, and
// per column how to bind the field and read it back. The store's statements
// and the schema are built from these descriptions.
//
// Internal to the database library. Constant data; thread-safe.
#pragma once

#include <sqlite3.h>

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "database/records.h"
#include "database/value.h"

namespace inkloom::database {

// Describes one column of record R. The three function pointers hide the field's type, so columns
// of different types fit in one constexpr array and generic code can loop over them.
template <class R>
struct Column {
  std::string_view name;
  std::string_view type;         // "integer", "text", "blob"
  std::string_view constraints;  // after the type in CREATE TABLE, e.g. "PRIMARY KEY AUTOINCREMENT"
  Value (*get)(const R&);
  // Reads result column i of the current row; NULL gives the zero value.
  void (*read)(R&, sqlite3_stmt*, int);
  // Sets the field from a value of its kind; false for a value of another kind.
  bool (*set)(R&, const Value&);
};

struct ForeignKey {
  std::string_view name;  // fk_<table>_<association>
  std::string_view column;
  std::string_view ref_table;
  std::string_view ref_column;
};

namespace field {

// Left undefined, so only pointers to data members, matched by the specialization below, compile.
// That one splits the pointer into its record and field types.
template <auto M>
struct Member;
template <class R, class T, T R::*M>
struct Member<M> {
  using Record = R;
  using Type = T;
};

// Integers and strings go into the Value as they are; any other field type is wrapped in a Blob.
template <auto M>
Value Get(const typename Member<M>::Record& r) {
  using T = typename Member<M>::Type;
  if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, std::string>) {
    return r.*M;
  } else {
    return Blob{r.*M};
  }
}

// NULL gives 0, an empty string or nullopt, depending on the field's type, so a reused record does
// not keep an old value in a column that is read.
template <auto M>
void Read(typename Member<M>::Record& r, sqlite3_stmt* s, int i) {
  using T = typename Member<M>::Type;
  if constexpr (std::is_same_v<T, int64_t>) {
    r.*M = sqlite3_column_int64(s, i);
  } else if constexpr (std::is_same_v<T, std::string>) {
    // The text is fetched before its size, because fetching may convert the value and change its
    // length. Using the size keeps text after an embedded zero byte.
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
    if (text == nullptr) {
      (r.*M).clear();
    } else {
      (r.*M).assign(text, static_cast<size_t>(sqlite3_column_bytes(s, i)));
    }
  } else {
    // NULL has to be told apart by type first: the blob pointer is null for both NULL and a
    // zero-length blob, and the field keeps these apart as nullopt and an empty string.
    if (sqlite3_column_type(s, i) == SQLITE_NULL) {
      r.*M = std::nullopt;
    } else {
      const void* blob = sqlite3_column_blob(s, i);
      const auto size = static_cast<size_t>(sqlite3_column_bytes(s, i));
      // A zero-length blob comes back as a null pointer.
      r.*M = blob == nullptr ? std::string() : std::string(static_cast<const char*>(blob), size);
    }
  }
}

// Nothing is converted between kinds: the string "5" offered to an integer field returns false and
// leaves the field alone. A null value sets the zero value, and a blob field takes a string as
// well.
template <auto M>
bool Set(typename Member<M>::Record& r, const Value& v) {
  using T = typename Member<M>::Type;
  if constexpr (std::is_same_v<T, int64_t>) {
    // The comma makes the return value true after the assignment, whatever was assigned.
    if (const auto* n = std::get_if<int64_t>(&v)) return r.*M = *n, true;
    if (std::holds_alternative<std::nullptr_t>(v)) return r.*M = 0, true;
    return false;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (const auto* s = std::get_if<std::string>(&v)) return r.*M = *s, true;
    if (std::holds_alternative<std::nullptr_t>(v)) return (r.*M).clear(), true;
    return false;
  } else {
    if (const auto* b = std::get_if<Blob>(&v)) return r.*M = b->bytes, true;
    if (const auto* s = std::get_if<std::string>(&v)) return r.*M = *s, true;
    if (std::holds_alternative<std::nullptr_t>(v)) return r.*M = std::nullopt, true;
    return false;
  }
}

}  // namespace field

// The record type comes from the member pointer, so a column of Manga put by mistake into User's
// array does not compile.
template <auto M>
constexpr Column<typename field::Member<M>::Record> Col(std::string_view name,
                                                        std::string_view type,
                                                        std::string_view constraints = {}) {
  return {name, type, constraints, &field::Get<M>, &field::Read<M>, &field::Set<M>};
}

// Left undefined, so using a record without a specialization is a compile error. Each
// specialization must offer the same set of constants, since generic code reads them by name.
template <class R>
struct Layout;

// The key must be the first entry of kColumns, since kKeyColumn is 0; the same holds for the
// layouts below.
template <>
struct Layout<MangaDefinition> {
  static constexpr std::string_view kTable = "manga_definitions";
  // True where `id` is an AUTOINCREMENT integer that SQLite can assign; Setting, keyed by a name,
  // has false.
  static constexpr bool kAutoKey = true;
  static constexpr std::array<Column<MangaDefinition>, 4> kColumns = {
      Col<&MangaDefinition::Id>("id", "integer", "PRIMARY KEY AUTOINCREMENT"),
      Col<&MangaDefinition::Title>("title", "text"),
      Col<&MangaDefinition::Thumbnail>("thumbnail", "blob"),
      Col<&MangaDefinition::LastChapterNum>("last_chapter_num", "text"),
  };
  static constexpr std::array<ForeignKey, 0> kForeignKeys = {};
  static constexpr std::string_view kTableConstraint = {};
};

template <>
struct Layout<User> {
  static constexpr std::string_view kTable = "users";
  static constexpr bool kAutoKey = true;
  static constexpr std::array<Column<User>, 5> kColumns = {
      Col<&User::Id>("id", "integer", "PRIMARY KEY AUTOINCREMENT"),
      Col<&User::DisplayName>("display_name", "text"),
      Col<&User::LoginName>("login_name", "text"),
      Col<&User::PwdHash>("pwd_hash", "blob"),
      Col<&User::Salt>("salt", "blob"),
  };
  static constexpr std::array<ForeignKey, 0> kForeignKeys = {};
  static constexpr std::string_view kTableConstraint = {};
};

template <>
struct Layout<Manga> {
  static constexpr std::string_view kTable = "mangas";
  static constexpr bool kAutoKey = true;
  static constexpr std::array<Column<Manga>, 4> kColumns = {
      Col<&Manga::Id>("id", "integer", "PRIMARY KEY AUTOINCREMENT"),
      Col<&Manga::MangaDefinitionId>("manga_definition_id", "integer"),
      Col<&Manga::UserId>("user_id", "integer"),
      Col<&Manga::TimeStampUnix>("time_stamp_unix", "integer"),
  };
  // Each entry ties a column listed above to the key of another table: `fk_mangas_user` links
  // `user_id` to `id` in `users`. The names are plain strings, so the compiler does not notice
  // when a column is renamed in one place only.
  static constexpr std::array<ForeignKey, 2> kForeignKeys = {{
      {"fk_mangas_definition", "manga_definition_id", "manga_definitions", "id"},
      {"fk_mangas_user", "user_id", "users", "id"},
  }};
  static constexpr std::string_view kTableConstraint = {};
};

// `id` is this table's own key, while `chapter_id` is an ordinary integer column. `manga_id`
// refers to `id` in `mangas`; `user_id` has no foreign key here.
template <>
struct Layout<Chapter> {
  static constexpr std::string_view kTable = "chapters";
  static constexpr bool kAutoKey = true;
  static constexpr std::array<Column<Chapter>, 8> kColumns = {
      Col<&Chapter::Id>("id", "integer", "PRIMARY KEY AUTOINCREMENT"),
      Col<&Chapter::ChapterId>("chapter_id", "integer"),
      Col<&Chapter::Url>("url", "text"),
      Col<&Chapter::Name>("name", "text"),
      Col<&Chapter::Number>("number", "text"),
      Col<&Chapter::TimeStampUnix>("time_stamp_unix", "integer"),
      Col<&Chapter::MangaId>("manga_id", "integer"),
      Col<&Chapter::UserId>("user_id", "integer"),
  };
  // The has-many Chapters of Manga: the constraint lives on this table.
  static constexpr std::array<ForeignKey, 1> kForeignKeys = {{
      {"fk_mangas_chapters", "manga_id", "mangas", "id"},
  }};
  static constexpr std::string_view kTableConstraint = {};
};

template <>
struct Layout<Setting> {
  static constexpr std::string_view kTable = "settings";
  static constexpr bool kAutoKey = false;
  static constexpr std::array<Column<Setting>, 3> kColumns = {
      Col<&Setting::Name>("name", "text"),
      Col<&Setting::Value>("value", "text"),
      Col<&Setting::Default>("default", "text"),
  };
  static constexpr std::array<ForeignKey, 0> kForeignKeys = {};
  // The key is text and its column carries no constraint of its own, so it is declared here at
  // table level.
  static constexpr std::string_view kTableConstraint = "PRIMARY KEY (`name`)";
};

template <>
struct Layout<ReadingStatus> {
  static constexpr std::string_view kTable = "reading_statuses";
  static constexpr bool kAutoKey = true;
  static constexpr std::array<Column<ReadingStatus>, 4> kColumns = {
      Col<&ReadingStatus::Id>("id", "integer", "PRIMARY KEY AUTOINCREMENT"),
      Col<&ReadingStatus::UserId>("user_id", "integer"),
      Col<&ReadingStatus::MangaDefinitionId>("manga_definition_id", "integer"),
      Col<&ReadingStatus::Status>("status", "text"),
  };
  static constexpr std::array<ForeignKey, 0> kForeignKeys = {};
  // One status per user and manga definition: with (1, 5) stored, a second (1, 5) breaks the
  // constraint, while (2, 5) is accepted.
  static constexpr std::string_view kTableConstraint = "UNIQUE (`user_id`, `manga_definition_id`)";
};

// The key is the first column of every record.
inline constexpr size_t kKeyColumn = 0;

// Zero means 0 for an integer key and the empty string for a text key such as Setting's `name`. A
// key of another kind counts as set.
template <class R>
bool KeyIsZero(const R& r) {
  const Value key = Layout<R>::kColumns[kKeyColumn].get(r);
  if (const auto* n = std::get_if<int64_t>(&key)) return *n == 0;
  if (const auto* s = std::get_if<std::string>(&key)) return s->empty();
  return false;
}

// Reads a result row into a record, mapping result columns by name so tables
// with extra or reordered columns still read correctly.
template <class R>
class RowReader {
 public:
  // Matches the names once per statement, so that Read does no string comparison per row. For
  // MangaDefinition, a result with columns `title`, `id` gives the pairs (0, 1) and (1, 0). Result
  // columns the layout does not know are left out.
  explicit RowReader(sqlite3_stmt* stmt) {
    const int n = sqlite3_column_count(stmt);
    for (int i = 0; i < n; ++i) {
      const std::string_view name = sqlite3_column_name(stmt, i);
      for (size_t c = 0; c < Layout<R>::kColumns.size(); ++c) {
        if (Layout<R>::kColumns[c].name == name) map_.push_back({i, c});
      }
    }
  }
  // The statement must have the columns the constructor saw. Fields with no matching result column
  // keep what `r` already held, so a fresh record is needed where old values would mislead.
  void Read(sqlite3_stmt* stmt, R& r) const {
    for (const auto& [i, c] : map_) Layout<R>::kColumns[c].read(r, stmt, i);
  }

 private:
  struct Pair {
    int result;
    size_t column;
  };
  std::vector<Pair> map_;
};

}  // namespace inkloom::database
