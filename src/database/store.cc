// The store operations, built from the record layouts (layout.h).
//
// Statement shapes, per table t with key k:
//   SELECT * FROM `t` WHERE <conds> ORDER BY `t`.`k` LIMIT 1       FindFirst
//   UPDATE `t` SET `c`=?,... WHERE `k` = ?                         SaveRecord
//   INSERT INTO `t` (`c`,...,`id`) VALUES (?,...) RETURNING `id`   InsertRecord
//   INSERT ... ON CONFLICT (`k`) DO UPDATE SET `c`=`excluded`.`c`  SaveRecord's fallback
// An auto-increment key goes last in an insert's column list and is left out
// when it is 0, so SQLite hands out the next key.
#include "database/store.h"

#include <fmt/core.h>

#include <algorithm>
#include <map>
#include <unordered_map>
#include <utility>

#include "database/connection.h"
#include "database/exec.h"
#include "database/layout.h"
#include "database/schema.h"

namespace inkloom::database {
namespace {

template <class R>
using L = Layout<R>;

template <class R>
std::string_view KeyName() {
  return L<R>::kColumns[kKeyColumn].name;
}

template <class R>
std::string QualifiedKey() {
  return fmt::format("`{}`.`{}`", L<R>::kTable, KeyName<R>());
}

Result<Lease> Connect(Manager& db) {
  auto pool = db.Db();
  if (!pool) return Fail("sql: database is closed");
  return pool->Acquire();
}

// Conditions joined with AND; their values appended to `args`.
template <class R>
std::string Where(const std::vector<Condition>& conds, std::vector<Value>& args) {
  std::string out;
  for (const auto& c : conds) {
    if (!out.empty()) out += " AND ";
    out += c.sql.empty() ? QualifiedKey<R>() + " = ?" : c.sql;
    args.insert(args.end(), c.args.begin(), c.args.end());
  }
  return out;
}

std::string Placeholders(size_t n) {
  std::string out = "(";
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ",?";
  return out + ")";
}

// The insert of one record: columns in order, an auto-increment key last
// and only when set.
template <class R>
struct InsertParts {
  std::string columns;  // `a`,`b`
  std::vector<Value> args;
};

template <class R>
InsertParts<R> InsertColumns(const R& rec, bool with_key) {
  InsertParts<R> p;
  auto add = [&](const Column<R>& c) {
    p.columns += fmt::format("{}`{}`", p.columns.empty() ? "" : ",", c.name);
    p.args.push_back(c.get(rec));
  };
  for (size_t i = 0; i < L<R>::kColumns.size(); ++i) {
    if (i == kKeyColumn && L<R>::kAutoKey) continue;
    add(L<R>::kColumns[i]);
  }
  if (L<R>::kAutoKey && with_key) add(L<R>::kColumns[kKeyColumn]);
  return p;
}

// Runs an insert built from InsertColumns with `tail` after VALUES, storing
// a RETURNING key into the record.
template <class R>
Status RunInsert(Lease& conn, R& rec, bool with_key, std::string_view tail,
                 const std::source_location& loc) {
  const InsertParts<R> p = InsertColumns(rec, with_key);
  std::string sql = fmt::format("INSERT INTO `{}` ({}) VALUES {}{}", L<R>::kTable, p.columns,
                                Placeholders(p.args.size()), tail);
  if (L<R>::kAutoKey) sql += " RETURNING `id`";
  auto r = Run(conn, sql, p.args, loc, [&](sqlite3_stmt* s) -> Status {
    L<R>::kColumns[kKeyColumn].set(rec, Value(sqlite3_column_int64(s, 0)));
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return {};
}

template <class R>
Status InsertMain(Lease& conn, R& rec, const std::source_location& loc) {
  return RunInsert(conn, rec, !KeyIsZero(rec), "", loc);
}

// Insert-or-update by key, every non-key column taken from the new values.
template <class R>
Status Upsert(Lease& conn, R& rec, const std::source_location& loc) {
  std::string set;
  for (size_t i = 0; i < L<R>::kColumns.size(); ++i) {
    if (i == kKeyColumn) continue;
    const auto name = L<R>::kColumns[i].name;
    set += fmt::format("{}`{}`=`excluded`.`{}`", set.empty() ? "" : ",", name, name);
  }
  return RunInsert(conn, rec, true,
                   fmt::format(" ON CONFLICT (`{}`) DO UPDATE SET {}", KeyName<R>(), set), loc);
}

// UPDATE of every non-key column; the number of rows it changed.
template <class R>
Result<int64_t> UpdateAll(Lease& conn, const R& rec, const std::source_location& loc) {
  std::string set;
  std::vector<Value> args;
  for (size_t i = 0; i < L<R>::kColumns.size(); ++i) {
    if (i == kKeyColumn) continue;
    set += fmt::format("{}`{}`=?", set.empty() ? "" : ",", L<R>::kColumns[i].name);
    args.push_back(L<R>::kColumns[i].get(rec));
  }
  args.push_back(L<R>::kColumns[kKeyColumn].get(rec));
  return Run(conn,
             fmt::format("UPDATE `{}` SET {} WHERE `{}` = ?", L<R>::kTable, set, KeyName<R>()),
             args, loc);
}

// The embedded title and user of a reading record are inserted when their
// key is not stored yet; an existing row is never changed.
template <class A>
Status InsertBelongsTo(Lease& conn, A& assoc, int64_t& foreign_key,
                       const std::source_location& loc) {
  if (assoc == A{}) return {};
  if (auto st = RunInsert(conn, assoc, assoc.Id != 0, " ON CONFLICT DO NOTHING", loc); !st) {
    return st;
  }
  foreign_key = assoc.Id;
  return {};
}

// The most values one statement may bind on this connection.
size_t MaxValues(Lease& conn) {
  return static_cast<size_t>(sqlite3_limit(conn.handle(), SQLITE_LIMIT_VARIABLE_NUMBER, -1));
}

// The reading record's chapters, written with one statement: new ones
// inserted (their keys stored back), existing ones get only manga_id.
Status SaveChapters(Lease& conn, Manga& m, const std::source_location& loc) {
  if (m.Chapters.empty()) return {};
  std::vector<Chapter*> rows;
  std::unordered_map<int64_t, bool> seen;
  bool any_key = false;
  for (auto& c : m.Chapters) {
    c.MangaId = m.Id;
    if (c.Id != 0) {
      // The first of chapters with the same key wins.
      if (!seen.emplace(c.Id, true).second) continue;
      any_key = true;
    }
    rows.push_back(&c);
  }
  const size_t per_row = any_key ? 8 : 7;
  const size_t chunk = std::max<size_t>(1, MaxValues(conn) / per_row);
  for (size_t begin = 0; begin < rows.size(); begin += chunk) {
    const size_t end = std::min(rows.size(), begin + chunk);
    std::string values;
    std::vector<Value> args;
    args.reserve((end - begin) * per_row);
    for (size_t i = begin; i < end; ++i) {
      values += (i == begin ? "" : ",") + Placeholders(per_row);
      for (size_t c = 1; c < L<Chapter>::kColumns.size(); ++c) {
        args.push_back(L<Chapter>::kColumns[c].get(*rows[i]));
      }
      if (any_key) args.push_back(rows[i]->Id == 0 ? Value(nullptr) : Value(rows[i]->Id));
    }
    const std::string sql = fmt::format(
        "INSERT INTO `chapters` (`chapter_id`,`url`,`name`,`number`,`time_stamp_unix`,`manga_id`,"
        "`user_id`{}) VALUES {} ON CONFLICT (`id`) DO UPDATE SET `manga_id`=`excluded`.`manga_id` "
        "RETURNING `id`",
        any_key ? ",`id`" : "", values);
    // SQLite emits RETURNING rows in the order of the VALUES rows.
    size_t next = begin;
    auto r = Run(conn, sql, args, loc, [&](sqlite3_stmt* s) -> Status {
      if (next < end) rows[next++]->Id = sqlite3_column_int64(s, 0);
      return {};
    });
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

template <class R>
Status BeforeMain(Lease& conn, R& rec, const std::source_location& loc) {
  if constexpr (std::is_same_v<R, Manga>) {
    if (auto st = InsertBelongsTo(conn, rec.Definition, rec.MangaDefinitionId, loc); !st) return st;
    return InsertBelongsTo(conn, rec.User, rec.UserId, loc);
  } else {
    (void)conn, (void)rec, (void)loc;
    return {};
  }
}

template <class R>
Status AfterMain(Lease& conn, R& rec, const std::source_location& loc) {
  if constexpr (std::is_same_v<R, Manga>) {
    return SaveChapters(conn, rec, loc);
  } else {
    (void)conn, (void)rec, (void)loc;
    return {};
  }
}

// Runs `body` on a copy of the record inside one transaction; the record
// takes the copy's values (keys handed out) only when the commit succeeds.
// An operation's own transaction when `own` is set; nothing when it runs
// inside the caller's (WriteTx), which begins and ends it.
class OwnTransaction {
 public:
  OwnTransaction(Lease& conn, bool own) {
    if (own) tx_.emplace(conn);
  }
  [[nodiscard]] Status Begun() const { return tx_ ? tx_->Begun() : Status{}; }
  [[nodiscard]] Status Commit() { return tx_ ? tx_->Commit() : Status{}; }

 private:
  std::optional<Transaction> tx_;
};

// Runs `body` on a copy of the record, in a transaction of its own when
// `own` is set (else in the caller's); the record takes the copy's values
// (keys handed out) only when the body, and an own commit, succeed.
template <class R, class Body>
Status InTransaction(Lease& conn, bool own, R& rec, Body body) {
  R work = rec;
  OwnTransaction tx(conn, own);
  if (auto st = tx.Begun(); !st) return st;
  if (auto st = body(work); !st) return st;
  if (auto st = tx.Commit(); !st) return st;
  rec = std::move(work);
  return {};
}

// Distinct values in first-seen order.
template <class T>
std::vector<T> Distinct(const std::vector<T>& in) {
  std::vector<T> out;
  std::unordered_map<T, bool> seen;
  for (const auto& v : in) {
    if (seen.emplace(v, true).second) out.push_back(v);
  }
  return out;
}

// `col` = ? for one value, `col` IN (?,...) for several.
std::string Membership(std::string_view col, size_t n) {
  return n == 1 ? fmt::format("{} = ?", col) : fmt::format("{} IN {}", col, Placeholders(n));
}

// Runs `query(begin, end)` over [0, n) in pieces SQLite can bind at once;
// in practice one piece.
template <class Fn>
Status InChunks(size_t n, size_t max, Fn query) {
  const size_t chunk = std::max<size_t>(1, max);
  for (size_t begin = 0; begin < n; begin += chunk) {
    if (auto st = query(begin, std::min(n, begin + chunk)); !st) return st;
  }
  return {};
}

// Appends the chapter to each owner: copies for all but the last, which
// takes it.
void AppendToOwners(const std::vector<Manga*>& owners, Chapter&& c) {
  for (size_t i = 0; i + 1 < owners.size(); ++i) owners[i]->Chapters.push_back(c);
  owners.back()->Chapters.push_back(std::move(c));
}

Status LoadChapters(Lease& conn, std::span<Manga> recs, const std::source_location& loc) {
  std::vector<int64_t> ids;
  for (auto& m : recs) {
    m.Chapters.clear();
    ids.push_back(m.Id);
  }
  ids = Distinct(ids);
  std::unordered_map<int64_t, std::vector<Manga*>> owners;
  for (auto& m : recs) owners[m.Id].push_back(&m);
  return InChunks(ids.size(), MaxValues(conn), [&](size_t begin, size_t end) -> Status {
    std::vector<Value> args(ids.begin() + begin, ids.begin() + end);
    const std::string sql =
        "SELECT * FROM `chapters` WHERE " + Membership("`chapters`.`manga_id`", end - begin);
    std::optional<RowReader<Chapter>> reader;
    auto r = Run(conn, sql, args, loc, [&](sqlite3_stmt* s) -> Status {
      if (!reader) reader.emplace(s);
      Chapter c;
      reader->Read(s, c);
      auto it = owners.find(c.MangaId);
      if (it != owners.end()) {
        AppendToOwners(it->second, std::move(c));
      }
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

Status LoadReadChapters(Lease& conn, std::span<Manga> recs, const std::source_location& loc) {
  using Pair = std::pair<int64_t, int64_t>;  // user_id, manga_id
  std::vector<Pair> pairs;
  std::map<Pair, std::vector<Manga*>> owners;
  for (auto& m : recs) {
    m.Chapters.clear();
    auto& list = owners[{m.UserId, m.MangaDefinitionId}];
    if (list.empty()) pairs.push_back({m.UserId, m.MangaDefinitionId});
    list.push_back(&m);
  }
  return InChunks(pairs.size(), MaxValues(conn) / 2, [&](size_t begin, size_t end) -> Status {
    // One group per user, in first-seen order: user_id = ? AND manga_id IN
    // (...). Every record of a menu has the same user, so there is one group;
    // a row-value IN list would be rescanned per chapter row.
    std::vector<std::pair<int64_t, std::vector<int64_t>>> groups;
    for (size_t i = begin; i < end; ++i) {
      auto it = std::find_if(groups.begin(), groups.end(),
                             [&](const auto& g) { return g.first == pairs[i].first; });
      if (it == groups.end()) it = groups.insert(groups.end(), {pairs[i].first, {}});
      it->second.push_back(pairs[i].second);
    }
    std::vector<Value> args;
    std::string where;
    for (const auto& [user, titles] : groups) {
      std::string group =
          "`chapters`.`user_id` = ? AND " + Membership("`chapters`.`manga_id`", titles.size());
      where +=
          groups.size() == 1 ? group : fmt::format("{}({})", where.empty() ? "" : " OR ", group);
      args.emplace_back(user);
      args.insert(args.end(), titles.begin(), titles.end());
    }
    const std::string sql = "SELECT * FROM `chapters` WHERE " + where;
    std::optional<RowReader<Chapter>> reader;
    auto r = Run(conn, sql, args, loc, [&](sqlite3_stmt* s) -> Status {
      if (!reader) reader.emplace(s);
      Chapter c;
      reader->Read(s, c);
      auto it = owners.find({c.UserId, c.MangaId});
      if (it != owners.end()) {
        AppendToOwners(it->second, std::move(c));
      }
      return {};
    });
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

// The key of the chapter row of `user` and `title` (SQL expressions) read
// last, as Manga::GetLatestChapter picks it (the greatest time stamp, then
// the greatest id), found in kLatestChapterIndex; NULL when there is none.
std::string LatestChapterKey(std::string_view user, std::string_view title) {
  return fmt::format(
      "(SELECT `c`.`id` FROM `chapters` AS `c` INDEXED BY `{}` WHERE `c`.`user_id` = {} AND "
      "`c`.`manga_id` = {} ORDER BY `c`.`time_stamp_unix` DESC, `c`.`id` DESC LIMIT 1)",
      kLatestChapterIndexName, user, title);
}

// LatestReadChapter: per user, one statement over the titles as a JSON
// array (no parameter list to parse), each title's chapter read last found
// in the index. A file without the index is read the slow way: every row,
// the newest kept.
Status LoadLatestReadChapters(Lease& conn, std::span<Manga> recs, const std::source_location& loc) {
  std::map<std::pair<int64_t, int64_t>, std::vector<Manga*>> owners;  // (user, title)
  std::map<int64_t, std::string> titles;                              // user -> JSON array
  for (auto& m : recs) {
    m.Chapters.clear();
    auto& list = owners[{m.UserId, m.MangaDefinitionId}];
    if (list.empty()) {
      std::string& json = titles[m.UserId];
      json += fmt::format("{}{}", json.empty() ? "[" : ",", m.MangaDefinitionId);
    }
    list.push_back(&m);
  }
  const std::string sql =
      "SELECT `chapters`.* FROM json_each(?) AS `t` JOIN `chapters` ON `chapters`.`id` = " +
      LatestChapterKey("?", "`t`.`value`");
  for (auto& [user, json] : titles) {
    json += "]";
    const std::vector<Value> args{json, user};
    std::optional<RowReader<Chapter>> reader;
    auto r = Run(conn, sql, args, loc, [&](sqlite3_stmt* s) -> Status {
      if (!reader) reader.emplace(s);
      Chapter c;
      reader->Read(s, c);
      if (auto it = owners.find({c.UserId, c.MangaId}); it != owners.end())
        AppendToOwners(it->second, std::move(c));
      return {};
    });
    if (r) continue;
    if (auto st = LoadReadChapters(conn, recs, loc); !st) return st;
    for (auto& m : recs) {
      if (const Chapter* latest = m.GetLatestChapter()) {
        Chapter keep = *latest;
        m.Chapters.assign(1, std::move(keep));
      }
    }
    return {};
  }
  return {};
}

// Every column of the title rows, or all but the thumbnail.
std::string DefinitionColumns(bool with_thumbnail) {
  if (with_thumbnail) return "*";
  std::string out;
  for (const auto& c : L<MangaDefinition>::kColumns) {
    if (c.name == "thumbnail") continue;
    out += fmt::format("{}`{}`", out.empty() ? "" : ",", c.name);
  }
  return out;
}

Status LoadDefinitions(Lease& conn, std::span<Manga> recs, bool with_thumbnail,
                       const std::source_location& loc) {
  std::vector<int64_t> ids;
  for (auto& m : recs) {
    m.Definition = MangaDefinition{};
    ids.push_back(m.MangaDefinitionId);
  }
  ids = Distinct(ids);
  std::unordered_map<int64_t, std::vector<Manga*>> owners;
  for (auto& m : recs) owners[m.MangaDefinitionId].push_back(&m);
  return InChunks(ids.size(), MaxValues(conn), [&](size_t begin, size_t end) -> Status {
    std::vector<Value> args(ids.begin() + begin, ids.begin() + end);
    const std::string where = " WHERE " + Membership("`manga_definitions`.`id`", end - begin);
    const std::string table =
        "SELECT " + DefinitionColumns(with_thumbnail) + " FROM `manga_definitions`";
    std::optional<RowReader<MangaDefinition>> reader;
    auto read_row = [&](sqlite3_stmt* s) -> Status {
      if (!reader) reader.emplace(s);
      MangaDefinition d;
      reader->Read(s, d);
      auto it = owners.find(d.Id);
      if (it != owners.end()) {
        // Covers are large: copy for all owners but the last, move into it.
        for (size_t i = 0; i + 1 < it->second.size(); ++i) it->second[i]->Definition = d;
        it->second.back()->Definition = std::move(d);
      }
      return {};
    };
    if (!with_thumbnail) {
      // SQLite looks rows up by key in the table, never in an index that
      // holds all it needs; without the thumbnail the index is the cheap
      // read (schema.h). A file whose index went missing is read the slow way.
      auto r = Run(conn, fmt::format("{} INDEXED BY `{}`{}", table, kTitleColumnsIndexName, where),
                   args, loc, read_row);
      if (r) return {};
    }
    auto r = Run(conn, table + where, args, loc, read_row);
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

}  // namespace

template <class R>
Status FindFirst(Manager& db, R& out, const std::vector<Condition>& conds,
                 std::source_location loc) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  std::vector<Value> args;
  std::string sql = fmt::format("SELECT * FROM `{}`", L<R>::kTable);
  if (!conds.empty()) sql += " WHERE " + Where<R>(conds, args);
  sql += fmt::format(" ORDER BY {} LIMIT 1", QualifiedKey<R>());
  std::optional<R> found;
  auto r = Run(
      *conn, sql, args, loc,
      [&](sqlite3_stmt* s) -> Status {
        found.emplace();
        RowReader<R>(s).Read(s, *found);
        return {};
      },
      {}, &kRecordNotFound);
  if (!r) return std::unexpected(r.error());
  out = std::move(*found);
  return {};
}

template <class R>
Status FindAll(Manager& db, std::vector<R>& out, const std::vector<Condition>& conds,
               const std::vector<Association>& load, std::source_location loc) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  std::vector<Value> args;
  std::string sql = fmt::format("SELECT * FROM `{}`", L<R>::kTable);
  if (!conds.empty()) sql += " WHERE " + Where<R>(conds, args);
  const size_t first = out.size();
  std::optional<RowReader<R>> reader;
  auto r = Run(*conn, sql, args, loc, [&](sqlite3_stmt* s) -> Status {
    if (!reader) reader.emplace(s);
    reader->Read(s, out.emplace_back());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  if (out.size() == first || load.empty()) return {};
  if constexpr (std::is_same_v<R, Manga>) {
    std::span<Manga> loaded(out.begin() + first, out.end());
    for (Association a : load) {
      Status st;
      switch (a) {
        case Association::Chapters:
          st = LoadChapters(*conn, loaded, loc);
          break;
        case Association::Definition:
          st = LoadDefinitions(*conn, loaded, /*with_thumbnail=*/true, loc);
          break;
        case Association::DefinitionWithoutThumbnail:
          st = LoadDefinitions(*conn, loaded, /*with_thumbnail=*/false, loc);
          break;
        case Association::ReadChapters:
          st = LoadReadChapters(*conn, loaded, loc);
          break;
        case Association::LatestReadChapter:
          st = LoadLatestReadChapters(*conn, loaded, loc);
          break;
      }
      if (!st) return st;
    }
    return {};
  } else {
    return Fail(fmt::format("table {} has no associations", L<R>::kTable));
  }
}

namespace {

template <class R>
Status InsertOn(Lease& conn, bool own, R& rec, const std::source_location& loc) {
  return InTransaction(conn, own, rec, [&](R& work) -> Status {
    if (auto st = BeforeMain(conn, work, loc); !st) return st;
    if (auto st = InsertMain(conn, work, loc); !st) return st;
    return AfterMain(conn, work, loc);
  });
}

template <class R>
Status SaveOn(Lease& conn, bool own, R& rec, const std::source_location& loc) {
  if (KeyIsZero(rec)) return InsertOn(conn, own, rec, loc);
  int64_t changed = 0;
  auto st = InTransaction(conn, own, rec, [&](R& work) -> Status {
    if (auto st = BeforeMain(conn, work, loc); !st) return st;
    auto n = UpdateAll(conn, work, loc);
    if (!n) return std::unexpected(n.error());
    changed = *n;
    return AfterMain(conn, work, loc);
  });
  if (!st || changed != 0) return st;
  // No row has this key: insert it, updating instead should another writer
  // have inserted it meanwhile.
  return InTransaction(conn, own, rec, [&](R& work) -> Status {
    if (auto st = BeforeMain(conn, work, loc); !st) return st;
    if (auto st = Upsert(conn, work, loc); !st) return st;
    return AfterMain(conn, work, loc);
  });
}

// UpdateColumn's statement, its values and the updated record; an error
// (not yet logged) when the column or the value does not fit.
template <class R>
struct ColumnUpdate {
  std::string sql;
  std::vector<Value> args;
  R updated;
};

template <class R>
Result<ColumnUpdate<R>> PrepareColumnUpdate(const R& rec, std::string_view column,
                                            const Value& value) {
  const Column<R>* col = nullptr;
  for (size_t i = 0; i < L<R>::kColumns.size(); ++i) {
    if (i != kKeyColumn && L<R>::kColumns[i].name == column) col = &L<R>::kColumns[i];
  }
  if (col == nullptr) {
    return Fail(fmt::format("unknown column {} of table {}", column, L<R>::kTable));
  }
  ColumnUpdate<R> u{
      fmt::format("UPDATE `{}` SET `{}`=? WHERE `{}` = ?", L<R>::kTable, column, KeyName<R>()),
      {value, L<R>::kColumns[kKeyColumn].get(rec)},
      rec};
  if (!col->set(u.updated, value)) {
    return Fail(fmt::format("wrong kind of value for column {}", column));
  }
  return u;
}

// A record without a key names no row: refused, and logged.
template <class R>
Status RefuseKeyless(const Logger& log, const R& rec, const ColumnUpdate<R>& u,
                     const std::source_location& loc) {
  if (!KeyIsZero(rec)) return {};
  log.Failed(loc, kMissingWhereConditions.text, {}, std::nullopt, ExplainSql(u.sql, u.args));
  return Fail(kMissingWhereConditions);
}

template <class R>
Status UpdateColumnOn(Lease& conn, bool own, R& rec, ColumnUpdate<R>& u,
                      const std::source_location& loc) {
  OwnTransaction tx(conn, own);
  if (auto st = tx.Begun(); !st) return st;
  if (auto r = Run(conn, u.sql, u.args, loc); !r) return std::unexpected(r.error());
  if (auto st = tx.Commit(); !st) return st;
  rec = std::move(u.updated);
  return {};
}

template <class R>
Status DeleteOn(Lease& conn, bool own, const Value& key, const std::source_location& loc) {
  const std::vector<Value> args{key};
  OwnTransaction tx(conn, own);
  if (auto st = tx.Begun(); !st) return st;
  auto r = Run(conn, fmt::format("DELETE FROM `{}` WHERE {} = ?", L<R>::kTable, QualifiedKey<R>()),
               args, loc);
  if (!r) return std::unexpected(r.error());
  return tx.Commit();
}

}  // namespace

template <class R>
Status InsertRecord(Manager& db, R& rec, std::source_location loc) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  return InsertOn(*conn, /*own=*/true, rec, loc);
}

template <class R>
Status SaveRecord(Manager& db, R& rec, std::source_location loc) {
  if (KeyIsZero(rec)) return InsertRecord(db, rec, loc);
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  return SaveOn(*conn, /*own=*/true, rec, loc);
}

template <class R>
Status UpdateColumn(Manager& db, R& rec, std::string_view column, const Value& value,
                    std::source_location loc) {
  auto u = PrepareColumnUpdate(rec, column, value);
  if (!u) return std::unexpected(u.error());
  auto pool = db.Db();
  if (!pool) return Fail("sql: database is closed");
  if (auto st = RefuseKeyless(pool->logger(), rec, *u, loc); !st) return st;
  auto conn = pool->Acquire();
  if (!conn) return std::unexpected(conn.error());
  return UpdateColumnOn(*conn, /*own=*/true, rec, *u, loc);
}

template <class R>
Status DeleteByKey(Manager& db, const Value& key, std::source_location loc) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  return DeleteOn<R>(*conn, /*own=*/true, key, loc);
}

struct WriteTx::State {
  explicit State(Lease l) : lease(std::move(l)), tx(lease) {}
  Lease lease;
  Transaction tx;  // on `lease`, which outlives it
};

Result<WriteTx> WriteTx::Begin(Manager& db) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  auto state = std::make_unique<State>(std::move(*conn));
  if (auto st = state->tx.Begun(); !st) return std::unexpected(st.error());
  return WriteTx(std::move(state));
}

WriteTx::WriteTx(std::unique_ptr<State> state) : state_(std::move(state)) {}
WriteTx::WriteTx(WriteTx&&) noexcept = default;
WriteTx::~WriteTx() = default;

Status WriteTx::Commit() { return state_->tx.Commit(); }

Lease& WriteTx::lease() const { return state_->lease; }

template <class R>
Status InsertRecord(WriteTx& tx, R& rec, std::source_location loc) {
  return InsertOn(tx.lease(), /*own=*/false, rec, loc);
}

template <class R>
Status SaveRecord(WriteTx& tx, R& rec, std::source_location loc) {
  return SaveOn(tx.lease(), /*own=*/false, rec, loc);
}

template <class R>
Status UpdateColumn(WriteTx& tx, R& rec, std::string_view column, const Value& value,
                    std::source_location loc) {
  auto u = PrepareColumnUpdate(rec, column, value);
  if (!u) return std::unexpected(u.error());
  if (auto st = RefuseKeyless(tx.lease().logger(), rec, *u, loc); !st) return st;
  return UpdateColumnOn(tx.lease(), /*own=*/false, rec, *u, loc);
}

template <class R>
Status DeleteByKey(WriteTx& tx, const Value& key, std::source_location loc) {
  return DeleteOn<R>(tx.lease(), /*own=*/false, key, loc);
}

namespace {

// The layout's columns of R as `alias`.`column`, all but `skip`.
template <class R>
std::string AliasedColumns(std::string_view alias, std::string_view skip = {}) {
  std::string out;
  for (const auto& c : L<R>::kColumns) {
    if (c.name == skip) continue;
    out += fmt::format("{}`{}`.`{}`", out.empty() ? "" : ",", alias, c.name);
  }
  return out;
}

// Reads R's columns (all but `skip`) from result column `first` on; the
// column after them.
template <class R>
int ReadAliased(R& rec, sqlite3_stmt* s, int first, std::string_view skip = {}) {
  for (const auto& c : L<R>::kColumns) {
    if (c.name == skip) continue;
    c.read(rec, s, first++);
  }
  return first;
}

}  // namespace

Status FindLibrary(Manager& db, int64_t user_id, std::vector<Manga>& out,
                   std::source_location loc) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  // Missing title rows and titles without chapters come back as NULLs, as
  // the separate loads leave them.
  const std::string sql = fmt::format(
      "SELECT {},{},{} FROM `mangas` AS `m` "
      "LEFT JOIN `manga_definitions` AS `d` INDEXED BY `{}` ON `d`.`id` = "
      "`m`.`manga_definition_id` "
      "LEFT JOIN `chapters` AS `ch` ON `ch`.`id` = {} WHERE `m`.`user_id` = ?",
      AliasedColumns<Manga>("m"), AliasedColumns<MangaDefinition>("d", "thumbnail"),
      AliasedColumns<Chapter>("ch"), kTitleColumnsIndexName,
      LatestChapterKey("`m`.`user_id`", "`m`.`manga_definition_id`"));
  const std::vector<Value> args{user_id};
  const size_t first = out.size();
  constexpr int kChapterKey =
      static_cast<int>(L<Manga>::kColumns.size() + L<MangaDefinition>::kColumns.size() - 1);
  auto r = Run(*conn, sql, args, loc, [&](sqlite3_stmt* s) -> Status {
    Manga& m = out.emplace_back();
    int col = ReadAliased(m, s, 0);
    col = ReadAliased(m.Definition, s, col, "thumbnail");
    if (sqlite3_column_type(s, kChapterKey) != SQLITE_NULL)
      ReadAliased(m.Chapters.emplace_back(), s, col);
    return {};
  });
  if (r) return {};
  out.resize(first);
  return FindAll(db, out, {{"user_id = ?", {user_id}}},
                 {Association::DefinitionWithoutThumbnail, Association::LatestReadChapter}, loc);
}

Status FindLibraryWithReadChapters(Manager& db, int64_t user_id, std::vector<Manga>& out,
                                   std::source_location loc) {
  auto conn = Connect(db);
  if (!conn) return std::unexpected(conn.error());
  // Rows of one title come together (the join walks the records in key
  // order), a row per chapter read, or one with NULLs when none was.
  const std::string sql = fmt::format(
      "SELECT {},{},{} FROM `mangas` AS `m` "
      "LEFT JOIN `manga_definitions` AS `d` INDEXED BY `{}` ON `d`.`id` = "
      "`m`.`manga_definition_id` "
      "LEFT JOIN `chapters` AS `ch` INDEXED BY `{}` ON `ch`.`user_id` = `m`.`user_id` AND "
      "`ch`.`manga_id` = `m`.`manga_definition_id` WHERE `m`.`user_id` = ? ORDER BY `m`.`id`",
      AliasedColumns<Manga>("m"), AliasedColumns<MangaDefinition>("d", "thumbnail"),
      AliasedColumns<Chapter>("ch"), kTitleColumnsIndexName, kLatestChapterIndexName);
  const std::vector<Value> args{user_id};
  const size_t first = out.size();
  constexpr int kChapterKey =
      static_cast<int>(L<Manga>::kColumns.size() + L<MangaDefinition>::kColumns.size() - 1);
  auto r = Run(*conn, sql, args, loc, [&](sqlite3_stmt* s) -> Status {
    const int64_t key = sqlite3_column_int64(s, kKeyColumn);
    if (out.size() == first || out.back().Id != key) {
      Manga& m = out.emplace_back();
      ReadAliased(m.Definition, s, ReadAliased(m, s, 0), "thumbnail");
    }
    if (sqlite3_column_type(s, kChapterKey) != SQLITE_NULL)
      ReadAliased(out.back().Chapters.emplace_back(), s, kChapterKey);
    return {};
  });
  if (r) return {};
  out.resize(first);
  if (auto st = FindAll(db, out, {{"user_id = ?", {user_id}}},
                        {Association::DefinitionWithoutThumbnail}, loc);
      !st)
    return st;
  std::vector<Chapter> read;
  if (auto st = FindAll(db, read, {{"user_id = ?", {user_id}}}, {}, loc); !st) return st;
  std::unordered_map<int64_t, std::vector<Manga*>> by_title;
  for (size_t i = first; i < out.size(); ++i) by_title[out[i].MangaDefinitionId].push_back(&out[i]);
  for (const Chapter& c : read)
    if (auto it = by_title.find(c.MangaId); it != by_title.end())
      for (Manga* m : it->second) m->Chapters.push_back(c);
  return {};
}

#define INKLOOM_STORE_INSTANTIATE(R)                                                               \
  template Status FindFirst<R>(Manager&, R&, const std::vector<Condition>&, std::source_location); \
  template Status FindAll<R>(Manager&, std::vector<R>&, const std::vector<Condition>&,             \
                             const std::vector<Association>&, std::source_location);               \
  template Status SaveRecord<R>(Manager&, R&, std::source_location);                               \
  template Status InsertRecord<R>(Manager&, R&, std::source_location);                             \
  template Status UpdateColumn<R>(Manager&, R&, std::string_view, const Value&,                    \
                                  std::source_location);                                           \
  template Status DeleteByKey<R>(Manager&, const Value&, std::source_location);                    \
  template Status SaveRecord<R>(WriteTx&, R&, std::source_location);                               \
  template Status InsertRecord<R>(WriteTx&, R&, std::source_location);                             \
  template Status UpdateColumn<R>(WriteTx&, R&, std::string_view, const Value&,                    \
                                  std::source_location);                                           \
  template Status DeleteByKey<R>(WriteTx&, const Value&, std::source_location);

INKLOOM_STORE_INSTANTIATE(MangaDefinition)
INKLOOM_STORE_INSTANTIATE(User)
INKLOOM_STORE_INSTANTIATE(Manga)
INKLOOM_STORE_INSTANTIATE(Chapter)
INKLOOM_STORE_INSTANTIATE(Setting)
INKLOOM_STORE_INSTANTIATE(ReadingStatus)

#undef INKLOOM_STORE_INSTANTIATE

}  // namespace inkloom::database
