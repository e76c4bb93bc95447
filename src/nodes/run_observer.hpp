#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <string>

#include "vurozivoze/nodes/node_types.hpp"

namespace vz {

// Where nodes and workflow runs report their progress. Declared here, below
// both the nodes and the workflow layer, and implemented where the service is
// assembled (it forwards to the event manager), so neither layer knows who
// listens.
//
// Reports never affect a run: callers swallow whatever an observer throws.
class RunObserver {
 public:
  virtual ~RunObserver() = default;

  virtual boost::asio::awaitable<void> node_status_changed(
      std::string workflow_id, std::string node_id, NodeStatus status,
      std::optional<std::string> error_message, std::optional<double> execution_time) = 0;
  virtual boost::asio::awaitable<void> workflow_started(std::string workflow_id) = 0;
  virtual boost::asio::awaitable<void> workflow_completed(std::string workflow_id,
                                                          double total_execution_time) = 0;
  virtual boost::asio::awaitable<void> workflow_failed(std::string workflow_id,
                                                       std::string error_message) = 0;
};

}  // namespace vz
