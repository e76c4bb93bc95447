#pragma once

#include <array>
#include <boost/json/object.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/enum_traits.hpp"
#include "core/record.hpp"
#include "core/timestamp.hpp"

namespace vz {

// The kinds of workflow progress events; the string value is what goes on
// the wire, both as the SSE event name and as "event_type" in the payload.
enum class EventType { NODE_STATUS_CHANGED, WORKFLOW_STARTED, WORKFLOW_COMPLETED, WORKFLOW_FAILED };

template <>
struct EnumTraits<EventType> {
  static constexpr std::string_view name = "EventType";
  static constexpr std::array values{
      std::pair{EventType::NODE_STATUS_CHANGED, std::string_view("node_status_changed")},
      std::pair{EventType::WORKFLOW_STARTED, std::string_view("workflow_started")},
      std::pair{EventType::WORKFLOW_COMPLETED, std::string_view("workflow_completed")},
      std::pair{EventType::WORKFLOW_FAILED, std::string_view("workflow_failed")},
  };
};

// One progress report addressed to one workflow. A plain value: once built it
// is never changed, which is what lets the event manager hand the same
// instance to every subscriber.
struct WorkflowEvent {
  EventType event_type;
  std::string workflow_id;
  std::string timestamp;  // already formatted by format_timestamp()
  boost::json::object data;
  // Its place among the workflow's events, from 1, given by the event
  // manager when it publishes the event (0 before); not part of the payload.
  std::uint64_t sequence = 0;

  // The event as one Server-Sent Events message:
  //   "event: <type>\ndata: <canonical JSON of the four fields>\n\n"
  std::string to_sse_message() const;
  // The same message preceded by the line "id: <sequence>", for streams a
  // client may resume.
  std::string to_resumable_sse_message() const;

  static constexpr std::string_view record_name = "WorkflowEvent";
  static constexpr std::string_view record_description =
      "One message of a workflow's event stream, sent as its data line";
  static auto record_fields() {
    return std::tuple{required_field(&WorkflowEvent::event_type, "event_type"),
                      required_field(&WorkflowEvent::workflow_id, "workflow_id"),
                      required_field(&WorkflowEvent::timestamp, "timestamp"),
                      required_field(&WorkflowEvent::data, "data")};
  }
};

// Builders of the four kinds, each with the payload keys in their fixed
// order; absent optionals are written as null, never left out. The time is a
// parameter so that callers (and tests) decide which instant is recorded.
WorkflowEvent make_node_status_event(std::string workflow_id, std::string node_id,
                                     std::string status, std::optional<std::string> error_message,
                                     std::optional<double> execution_time, Timestamp at);
WorkflowEvent make_workflow_started_event(std::string workflow_id, Timestamp at);
WorkflowEvent make_workflow_completed_event(std::string workflow_id, double total_execution_time,
                                            Timestamp at);
WorkflowEvent make_workflow_failed_event(std::string workflow_id, std::string error_message,
                                         Timestamp at);

}  // namespace vz
