#include "storage/sqlite_storage.hpp"

#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <map>
#include <stdexcept>
#include <utility>

#include "core/errors.hpp"
#include "core/json_reader.hpp"
#include "core/json_writer.hpp"
#include "core/log.hpp"
#include "nodes/registry.hpp"
#include "workflow/workflow_file.hpp"

// g++ 12 misreads Asio's coroutine frames as mismatched new/delete pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace vz {

namespace asio = boost::asio;
using Lock = std::lock_guard<std::recursive_mutex>;

// One connection in serialized threading mode, its statements prepared once.
class SqliteDatabase {
 public:
  explicit SqliteDatabase(const std::string& path) : path_(path) {
    const int opened = sqlite3_open_v2(
        path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    if (opened != SQLITE_OK) {
      const std::string reason = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(opened);
      sqlite3_close(db_);
      db_ = nullptr;
      throw InternalError("Cannot open the database '" + path + "': " + reason);
    }
    sqlite3_busy_timeout(db_, 5000);
    try {
      // WAL: a committed change is in the log file before the call returns,
      // so a killed process loses nothing it acknowledged; NORMAL syncs at
      // checkpoints, which is safe against a crash of the process.
      run("PRAGMA journal_mode=WAL");
      run("PRAGMA synchronous=NORMAL");
      run("CREATE TABLE IF NOT EXISTS workflows ("
          " id TEXT PRIMARY KEY, position INTEGER NOT NULL, document TEXT NOT NULL)");
      run("CREATE TABLE IF NOT EXISTS ui_store ("
          " key TEXT PRIMARY KEY, position INTEGER NOT NULL, data TEXT NOT NULL)");
      // The next position is MAX(position) + 1: an index keeps that one step.
      run("CREATE INDEX IF NOT EXISTS workflows_position ON workflows (position)");
      run("CREATE INDEX IF NOT EXISTS ui_store_position ON ui_store (position)");
    } catch (...) {
      sqlite3_close(db_);
      db_ = nullptr;
      throw;
    }
  }
  ~SqliteDatabase() {
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  // A fixed statement without parameters (schema and settings only).
  void run(const char* sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, sql, nullptr, nullptr, &error) != SQLITE_OK) {
      const std::string reason = error ? error : "unknown error";
      sqlite3_free(error);
      throw InternalError("Database '" + path_ + "': " + reason);
    }
  }

  // Runs the prepared statement `sql` with text parameters ?1, ?2, ...; calls
  // `row` for each result row. Callers serialise per statement (their mutex).
  template <class Row>
  void query(const char* sql, std::initializer_list<std::string_view> params, Row&& row) {
    sqlite3_stmt* statement = prepared(sql);
    int index = 1;
    for (std::string_view p : params)
      sqlite3_bind_text(statement, index++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
    const bool done = step == SQLITE_DONE;
    const std::string reason = done ? "" : sqlite3_errmsg(db_);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    if (!done) throw InternalError("Database '" + path_ + "': " + reason);
  }
  void execute(const char* sql, std::initializer_list<std::string_view> params) {
    query(sql, params, [](sqlite3_stmt*) {});
  }
  int changes() const { return sqlite3_changes(db_); }

  static std::string text(sqlite3_stmt* statement, int column) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return data ? std::string(data,
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
  }

 private:
  sqlite3_stmt* prepared(const char* sql) {
    const std::lock_guard lock(statements_mutex_);
    auto& statement = statements_[sql];
    if (!statement && sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, &statement,
                                         nullptr) != SQLITE_OK) {
      const std::string reason = sqlite3_errmsg(db_);
      statements_.erase(sql);
      throw InternalError("Database '" + path_ + "': " + reason);
    }
    return statement;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  std::mutex statements_mutex_;
  std::map<std::string, sqlite3_stmt*> statements_;
};

std::shared_ptr<SqliteDatabase> open_sqlite_database(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::weak_ptr<SqliteDatabase>> open;
  const std::lock_guard lock(mutex);
  if (auto existing = open[path].lock()) return existing;
  auto database = std::make_shared<SqliteDatabase>(path);
  open[path] = database;
  return database;
}

namespace {

constexpr std::string_view kLogger = "vurozivoze.storage";

// A key stored again keeps its place; a new key (or one deleted and stored
// again) goes last.
constexpr const char* kUpsertWorkflow =
    "INSERT INTO workflows (id, position, document) VALUES (?1, "
    "(SELECT COALESCE(MAX(position), 0) + 1 FROM workflows), ?2) "
    "ON CONFLICT (id) DO UPDATE SET document = excluded.document";
constexpr const char* kDeleteWorkflow = "DELETE FROM workflows WHERE id = ?1";
constexpr const char* kClearWorkflows = "DELETE FROM workflows";
constexpr const char* kLoadWorkflows = "SELECT id, document FROM workflows ORDER BY position";

constexpr const char* kUpsertUi =
    "INSERT INTO ui_store (key, position, data) VALUES (?1, "
    "(SELECT COALESCE(MAX(position), 0) + 1 FROM ui_store), ?2) "
    "ON CONFLICT (key) DO UPDATE SET data = excluded.data";
constexpr const char* kDeleteUi = "DELETE FROM ui_store WHERE key = ?1";
constexpr const char* kClearUi = "DELETE FROM ui_store";
constexpr const char* kLoadUi = "SELECT key, data FROM ui_store ORDER BY position";

// Runs an awaitable that never waits (the in-memory stores) to its end,
// outside any coroutine: used while loading, before the store serves.
template <class T>
T finished(asio::awaitable<T> operation) {
  asio::io_context here;
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(here, std::move(operation), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result = std::move(value);
  });
  here.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

void finished(asio::awaitable<void> operation) {
  asio::io_context here;
  std::exception_ptr failure;
  asio::co_spawn(here, std::move(operation), [&](std::exception_ptr e) { failure = e; });
  here.run();
  if (failure) std::rethrow_exception(failure);
}

std::string document_text(const WorkflowGraph& graph) {
  std::string text;
  JsonWriter writer(text);
  write_record(writer, export_workflow(graph, get_node_registry()));
  return text;
}

}  // namespace

// ---- workflows

SqliteWorkflowStorage::SqliteWorkflowStorage(std::shared_ptr<SqliteDatabase> database)
    : database_(std::move(database)) {
  std::vector<std::pair<std::string, std::string>> rows;
  database_->query(kLoadWorkflows, {}, [&](sqlite3_stmt* row) {
    rows.emplace_back(SqliteDatabase::text(row, 0), SqliteDatabase::text(row, 1));
  });
  for (auto& [id, document] : rows) {
    try {
      const auto file = record_from_json<WorkflowFile>(parse_json(document));
      WorkflowGraphPtr graph = import_workflow(file, id, get_node_registry());
      finished(live_.store_workflow(id, std::move(graph)));
    } catch (const std::exception& e) {
      log_warning(kLogger, "Workflow '" + id + "' was not loaded from the database: " + e.what());
    }
  }
}

SqliteWorkflowStorage::~SqliteWorkflowStorage() = default;

asio::awaitable<void> SqliteWorkflowStorage::store_workflow(
    std::string workflow_id, std::shared_ptr<WorkflowGraph> workflow) {
  const std::string document = workflow ? document_text(*workflow) : std::string("null");
  Lock lock(mutex_);
  database_->execute(kUpsertWorkflow, {workflow_id, document});
  auto operation = live_.store_workflow(std::move(workflow_id), std::move(workflow));
  co_await std::move(operation);
}

asio::awaitable<std::shared_ptr<WorkflowGraph>> SqliteWorkflowStorage::get_workflow(
    std::string workflow_id) {
  auto operation = live_.get_workflow(std::move(workflow_id));
  co_return co_await std::move(operation);
}

asio::awaitable<std::vector<std::string>> SqliteWorkflowStorage::list_workflows() {
  auto operation = live_.list_workflows();
  co_return co_await std::move(operation);
}

asio::awaitable<bool> SqliteWorkflowStorage::delete_workflow(std::string workflow_id) {
  Lock lock(mutex_);
  database_->execute(kDeleteWorkflow, {workflow_id});
  auto operation = live_.delete_workflow(std::move(workflow_id));
  co_return co_await std::move(operation);
}

asio::awaitable<void> SqliteWorkflowStorage::clear_all() {
  Lock lock(mutex_);
  database_->execute(kClearWorkflows, {});
  auto operation = live_.clear_all();
  co_await std::move(operation);
}

asio::awaitable<StorageStats> SqliteWorkflowStorage::get_storage_stats() {
  auto operation = live_.get_storage_stats();
  co_return co_await std::move(operation);
}

// ---- front-end state

SqliteUIStoreStorage::SqliteUIStoreStorage(std::shared_ptr<SqliteDatabase> database)
    : database_(std::move(database)) {
  database_->query(kLoadUi, {}, [&](sqlite3_stmt* row) {
    finished(live_.store_ui_data(SqliteDatabase::text(row, 0), SqliteDatabase::text(row, 1)));
  });
}

SqliteUIStoreStorage::~SqliteUIStoreStorage() = default;

asio::awaitable<void> SqliteUIStoreStorage::store_ui_data(std::string key, std::string data) {
  Lock lock(mutex_);
  database_->execute(kUpsertUi, {key, data});
  auto operation = live_.store_ui_data(std::move(key), std::move(data));
  co_await std::move(operation);
}

asio::awaitable<std::optional<std::string>> SqliteUIStoreStorage::get_ui_data(std::string key) {
  auto operation = live_.get_ui_data(std::move(key));
  co_return co_await std::move(operation);
}

asio::awaitable<std::vector<std::string>> SqliteUIStoreStorage::list_ui_keys() {
  auto operation = live_.list_ui_keys();
  co_return co_await std::move(operation);
}

asio::awaitable<bool> SqliteUIStoreStorage::delete_ui_data(std::string key) {
  Lock lock(mutex_);
  database_->execute(kDeleteUi, {key});
  auto operation = live_.delete_ui_data(std::move(key));
  co_return co_await std::move(operation);
}

asio::awaitable<void> SqliteUIStoreStorage::clear_all() {
  Lock lock(mutex_);
  database_->execute(kClearUi, {});
  auto operation = live_.clear_all();
  co_await std::move(operation);
}

asio::awaitable<StorageStats> SqliteUIStoreStorage::get_storage_stats() {
  auto operation = live_.get_storage_stats();
  co_return co_await std::move(operation);
}

}  // namespace vz
