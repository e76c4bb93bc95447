/*
 * Turns workflow progress into events and events into Server-Sent Events text. The workflow event
 * builders go through make_event, which formats the time once and leaves the sequence number at 0
 * until publishing. The rendering methods all end in sse_message and differ in the id they pass:
 * none, the event's own sequence number, or the newest one for a reset.
 */
#include "events/event_types.hpp"

#include "vurozivoze/core/record.hpp"

namespace vz {
namespace {

// One Server-Sent Events message whose data line is `record`, preceded by
// the line "id: <id>" unless `id` is empty. The canonical style is the one
// clients of the stream rely on: ", " and ": " separators, non-ASCII as
// \uXXXX, shortest round-trip numbers.
template <Record T>
std::string sse_message(std::string_view type, const T& record, std::string_view id = {}) {
  std::string out;
  out.reserve(256);
  // The id belongs to the same message, so it must come before the closing blank line; a browser's
  // EventSource sends it back as Last-Event-ID when it reconnects.
  if (!id.empty()) {
    out += "id: ";
    out += id;
    out += '\n';
  }
  out += "event: ";
  out += type;
  out += "\ndata: ";
  // The writer appends to `out`. One data line is enough because JSON escapes line breaks inside
  // strings.
  JsonWriter w(out, JsonStyle::Canonical);
  write_record(w, record);
  out += "\n\n";
  return out;
}

// `data` must be the alternative that belongs to `type`; nothing here checks the pair.
WorkflowEvent make_event(EventType type, std::string workflow_id, Timestamp at, EventData data) {
  return WorkflowEvent{type, std::move(workflow_id), format_timestamp(at), std::move(data)};
}

}  // namespace

std::string WorkflowEvent::to_sse_message() const {
  return sse_message(enum_to_string(event_type), *this);
}

// Meaningful only after publishing: event 7 starts with "id: 7", an unpublished one with "id: 0".
std::string WorkflowEvent::to_resumable_sse_message() const {
  return sse_message(enum_to_string(event_type), *this, std::to_string(sequence));
}

WorkflowEvent make_node_status_event(std::string workflow_id, std::string node_id,
                                     std::string status, std::optional<std::string> error_message,
                                     std::optional<double> execution_time, Timestamp at) {
  return make_event(EventType::NODE_STATUS_CHANGED, std::move(workflow_id), at,
                    NodeStatusChangedData{std::move(node_id), std::move(status),
                                          std::move(error_message), execution_time});
}

WorkflowEvent make_workflow_started_event(std::string workflow_id, Timestamp at) {
  return make_event(EventType::WORKFLOW_STARTED, std::move(workflow_id), at, WorkflowStartedData{});
}

WorkflowEvent make_workflow_completed_event(std::string workflow_id, double total_execution_time,
                                            Timestamp at) {
  return make_event(EventType::WORKFLOW_COMPLETED, std::move(workflow_id), at,
                    WorkflowCompletedData{total_execution_time});
}

WorkflowEvent make_workflow_failed_event(std::string workflow_id, std::string error_message,
                                         Timestamp at) {
  return make_event(EventType::WORKFLOW_FAILED, std::move(workflow_id), at,
                    WorkflowFailedData{std::move(error_message)});
}

// Carries the newest id, not the client's: with last 12 and latest 1500, a reconnecting client
// resumes after 1500 instead of asking for the lost events again.
std::string StreamResetEvent::to_resumable_sse_message() const {
  return sse_message(enum_to_string(event_type), *this, data.latest_event_id);
}

StreamResetEvent make_stream_reset_event(std::string workflow_id, std::uint64_t last_event_id,
                                         std::uint64_t latest_event_id, Timestamp at) {
  return StreamResetEvent{
      .workflow_id = std::move(workflow_id),
      .timestamp = format_timestamp(at),
      .data = {.last_event_id = std::to_string(last_event_id),
               .latest_event_id = std::to_string(latest_event_id),
               .message = "Events after the last one received are no longer available; reload "
                          "the workflow's state"}};
}

}  // namespace vz
