#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace vz {

// An argument or request the operation cannot accept; the message is the
// user-facing text ("Workflow 'w1' not found").
class InvalidArgument : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A value of the wrong kind (a class that is not a node type, a port value
// of the wrong type).
class TypeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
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
class ValidationError : public std::runtime_error {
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
