#pragma once

// The service's one error family. Every failure the service raises on purpose
// is a `vz::Error` carrying its kind and the user-facing message; the HTTP
// application maps each kind to a status and an error body in one place, so
// code that raises an error never decides how it is answered.

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vz {

enum class ErrorKind {
  InvalidArgument,  // a request or argument the operation cannot accept
  NotFound,         // a named thing does not exist ("Workflow 'w1' not found")
  Conflict,         // the thing exists already or is in the way
  TypeError,        // a value of the wrong kind
  Validation,       // a record's fields failed their checks (field list attached)
  Upstream,         // an external service failed or answered an error
  Failed,           // work that ran and failed: a node's own failure within a run
  Unavailable,      // a resource the service keeps its state in cannot take the change now
  Internal,         // the service's own fault (an unusable setting): always a plain 500
};

// The base of every deliberate failure. `message()` is the user-facing
// message, whole; `what()` is the same text but ends at a NUL byte, which
// text from outside (an upstream answer) may hold.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, const std::string& message)
      : std::runtime_error(message), kind_(kind), message_(message) {}
  ErrorKind kind() const noexcept { return kind_; }
  const std::string& message() const noexcept { return message_; }

 private:
  ErrorKind kind_;
  std::string message_;
};

// An argument or request the operation cannot accept; the message is the
// user-facing text.
class InvalidArgument : public Error {
 public:
  explicit InvalidArgument(const std::string& message)
      : Error(ErrorKind::InvalidArgument, message) {}

 protected:
  InvalidArgument(ErrorKind kind, const std::string& message) : Error(kind, message) {}
};

// A lookup by id or name that must succeed did not. An invalid argument too:
// callers that treat every invalid argument alike keep working.
class NotFound : public InvalidArgument {
 public:
  explicit NotFound(const std::string& message) : InvalidArgument(ErrorKind::NotFound, message) {}
};

// The id or name is taken already.
class Conflict : public InvalidArgument {
 public:
  explicit Conflict(const std::string& message) : InvalidArgument(ErrorKind::Conflict, message) {}
};

// A value of the wrong kind (a class that is not a node type, a port value
// of the wrong type).
class TypeError : public Error {
 public:
  explicit TypeError(const std::string& message) : Error(ErrorKind::TypeError, message) {}
};

// An external service failed: no answer in time, an unreadable answer, or an
// error status (kept in `status_code`).
class UpstreamError : public Error {
 public:
  explicit UpstreamError(const std::string& message, std::optional<int> status_code = std::nullopt)
      : Error(ErrorKind::Upstream, message), status_code_(status_code) {}
  const std::optional<int>& status_code() const noexcept { return status_code_; }

 private:
  std::optional<int> status_code_;
};

// Work stopped because its workflow run was cancelled. A conflict: the run
// was in the way of what was asked.
class OperationCancelled : public Error {
 public:
  explicit OperationCancelled(const std::string& message = "Workflow execution cancelled")
      : Error(ErrorKind::Conflict, message) {}
};

// A node's work failed. Whatever the work raised (a file it could not find,
// say), the run has failed: the caller must never read it as a missing
// workflow or node, so the failure's own kind is not kept.
class ExecutionFailure : public Error {
 public:
  explicit ExecutionFailure(const std::string& message) : Error(ErrorKind::Failed, message) {}
};

// The service cannot do what was asked because of its own state, not the
// request: answered as an internal failure whatever the route declares.
class InternalError : public Error {
 public:
  explicit InternalError(const std::string& message) : Error(ErrorKind::Internal, message) {}
};

// A change could not be made because what the service keeps its state in
// cannot take it now (its database is locked by another process or
// read-only): nothing was changed, and the same request may succeed later.
// Answered 503 whatever the route declares.
class ServiceUnavailable : public Error {
 public:
  explicit ServiceUnavailable(const std::string& message)
      : Error(ErrorKind::Unavailable, message) {}
};

// One step of the path to an offending field: a member name or a list index.
using LocationStep = std::variant<std::string, std::int64_t>;
using Location = std::vector<LocationStep>;

// One failed check of the record layer, in the shape of a 422 body entry.
struct FieldError {
  Location loc;
  std::string msg;
  std::string type;
};

// Construction of a validated record failed; carries every failed check.
class ValidationError : public Error {
 public:
  ValidationError(std::string record_name, std::vector<FieldError> errors);

  const std::string& record_name() const noexcept { return record_name_; }
  const std::vector<FieldError>& errors() const noexcept { return errors_; }

 private:
  std::string record_name_;
  std::vector<FieldError> errors_;
};

// Text of a location as "a.b.0.c".
std::string location_text(const Location& loc);

}  // namespace vz
