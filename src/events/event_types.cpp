#include "events/event_types.hpp"

#include "core/record.hpp"

namespace vz {

std::string WorkflowEvent::to_sse_message() const {
  const std::string_view type = enum_to_string(event_type);
  std::string out;
  out.reserve(64 + workflow_id.size() + timestamp.size() + 32 * data.size());
  out += "event: ";
  out += type;
  out += "\ndata: ";
  // The canonical style is the one clients of the stream rely on: ", " and
  // ": " separators, non-ASCII as \uXXXX, shortest round-trip numbers.
  JsonWriter w(out, JsonStyle::Canonical);
  write_record(w, *this);
  out += "\n\n";
  return out;
}

std::string WorkflowEvent::to_resumable_sse_message() const {
  return "id: " + std::to_string(sequence) + "\n" + to_sse_message();
}

namespace {

WorkflowEvent make_event(EventType type, std::string workflow_id, Timestamp at,
                         boost::json::object data = {}) {
  return WorkflowEvent{type, std::move(workflow_id), format_timestamp(at), std::move(data)};
}

}  // namespace

WorkflowEvent make_node_status_event(std::string workflow_id, std::string node_id,
                                     std::string status, std::optional<std::string> error_message,
                                     std::optional<double> execution_time, Timestamp at) {
  boost::json::object data;
  data.reserve(4);
  data.emplace("node_id", std::move(node_id));
  data.emplace("status", std::move(status));
  if (error_message)
    data.emplace("error_message", std::move(*error_message));
  else
    data.emplace("error_message", nullptr);
  if (execution_time)
    data.emplace("execution_time", *execution_time);
  else
    data.emplace("execution_time", nullptr);
  return make_event(EventType::NODE_STATUS_CHANGED, std::move(workflow_id), at, std::move(data));
}

WorkflowEvent make_workflow_started_event(std::string workflow_id, Timestamp at) {
  return make_event(EventType::WORKFLOW_STARTED, std::move(workflow_id), at);
}

WorkflowEvent make_workflow_completed_event(std::string workflow_id, double total_execution_time,
                                            Timestamp at) {
  boost::json::object data;
  data.emplace("total_execution_time", total_execution_time);
  return make_event(EventType::WORKFLOW_COMPLETED, std::move(workflow_id), at, std::move(data));
}

WorkflowEvent make_workflow_failed_event(std::string workflow_id, std::string error_message,
                                         Timestamp at) {
  boost::json::object data;
  data.emplace("error_message", std::move(error_message));
  return make_event(EventType::WORKFLOW_FAILED, std::move(workflow_id), at, std::move(data));
}

}  // namespace vz
