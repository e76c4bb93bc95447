/*
 * Renders a parameter as its name, then the bounds in brackets for a design variable that has
 * both, then its type in parentheses.
 */
#include "vurozivoze/models/parameter.hpp"

#include "vurozivoze/core/number_format.hpp"

namespace vz {

std::string Parameter::to_string() const {
  std::string text = name;
  if (type == ParameterType::DESIGN_VARIABLE && lower_bound && upper_bound) {
    text += " [";
    text += format_double(*lower_bound);
    text += ", ";
    text += format_double(*upper_bound);
    text += ']';
  }
  text += " (";
  text += enum_to_string(type);
  text += ')';
  return text;
}

}  // namespace vz
