/*
 * Keeps datasets, workflows, front-end texts and executor choices in process memory. The
 * coroutines run their bodies only once awaited, so a call that is made but not awaited changes
 * nothing. Dataset and workflow lookups share the stored object with the caller, while UI texts
 * are copied out. UI writes nest locked calls, which needs the re-entrant mutex; executor choices
 * use a plain one, taken only in the non-coroutine methods.
 */
#include "storage/memory_storage.hpp"

#include "vurozivoze/core/text.hpp"
#include "vurozivoze/models/dataset.hpp"
#include "workflow/graph.hpp"

namespace vz {

namespace asio = boost::asio;
using Lock = std::lock_guard<std::recursive_mutex>;

// ---- datasets

asio::awaitable<void> InMemoryDataSetStorage::store_dataset(std::int64_t dataset_id,
                                                            std::shared_ptr<DataSet> dataset) {
  Lock lock(mutex_);
  datasets_.insert_or_assign(dataset_id, std::move(dataset));
  // Keeps get_next_id ahead of ids the caller chose: with next_id_ at 3, storing id 7 moves it to
  // 8, while storing id 2 leaves it at 3.
  if (dataset_id >= next_id_) next_id_ = dataset_id + 1;
  co_return;
}

asio::awaitable<std::shared_ptr<DataSet>> InMemoryDataSetStorage::get_dataset(
    std::int64_t dataset_id) {
  Lock lock(mutex_);
  auto it = datasets_.find(dataset_id);
  co_return it == datasets_.end() ? nullptr : it->second;
}

asio::awaitable<std::vector<std::int64_t>> InMemoryDataSetStorage::list_datasets() {
  Lock lock(mutex_);
  co_return datasets_.keys();
}

asio::awaitable<bool> InMemoryDataSetStorage::delete_dataset(std::int64_t dataset_id) {
  Lock lock(mutex_);
  // next_id_ does not move back, so a deleted id is not handed out again before clear_all.
  co_return datasets_.erase(dataset_id);
}

asio::awaitable<std::int64_t> InMemoryDataSetStorage::get_next_id() {
  Lock lock(mutex_);
  // The number is used up even if no dataset is stored under it: two calls on a new store answer 1
  // and 2.
  co_return next_id_++;
}

asio::awaitable<void> InMemoryDataSetStorage::clear_all() {
  Lock lock(mutex_);
  datasets_.clear();
  // Numbering starts again, so ids handed out before the clear can come back for other datasets.
  next_id_ = 1;
  co_return;
}

asio::awaitable<StorageStats> InMemoryDataSetStorage::get_storage_stats() {
  Lock lock(mutex_);
  std::int64_t designs = 0;
  // A null entry adds no designs but still counts in total_datasets.
  for (const auto& [id, dataset] : datasets_)
    if (dataset) designs += static_cast<std::int64_t>(dataset->n_designs());
  StorageStats stats;
  stats.insert_or_assign("total_datasets", static_cast<std::int64_t>(datasets_.size()));
  stats.insert_or_assign("total_designs", designs);
  stats.insert_or_assign("next_dataset_id", next_id_);
  co_return stats;
}

// ---- workflows

asio::awaitable<void> InMemoryWorkflowStorage::store_workflow(
    std::string workflow_id, std::shared_ptr<WorkflowGraph> workflow) {
  Lock lock(mutex_);
  workflows_.insert_or_assign(workflow_id, std::move(workflow));
  co_return;
}

asio::awaitable<std::shared_ptr<WorkflowGraph>> InMemoryWorkflowStorage::get_workflow(
    std::string workflow_id) {
  Lock lock(mutex_);
  auto it = workflows_.find(workflow_id);
  co_return it == workflows_.end() ? nullptr : it->second;
}

asio::awaitable<std::vector<std::string>> InMemoryWorkflowStorage::list_workflows() {
  Lock lock(mutex_);
  co_return workflows_.keys();
}

asio::awaitable<bool> InMemoryWorkflowStorage::delete_workflow(std::string workflow_id) {
  Lock lock(mutex_);
  co_return workflows_.erase(workflow_id);
}

asio::awaitable<void> InMemoryWorkflowStorage::clear_all() {
  Lock lock(mutex_);
  workflows_.clear();
  co_return;
}

asio::awaitable<StorageStats> InMemoryWorkflowStorage::get_storage_stats() {
  Lock lock(mutex_);
  std::int64_t nodes = 0, connections = 0;
  for (const auto& [id, workflow] : workflows_) {
    if (!workflow) continue;
    nodes += static_cast<std::int64_t>(workflow->nodes().size());
    connections += static_cast<std::int64_t>(workflow->connections().size());
  }
  StorageStats stats;
  stats.insert_or_assign("total_workflows", static_cast<std::int64_t>(workflows_.size()));
  stats.insert_or_assign("total_nodes", nodes);
  stats.insert_or_assign("total_connections", connections);
  co_return stats;
}

// ---- front-end state

// Neither call waits in a store whose operations never wait (the in-memory
// one), so nothing comes between them there; a back-end that waits
// overrides it.
asio::awaitable<bool> UIStoreStorage::replace_ui_data(std::string key, std::string data) {
  // The key is copied here because the store below still needs it.
  auto lookup = get_ui_data(key);
  // Tests whether there is an entry, not its content: an empty text can be replaced.
  if (!co_await std::move(lookup)) co_return false;
  auto store = store_ui_data(std::move(key), std::move(data));
  co_await std::move(store);
  co_return true;
}

// Takes no lock itself, so callers must hold mutex_. A missing key weighs 0; an entry with an
// empty text still weighs its key.
std::size_t InMemoryUIStoreStorage::held_bytes(const std::string& key) const {
  auto it = entries_.find(key);
  return it == entries_.end() ? 0 : key.size() + it->second.size();
}

void InMemoryUIStoreStorage::check_room(const std::string& key, const std::string& data) {
  Lock lock(mutex_);
  // The old entry comes off first; bytes_ includes it, so the subtraction cannot wrap. With 90
  // bytes held and a 4-byte key whose text grows from 16 to 30, the result is 90 - 20 + 4 + 30 =
  // 104.
  const std::size_t after = bytes_ - held_bytes(key) + key.size() + data.size();
  // The second test matters when restored entries already exceed the bound: with a bound of 100
  // and 150 held, a replacement that brings the total to 140 is accepted, and one that brings it
  // to 160 is refused.
  if (after > max_bytes_ && after > bytes_)
    throw UIStoreFull(
        "The UI store is full: storing '" + key + "' (" + std::to_string(key.size() + data.size()) +
        " bytes) would take it to " + std::to_string(after) + " bytes; it holds at most " +
        std::to_string(max_bytes_) + " bytes. Delete entries that are no longer needed");
}

// Separate from check_room so that the SQLite store can write to its database between the two and
// change memory only after that write succeeded.
void InMemoryUIStoreStorage::restore_ui_data(std::string key, std::string data) {
  Lock lock(mutex_);
  // Must come before the insert: held_bytes has to see the old text, and data is moved from on the
  // next line.
  bytes_ = bytes_ - held_bytes(key) + key.size() + data.size();
  entries_.insert_or_assign(key, std::move(data));
}

asio::awaitable<void> InMemoryUIStoreStorage::store_ui_data(std::string key, std::string data) {
  Lock lock(mutex_);
  // Throws before anything has changed, so a refused text leaves the old entry in place. The outer
  // lock spans both calls, so no other write can use up the room in between.
  check_room(key, data);
  restore_ui_data(std::move(key), std::move(data));
  co_return;
}

asio::awaitable<std::optional<std::string>> InMemoryUIStoreStorage::get_ui_data(std::string key) {
  Lock lock(mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) co_return std::nullopt;
  co_return it->second;
}

asio::awaitable<std::vector<std::string>> InMemoryUIStoreStorage::list_ui_keys() {
  Lock lock(mutex_);
  co_return entries_.keys();
}

asio::awaitable<bool> InMemoryUIStoreStorage::delete_ui_data(std::string key) {
  Lock lock(mutex_);
  // Must come before the erase, while the entry's size can still be read; a missing key takes off
  // 0.
  bytes_ -= held_bytes(key);
  co_return entries_.erase(key);
}

asio::awaitable<void> InMemoryUIStoreStorage::clear_all() {
  Lock lock(mutex_);
  entries_.clear();
  bytes_ = 0;
  co_return;
}

asio::awaitable<StorageStats> InMemoryUIStoreStorage::get_storage_stats() {
  Lock lock(mutex_);
  std::int64_t size = 0;
  for (const auto& [key, text] : entries_) size += code_point_count(text);
  StorageStats stats;
  stats.insert_or_assign("total_entries", static_cast<std::int64_t>(entries_.size()));
  stats.insert_or_assign("total_size_bytes", size);
  co_return stats;
}

// ---- node executor choices

std::vector<NodeExecutorChoice> InMemoryNodeExecutorStorage::stored_node_executors() const {
  const std::lock_guard lock(mutex_);
  std::vector<NodeExecutorChoice> out;
  // The result is a copy, ordered by workflow id and then node id as the map sorts its pairs;
  // later changes do not show in it.
  for (const auto& [ids, executor] : choices_) out.push_back({ids.first, ids.second, executor});
  return out;
}

void InMemoryNodeExecutorStorage::put(const std::string& workflow_id, const std::string& node_id,
                                      std::optional<std::string> executor) {
  const std::lock_guard lock(mutex_);
  // No executor means the choice is removed, which does nothing if there was none. An empty string
  // is still a value and is stored.
  if (executor)
    choices_[{workflow_id, node_id}] = std::move(*executor);
  else
    choices_.erase({workflow_id, node_id});
}

void InMemoryNodeExecutorStorage::erase_workflow(const std::string& workflow_id) {
  const std::lock_guard lock(mutex_);
  // Visits every choice and compares only the workflow half of the key.
  std::erase_if(choices_, [&](const auto& entry) { return entry.first.first == workflow_id; });
}

boost::asio::awaitable<void> InMemoryNodeExecutorStorage::set_node_executor(
    std::string workflow_id, std::string node_id, std::optional<std::string> executor) {
  // put takes the lock. This mutex is not re-entrant, so it must not be locked here as well; the
  // same holds for erase_workflow below.
  put(workflow_id, node_id, std::move(executor));
  co_return;
}

boost::asio::awaitable<void> InMemoryNodeExecutorStorage::delete_workflow_node_executors(
    std::string workflow_id) {
  erase_workflow(workflow_id);
  co_return;
}

}  // namespace vz
