// The process-wide instances the service is assembled from.
#include "api/process_services.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "storage/memory_storage.hpp"

namespace vz {
namespace {

template <class T>
T wait(boost::asio::awaitable<T> operation) {
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, std::move(operation), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST(ProcessServices, EachStoreIsProcessWideWithResetAndSet) {
  configure_storage({"MEMORY", "Memory", "other"});
  reset_dataset_storage();
  reset_workflow_storage();
  reset_ui_store_storage();

  auto ui = get_ui_store_storage();
  EXPECT_NE(std::dynamic_pointer_cast<InMemoryUIStoreStorage>(ui), nullptr);
  EXPECT_EQ(get_ui_store_storage(), ui);
  wait(ui->store_ui_data("k", "1"));

  // After a reset: a new empty store, the same one on every later call; the
  // old one still works for whoever holds it.
  reset_ui_store_storage();
  auto fresh = get_ui_store_storage();
  EXPECT_NE(fresh, ui);
  EXPECT_EQ(get_ui_store_storage(), fresh);
  EXPECT_TRUE(wait(fresh->list_ui_keys()).empty());
  EXPECT_EQ(wait(ui->get_ui_data("k")), "1");

  auto workflows = std::make_shared<InMemoryWorkflowStorage>();
  set_workflow_storage(workflows);
  EXPECT_EQ(get_workflow_storage(), workflows);
  auto datasets = std::make_shared<InMemoryDataSetStorage>();
  set_dataset_storage(datasets);
  EXPECT_EQ(get_dataset_storage(), datasets);

  reset_dataset_storage();
  reset_workflow_storage();
  reset_ui_store_storage();
  configure_storage({});
  EXPECT_EQ(storage_settings().workflow_storage_type, "memory");
}

}  // namespace
}  // namespace vz
