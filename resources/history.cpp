/*
 * Stores samples and group figures in SQLite and reads them back as points. open runs the schema
 * batch and hands the connection to a History, which owns it until it is destroyed or moved from.
 * record wraps write_rows in a transaction, so inserting and pruning succeed or fail together. The
 * two point queries share read_points, which checks the stored types on the way out. Errors travel
 * as values that already hold a copy of SQLite's message.
 */
#include "resources/history.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

extern char** environ;

namespace qel::resources {
namespace {

// Runs on each open, so the statements must be harmless when repeated. The key on `at` allows one
// sample per second, and the key on (at,id) one row per group at that second.
constexpr const char* kSchema[] = {
    "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=1000; "
    "PRAGMA journal_size_limit=1048576;",
    "CREATE TABLE IF NOT EXISTS samples(at INTEGER PRIMARY KEY,cpu REAL NOT NULL,memory "
    "INTEGER NOT NULL,swap INTEGER NOT NULL);",
    "CREATE TABLE IF NOT EXISTS groups(at INTEGER NOT NULL,id TEXT NOT NULL,footprint INTEGER "
    "NOT NULL,cpu REAL NOT NULL,measured INTEGER NOT NULL,count INTEGER NOT NULL,PRIMARY "
    "KEY(at,id));",
    "PRAGMA user_version=1;",
};

constexpr std::size_t kGroupsKept = 50;
// 24 hours in seconds. At one sample every 60 s that is 1,440 samples, the same figure as the
// count limit in write_rows.
constexpr std::uint64_t kAgeLimit = 86400;

// Owns one prepared statement and finalizes it at the end of its scope. Check ok() before binding
// or running. error() reads the connection's latest message, so call it before anything else uses
// the connection.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql) : db_(db) {
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK) statement_ = nullptr;
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool ok() const { return statement_ != nullptr; }
  sqlite3_stmt* get() const { return statement_; }
  Error error() const { return fail(sqlite3_errmsg(db_)); }

  Result<void> bind(int index, std::uint64_t value) {
    // SQLite integers are signed, so values above 9223372036854775807 would come out negative;
    // they are refused, which makes the whole record fail.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<sqlite3_int64>::max())) {
      return fail("integer too large to store");
    }
    return check(sqlite3_bind_int64(statement_, index, static_cast<sqlite3_int64>(value)));
  }
  Result<void> bind(int index, double value) {
    return check(sqlite3_bind_double(statement_, index, value));
  }
  Result<void> bind(int index, const std::string& value) {
    // SQLITE_TRANSIENT makes SQLite take its own copy, so the string may change or go away before
    // the statement runs.
    return check(sqlite3_bind_text(statement_, index, value.data(),
                                   static_cast<int>(value.size()), SQLITE_TRANSIENT));
  }
  // Runs a statement that returns no rows.
  Result<void> run() {
    int code = sqlite3_step(statement_);
    if (code != SQLITE_DONE && code != SQLITE_ROW) return error();
    // Reset and cleared so that the same statement can take the next row, as the loop over the
    // groups does.
    sqlite3_reset(statement_);
    sqlite3_clear_bindings(statement_);
    return {};
  }

 private:
  Result<void> check(int code) {
    if (code != SQLITE_OK) return error();
    return {};
  }
  sqlite3* db_;
  sqlite3_stmt* statement_ = nullptr;
};

Result<void> exec(sqlite3* db, const char* sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // The text is copied before sqlite3_free releases the message it came from.
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    return fail(text);
  }
  return {};
}

// Expects the transaction opened by record, since a failure halfway leaves earlier rows for the
// rollback to remove.
Result<void> write_rows(sqlite3* db, const Snapshot& s) {
  // REPLACE lets a second record within the same second overwrite the first instead of failing on
  // the key.
  Statement sample(db, "INSERT OR REPLACE INTO samples VALUES (?1,?2,?3,?4)");
  if (!sample.ok()) return sample.error();
  QEL_TRY(sample.bind(1, s.at));
  QEL_TRY(sample.bind(2, s.cpu));
  QEL_TRY(sample.bind(3, s.memory_used));
  QEL_TRY(sample.bind(4, s.swap_used));
  QEL_TRY(sample.run());

  Statement group(db, "INSERT OR REPLACE INTO groups VALUES (?1,?2,?3,?4,?5,?6)");
  if (!group.ok()) return group.error();
  for (std::size_t i = 0; i < s.groups.size() && i < kGroupsKept; ++i) {
    const Group& g = s.groups[i];
    QEL_TRY(group.bind(1, s.at));
    QEL_TRY(group.bind(2, g.id));
    QEL_TRY(group.bind(3, g.footprint));
    QEL_TRY(group.bind(4, g.cpu));
    QEL_TRY(group.bind(5, g.measured));
    QEL_TRY(group.bind(6, g.count));
    QEL_TRY(group.run());
  }

  // With s.at = 1000000 the cut-off is 913600, and rows at or before it go. The test keeps an
  // early clock from wrapping the unsigned subtraction round to a huge cut-off that would empty
  // the tables.
  std::uint64_t cut_off = s.at > kAgeLimit ? s.at - kAgeLimit : 0;
  for (const char* sql : {"DELETE FROM samples WHERE at <= ?1", "DELETE FROM groups WHERE at <= ?1"}) {
    Statement prune(db, sql);
    if (!prune.ok()) return prune.error();
    QEL_TRY(prune.bind(1, cut_off));
    QEL_TRY(prune.run());
  }
  // The order matters: samples are cut to the newest 1,440 first, then the group rows whose sample
  // is gone follow.
  for (const char* sql :
       {"DELETE FROM samples WHERE at NOT IN (SELECT at FROM samples ORDER BY at DESC LIMIT 1440)",
        "DELETE FROM groups WHERE at NOT IN (SELECT at FROM samples)"}) {
    Statement prune(db, sql);
    if (!prune.ok()) return prune.error();
    QEL_TRY(prune.run());
  }
  return {};
}

Result<std::uint64_t> unsigned_column(sqlite3_stmt* row, int column) {
  // SQLite does not hold a column to its declared type, so the type is checked on reading. Without
  // the sign check, -1 would turn into 18446744073709551615.
  if (sqlite3_column_type(row, column) != SQLITE_INTEGER) return fail("stored value is not an integer");
  auto value = sqlite3_column_int64(row, column);
  if (value < 0) return fail("stored value is negative");
  return static_cast<std::uint64_t>(value);
}

Result<double> real_column(sqlite3_stmt* row, int column) {
  int type = sqlite3_column_type(row, column);
  // Null, text and blob values are refused here, since sqlite3_column_double would quietly convert
  // them to a number.
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return fail("stored value is not a number");
  return sqlite3_column_double(row, column);
}

// Rows of (at, cpu, memory[, swap]) as points.
Result<std::vector<Point>> read_points(Statement& query, bool with_swap) {
  std::vector<Point> points;
  for (;;) {
    int code = sqlite3_step(query.get());
    if (code == SQLITE_DONE) break;
    if (code != SQLITE_ROW) return query.error();
    auto at = unsigned_column(query.get(), 0);
    auto cpu = real_column(query.get(), 1);
    auto memory = unsigned_column(query.get(), 2);
    // Group rows have no swap column, so their points carry 0.
    Result<std::uint64_t> swap = std::uint64_t{0};
    if (with_swap) swap = unsigned_column(query.get(), 3);
    // One bad value fails the whole read; no partial list is returned.
    if (!at) return at.error();
    if (!cpu) return cpu.error();
    if (!memory) return memory.error();
    if (!swap) return swap.error();
    points.push_back({.at = *at, .cpu = *cpu, .memory = *memory, .swap = *swap});
  }
  return points;
}

}  // namespace

std::map<std::string, std::string> process_environment() {
  std::map<std::string, std::string> out;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string text(*entry);
    auto equals = text.find('=');
    // Splits at the first equals sign, so "A=b=c" gives the value "b=c". emplace keeps the first
    // of two entries with the same name.
    if (equals != std::string::npos) out.emplace(text.substr(0, equals), text.substr(equals + 1));
  }
  return out;
}

std::filesystem::path database_path(const std::map<std::string, std::string>& environment) {
  auto get = [&](const char* name) -> const std::string* {
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : &found->second;
  };
  std::filesystem::path folder;
  if (const auto* configured = get("QEL_RESOURCE_DATA_DIR")) {
    folder = *configured;
  } else {
    std::filesystem::path data;
    // An empty XDG_DATA_HOME counts as unset. With HOME=/home/u the result is then
    // /home/u/.local/share/qel-terminal/resources/history.sqlite.
    if (const auto* xdg = get("XDG_DATA_HOME"); xdg && !xdg->empty()) {
      data = *xdg;
    } else {
      const auto* home = get("HOME");
      data = std::filesystem::path(home ? *home : "") / ".local/share";
    }
    folder = data / "qel-terminal/resources";
  }
  return folder / "history.sqlite";
}

Result<void> create_parents(const std::filesystem::path& path) {
  auto folder = path.parent_path();
  if (folder.empty()) return {};
  std::string partial;
  for (const auto& part : folder) {
    // For /a/b/file the steps are "/", "/a" and "/a/b"; the middle case avoids "//a". Folders that
    // exist answer EEXIST and keep their mode.
    partial = partial.empty() ? part.string()
              : partial == "/" ? "/" + part.string()
                               : partial + "/" + part.string();
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return fail(std::string(std::strerror(errno)) + ": " + partial);
    }
  }
  return {};
}

Result<History> History::open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  int code = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                             nullptr);
  if (code != SQLITE_OK) {
    // SQLite usually gives a handle even when opening fails. The message is copied from it first,
    // because closing frees it.
    std::string text = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    sqlite3_close(db);
    return fail(text);
  }
  std::string batch;
  for (const char* line : kSchema) {
    if (!batch.empty()) batch += "\n          ";
    batch += line;
  }
  if (auto ran = exec(db, batch.c_str()); !ran) {
    sqlite3_close(db);
    return ran.error();
  }
  return History(db);
}

History& History::operator=(History&& other) noexcept {
  // Without this test, moving an object onto itself would close the connection it goes on to use.
  if (this != &other) {
    sqlite3_close(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

// A moved-from History holds null, which sqlite3_close accepts and ignores.
History::~History() { sqlite3_close(db_); }

Result<void> History::record(const Snapshot& snapshot) {
  QEL_TRY(exec(db_, "BEGIN"));
  if (auto written = write_rows(db_, snapshot); !written) {
    (void)exec(db_, "ROLLBACK");
    return written.error();
  }
  // A failed COMMIT, for instance on a busy database, can leave the transaction open, and the next
  // BEGIN would then fail; the rollback closes it.
  if (auto committed = exec(db_, "COMMIT"); !committed) {
    (void)exec(db_, "ROLLBACK");
    return committed.error();
  }
  return {};
}

Result<std::vector<Point>> History::points() {
  Statement query(db_, "SELECT at,cpu,memory,swap FROM samples ORDER BY at");
  if (!query.ok()) return query.error();
  return read_points(query, true);
}

Result<std::vector<Point>> History::group_points(const std::string& group_id) {
  Statement query(db_,
                  "SELECT at,cpu,footprint FROM groups WHERE id=?1 AND measured=count ORDER BY at");
  // An id with no rows is not an error and gives an empty list.
  if (!query.ok()) return query.error();
  QEL_TRY(query.bind(1, group_id));
  return read_points(query, false);
}

}  // namespace qel::resources
