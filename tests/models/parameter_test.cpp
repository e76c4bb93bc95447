/*
 * Pins the two text forms of a Parameter: the short display string and the JSON record. The
 * display string shows a bracket only when the type and both bounds call for it, while the record
 * writes each field whether set or not. Reading is checked from the other side, with omitted
 * fields falling back to defaults and bad ones collected into a single ValidationError.
 */
#include "vurozivoze/models/parameter.hpp"

#include <gtest/gtest.h>

#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz {
namespace {

// A bound left out stays an empty optional, which is different from a bound of 0.0.
Parameter make(std::string name, ParameterType type, std::optional<double> lo = {},
               std::optional<double> hi = {}) {
  Parameter p;
  p.name = std::move(name);
  p.type = type;
  p.lower_bound = lo;
  p.upper_bound = hi;
  return p;
}

TEST(ParameterText, BracketOnlyForDesignVariableWithBothBounds) {
  const auto V = ParameterType::DESIGN_VARIABLE;
  const auto E = ParameterType::EVALUATION;
  // Numbers are expected with just enough digits to read back to the same double, so 0.1 + 0.2
  // shows as 0.30000000000000004 and 1e16 as 1e+16. One missing bound drops the whole bracket.
  const struct {
    Parameter p;
    const char* text;
  } cases[] = {
      {make("length", V, 0.5, 2.0), "length [0.5, 2.0] (design_variable)"},
      {make("drag", E), "drag (evaluation)"},
      {make("x", V, 1e-05, 1e16), "x [1e-05, 1e+16] (design_variable)"},
      {make("y", V, -0.0001, 0.1 + 0.2), "y [-0.0001, 0.30000000000000004] (design_variable)"},
      {make("lower only", V, 1.0, std::nullopt), "lower only (design_variable)"},
      {make("upper only", V, std::nullopt, 1.0), "upper only (design_variable)"},
      {make("bounded eval", E, 0.0, 1.0), "bounded eval (evaluation)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.p.to_string(), c.text);
}

TEST(ParameterRecord, WritesEveryFieldInOrderWithNulls) {
  Parameter p = make("length", ParameterType::DESIGN_VARIABLE, 0.5, 2.0);
  p.is_objective = true;
  // Unset optionals are written as null and empty metadata as {}, so a consumer finds the same
  // keys in each record.
  EXPECT_EQ(record_to_json(p),
            R"({"viruvi_dbid":null,"name":"length","type":"design_variable","lower_bound":0.5,)"
            R"("upper_bound":2.0,"unit":null,"description":null,"is_objective":true,)"
            R"("is_constraint":false,"metadata":{}})");
}

TEST(ParameterRecord, ReadsBackAndReportsBadFields) {
  const auto p = record_from_json<Parameter>(parse_json(
      R"({"viruvi_dbid":42,"name":"drag","type":"evaluation","unit":"N","metadata":{"k":[1]}})"));
  EXPECT_EQ(p.viruvi_dbid, 42);
  EXPECT_EQ(p.type, ParameterType::EVALUATION);
  EXPECT_EQ(p.unit, "N");
  EXPECT_FALSE(p.lower_bound);
  EXPECT_EQ(to_json_text(p.metadata), R"({"k":[1]})");

  try {
    // Three separate faults: no name, a type outside the enumeration and text where a number
    // belongs. Reading must go on after the first fault, and the errors come in the order the
    // fields are written.
    record_from_json<Parameter>(parse_json(R"({"type":"output","lower_bound":"low"})"));
    FAIL() << "expected a validation error";
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 3u);
    EXPECT_EQ(location_text(e.errors()[0].loc), "name");
    EXPECT_EQ(e.errors()[0].type, "missing");
    EXPECT_EQ(location_text(e.errors()[1].loc), "type");
    EXPECT_EQ(e.errors()[1].type, "enum");
    EXPECT_EQ(location_text(e.errors()[2].loc), "lower_bound");
  }
}

}  // namespace
}  // namespace vz
