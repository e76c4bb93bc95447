#include "storage/sqlite_storage.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <map>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include "nodes/registry.hpp"
#include "storage/stored_workflow.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/json_writer.hpp"
#include "vurozivoze/core/log.hpp"
#include "vurozivoze/core/text.hpp"
#include "workflow/workflow_file.hpp"

namespace vz {

namespace asio = boost::asio;

namespace {

// The exclusive lock on "{path}.lock", taken before the database is opened
// and held while it is open (the descriptor is closed with it). The file
// names the process that holds it, for the message of the one refused.
int lock_database(const std::string& path) {
  const std::string lock_path = path + ".lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0)
    throw InternalError("Cannot open the lock file '" + lock_path + "' of the database '" + path +
                        "': " + std::generic_category().message(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    std::string holder;
    char buffer[32] = {};
    if (::pread(fd, buffer, sizeof buffer - 1, 0) > 0) holder = trim(buffer);
    ::close(fd);
    if (error == EWOULDBLOCK)
      throw InternalError("The database '" + path + "' is in use by another process" +
                          (holder.empty() ? std::string() : " (process " + holder + ")") +
                          ": it holds the lock file '" + lock_path +
                          "'. One service at a time may use a database file; stop the other "
                          "one or set VUROZIVOZE_DB_PATH to another file");
    throw InternalError("Cannot lock the database '" + path + "' through '" + lock_path +
                        "': " + std::generic_category().message(error));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.data(), pid.size(), 0) < 0) {
    // The pid is only a hint for the message above.
  }
  return fd;
}

}  // namespace

// One connection in serialized threading mode, its statements prepared once,
// and the one thread that writes through it.
class SqliteDatabase {
 public:
  SqliteDatabase(const std::string& path, std::chrono::milliseconds lock_wait)
      : path_(path), lock_fd_(lock_database(path)) {
    const int opened = sqlite3_open_v2(
        path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
        nullptr);
    if (opened != SQLITE_OK) {
      const std::string reason = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(opened);
      sqlite3_close(db_);
      db_ = nullptr;
      ::close(lock_fd_);
      throw InternalError("Cannot open the database '" + path + "': " + reason);
    }
    // Only the writer thread waits this long, never the event loop.
    sqlite3_busy_timeout(db_, static_cast<int>(std::min<std::chrono::milliseconds::rep>(
                                  lock_wait.count(), std::numeric_limits<int>::max())));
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
      run("CREATE TABLE IF NOT EXISTS node_executors ("
          " workflow_id TEXT NOT NULL, node_id TEXT NOT NULL, executor TEXT NOT NULL,"
          " PRIMARY KEY (workflow_id, node_id))");
      // The next position is MAX(position) + 1: an index keeps that one step.
      run("CREATE INDEX IF NOT EXISTS workflows_position ON workflows (position)");
      run("CREATE INDEX IF NOT EXISTS ui_store_position ON ui_store (position)");
    } catch (...) {
      sqlite3_close(db_);
      db_ = nullptr;
      ::close(lock_fd_);
      throw;
    }
  }
  ~SqliteDatabase() { close(); }
  SqliteDatabase(const SqliteDatabase&) = delete;
  SqliteDatabase& operator=(const SqliteDatabase&) = delete;

  const std::string& path() const { return path_; }

  // Runs `job` on the writer thread after every job handed over before it,
  // and resumes the calling coroutine on its own executor with the result
  // or the exception `job` threw.
  template <class Fn>
  asio::awaitable<std::invoke_result_t<Fn>> write(Fn job) {
    using Result = std::invoke_result_t<Fn>;
    if (closed_)
      throw ServiceUnavailable("The database '" + path_ +
                               "' is closed (the service is stopping); the change was not saved");
    // The caller's loop must not run out of work (and return) while the
    // writer works: hold a tracked copy of its executor until the result is
    // back.
    const auto loop = co_await asio::this_coro::executor;
    const auto loop_work = asio::prefer(loop, asio::execution::outstanding_work.tracked);
    auto task = [job = std::move(job)]() mutable -> asio::awaitable<Result> { co_return job(); };
    auto on_writer = asio::co_spawn(writer_, std::move(task), asio::use_awaitable);
    co_return co_await std::move(on_writer);
  }

  // Stops the writer after the job under way and closes the connection.
  void close() {
    const std::lock_guard lock(close_mutex_);
    if (closed_.exchange(true) && !db_) return;
    writer_.stop();
    writer_.join();
    for (auto& [sql, statement] : statements_) sqlite3_finalize(statement);
    statements_.clear();
    if (db_) sqlite3_close(db_);
    db_ = nullptr;
    if (lock_fd_ >= 0) ::close(lock_fd_);
    lock_fd_ = -1;
  }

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
  // `row` for each result row. A failure throws InternalError. Callers
  // serialise per statement (loading, or the writer thread).
  template <class Row>
  void query(const char* sql, std::initializer_list<std::string_view> params, Row&& row) {
    if (const int code = step_all(sql, params, row); code != SQLITE_DONE)
      throw InternalError("Database '" + path_ + "': " + sqlite3_errstr(code));
  }

  // A change, on the writer thread. A failure throws ServiceUnavailable that
  // says why the file cannot take it.
  void change(const char* sql, std::initializer_list<std::string_view> params) {
    const int code = step_all(sql, params, [](sqlite3_stmt*) {});
    if (code == SQLITE_DONE) return;
    const std::string start = "The database '" + path_ + "' ";
    const std::string unsaved = "; the change was not saved";
    switch (code & 0xff) {
      case SQLITE_BUSY:
      case SQLITE_LOCKED:
        throw ServiceUnavailable(start + "is locked by another process" + unsaved);
      case SQLITE_READONLY:
        throw ServiceUnavailable(start + "is read-only" + unsaved);
      case SQLITE_FULL:
        throw ServiceUnavailable(start + "cannot grow: the disk is full" + unsaved);
      default:
        throw ServiceUnavailable(start + "cannot be written (" + sqlite3_errstr(code) + ")" +
                                 unsaved);
    }
  }

  static std::string text(sqlite3_stmt* statement, int column) {
    const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(statement, column));
    return data ? std::string(data,
                              static_cast<std::size_t>(sqlite3_column_bytes(statement, column)))
                : std::string();
  }

 private:
  // Steps the statement to its end; the final result code (SQLITE_DONE when
  // every row was read).
  template <class Row>
  int step_all(const char* sql, std::initializer_list<std::string_view> params, Row&& row) {
    sqlite3_stmt* statement = prepared(sql);
    int index = 1;
    for (std::string_view p : params)
      sqlite3_bind_text(statement, index++, p.data(), static_cast<int>(p.size()), SQLITE_TRANSIENT);
    int step;
    while ((step = sqlite3_step(statement)) == SQLITE_ROW) row(statement);
    const int code = step == SQLITE_DONE ? SQLITE_DONE : sqlite3_extended_errcode(db_);
    sqlite3_reset(statement);
    sqlite3_clear_bindings(statement);
    return code;
  }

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
  int lock_fd_ = -1;
  sqlite3* db_ = nullptr;
  std::mutex statements_mutex_;
  std::map<std::string, sqlite3_stmt*> statements_;
  asio::thread_pool writer_{1};  // one thread: the writes keep their order
  std::mutex close_mutex_;
  std::atomic<bool> closed_{false};
};

namespace {

std::mutex& open_mutex() {
  static std::mutex mutex;
  return mutex;
}

// By absolute path, so that two spellings of one file share one connection
// (and one lock) in this process.
std::map<std::string, std::weak_ptr<SqliteDatabase>>& open_databases() {
  static std::map<std::string, std::weak_ptr<SqliteDatabase>> open;
  return open;
}

std::string database_key(const std::string& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  return ec ? path : absolute.lexically_normal().string();
}

}  // namespace

std::shared_ptr<SqliteDatabase> open_sqlite_database(const std::string& path,
                                                     std::chrono::milliseconds lock_wait) {
  const std::lock_guard lock(open_mutex());
  auto& entry = open_databases()[database_key(path)];
  if (auto existing = entry.lock()) return existing;
  auto database = std::make_shared<SqliteDatabase>(path, lock_wait);
  entry = database;
  return database;
}

void close_sqlite_databases() {
  const std::lock_guard lock(open_mutex());
  for (auto& [path, entry] : open_databases())
    if (auto database = entry.lock()) database->close();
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

constexpr const char* kUpsertNodeExecutor =
    "INSERT INTO node_executors (workflow_id, node_id, executor) VALUES (?1, ?2, ?3) "
    "ON CONFLICT (workflow_id, node_id) DO UPDATE SET executor = excluded.executor";
constexpr const char* kDeleteNodeExecutor =
    "DELETE FROM node_executors WHERE workflow_id = ?1 AND node_id = ?2";
constexpr const char* kDeleteWorkflowNodeExecutors =
    "DELETE FROM node_executors WHERE workflow_id = ?1";
constexpr const char* kLoadNodeExecutors =
    "SELECT workflow_id, node_id, executor FROM node_executors";

// Runs an awaitable that never waits (the in-memory stores) to its end,
// outside any coroutine: used while loading and on the writer thread.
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

std::string document_text(const WorkflowGraph& graph, const NodeRegistry& registry) {
  std::string text;
  JsonWriter writer(text);
  write_record(writer, stored_workflow_file(graph, registry));
  return text;
}

// The workflow of a stored document, or null (logged) when the document is
// not one at all.
WorkflowGraphPtr rebuilt(const std::string& id, const std::string& document,
                         const NodeRegistry& registry) {
  try {
    const auto file = record_from_json<WorkflowFile>(parse_json(document));
    return restore_workflow(file, id, registry);
  } catch (const std::exception& e) {
    log_warning(kLogger, "Workflow '" + id + "' was not loaded from the database: " + e.what());
    return nullptr;
  }
}

}  // namespace

// ---- workflows

SqliteWorkflowStorage::SqliteWorkflowStorage(std::shared_ptr<SqliteDatabase> database,
                                             const NodeRegistry& registry)
    : database_(std::move(database)), registry_(registry) {
  std::vector<std::pair<std::string, std::string>> rows;
  database_->query(kLoadWorkflows, {}, [&](sqlite3_stmt* row) {
    rows.emplace_back(SqliteDatabase::text(row, 0), SqliteDatabase::text(row, 1));
  });
  for (auto& [id, document] : rows) {
    if (WorkflowGraphPtr graph = rebuilt(id, document, registry_)) {
      finished(live_.store_workflow(id, std::move(graph)));
      committed_[id] = std::move(document);
    }
  }
}

SqliteWorkflowStorage::~SqliteWorkflowStorage() = default;

void SqliteWorkflowStorage::retire(const std::string& workflow_id,
                                   const std::shared_ptr<WorkflowGraph>& graph, bool deleted) {
  if (graph) retired_[workflow_id] = Retired{graph, deleted};
}

void SqliteWorkflowStorage::put_back(const std::string& workflow_id,
                                     const std::shared_ptr<WorkflowGraph>& graph) {
  const std::lock_guard lock(mutex_);
  if (!graph || finished(live_.get_workflow(workflow_id)) != graph) return;
  const auto document = committed_.find(workflow_id);
  WorkflowGraphPtr previous =
      document == committed_.end() ? nullptr : rebuilt(workflow_id, document->second, registry_);
  if (previous)
    finished(live_.store_workflow(workflow_id, std::move(previous)));
  else
    finished(live_.delete_workflow(workflow_id));
}

void SqliteWorkflowStorage::write_workflow(const std::string& workflow_id,
                                           const std::shared_ptr<WorkflowGraph>& workflow,
                                           const std::shared_ptr<WorkflowGraph>& seen,
                                           const std::string& document) {
  {
    const std::lock_guard lock(mutex_);
    if (const auto it = retired_.find(workflow_id);
        workflow && it != retired_.end() && it->second.graph.lock() == workflow) {
      if (it->second.deleted) throw NotFound("Workflow '" + workflow_id + "' not found");
      throw ServiceUnavailable("An earlier change to workflow '" + workflow_id +
                               "' could not be saved, so this one cannot be either: the "
                               "workflow is back as it was last saved");
    }
    const WorkflowGraphPtr now = finished(live_.get_workflow(workflow_id));
    if (now != seen && now != workflow) {
      if (!now) throw NotFound("Workflow '" + workflow_id + "' not found");
      throw Conflict("Workflow '" + workflow_id + "' already exists");
    }
    const auto it = committed_.find(workflow_id);
    if (it != committed_.end() && it->second == document) {
      // Nothing of what the file keeps changed (a run, a cleared cache).
      finished(live_.store_workflow(workflow_id, workflow));
      return;
    }
  }
  // The lock is not held while the database may keep the writer waiting.
  try {
    database_->change(kUpsertWorkflow, {workflow_id, document});
  } catch (...) {
    const std::lock_guard lock(mutex_);
    retire(workflow_id, workflow, /*deleted=*/false);
    throw;
  }
  const std::lock_guard lock(mutex_);
  committed_[workflow_id] = document;
  retired_.erase(workflow_id);
  finished(live_.store_workflow(workflow_id, workflow));
}

asio::awaitable<void> SqliteWorkflowStorage::store_workflow(
    std::string workflow_id, std::shared_ptr<WorkflowGraph> workflow) {
  std::string document = workflow ? document_text(*workflow, registry_) : std::string("null");
  // What the caller sees now; another store or a delete of this id that
  // comes first in the writer's order is a change it did not see.
  auto looking = live_.get_workflow(workflow_id);
  const WorkflowGraphPtr seen = co_await std::move(looking);
  auto writing =
      database_->write([this, workflow_id, workflow, seen, document = std::move(document)] {
        write_workflow(workflow_id, workflow, seen, document);
      });
  std::exception_ptr failure;
  try {
    co_await std::move(writing);
  } catch (const ServiceUnavailable&) {
    failure = std::current_exception();
  }
  if (failure) {
    put_back(workflow_id, workflow);
    std::rethrow_exception(failure);
  }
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

// The removed graphs come back to the caller, so that they end on its
// thread (the event loop, which their nodes belong to), not the writer's.
asio::awaitable<bool> SqliteWorkflowStorage::delete_workflow(std::string workflow_id) {
  auto writing = database_->write([this, workflow_id] {
    database_->change(kDeleteWorkflow, {workflow_id});
    const std::lock_guard lock(mutex_);
    committed_.erase(workflow_id);
    WorkflowGraphPtr removed = finished(live_.get_workflow(workflow_id));
    retire(workflow_id, removed, /*deleted=*/true);
    const bool deleted = finished(live_.delete_workflow(workflow_id));
    return std::pair{deleted, std::move(removed)};
  });
  const auto [deleted, removed] = co_await std::move(writing);
  co_return deleted;
}

asio::awaitable<void> SqliteWorkflowStorage::clear_all() {
  auto writing = database_->write([this] {
    database_->change(kClearWorkflows, {});
    const std::lock_guard lock(mutex_);
    committed_.clear();
    std::vector<WorkflowGraphPtr> removed;
    for (const auto& id : finished(live_.list_workflows())) {
      removed.push_back(finished(live_.get_workflow(id)));
      retire(id, removed.back(), /*deleted=*/true);
    }
    finished(live_.clear_all());
    return removed;
  });
  co_await std::move(writing);
}

asio::awaitable<StorageStats> SqliteWorkflowStorage::get_storage_stats() {
  auto operation = live_.get_storage_stats();
  co_return co_await std::move(operation);
}

// ---- front-end state

SqliteUIStoreStorage::SqliteUIStoreStorage(std::shared_ptr<SqliteDatabase> database,
                                           std::size_t max_bytes)
    : database_(std::move(database)), live_(max_bytes) {
  database_->query(kLoadUi, {}, [&](sqlite3_stmt* row) {
    live_.restore_ui_data(SqliteDatabase::text(row, 0), SqliteDatabase::text(row, 1));
  });
}

SqliteUIStoreStorage::~SqliteUIStoreStorage() = default;

asio::awaitable<void> SqliteUIStoreStorage::store_ui_data(std::string key, std::string data) {
  auto writing = database_->write([this, key = std::move(key), data = std::move(data)] {
    live_.check_room(key, data);
    database_->change(kUpsertUi, {key, data});
    live_.restore_ui_data(key, data);
  });
  co_await std::move(writing);
}

asio::awaitable<bool> SqliteUIStoreStorage::replace_ui_data(std::string key, std::string data) {
  auto writing = database_->write([this, key = std::move(key), data = std::move(data)] {
    if (!finished(live_.get_ui_data(key))) return false;
    live_.check_room(key, data);
    database_->change(kUpsertUi, {key, data});
    live_.restore_ui_data(key, data);
    return true;
  });
  co_return co_await std::move(writing);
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
  auto writing = database_->write([this, key = std::move(key)] {
    database_->change(kDeleteUi, {key});
    return finished(live_.delete_ui_data(key));
  });
  co_return co_await std::move(writing);
}

asio::awaitable<void> SqliteUIStoreStorage::clear_all() {
  auto writing = database_->write([this] {
    database_->change(kClearUi, {});
    finished(live_.clear_all());
  });
  co_await std::move(writing);
}

asio::awaitable<StorageStats> SqliteUIStoreStorage::get_storage_stats() {
  auto operation = live_.get_storage_stats();
  co_return co_await std::move(operation);
}

// ---- node executor choices

SqliteNodeExecutorStorage::SqliteNodeExecutorStorage(std::shared_ptr<SqliteDatabase> database)
    : database_(std::move(database)) {
  database_->query(kLoadNodeExecutors, {}, [&](sqlite3_stmt* row) {
    stored_.push_back(
        {SqliteDatabase::text(row, 0), SqliteDatabase::text(row, 1), SqliteDatabase::text(row, 2)});
  });
}

SqliteNodeExecutorStorage::~SqliteNodeExecutorStorage() = default;

std::vector<NodeExecutorChoice> SqliteNodeExecutorStorage::stored_node_executors() const {
  return stored_;
}

asio::awaitable<void> SqliteNodeExecutorStorage::set_node_executor(
    std::string workflow_id, std::string node_id, std::optional<std::string> executor) {
  auto writing = database_->write([this, workflow_id = std::move(workflow_id),
                                   node_id = std::move(node_id), executor = std::move(executor)] {
    if (executor)
      database_->change(kUpsertNodeExecutor, {workflow_id, node_id, *executor});
    else
      database_->change(kDeleteNodeExecutor, {workflow_id, node_id});
  });
  co_await std::move(writing);
}

asio::awaitable<void> SqliteNodeExecutorStorage::delete_workflow_node_executors(
    std::string workflow_id) {
  auto writing = database_->write([this, workflow_id = std::move(workflow_id)] {
    database_->change(kDeleteWorkflowNodeExecutors, {workflow_id});
  });
  co_await std::move(writing);
}

}  // namespace vz
