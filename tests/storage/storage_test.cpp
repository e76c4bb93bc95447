// The keyed stores: shared semantics of the three kinds, the dataset id
// counter, statistics, thread safety and the process-wide instances; and the
// nodes' executor choices.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "nodes/registry.hpp"
#include "storage/factory.hpp"
#include "storage/memory_storage.hpp"
#include "storage/sqlite_storage.hpp"
#include "support/run_coroutine.hpp"
#include "vurozivoze/models/dataset.hpp"
#include "vurozivoze/models/parameter_registry.hpp"
#include "workflow/flow_nodes.hpp"
#include "workflow/graph.hpp"

namespace vz {
namespace {

namespace asio = boost::asio;

// Runs one store operation to its end on a loop of its own.
template <class T>
T wait(asio::awaitable<T> op) {
  return vz::testing::run(std::move(op));
}

// A dataset of one column holding 1 to `rows`: dataset_of(3) holds 1, 2, 3. The row count is what
// the total_designs statistic adds up.
std::shared_ptr<DataSet> dataset_of(std::size_t rows) {
  std::vector<double> ids(rows);
  for (std::size_t i = 0; i < rows; ++i) ids[i] = static_cast<double>(i + 1);
  return std::make_shared<DataSet>(DataSetInit{.name = "d",
                                               .data = DataArray::matrix(rows, 1, ids),
                                               .column_ids = {0},
                                               .registry = std::make_shared<ParameterRegistry>()});
}

// A chain n0 -> n1 -> ... of `nodes` nodes, so it has one connection fewer than nodes: 3 nodes
// give 2 connections, and 0 or 1 node gives none.
std::shared_ptr<WorkflowGraph> graph_of(const std::string& id, int nodes) {
  WorkflowMetadata metadata;
  metadata.name = id;
  auto g = std::make_shared<WorkflowGraph>(id, metadata);
  for (int i = 0; i < nodes; ++i) {
    g->add_node(testing::flow("n" + std::to_string(i)));
    if (i > 0)
      g->add_connection(testing::conn("n" + std::to_string(i - 1), "n" + std::to_string(i)), false);
  }
  return g;
}

// As a vector of pairs the comparison in the tests covers the order of the entries as well as
// their values.
std::vector<std::pair<std::string, std::int64_t>> entries(const StorageStats& stats) {
  return {stats.begin(), stats.end()};
}

// Each store kind behind the same five calls, keyed by small integers, so
// that one test checks the semantics all three share.
struct DataSetKind {
  std::shared_ptr<InMemoryDataSetStorage> store = std::make_shared<InMemoryDataSetStorage>();
  using Value = std::shared_ptr<DataSet>;
  static std::int64_t key(int k) { return k; }
  // The number is ignored: datasets are compared by pointer, so each call gives a value distinct
  // from the others.
  static Value value(int) { return dataset_of(1); }
  void put(int k, Value v) { wait(store->store_dataset(key(k), std::move(v))); }
  Value get(int k) { return wait(store->get_dataset(key(k))); }
  std::vector<std::int64_t> list() { return wait(store->list_datasets()); }
  bool erase(int k) { return wait(store->delete_dataset(key(k))); }
  void clear() { wait(store->clear_all()); }
  static bool absent(const Value& v) { return v == nullptr; }
};

struct WorkflowKind {
  std::shared_ptr<InMemoryWorkflowStorage> store = std::make_shared<InMemoryWorkflowStorage>();
  using Value = std::shared_ptr<WorkflowGraph>;
  static std::string key(int k) { return "wf" + std::to_string(k); }
  // The graph carries the id key(k), but the shared test also stores value(4) under key 2; listing
  // then has to show wf2, the key, and not the graph's own wf4.
  static Value value(int k) { return graph_of(key(k), 0); }
  void put(int k, Value v) { wait(store->store_workflow(key(k), std::move(v))); }
  Value get(int k) { return wait(store->get_workflow(key(k))); }
  std::vector<std::string> list() { return wait(store->list_workflows()); }
  bool erase(int k) { return wait(store->delete_workflow(key(k))); }
  void clear() { wait(store->clear_all()); }
  static bool absent(const Value& v) { return v == nullptr; }
};

struct UIKind {
  std::shared_ptr<InMemoryUIStoreStorage> store = std::make_shared<InMemoryUIStoreStorage>();
  using Value = std::optional<std::string>;
  static std::string key(int k) { return "key" + std::to_string(k); }
  // The text differs with `k`, because here values are compared by content and not by identity.
  static std::string value(int k) { return "[" + std::to_string(k) + "]"; }
  void put(int k, const std::string& v) { wait(store->store_ui_data(key(k), v)); }
  Value get(int k) { return wait(store->get_ui_data(key(k))); }
  std::vector<std::string> list() { return wait(store->list_ui_keys()); }
  bool erase(int k) { return wait(store->delete_ui_data(key(k))); }
  void clear() { wait(store->clear_all()); }
  // Absence is an empty optional and not a null pointer, which is why each kind brings its own
  // test for it.
  static bool absent(const Value& v) { return !v.has_value(); }
};

// The fixture holds nothing: the test body creates the kind, and with it an empty store.
template <class Kind>
class KeyedStore : public ::testing::Test {};
using Kinds = ::testing::Types<DataSetKind, WorkflowKind, UIKind>;
TYPED_TEST_SUITE(KeyedStore, Kinds);

TYPED_TEST(KeyedStore, StoreGetListDeleteKeepFirstInsertionOrder) {
  TypeParam kind;
  using K = TypeParam;
  // Takes the element type from K::key, so one list of small integers serves both integer and
  // string keys.
  const auto keys = [](std::initializer_list<int> ks) {
    std::vector<decltype(K::key(0))> out;
    for (int k : ks) out.push_back(K::key(k));
    return out;
  };
  EXPECT_TRUE(K::absent(kind.get(1)));
  EXPECT_TRUE(kind.list().empty());

  auto first = K::value(1);
  kind.put(1, first);
  kind.put(2, K::value(2));
  kind.put(3, K::value(3));
  // For datasets and workflows this compares pointers, so a store that answered with a copy would
  // fail; for UI data it compares the text.
  EXPECT_EQ(kind.get(1), first);  // the very value stored

  // Replacing keeps the key's place; a deleted key stored again comes last.
  auto replacement = K::value(4);
  kind.put(2, replacement);
  EXPECT_EQ(kind.get(2), replacement);
  EXPECT_EQ(kind.list(), keys({1, 2, 3}));
  EXPECT_TRUE(kind.erase(1));
  // erase tells whether there was something to delete: no longer for key 1, and never for key 9.
  EXPECT_FALSE(kind.erase(1));
  EXPECT_FALSE(kind.erase(9));
  EXPECT_TRUE(K::absent(kind.get(1)));
  EXPECT_EQ(kind.list(), keys({2, 3}));
  kind.put(1, first);
  // The order went from 1, 2, 3 through 2, 3 to 2, 3, 1: a deleted key does not get its old place
  // back.
  EXPECT_EQ(kind.list(), keys({2, 3, 1}));

  kind.clear();
  EXPECT_TRUE(kind.list().empty());
  // Clearing has to drop the values too, not just the list of keys.
  EXPECT_TRUE(K::absent(kind.get(2)));
}

// Ids start at 1 and count up; storing under a higher id moves the counter past it, and clear_all
// starts it again.
TEST(DataSetStore, IdCounterFollowsStoredIdsAndClear) {
  InMemoryDataSetStorage fresh;
  EXPECT_EQ(wait(fresh.get_next_id()), 1);
  EXPECT_EQ(wait(fresh.get_next_id()), 2);
  // The statistic shows the id that would come next: 3, after 1 and 2 were handed out with nothing
  // stored.
  EXPECT_EQ(entries(wait(fresh.get_storage_stats())),
            (std::vector<std::pair<std::string, std::int64_t>>{
                {"total_datasets", 0}, {"total_designs", 0}, {"next_dataset_id", 3}}));
  EXPECT_EQ(wait(fresh.get_next_id()), 3);  // reading the statistic consumed nothing

  InMemoryDataSetStorage store;
  wait(store.store_dataset(10, dataset_of(4)));
  // Storing under 10 lifted the counter, so the next id is 11.
  EXPECT_EQ(wait(store.get_next_id()), 11);
  // An id below the counter must not pull it back: after storing under 3 the next is 12, not 4.
  wait(store.store_dataset(3, dataset_of(2)));
  EXPECT_EQ(wait(store.get_next_id()), 12);
  // Designs are rows summed over the datasets, 4 + 2 = 6; the next id is 13 because 12 has just
  // been taken.
  EXPECT_EQ(entries(wait(store.get_storage_stats())),
            (std::vector<std::pair<std::string, std::int64_t>>{
                {"total_datasets", 2}, {"total_designs", 6}, {"next_dataset_id", 13}}));
  wait(store.clear_all());
  EXPECT_EQ(wait(store.get_next_id()), 1);
}

TEST(DataSetStore, ConcurrentCallersGetDistinctIds) {
  InMemoryDataSetStorage store;
  constexpr int kThreads = 4, kEach = 2000;
  // One inner vector per thread, all created beforehand, so the threads share only the store and
  // the test needs no lock of its own.
  std::vector<std::vector<std::int64_t>> handed(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        handed[t].push_back(wait(store.get_next_id()));
        // Mixes in stores, which touch the counter as well. The id stored was already handed out,
        // so it must not move the counter on. A null dataset will do, as no statistics are read
        // here.
        if (i % 10 == 0) wait(store.store_dataset(handed[t].back(), nullptr));
      }
    });
  for (auto& th : threads) th.join();
  std::set<std::int64_t> all;
  for (const auto& ids : handed) all.insert(ids.begin(), ids.end());
  // 4 * 2000 = 8000 distinct ids mean that none was handed out twice; a largest id of 8000 means
  // that none was skipped.
  EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.rbegin(), kThreads * kEach);
}

TEST(WorkflowStore, StatisticsSumNodesAndConnections) {
  InMemoryWorkflowStorage store;
  wait(store.store_workflow("a", graph_of("a", 3)));
  wait(store.store_workflow("b", graph_of("b", 2)));
  wait(store.store_workflow("c", graph_of("c", 0)));
  // Nodes: 3 + 2 + 0 = 5. Connections: 2 + 1 + 0 = 3, as each graph is a chain.
  EXPECT_EQ(entries(wait(store.get_storage_stats())),
            (std::vector<std::pair<std::string, std::int64_t>>{
                {"total_workflows", 3}, {"total_nodes", 5}, {"total_connections", 3}}));
}

TEST(UIStore, SizeCountsCharactersNotBytes) {
  InMemoryUIStoreStorage store;
  wait(store.store_ui_data("a", "[1]"));
  wait(store.store_ui_data("b", "{}"));
  // 3 characters for "[1]" and 2 for "{}"; the keys are not counted.
  EXPECT_EQ(entries(wait(store.get_storage_stats())),
            (std::vector<std::pair<std::string, std::int64_t>>{{"total_entries", 2},
                                                               {"total_size_bytes", 5}}));
  wait(store.store_ui_data("b", "\"caf\xC3\xA9\""));  // "café": 6 characters, 7 bytes
  wait(store.store_ui_data("c", "\"\xE2\x86\x92\xF0\x9F\x98\x80\""));  // arrow and emoji: 4
  // 3 + 6 + 4 = 13 characters, the old 2 of `b` having gone with its replacement. Counted in bytes
  // it would be 3 + 7 + 9 = 19, whatever the entry's name suggests.
  EXPECT_EQ(entries(wait(store.get_storage_stats())),
            (std::vector<std::pair<std::string, std::int64_t>>{{"total_entries", 3},
                                                               {"total_size_bytes", 13}}));
}

// The factory over `settings`, with the node types of a registry of its own.
StoreFactory factory(StorageSettings settings = {}) {
  // Static, so that it outlives the factories and stores the tests make with it.
  static const NodeRegistry registry;
  return StoreFactory(std::move(settings), registry);
}

TEST(StorageFactory, EveryTypeNameButSqliteGivesTheInMemoryStore) {
  const StoreFactory stores = factory();
  // An unknown or empty name falls back to memory and is no error. The name is not trimmed: "
  // sqlite" with its leading space does not count as sqlite.
  for (const char* name : {"memory", "MEMORY", " Memory ", " sqlite", "postgres", ""}) {
    SCOPED_TRACE(name);
    EXPECT_NE(
        std::dynamic_pointer_cast<InMemoryDataSetStorage>(stores.create_dataset_storage(name)),
        nullptr);
    EXPECT_NE(
        std::dynamic_pointer_cast<InMemoryWorkflowStorage>(stores.create_workflow_storage(name)),
        nullptr);
    EXPECT_NE(
        std::dynamic_pointer_cast<InMemoryUIStoreStorage>(stores.create_ui_store_storage(name)),
        nullptr);
  }
}

// A database file of its own in the temporary directory, removed afterwards
// with its write-ahead log.
class TempDatabase {
 public:
  // The process id keeps test processes running side by side apart, and the counter the databases
  // within one process, as in vz_store_4711_0.db and vz_store_4711_1.db.
  TempDatabase() {
    static int n = 0;
    path_ = (std::filesystem::temp_directory_path() /
             ("vz_store_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".db"))
                .string();
  }
  ~TempDatabase() {
    // The empty suffix stands for the database file itself. Removing a file that does not exist is
    // no error, so side files that were never created do no harm.
    for (const char* suffix : {"", "-wal", "-shm", ".lock"})
      std::filesystem::remove(path_ + suffix);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(SqliteStores, ChangesSurviveANewInstanceInTheirOrder) {
  const TempDatabase db;
  StorageSettings settings;
  settings.db_path = db.path();
  const StoreFactory stores = factory(settings);
  // Datasets stay in memory whatever the name.
  EXPECT_NE(
      std::dynamic_pointer_cast<InMemoryDataSetStorage>(stores.create_dataset_storage("sqlite")),
      nullptr);
  {
    // Letter case does not matter in the name. Both stores work on the same file, each with data
    // of its own.
    auto ui = stores.create_ui_store_storage("SQLite");
    auto workflows = stores.create_workflow_storage("sqlite");
    ASSERT_NE(std::dynamic_pointer_cast<SqliteUIStoreStorage>(ui), nullptr);
    ASSERT_NE(std::dynamic_pointer_cast<SqliteWorkflowStorage>(workflows), nullptr);
    // Text that would end a statement if it were ever spliced into SQL.
    const std::string tricky = R"({"q": "'); DROP TABLE ui_store; --"})";
    wait(ui->store_ui_data("a", "1"));
    wait(ui->store_ui_data("b", tricky));
    wait(ui->store_ui_data("c", "3"));
    wait(ui->store_ui_data("a", "[1]"));  // replaced: keeps its place
    EXPECT_TRUE(wait(ui->delete_ui_data("c")));
    wait(ui->store_ui_data("c", "\"caf\u00e9\""));  // stored again: goes last

    WorkflowMetadata metadata{.name = "kept", .description = "d", .tags = {"x"}};
    for (const char* id : {"w1", "w2", "w3"})
      wait(workflows->store_workflow(id, std::make_shared<WorkflowGraph>(id, metadata)));
    EXPECT_TRUE(wait(workflows->delete_workflow("w2")));
  }
  // The pointers to the first stores went with the block above; these are new instances over the
  // same file.
  auto ui = stores.create_ui_store_storage("sqlite");
  // `a` was replaced and `c` deleted and stored again, so both the order and the contents have to
  // come from the file.
  EXPECT_EQ(wait(ui->list_ui_keys()), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(wait(ui->get_ui_data("a")), "[1]");
  // Quotes and the statement separator came back unchanged, and the table is still there to be
  // read.
  EXPECT_EQ(wait(ui->get_ui_data("b")), R"({"q": "'); DROP TABLE ui_store; --"})");
  auto workflows = stores.create_workflow_storage("sqlite");
  EXPECT_EQ(wait(workflows->list_workflows()), (std::vector<std::string>{"w1", "w3"}));
  const auto w3 = wait(workflows->get_workflow("w3"));
  // Ends the test here if the workflow is missing, before the pointer is used.
  ASSERT_NE(w3, nullptr);
  EXPECT_EQ(w3->metadata.name, "kept");
  EXPECT_EQ(w3->metadata.description, "d");
  EXPECT_EQ(w3->metadata.tags, std::vector<std::string>{"x"});
  EXPECT_EQ(w3->status, WorkflowStatus::PENDING);

  wait(ui->clear_all());
  wait(workflows->clear_all());
  // Opens further instances, because clearing has to reach the file and not only the memory of the
  // store that was asked.
  EXPECT_TRUE(wait(stores.create_ui_store_storage("sqlite")->list_ui_keys()).empty());
  EXPECT_TRUE(wait(stores.create_workflow_storage("sqlite")->list_workflows()).empty());
}

// Nodes' executor choices, in both back-ends: set, replaced, removed, and a
// workflow's go with it while another's stay. What the SQLite store kept is
// what its next instance (the service after a restart) reads.
TEST(NodeExecutorStores, ChoicesAreSetReplacedRemovedAndGoWithTheirWorkflow) {
  const TempDatabase db;
  StorageSettings settings;
  settings.db_path = db.path();
  const StoreFactory stores = factory(settings);
  for (const std::string kind : {"memory", "sqlite"}) {
    SCOPED_TRACE(kind);
    auto store = stores.create_node_executor_storage(kind);
    // Reads the choices back as sorted "workflow/node=executor" texts. For sqlite a new store is
    // created for each reading, so that the file is what gets checked; the memory store's choices
    // exist only in `store`.
    const auto kept = [&] {
      const auto read = kind == "sqlite" ? stores.create_node_executor_storage(kind) : store;
      std::vector<std::string> out;
      for (const auto& c : read->stored_node_executors())
        out.push_back(c.workflow_id + "/" + c.node_id + "=" + c.executor);
      // The order in which a store gives its choices is not under test, so it is evened out.
      std::sort(out.begin(), out.end());
      return out;
    };
    wait(store->set_node_executor("w1", "a", "process"));
    wait(store->set_node_executor("w1", "b", "process"));
    // A second choice for the same node replaces the first: w1/a ends as inline.
    wait(store->set_node_executor("w1", "a", "inline"));
    wait(store->set_node_executor("w2", "a", "process"));
    wait(store->set_node_executor("w2", "c", "process"));
    // A nullopt takes the choice away, so w2/c must not show up below.
    wait(store->set_node_executor("w2", "c", std::nullopt));
    EXPECT_EQ(kept(), (std::vector<std::string>{"w1/a=inline", "w1/b=process", "w2/a=process"}));
    wait(store->delete_workflow_node_executors("w1"));
    EXPECT_EQ(kept(), std::vector<std::string>{"w2/a=process"});
  }
}

TEST(SqliteStores, AFileThatIsNotADatabaseIsRefusedByName) {
  const TempDatabase db;
  // The temporary stream is closed at the end of this statement, so the text is in the file before
  // a store opens it.
  std::ofstream(db.path()) << "not a database at all, just some text that is long enough";
  StorageSettings settings;
  settings.db_path = db.path();
  const StoreFactory stores = factory(settings);
  try {
    // Creating the store has to throw already, before any operation on it.
    stores.create_workflow_storage("sqlite");
    ADD_FAILURE() << "no error";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(db.path()), std::string::npos) << e.what();
  }
}

// Another connection to the file holding its write lock, as another process
// would, until released.
class WriteLock {
 public:
  // BEGIN IMMEDIATE takes SQLite's write lock at once, where a plain BEGIN would wait for the
  // first statement that needs one.
  explicit WriteLock(const std::string& path) {
    EXPECT_EQ(sqlite3_open(path.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  ~WriteLock() { release(); }
  // Can be called early and again by the destructor: the null pointer marks the lock as already
  // released. Nothing was written, so there is nothing for the rollback to lose.
  void release() {
    if (!db_) return;
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }

 private:
  sqlite3* db_ = nullptr;
};

// What a failed write answers: the database named, why it failed.
template <class Operation>
std::string unavailable(Operation operation) {
  try {
    operation();
  } catch (const ServiceUnavailable& e) {
    return e.message();
  }
  // Contains none of the texts the tests look for, so a write that unexpectedly succeeds fails the
  // comparison.
  return "no ServiceUnavailable";
}

TEST(SqliteStores, AWriteTheLockedFileCannotTakeChangesNothing) {
  const TempDatabase db;
  StorageSettings settings;
  settings.db_path = db.path();
  // Bounds how long a write waits for the lock; each refused write below can take that long, so it
  // is kept short.
  settings.db_lock_wait = std::chrono::milliseconds(200);
  const StoreFactory stores = factory(settings);
  {
    auto ui = stores.create_ui_store_storage("sqlite");
    auto workflows = stores.create_workflow_storage("sqlite");
    wait(ui->store_ui_data("kept", "1"));
    auto graph = std::make_shared<WorkflowGraph>("w1", WorkflowMetadata{.name = "saved"});
    wait(workflows->store_workflow("w1", graph));

    // Taken after the first stores have written, since from here on writes from other connections
    // are refused.
    WriteLock lock(db.path());
    const std::string refused = unavailable([&] { wait(ui->store_ui_data("new", "2")); });
    EXPECT_EQ(refused, "The database '" + db.path() +
                           "' is locked by another process; the change was not saved");
    // What the store serves from memory has to agree with the file, so the refused key must not be
    // listed.
    EXPECT_EQ(wait(ui->list_ui_keys()), std::vector<std::string>{"kept"});

    // A workflow is changed in place before it is stored: when the write
    // fails, the store puts back the workflow as last saved, and the changed
    // object is never stored later.
    graph->metadata.name = "unsaved";
    EXPECT_NE(unavailable([&] {
                wait(workflows->store_workflow("w1", graph));
              }).find("is locked by another process"),
              std::string::npos);
    const auto served = wait(workflows->get_workflow("w1"));
    ASSERT_NE(served, nullptr);
    // Not the changed object but another one, carrying the name last saved.
    EXPECT_NE(served, graph);
    EXPECT_EQ(served->metadata.name, "saved");
    // With the lock gone, the refusal that follows can only come from the store itself: it still
    // turns down `graph`, the object whose change was lost.
    lock.release();
    EXPECT_NE(unavailable([&] {
                wait(workflows->store_workflow("w1", graph));
              }).find("An earlier change to workflow 'w1' could not be saved"),
              std::string::npos);
    // Changes have to be made to the object the store serves now; that one is accepted and saved.
    served->metadata.name = "renamed";
    wait(workflows->store_workflow("w1", served));
  }
  // New stores show what reached the file: neither "new" nor "unsaved", but the later "renamed".
  EXPECT_EQ(wait(stores.create_ui_store_storage("sqlite")->list_ui_keys()),
            std::vector<std::string>{"kept"});
  EXPECT_EQ(wait(stores.create_workflow_storage("sqlite")->get_workflow("w1"))->metadata.name,
            "renamed");
}

TEST(SqliteStores, TheUIStoreKeepsToItsBoundAndLoadsEverythingItHeld) {
  const TempDatabase db;
  {
    // The bound of 20 covers key and text together: "a" is 1 byte and its text 11, which gives the
    // 12 below.
    SqliteUIStoreStorage ui(open_sqlite_database(db.path()), 20);
    wait(ui.store_ui_data("a", "[1,2,3,4,5]"));  // 12 bytes
    // Key and text are 1 + 9 = 10 bytes, and 12 + 10 = 22 is over 20.
    EXPECT_THROW(wait(ui.store_ui_data("b", "[1,2,3,4]")), UIStoreFull);
    // The old value's bytes have to be given back first: 18 alone fits into 20, while 12 + 18 = 30
    // would not.
    wait(ui.store_ui_data("a", "[1,2,3,4,5,6,7,8]"));  // replaced: 18 bytes
    // Replacing needs an existing key; `b` was refused above, so the answer is false and nothing
    // is stored.
    EXPECT_FALSE(wait(ui.replace_ui_data("b", "1")));
  }
  // A smaller bound later: what was kept is served all the same.
  SqliteUIStoreStorage ui(open_sqlite_database(db.path()), 5);
  EXPECT_EQ(wait(ui.list_ui_keys()), std::vector<std::string>{"a"});
  EXPECT_EQ(wait(ui.get_ui_data("a")), "[1,2,3,4,5,6,7,8]");
  // The 18 bytes kept are already over the bound of 5, so even a tiny new entry is refused, though
  // reading goes on.
  EXPECT_THROW(wait(ui.store_ui_data("c", "1")), UIStoreFull);
}

}  // namespace
}  // namespace vz
