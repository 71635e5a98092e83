#include "database/schema.h"

#include <fmt/core.h>

#include <algorithm>
#include <cctype>
#include <vector>

#include "database/exec.h"
#include "database/layout.h"
#include "database/site_ids.h"
#include "database/title_names.h"

namespace inkloom::database {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool EqualsIgnoreCase(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

std::string ForeignKeySql(const ForeignKey& fk) {
  return fmt::format("CONSTRAINT `{}` FOREIGN KEY (`{}`) REFERENCES `{}`(`{}`)", fk.name, fk.column,
                     fk.ref_table, fk.ref_column);
}

// Where a quoted identifier or literal starting at s[i] ends (one past its
// closing quote), or npos when it does not start a quote.
size_t SkipQuoted(std::string_view s, size_t i) {
  const char open = s[i];
  char close = 0;
  if (open == '\'' || open == '"' || open == '`') close = open;
  if (open == '[') close = ']';
  if (close == 0) return std::string_view::npos;
  for (size_t j = i + 1; j < s.size(); ++j) {
    if (s[j] != close) continue;
    // A doubled quote inside stands for one quote character.
    if (close != ']' && j + 1 < s.size() && s[j + 1] == close) {
      ++j;
      continue;
    }
    return j + 1;
  }
  return s.size();
}

// The stored CREATE TABLE text split into its column definitions and table
// constraints, so one can be replaced or one appended.
struct TableDefinition {
  std::vector<std::string> parts;
  std::string tail;  // after the closing parenthesis (WITHOUT ROWID, STRICT)
  bool ok = false;
};

TableDefinition ParseDefinition(std::string_view sql) {
  TableDefinition def;
  size_t i = 0;
  while (i < sql.size() && sql[i] != '(') {
    const size_t q = SkipQuoted(sql, i);
    i = q == std::string_view::npos ? i + 1 : q;
  }
  if (i >= sql.size()) return def;
  int depth = 0;
  std::string current;
  for (++i; i < sql.size(); ++i) {
    const size_t q = SkipQuoted(sql, i);
    if (q != std::string_view::npos) {
      current.append(sql.substr(i, q - i));
      i = q - 1;
      continue;
    }
    const char c = sql[i];
    if (c == '(') ++depth;
    if (c == ')' && depth-- == 0) {
      def.parts.push_back(current);
      def.tail = std::string(sql.substr(i + 1));
      def.ok = true;
      break;
    }
    if (c == ',' && depth == 0) {
      def.parts.push_back(current);
      current.clear();
      continue;
    }
    current += c;
  }
  for (auto& p : def.parts) {
    const auto b = p.find_first_not_of(" \t\r\n");
    const auto e = p.find_last_not_of(" \t\r\n");
    p = b == std::string::npos ? std::string() : p.substr(b, e - b + 1);
  }
  return def;
}

// The first token of a definition part, unquoted.
std::string FirstName(std::string_view part) {
  if (part.empty()) return {};
  const size_t q = SkipQuoted(part, 0);
  if (q != std::string_view::npos) return std::string(part.substr(1, q >= 2 ? q - 2 : 0));
  const size_t end = part.find_first_of(" \t\r\n(");
  return std::string(part.substr(0, end));
}

bool IsTableConstraint(std::string_view part) {
  if (!part.empty() && SkipQuoted(part, 0) != std::string_view::npos) return false;
  const std::string word = Lower(FirstName(part));
  return word == "constraint" || word == "primary" || word == "unique" || word == "check" ||
         word == "foreign";
}

// Whether `name` follows the word CONSTRAINT in the stored definition, plain
// or quoted.
bool HasConstraint(std::string_view sql, std::string_view name) {
  const std::string lower = Lower(sql);
  for (size_t at = lower.find("constraint"); at != std::string::npos;
       at = lower.find("constraint", at + 1)) {
    const bool word_start = at == 0 || !(std::isalnum(static_cast<unsigned char>(lower[at - 1])) ||
                                         lower[at - 1] == '_');
    size_t i = at + std::string_view("constraint").size();
    if (!word_start || i >= sql.size() || !std::isspace(static_cast<unsigned char>(sql[i]))) {
      continue;
    }
    while (i < sql.size() && std::isspace(static_cast<unsigned char>(sql[i]))) ++i;
    if (EqualsIgnoreCase(FirstName(sql.substr(i)), name)) return true;
  }
  return false;
}

struct ExistingColumn {
  std::string name;
  std::string type;  // declared type, possibly empty
};

template <class R>
Status Rebuild(Lease& conn, const std::source_location& loc,
               const std::vector<std::string_view>& retype,
               const std::vector<const ForeignKey*>& add_fks,
               const std::vector<ExistingColumn>& existing) {
  using L = Layout<R>;
  const std::string table(L::kTable);
  std::string stored;
  const std::vector<Value> name{std::string(table)};
  auto read = Run(conn, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?", name, loc,
                  [&](sqlite3_stmt* s) -> Status {
                    if (const auto* t = sqlite3_column_text(s, 0)) {
                      stored = reinterpret_cast<const char*>(t);
                    }
                    return {};
                  });
  if (!read) return std::unexpected(read.error());
  TableDefinition def = ParseDefinition(stored);
  if (!def.ok) return Fail(fmt::format("cannot read the definition of table {}", table));

  for (auto& part : def.parts) {
    if (IsTableConstraint(part)) continue;
    const std::string col = FirstName(part);
    for (const auto& c : L::kColumns) {
      if (EqualsIgnoreCase(c.name, col) &&
          std::find(retype.begin(), retype.end(), c.name) != retype.end()) {
        part = fmt::format("`{}` {}", c.name, c.type);
      }
    }
  }
  for (const ForeignKey* fk : add_fks) def.parts.push_back(ForeignKeySql(*fk));

  const std::string temp = table + "__temp";
  std::string joined;
  for (const auto& p : def.parts) joined += (joined.empty() ? "" : ",") + p;
  std::string columns;
  for (const auto& c : existing)
    columns += fmt::format("{}`{}`", columns.empty() ? "" : ",", c.name);

  Transaction tx(conn);
  if (auto st = tx.Begun(); !st) return st;
  for (const std::string& sql : {
           fmt::format("CREATE TABLE `{}` ({}){}", temp, joined, def.tail),
           fmt::format("INSERT INTO `{}`({}) SELECT {} FROM `{}`", temp, columns, columns, table),
           fmt::format("DROP TABLE `{}`", table),
           fmt::format("ALTER TABLE `{}` RENAME TO `{}`", temp, table),
       }) {
    if (auto r = Run(conn, sql, {}, loc); !r) return std::unexpected(r.error());
  }
  return tx.Commit();
}

// Whether sqlite_master holds an object of that type ("table", "index")
// and name.
Result<bool> Exists(Lease& conn, std::string_view type, std::string_view name,
                    const std::source_location& loc) {
  const std::vector<Value> args{std::string(name)};
  int64_t count = 0;
  auto r =
      Run(conn, fmt::format("SELECT count(*) FROM sqlite_master WHERE type='{}' AND name=?", type),
          args, loc, [&](sqlite3_stmt* s) -> Status {
            count = sqlite3_column_int64(s, 0);
            return {};
          });
  if (!r) return std::unexpected(r.error());
  return count > 0;
}

template <class R>
Status Migrate(Lease& conn, const std::source_location& loc) {
  using L = Layout<R>;
  const std::vector<Value> name{std::string(L::kTable)};
  auto exists = Exists(conn, "table", L::kTable, loc);
  if (!exists) return std::unexpected(exists.error());
  if (!*exists) {
    auto created = Run(conn, CreateTableSql<R>(), {}, loc);
    if (!created) return std::unexpected(created.error());
    return {};
  }

  std::string stored;
  auto read = Run(conn, "SELECT sql FROM sqlite_master WHERE type='table' AND name=?", name, loc,
                  [&](sqlite3_stmt* s) -> Status {
                    if (const auto* t = sqlite3_column_text(s, 0)) {
                      stored = reinterpret_cast<const char*>(t);
                    }
                    return {};
                  });
  if (!read) return std::unexpected(read.error());

  std::vector<ExistingColumn> existing;
  auto cols = Run(conn, fmt::format("SELECT * FROM `{}` LIMIT 1", L::kTable), {}, loc, {},
                  [&](sqlite3_stmt* s) {
                    for (int i = 0; i < sqlite3_column_count(s); ++i) {
                      const char* type = sqlite3_column_decltype(s, i);
                      existing.push_back({sqlite3_column_name(s, i), type ? type : ""});
                    }
                  });
  if (!cols) return std::unexpected(cols.error());

  std::vector<std::string_view> retype;
  for (size_t c = 0; c < L::kColumns.size(); ++c) {
    const auto& col = L::kColumns[c];
    auto it = std::find_if(existing.begin(), existing.end(), [&](const ExistingColumn& e) {
      return EqualsIgnoreCase(e.name, col.name);
    });
    if (it == existing.end()) {
      auto added =
          Run(conn, fmt::format("ALTER TABLE `{}` ADD `{}` {}", L::kTable, col.name, col.type), {},
              loc);
      if (!added) return std::unexpected(added.error());
      existing.push_back({std::string(col.name), std::string(col.type)});
      continue;
    }
    // int before integer passes, text before integer does not.
    if (c != kKeyColumn && !Lower(col.type).starts_with(Lower(it->type)))
      retype.push_back(col.name);
  }

  std::vector<const ForeignKey*> add_fks;
  for (const auto& fk : L::kForeignKeys) {
    if (!HasConstraint(stored, fk.name)) add_fks.push_back(&fk);
  }
  if (retype.empty() && add_fks.empty()) return {};
  return Rebuild<R>(conn, loc, retype, add_fks, existing);
}

// Creates the id mapping when it is missing, and moves the rows of the
// mapping of files from before (MangaDex UUIDs alone) into it under their own
// keys, so that every local id the records hold keeps its number. The
// sequence moves with them: a key handed out and deleted before stays unused.
// One transaction: a move cut short leaves the old table as it was.
Status MigrateSiteIds(Lease& conn, const std::source_location& loc) {
  auto have = Exists(conn, "table", "site_ids", loc);
  if (!have) return std::unexpected(have.error());
  auto old = Exists(conn, "table", kOldSiteIdsTableName, loc);
  if (!old) return std::unexpected(old.error());
  if (*have && !*old) return {};
  if (!*old) {
    auto created = Run(conn, kSiteIdsTable, {}, loc);
    if (!created) return std::unexpected(created.error());
    return {};
  }
  Transaction tx(conn);
  if (auto st = tx.Begun(); !st) return st;
  if (!*have) {
    if (auto r = Run(conn, kSiteIdsTable, {}, loc); !r) return std::unexpected(r.error());
  }
  // A row without a kind was read as a title's; it keeps that meaning.
  for (std::string_view sql : {
           "INSERT INTO `site_ids` (`id`,`site`,`site_key`,`kind`) SELECT `id`, 'mangadex', "
           "`uuid`, coalesce(`kind`,'title') FROM `mangadex_ids`",
           "INSERT INTO `sqlite_sequence` (`name`,`seq`) SELECT 'site_ids', `seq` FROM "
           "`sqlite_sequence` WHERE `name` = 'mangadex_ids' AND NOT EXISTS (SELECT 1 FROM "
           "`sqlite_sequence` WHERE `name` = 'site_ids')",
           "UPDATE `sqlite_sequence` SET `seq` = max(`seq`, (SELECT coalesce(max(`seq`),0) FROM "
           "`sqlite_sequence` WHERE `name` = 'mangadex_ids')) WHERE `name` = 'site_ids'",
           "DROP TABLE `mangadex_ids`",
       }) {
    if (auto r = Run(conn, sql, {}, loc); !r) return std::unexpected(r.error());
  }
  return tx.Commit();
}

}  // namespace

template <class R>
std::string CreateTableSql() {
  using L = Layout<R>;
  std::string body;
  for (const auto& c : L::kColumns) {
    body += fmt::format("{}`{}` {}", body.empty() ? "" : ",", c.name, c.type);
    if (!c.constraints.empty()) body += fmt::format(" {}", c.constraints);
  }
  for (const auto& fk : L::kForeignKeys) body += "," + ForeignKeySql(fk);
  if (!L::kTableConstraint.empty()) body += fmt::format(",{}", L::kTableConstraint);
  return fmt::format("CREATE TABLE `{}` ({})", L::kTable, body);
}

template std::string CreateTableSql<MangaDefinition>();
template std::string CreateTableSql<User>();
template std::string CreateTableSql<Manga>();
template std::string CreateTableSql<Chapter>();
template std::string CreateTableSql<Setting>();
template std::string CreateTableSql<ReadingStatus>();

Status MigrateSchema(Lease& conn, const std::source_location& loc) {
  // Tables that others refer to come first.
  if (auto st = Migrate<MangaDefinition>(conn, loc); !st) return st;
  if (auto st = Migrate<User>(conn, loc); !st) return st;
  if (auto st = Migrate<Manga>(conn, loc); !st) return st;
  if (auto st = Migrate<Chapter>(conn, loc); !st) return st;
  if (auto st = Migrate<Setting>(conn, loc); !st) return st;
  // The id mapping (site_ids.h), after the five record tables, whose texts
  // stay as they are.
  if (auto st = MigrateSiteIds(conn, loc); !st) return st;
  // The sites' reading statuses, made when missing: a file from before opens
  // with its tables as they are.
  if (auto st = Migrate<ReadingStatus>(conn, loc); !st) return st;
  // The sites' own names of titles whose records keep a slug (Bato's).
  auto named = Exists(conn, "table", "title_names", loc);
  if (!named) return std::unexpected(named.error());
  if (!*named) {
    if (auto r = Run(conn, kTitleNamesTable, {}, loc); !r) return std::unexpected(r.error());
  }
  // Last: a rebuild above drops the indexes of the table it replaces.
  const std::pair<std::string_view, std::string_view> indexes[] = {
      {kTitleColumnsIndexName, kTitleColumnsIndex},
      {kLatestChapterIndexName, kLatestChapterIndex},
  };
  for (const auto& [index, create] : indexes) {
    auto indexed = Exists(conn, "index", index, loc);
    if (!indexed) return std::unexpected(indexed.error());
    if (*indexed) continue;
    auto created = Run(conn, create, {}, loc);
    if (!created) return std::unexpected(created.error());
  }
  return {};
}

}  // namespace inkloom::database
