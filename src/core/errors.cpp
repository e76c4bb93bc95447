/*
 * Turns a list of failed field checks into one multi-line message when the exception is built, and
 * keeps the list itself for callers. describe() words the message and takes each field's path from
 * location_text().
 */
#include "vurozivoze/core/errors.hpp"

namespace vz {
namespace {

std::string describe(const std::string& record_name, const std::vector<FieldError>& errors) {
  std::string text = std::to_string(errors.size()) + " validation error" +
                     (errors.size() == 1 ? "" : "s") + " for " + record_name;
  for (const auto& e : errors) {
    text += "\n";
    text += e.loc.empty() ? std::string("(record)") : location_text(e.loc);
    text += "\n  " + e.msg;
  }
  return text;
}

}  // namespace

// The base is initialised first, so describe() reads both arguments before the members below move
// them away.
ValidationError::ValidationError(std::string record_name, std::vector<FieldError> errors)
    : Error(ErrorKind::Validation, describe(record_name, errors)),
      record_name_(std::move(record_name)),
      errors_(std::move(errors)) {}

std::string location_text(const Location& loc) {
  std::string text;
  for (const auto& step : loc) {
    if (!text.empty()) text += '.';
    if (const auto* name = std::get_if<std::string>(&step))
      text += *name;
    else
      text += std::to_string(std::get<std::int64_t>(step));
  }
  return text;
}

}  // namespace vz
