/*
 * Thin layer over the SQLite C API. Conn owns one handle and caches prepared statements by their
 * SQL text; Exec, Query and QueryRow each fetch or prepare a statement through prepare and hand it
 * to run, which binds, steps, calls the row callback and always resets. A progress handler polls
 * the context in ctx_, so a done context interrupts a running statement, and lastError reports the
 * context's error for that interrupt. Transaction wraps a body in BEGIN and COMMIT and rolls back
 * whatever is still open on failure.
 */
#include "server/internal/sqlitestore/sqlite.h"

#include <cassert>

namespace corvanlink::sqlitestore {
namespace {

// How many virtual machine steps run between two checks of the context: often enough to stop a
// long statement within a fraction of a millisecond, rarely enough to cost nothing measurable.
constexpr int kProgressSteps = 1000;

// prepare returns this once Close has set db_ to null, so no call on a closed Conn reaches the
// freed handle.
const Error ErrClosed = NewError("sqlite database is closed");

}  // namespace

// Owns one prepared statement and finalizes it on destruction. busy is set while run steps it, so
// a reentrant run on the same statement trips the assert.
class Conn::statement {
 public:
  explicit statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  statement(const statement&) = delete;
  statement& operator=(const statement&) = delete;
  ~statement() { sqlite3_finalize(stmt_); }

  sqlite3_stmt* get() const { return stmt_; }
  bool busy = false;

 private:
  sqlite3_stmt* stmt_;
};

// A NULL column gives an empty string; only IsNull can tell the two apart. The length comes from
// column_bytes after column_text, so bytes after an embedded NUL are kept.
std::string Row::Text(int col) const {
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  if (p == nullptr) {
    return {};
  }
  return std::string(reinterpret_cast<const char*>(p),
                     static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt_, col); }

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still allocate a handle, which carries the detailed message; it is read
    // before the handle is closed.
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return NewError("open " + path + ": " + msg);
  }
  return std::unique_ptr<Conn>(new Conn(db));
}

Conn::Conn(sqlite3* db) : db_(db) {
  // Result codes then carry extended bits; lastError masks with 0xff to compare primary codes.
  sqlite3_extended_result_codes(db_, 1);
  // Before any statement: even the first read of a store's schema version can find the
  // database locked, by another process setting up or recovering the same file.
  sqlite3_busy_timeout(db_, kBusyTimeoutMillis);
  // The handler receives this pointer, so the Conn must not move while the handle lives; Open
  // hands it out only behind a unique_ptr.
  sqlite3_progress_handler(db_, kProgressSteps, &Conn::onProgress, this);
}

Conn::~Conn() { (void)Close(); }

Status Conn::Close() {
  if (db_ == nullptr) {
    return OkStatus();
  }
  // Statements are finalized first; otherwise sqlite3_close_v2 would keep the handle open until
  // they were.
  statements_.clear();
  int rc = sqlite3_close_v2(db_);
  // Nulled even when close fails, so a second Close, such as the destructor's, returns OK.
  db_ = nullptr;
  if (rc != SQLITE_OK) {
    return NewError(std::string("close sqlite database: ") + sqlite3_errstr(rc));
  }
  return OkStatus();
}

int Conn::onProgress(void* self) {
  const Context* ctx = static_cast<Conn*>(self)->ctx_;
  return ctx != nullptr && ctx->Done() ? 1 : 0;
}

Error Conn::lastError(int rc) const {
  // An interrupt caused by a done context returns that context's error rather than SQLite's
  // generic message.
  if ((rc & 0xff) == SQLITE_INTERRUPT && ctx_ != nullptr) {
    if (auto err = ctx_->Err()) {
      return *err;
    }
  }
  return NewError(sqlite3_errmsg(db_));
}

Result<Conn::statement*> Conn::prepare(std::string_view sql) {
  if (db_ == nullptr) {
    return ErrClosed;
  }
  auto it = statements_.find(sql);
  if (it != statements_.end()) {
    return it->second.get();
  }
  sqlite3_stmt* raw = nullptr;
  // Only the first statement in sql is compiled; any text after it is ignored.
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) {
    return lastError(rc);
  }
  auto stmt = std::make_unique<statement>(raw);
  statement* out = stmt.get();
  // The key is a copy, so the caller's view need not outlive the call.
  statements_.emplace(std::string(sql), std::move(stmt));
  return out;
}

Status Conn::run(statement& stmt, std::initializer_list<Value> args,
                 const std::function<Status(const Row&)>& each, bool first_only, bool* found) {
  if (ctx_ != nullptr) {
    if (auto err = ctx_->Err()) {
      return *err;
    }
  }
  // A statement is never run again from inside its own row callback.
  assert(!stmt.busy);
  stmt.busy = true;
  sqlite3_stmt* s = stmt.get();
  Status result = OkStatus();
  int index = 1;
  // SQLite numbers parameters from 1.
  for (const Value& v : args) {
    int rc = SQLITE_OK;
    if (const auto* i = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(s, index, *i);
    } else if (const auto* t = std::get_if<std::string_view>(&v)) {
      // The text outlives the statement's use: bindings are cleared before returning.
      rc = sqlite3_bind_text64(s, index, t->data(), t->size(), SQLITE_STATIC, SQLITE_UTF8);
    } else {
      rc = sqlite3_bind_null(s, index);
    }
    if (rc != SQLITE_OK) {
      result = lastError(rc);
      break;
    }
    ++index;
  }
  while (result) {
    int rc = sqlite3_step(s);
    if (rc == SQLITE_DONE) {
      break;
    }
    if (rc != SQLITE_ROW) {
      result = lastError(rc);
      break;
    }
    if (found != nullptr) {
      *found = true;
    }
    if (each) {
      result = each(Row(s));
    }
    if (first_only) {
      break;
    }
  }
  // Runs on every path, error or not, so the next run starts clean and no binding keeps the
  // caller's text pointer.
  sqlite3_reset(s);
  sqlite3_clear_bindings(s);
  stmt.busy = false;
  return result;
}

Result<int64_t> Conn::Exec(std::string_view sql, std::initializer_list<Value> args) {
  auto stmt = prepare(sql);
  if (!stmt) {
    return stmt.error();
  }
  if (Status st = run(**stmt, args, nullptr, false, nullptr); !st) {
    return st.error();
  }
  // Counts rows from the most recently completed INSERT, UPDATE or DELETE; for other statements
  // this is an earlier count.
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

Status Conn::Query(std::string_view sql, std::initializer_list<Value> args,
                   const std::function<Status(const Row&)>& each) {
  auto stmt = prepare(sql);
  if (!stmt) {
    return stmt.error();
  }
  return run(**stmt, args, each, false, nullptr);
}

Result<bool> Conn::QueryRow(std::string_view sql, std::initializer_list<Value> args,
                            const std::function<Status(const Row&)>& each) {
  auto stmt = prepare(sql);
  if (!stmt) {
    return stmt.error();
  }
  bool found = false;
  if (Status st = run(**stmt, args, each, true, &found); !st) {
    return st.error();
  }
  return found;
}

Status Conn::Transaction(bool write, const std::function<Status()>& body) {
  // IMMEDIATE takes the write lock at BEGIN, so contention is met there, within the busy timeout,
  // rather than in the middle of the body.
  if (auto begun = Exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); !begun) {
    return begun.error();
  }
  Status st = body();
  if (st) {
    if (auto committed = Exec("COMMIT"); !committed) {
      st = committed.error();
    }
  }
  // If a failure has already ended the transaction, autocommit is back on and nothing is rolled
  // back.
  if (!st && db_ != nullptr && sqlite3_get_autocommit(db_) == 0) {
    // The rollback must run even when the context that ended the transaction is done.
    const Context* ctx = ctx_;
    ctx_ = nullptr;
    (void)Exec("ROLLBACK");
    ctx_ = ctx;
  }
  return st;
}

}  // namespace corvanlink::sqlitestore
