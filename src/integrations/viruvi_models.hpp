#pragma once

// The JSON records of the external CAD tool's design-pool API, as we read and
// write them. Keys are the field names themselves (`comperator` included, as
// the tool spells it); every field is required, null is never accepted and
// unknown keys are ignored. Reading is strict about kinds: a string must be a
// JSON string, a boolean a JSON true/false, a number a JSON number, and a
// number keeps the kind it came in (7 stays an integer, 7.5 a fraction).
//
// Two ways in:
//  - `parse_design_runs` / `parse_designs_of_run`: one pass over the body text
//    straight into the records (design pools reach tens of megabytes; no JSON
//    tree, no second copy of the text), numbers read exactly.
//  - `record_from_json<T>` of the record layer, from a JSON tree, with every
//    failed field listed. Both accept and reject the same documents.
// Writing: `record_to_json` / `write_record`, keys in declaration order.

#include <string_view>
#include <tuple>
#include <vector>

#include "integrations/wire_record_reader.hpp"
#include "integrations/wire_values.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz {

// ---------------------------------------------------------------------------
// The records.

// One run of the external tool.
struct Run {
  WireString name;
  WireNumber runid;

  static constexpr std::string_view record_name = "Run";
  static auto record_fields() {
    return std::tuple{required_field(&Run::name, "name", "Display name of the run"),
                      required_field(&Run::runid, "runid", "The run's id")};
  }
  friend bool operator==(const Run&, const Run&) = default;
};

// Body of the run list.
struct DesignRuns {
  std::vector<Run> runs;

  static constexpr std::string_view record_name = "DesignRuns";
  static auto record_fields() {
    return std::tuple{required_field(&DesignRuns::runs, "runs", "All runs, in the tool's order")};
  }
  friend bool operator==(const DesignRuns&, const DesignRuns&) = default;
};

// Definition of one constraint of a run.
struct Constraint {
  WireString comperator;
  WireBool considered;
  WireNumber dbid;
  WireString name;

  static constexpr std::string_view record_name = "Constraint";
  static auto record_fields() {
    return std::tuple{
        required_field(&Constraint::comperator, "comperator", "Comparison operator as text"),
        required_field(&Constraint::considered, "considered",
                       "Whether the constraint is taken into account"),
        required_field(&Constraint::dbid, "dbid", "The tool's database id of the constraint"),
        required_field(&Constraint::name, "name", "Constraint name")};
  }
  friend bool operator==(const Constraint&, const Constraint&) = default;
};

// Definition of one design variable of a run.
struct DesignVariable {
  WireBool active;
  WireNumber dbid;
  WireNumber lower_bound;
  WireString name;
  WireNumber upper_bound;

  static constexpr std::string_view record_name = "DesignVariable";
  static auto record_fields() {
    return std::tuple{
        required_field(&DesignVariable::active, "active", "Whether the variable is active"),
        required_field(&DesignVariable::dbid, "dbid", "The tool's database id of the variable"),
        required_field(&DesignVariable::lower_bound, "lower_bound", "Lower bound"),
        required_field(&DesignVariable::name, "name", "Variable name"),
        required_field(&DesignVariable::upper_bound, "upper_bound", "Upper bound")};
  }
  friend bool operator==(const DesignVariable&, const DesignVariable&) = default;
};

// The value of one constraint in one design.
struct ConstraintValue {
  WireNumber limit;
  WireNumber monitor;
  WireString state;

  static constexpr std::string_view record_name = "ConstraintValue";
  static auto record_fields() {
    return std::tuple{
        required_field(&ConstraintValue::limit, "limit", "The limit of the constraint"),
        required_field(&ConstraintValue::monitor, "monitor", "The monitored value"),
        required_field(&ConstraintValue::state, "state", "State text")};
  }
  friend bool operator==(const ConstraintValue&, const ConstraintValue&) = default;
};

// One design of a run. Its three value arrays follow the run's definition
// arrays by position; the record does not check that (see the bridge).
struct Design {
  std::vector<ConstraintValue> constraints;
  WireNumber dbid;
  NumberList design_variables;
  NumberList evaluations;
  WireString name;
  WireNumber runid;
  WireString state;

  static constexpr std::string_view record_name = "Design";
  // A pool's design list grows with its text: the one-pass reader sizes it
  // from the first design's length.
  static constexpr bool wire_sized_from_text = true;
  static auto record_fields() {
    return std::tuple{
        required_field(&Design::constraints, "constraints", "One value per constraint of the run"),
        required_field(&Design::dbid, "dbid", "The tool's database id of the design"),
        required_field(&Design::design_variables, "design_variables",
                       "One value per design variable of the run"),
        required_field(&Design::evaluations, "evaluations", "One value per evaluation of the run"),
        required_field(&Design::name, "name", "Design name"),
        required_field(&Design::runid, "runid", "Id of the run the design belongs to"),
        required_field(&Design::state, "state", "State text")};
  }
  friend bool operator==(const Design&, const Design&) = default;
};

// Definition of one evaluation (a computed result) of a run.
struct Evaluation {
  WireNumber dbid;
  WireString name;
  WireNumber objective;

  static constexpr std::string_view record_name = "Evaluation";
  static auto record_fields() {
    return std::tuple{
        required_field(&Evaluation::dbid, "dbid", "The tool's database id of the evaluation"),
        required_field(&Evaluation::name, "name", "Evaluation name"),
        required_field(&Evaluation::objective, "objective",
                       "Non-zero when the evaluation is an optimisation objective")};
  }
  friend bool operator==(const Evaluation&, const Evaluation&) = default;
};

// Body of one run's design pool.
struct DesignsOfRun {
  std::vector<Constraint> constraints;
  std::vector<DesignVariable> design_variables;
  std::vector<Design> designs;
  std::vector<Evaluation> evaluations;

  static constexpr std::string_view record_name = "DesignsOfRun";
  static auto record_fields() {
    return std::tuple{
        required_field(&DesignsOfRun::constraints, "constraints", "Constraint definitions"),
        required_field(&DesignsOfRun::design_variables, "design_variables",
                       "Design variable definitions"),
        required_field(&DesignsOfRun::designs, "designs", "The designs of the run"),
        required_field(&DesignsOfRun::evaluations, "evaluations", "Evaluation definitions")};
  }
  friend bool operator==(const DesignsOfRun&, const DesignsOfRun&) = default;
};

// ---------------------------------------------------------------------------
// One-pass readers of a whole text (RecordReader<DesignRuns> and
// RecordReader<DesignsOfRun> read one piece by piece). Throw JsonParseError
// when the text is not one JSON value and ValidationError (first offending
// field with its path, e.g. "designs.3.state: Field required") when it does
// not fit the record, including a top-level value that is not an object. A
// key given twice counts once, with its last value (and only that value's
// errors), as when the text is read into a tree first.
DesignRuns parse_design_runs(std::string_view text);
DesignsOfRun parse_designs_of_run(std::string_view text);

}  // namespace vz
