#pragma once

// A thin layer over the SQLite C API: one connection that owns its handle and its prepared
// statements, runs every statement with bound parameters, and stops a statement once the
// context it runs for is done.

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>

#include "platform/context.h"
#include "platform/result.h"

namespace corvanlink::sqlitestore {

// A bound parameter: NULL, an integer or a text.
using Value = std::variant<std::nullptr_t, int64_t, std::string_view>;

// One result row; valid only inside the callback that receives it.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  // The column as text; NULL gives an empty text.
  std::string Text(int col) const;
  int64_t Int(int col) const;
  bool IsNull(int col) const;

 private:
  sqlite3_stmt* stmt_;
};

// How long a statement waits for a lock that another connection holds before it fails with
// "database is locked".
inline constexpr int kBusyTimeoutMillis = 5000;

class Conn {
 public:
  // Opens the database at path with the given sqlite3_open_v2 flags. The connection waits for
  // locks (kBusyTimeoutMillis) from its first statement on.
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, int flags);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn();

  // Finalises the statements and closes the handle; later calls fail.
  Status Close();

  // The context that the following statements run for: each statement fails with its error
  // once it is done, also in the middle of a long statement. nullptr: no context.
  void SetContext(const Context* ctx) { ctx_ = ctx; }

  // Runs sql to completion; returns the number of rows it changed.
  Result<int64_t> Exec(std::string_view sql, std::initializer_list<Value> args = {});
  // Runs sql and hands each row to each; an error from each ends the query with that error.
  Status Query(std::string_view sql, std::initializer_list<Value> args,
               const std::function<Status(const Row&)>& each);
  // Hands the first row, if any, to each; false when there is none.
  Result<bool> QueryRow(std::string_view sql, std::initializer_list<Value> args,
                        const std::function<Status(const Row&)>& each);

  // Runs body in one transaction: committed when body succeeds, rolled back on every error.
  // A write transaction takes the write lock at its start (BEGIN IMMEDIATE), so that waiting
  // for another process's writer falls under the busy timeout instead of failing when a read
  // would later have to be upgraded.
  Status Transaction(bool write, const std::function<Status()>& body);

 private:
  class statement;

  explicit Conn(sqlite3* db);
  Result<statement*> prepare(std::string_view sql);
  Status run(statement& stmt, std::initializer_list<Value> args,
             const std::function<Status(const Row&)>& each, bool first_only, bool* found);
  Error lastError(int rc) const;
  static int onProgress(void* self);

  sqlite3* db_;
  const Context* ctx_ = nullptr;
  // Prepared once per text and reused; keyed by the statement's text.
  // Found by the SQL text itself, without copying it for every query.
  struct SqlHash {
    using is_transparent = void;
    size_t operator()(std::string_view sql) const { return std::hash<std::string_view>{}(sql); }
  };
  std::unordered_map<std::string, std::unique_ptr<statement>, SqlHash, std::equal_to<>> statements_;
};

}  // namespace corvanlink::sqlitestore
