// Store operations: how handlers read and write records.
//
//   database::Manga m;
//   auto st = database::FindFirst(mgr, m, {{"user_id = ?", {user_id}},
//                                          {"manga_definition_id = ?", {title_id}}});
//   if (!st && st.error().Is(database::kRecordNotFound)) { ... }
//
// Every value is bound as a parameter; every write runs in its own
// transaction, or in the caller's WriteTx when it is given one. Failed statements and statements
// slower than 200 ms are logged to standard output with the caller's source location.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"
#include "database/manager.h"
#include "database/records.h"
#include "database/value.h"

namespace inkloom::database {

inline constexpr ErrorId kRecordNotFound{"record not found"};

class Lease;  // connection.h

// One transaction for writes that belong together: the write operations
// below given a WriteTx run on its connection, inside it, without a BEGIN
// and COMMIT of their own. Nothing is kept unless Commit succeeds; the
// destructor rolls back otherwise.
//
// Start it with the first write, after the reads: a transaction that reads
// first and writes later could not wait for another writer (SQLite answers
// it "busy" at once to avoid a deadlock).
//
// Not thread-safe: one thread uses a WriteTx from Begin to its end.
class WriteTx {
 public:
  [[nodiscard]] static Result<WriteTx> Begin(Manager& db);
  WriteTx(WriteTx&&) noexcept;
  WriteTx& operator=(WriteTx&&) = delete;
  ~WriteTx();

  [[nodiscard]] Status Commit();
  // The connection the writes run on (for the database library).
  Lease& lease() const;

 private:
  struct State;
  explicit WriteTx(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// UpdateColumn on a record whose key is zero: no statement runs.
inline constexpr ErrorId kMissingWhereConditions{"WHERE conditions required"};

// Value (value.h) is a bound value: NULL, integer, text or Blob (nullopt binds NULL).

// One condition: an SQL fragment with ? placeholders and its values, or (sql
// empty) a bare key value compared with the table-qualified primary key.
struct Condition {
  std::string sql;
  std::vector<Value> args;

  static Condition Key(Value key) { return Condition{"", {std::move(key)}}; }
};

// Associations of a Manga that FindAll can load, one query each.
enum class Association {
  // Chapters = the chapter rows whose manga_id is the record's Id.
  Chapters,
  // Definition = the title row whose id is the record's MangaDefinitionId.
  Definition,
  // The same title row without its thumbnail (Definition.Thumbnail stays
  // absent): for callers that hold most thumbnails elsewhere and read the
  // few they lack by key. Name only one of the two.
  DefinitionWithoutThumbnail,
  // Chapters = the chapter rows the record's user opened of its title:
  // user_id = UserId and manga_id = MangaDefinitionId, which is how the
  // reading flow stores them. Fills the same field as Chapters; name only one.
  ReadChapters,
  // Of those, only the one Manga::GetLatestChapter would pick (the greatest
  // time stamp, then the greatest id): one lookup per title in the index
  // kLatestChapterIndex, however many chapters the user read. Fills Chapters.
  LatestReadChapter,
};

// Record types the store knows: MangaDefinition, User, Manga, Chapter, Setting.

// The first row matching all conditions, by primary key. kRecordNotFound when
// none; `out` is left unchanged then. Associations are not loaded.
template <class R>
[[nodiscard]] Status FindFirst(Manager& db, R& out, const std::vector<Condition>& conds,
                               std::source_location loc = std::source_location::current());

// Every matching row appended to `out`, in SQLite's order, with the named
// associations of a Manga loaded (one query each).
template <class R>
[[nodiscard]] Status FindAll(Manager& db, std::vector<R>& out, const std::vector<Condition>& conds,
                             const std::vector<Association>& load = {},
                             std::source_location loc = std::source_location::current());

// The user's reading records, as FindAll with user_id = `user_id` and the
// associations DefinitionWithoutThumbnail and LatestReadChapter loads them,
// in one statement that joins the three tables through their indexes: what
// the menu shows. A file whose indexes went missing is read with FindAll.
[[nodiscard]] Status FindLibrary(Manager& db, int64_t user_id, std::vector<Manga>& out,
                                 std::source_location loc = std::source_location::current());

// The user's reading records with their titles (without the thumbnail) and
// every chapter the user read of each, in one statement over the indexes:
// all the menu shows of a title. A file whose indexes went missing is read
// with FindAll.
[[nodiscard]] Status FindLibraryWithReadChapters(
    Manager& db, int64_t user_id, std::vector<Manga>& out,
    std::source_location loc = std::source_location::current());

// Writes the record by its key: update, else insert (see the .cc).
template <class R>
[[nodiscard]] Status SaveRecord(Manager& db, R& rec,
                                std::source_location loc = std::source_location::current());

// Inserts the record; it receives its key.
template <class R>
[[nodiscard]] Status InsertRecord(Manager& db, R& rec,
                                  std::source_location loc = std::source_location::current());

// Sets one column of the row named by rec's key, and the field in rec.
template <class R>
[[nodiscard]] Status UpdateColumn(Manager& db, R& rec, std::string_view column, const Value& value,
                                  std::source_location loc = std::source_location::current());

// Deletes the row with that key, nothing else.
template <class R>
[[nodiscard]] Status DeleteByKey(Manager& db, const Value& key,
                                 std::source_location loc = std::source_location::current());

// The same writes inside the caller's transaction; the same statements.
template <class R>
[[nodiscard]] Status SaveRecord(WriteTx& tx, R& rec,
                                std::source_location loc = std::source_location::current());
template <class R>
[[nodiscard]] Status InsertRecord(WriteTx& tx, R& rec,
                                  std::source_location loc = std::source_location::current());
template <class R>
[[nodiscard]] Status UpdateColumn(WriteTx& tx, R& rec, std::string_view column, const Value& value,
                                  std::source_location loc = std::source_location::current());
template <class R>
[[nodiscard]] Status DeleteByKey(WriteTx& tx, const Value& key,
                                 std::source_location loc = std::source_location::current());

}  // namespace inkloom::database
