#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "vurozivoze/core/enum_traits.hpp"
#include "vurozivoze/core/record.hpp"
#include "vurozivoze/core/timestamp.hpp"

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

// The payloads of the four kinds, one record each, written with their
// members in this order; an absent optional is written as null, never left
// out.

// Payload of a node_status_changed event.
struct NodeStatusChangedData {
  std::string node_id;
  std::string status;
  std::optional<std::string> error_message;
  std::optional<double> execution_time;

  static constexpr std::string_view record_name = "NodeStatusChangedData";
  static constexpr std::string_view record_description = "Payload of a node_status_changed event";
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() {
    return std::tuple{
        required_field(&NodeStatusChangedData::node_id, "node_id", "The node whose status changed"),
        required_field(&NodeStatusChangedData::status, "status",
                       "The node's new status: running, cached, completed or failed"),
        required_field(&NodeStatusChangedData::error_message, "error_message",
                       "Why the node failed; null otherwise"),
        required_field(&NodeStatusChangedData::execution_time, "execution_time",
                       "Seconds the node's work took; null when not known")};
  }
};

// Payload of a workflow_started event: an empty object.
struct WorkflowStartedData {
  static constexpr std::string_view record_name = "WorkflowStartedData";
  static constexpr std::string_view record_description =
      "Payload of a workflow_started event: an empty object";
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() { return std::tuple{}; }
};

// Payload of a workflow_completed event.
struct WorkflowCompletedData {
  double total_execution_time = 0.0;

  static constexpr std::string_view record_name = "WorkflowCompletedData";
  static constexpr std::string_view record_description = "Payload of a workflow_completed event";
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() {
    return std::tuple{required_field(&WorkflowCompletedData::total_execution_time,
                                     "total_execution_time", "Seconds the whole run took")};
  }
};

// Payload of a workflow_failed event.
struct WorkflowFailedData {
  std::string error_message;

  static constexpr std::string_view record_name = "WorkflowFailedData";
  static constexpr std::string_view record_description = "Payload of a workflow_failed event";
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() {
    return std::tuple{
        required_field(&WorkflowFailedData::error_message, "error_message", "Why the run failed")};
  }
};

// The payload of an event, one alternative per kind (in EventType's order).
using EventData = std::variant<NodeStatusChangedData, WorkflowStartedData, WorkflowCompletedData,
                               WorkflowFailedData>;

// One progress report addressed to one workflow. A plain value: once built it
// is never changed, which is what lets the event manager hand the same
// instance to every subscriber.
struct WorkflowEvent {
  EventType event_type;
  std::string workflow_id;
  std::string timestamp;  // already formatted by format_timestamp()
  EventData data;         // the alternative of event_type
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
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() {
    return std::tuple{required_field(&WorkflowEvent::event_type, "event_type"),
                      required_field(&WorkflowEvent::workflow_id, "workflow_id"),
                      required_field(&WorkflowEvent::timestamp, "timestamp"),
                      required_field(&WorkflowEvent::data, "data")};
  }
};

// Builders of the four kinds. The time is a parameter so that callers (and
// tests) decide which instant is recorded.
WorkflowEvent make_node_status_event(std::string workflow_id, std::string node_id,
                                     std::string status, std::optional<std::string> error_message,
                                     std::optional<double> execution_time, Timestamp at);
WorkflowEvent make_workflow_started_event(std::string workflow_id, Timestamp at);
WorkflowEvent make_workflow_completed_event(std::string workflow_id, double total_execution_time,
                                            Timestamp at);
WorkflowEvent make_workflow_failed_event(std::string workflow_id, std::string error_message,
                                         Timestamp at);

// What a resumable stream sends, as event "reset", when the events a client
// missed are no longer in the workflow's journal: the client should reload
// the workflow's state. The stream goes on from `latest_event_id`.
enum class StreamResetType { RESET };

template <>
struct EnumTraits<StreamResetType> {
  static constexpr std::string_view name = "StreamResetType";
  static constexpr std::array values{
      std::pair{StreamResetType::RESET, std::string_view("reset")},
  };
};

struct StreamResetData {
  std::string last_event_id;
  std::string latest_event_id;
  std::string message;

  static constexpr std::string_view record_name = "StreamResetData";
  static constexpr std::string_view record_description = "Payload of a reset message";
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() {
    return std::tuple{
        required_field(&StreamResetData::last_event_id, "last_event_id",
                       "The id of the last event the client received (or that was skipped)"),
        required_field(&StreamResetData::latest_event_id, "latest_event_id",
                       "The id of the workflow's latest event; the stream goes on after it"),
        required_field(&StreamResetData::message, "message", "What the client should do")};
  }
};

struct StreamResetEvent {
  StreamResetType event_type = StreamResetType::RESET;
  std::string workflow_id;
  std::string timestamp;  // already formatted by format_timestamp()
  StreamResetData data;

  // "id: <latest_event_id>\nevent: reset\ndata: <canonical JSON>\n\n".
  std::string to_resumable_sse_message() const;

  static constexpr std::string_view record_name = "StreamResetEvent";
  static constexpr std::string_view record_description =
      "The message of a resumable event stream (SSE event \"reset\") that replaces events the "
      "workflow's journal no longer holds";
  static constexpr bool record_forbid_extra = true;
  static auto record_fields() {
    return std::tuple{required_field(&StreamResetEvent::event_type, "event_type"),
                      required_field(&StreamResetEvent::workflow_id, "workflow_id"),
                      required_field(&StreamResetEvent::timestamp, "timestamp"),
                      required_field(&StreamResetEvent::data, "data")};
  }
};

StreamResetEvent make_stream_reset_event(std::string workflow_id, std::uint64_t last_event_id,
                                         std::uint64_t latest_event_id, Timestamp at);

}  // namespace vz
