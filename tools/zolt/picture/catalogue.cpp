/*
 * Keeps a SQLite table from digest to name, source and size behind a single connection. The
 * constructor opens it and makes the table, Remember writes rows and Find reads them. A null
 * database_ means closed, and the methods then return at once with nothing done. Failed statements
 * in Remember and Find, and a failed commit, go through Close, after which the object stays closed
 * for the rest of its life. Built without SQLite, the same interface is closed from the start.
 */
#include "catalogue.h"

#include <cstdlib>
#include <filesystem>

#if ZOLTPIC_CATALOGUE
#include <sqlite3.h>
#endif

namespace zoltpic {

#if ZOLTPIC_CATALOGUE
namespace {
sqlite3 *Db(void *p) { return static_cast<sqlite3 *>(p); }
}  // namespace

Catalogue::Catalogue(const std::string &path, bool create) : path_(path) {
  if (path.empty()) {
    problem_ = "no data directory ($XDG_DATA_HOME or $HOME) for the catalogue";
    return;
  }
  std::error_code error;
  // The error_code overload does not throw; a check that itself fails counts as a missing file.
  if (!create && !std::filesystem::exists(path, error)) {
    problem_ = path + " does not exist (zolt add makes it)";
    return;
  }
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A bare file name has no parent, so there is nothing to make. An error here is not reported:
  // the open below then fails and gives the reason.
  if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
    std::filesystem::create_directories(folder, error);
    // Names of a user's files are theirs alone.
    if (!error) std::filesystem::permissions(folder, std::filesystem::perms::owner_all, error);
  }
  sqlite3 *db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOFOLLOW,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed. It
    // is null only when memory ran out, and sqlite3_close accepts that.
    problem_ = std::string("cannot open ") + path + ": " + (db != nullptr ? sqlite3_errmsg(db) : "out of memory");
    sqlite3_close(db);
    return;
  }
  database_ = db;
  // Two zolt runs at once wait for each other briefly rather than lose a name.
  sqlite3_busy_timeout(db, 2000);
  // Names are a convenience beside the device's files, written after the device's commit: a
  // power cut may cost the last run's names but must not damage the catalogue. A journal
  // truncated at each commit rather than deleted, flushed once before the database is written
  // (synchronous=NORMAL), gives that for fewer flushes than SQLite's default.
  sqlite3_exec(db, "PRAGMA journal_mode=TRUNCATE; PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  char *message = nullptr;
  if (sqlite3_exec(db,
                   "CREATE TABLE IF NOT EXISTS files (digest TEXT PRIMARY KEY, name TEXT NOT NULL, "
                   "source TEXT NOT NULL, original_size INTEGER NOT NULL, added INTEGER NOT NULL)",
                   nullptr, nullptr, &message) != SQLITE_OK) {
    const std::string reason = message != nullptr ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    Close(path + ": " + reason);
  }
}

Catalogue::~Catalogue() {
  // Commits first, since closing the connection would roll an open batch back.
  EndBatch();
  sqlite3_close(Db(database_));
}

void Catalogue::BeginBatch() {
  // SQLite does not nest BEGIN, so a second call changes nothing. If BEGIN fails, the flag stays
  // false and each Remember commits on its own.
  if (database_ == nullptr || in_batch_) return;
  in_batch_ = sqlite3_exec(Db(database_), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
}

void Catalogue::EndBatch() {
  if (database_ == nullptr || !in_batch_) return;
  in_batch_ = false;
  if (sqlite3_exec(Db(database_), "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK)
    Close(path_ + ": " + sqlite3_errmsg(Db(database_)));
}

// Finalize every statement before calling this: sqlite3_close refuses while one is left, and the
// pointer is dropped regardless. Closing during a batch loses the names remembered since
// BeginBatch.
void Catalogue::Close(const std::string &problem) {
  sqlite3_close(Db(database_));
  database_ = nullptr;
  in_batch_ = false;
  problem_ = problem;
}

bool Catalogue::Remember(const std::string &digest, const CatalogueEntry &entry) {
  if (database_ == nullptr) return false;
  sqlite3_stmt *statement = nullptr;
  // A digest already present has its whole row replaced, including the time added. strftime gives
  // text, which the INTEGER column stores as a number.
  bool ok = sqlite3_prepare_v2(Db(database_),
                               "INSERT OR REPLACE INTO files (digest, name, source, original_size, added) "
                               "VALUES (?1, ?2, ?3, ?4, strftime('%s','now'))",
                               -1, &statement, nullptr) == SQLITE_OK;
  // The chain stops at the first failure, so a statement that was not prepared is never bound or
  // stepped.
  ok = ok && sqlite3_bind_text(statement, 1, digest.c_str(), int(digest.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_bind_text(statement, 2, entry.name.c_str(), int(entry.name.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_bind_text(statement, 3, entry.source.c_str(), int(entry.source.size()), SQLITE_TRANSIENT) == SQLITE_OK &&
       sqlite3_bind_int64(statement, 4, sqlite3_int64(entry.original_size)) == SQLITE_OK &&
       sqlite3_step(statement) == SQLITE_DONE;
  if (!ok) {
    // Copied before finalizing and closing, because the message belongs to the connection.
    const std::string reason = sqlite3_errmsg(Db(database_));
    sqlite3_finalize(statement);
    Close(path_ + ": " + reason);
    return false;
  }
  sqlite3_finalize(statement);
  return true;
}

std::optional<CatalogueEntry> Catalogue::Find(const std::string &digest) {
  if (database_ == nullptr) return std::nullopt;
  sqlite3_stmt *statement = nullptr;
  if (sqlite3_prepare_v2(Db(database_), "SELECT name, source, original_size FROM files WHERE digest = ?1", -1,
                         &statement, nullptr) != SQLITE_OK ||
      sqlite3_bind_text(statement, 1, digest.c_str(), int(digest.size()), SQLITE_TRANSIENT) != SQLITE_OK) {
    const std::string reason = sqlite3_errmsg(Db(database_));
    sqlite3_finalize(statement);
    Close(path_ + ": " + reason);
    return std::nullopt;
  }
  std::optional<CatalogueEntry> found;
  // The digest is the primary key, so one step is enough. SQLITE_DONE means an unknown digest: the
  // result is empty but the catalogue stays open, unlike after an error.
  const int step = sqlite3_step(statement);
  if (step == SQLITE_ROW) {
    // The column's text lives only until the statement is finalized, so it is copied out; NULL
    // becomes an empty string.
    const auto text = [&](int column) {
      const unsigned char *value = sqlite3_column_text(statement, column);
      return value != nullptr ? std::string(reinterpret_cast<const char *>(value)) : std::string();
    };
    found = CatalogueEntry{text(0), text(1), std::uint64_t(sqlite3_column_int64(statement, 2))};
  } else if (step != SQLITE_DONE) {
    const std::string reason = sqlite3_errmsg(Db(database_));
    sqlite3_finalize(statement);
    Close(path_ + ": " + reason);
    return std::nullopt;
  }
  sqlite3_finalize(statement);
  return found;
}

#else

// database_ keeps its null default here, so IsOpen is false and Problem gives this reason whatever
// the path.
Catalogue::Catalogue(const std::string &path, bool) : path_(path) {
  problem_ = "this build of zolt keeps no catalogue of names (no SQLite in it)";
}
Catalogue::~Catalogue() = default;
void Catalogue::Close(const std::string &problem) { problem_ = problem; }
void Catalogue::BeginBatch() {}
void Catalogue::EndBatch() {}
bool Catalogue::Remember(const std::string &, const CatalogueEntry &) { return false; }
std::optional<CatalogueEntry> Catalogue::Find(const std::string &) { return std::nullopt; }

#endif

}  // namespace zoltpic
