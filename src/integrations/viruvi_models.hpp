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

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/record.hpp"

namespace vz {

// ---------------------------------------------------------------------------
// Value kinds of the wire records.

// A JSON number that remembers whether it was written as an integer or as a
// fraction. Integers beyond the 64-bit signed range are held as fractions
// (no id or count of the tool comes near that range).
class WireNumber {
 public:
  constexpr WireNumber() noexcept : integral_(true), integer_(0) {}
  constexpr WireNumber(std::int64_t value) noexcept : integral_(true), integer_(value) {}
  constexpr WireNumber(int value) noexcept : integral_(true), integer_(value) {}
  constexpr WireNumber(double value) noexcept : integral_(false), fraction_(value) {}

  constexpr bool is_integer() const noexcept { return integral_; }
  // The integer; only meaningful when is_integer().
  constexpr std::int64_t integer() const noexcept { return integral_ ? integer_ : 0; }
  // The value as a double (integers converted, rounding beyond 2^53).
  constexpr double to_double() const noexcept {
    return integral_ ? static_cast<double>(integer_) : fraction_;
  }
  // Truncation toward zero. Throws InvalidArgument for a fraction that is not
  // finite or lies outside the 64-bit range.
  std::int64_t integral_part() const;
  // True when the value differs from zero, whatever its kind.
  constexpr bool is_nonzero() const noexcept {
    return integral_ ? integer_ != 0 : fraction_ != 0.0;
  }

  // Same kind and same value (so 7 != 7.0).
  friend constexpr bool operator==(const WireNumber& a, const WireNumber& b) noexcept {
    if (a.integral_ != b.integral_) return false;
    return a.integral_ ? a.integer_ == b.integer_ : a.fraction_ == b.fraction_;
  }

 private:
  bool integral_;
  union {
    std::int64_t integer_;
    double fraction_;
  };
};

// An array of numbers, each keeping its kind, stored for the common case: a
// design's values are fractions, kept in one contiguous buffer of doubles (a
// pool of 100,000 designs by 40 values is 32 MB here, not 64). The few
// integral entries are listed aside with their exact values.
class NumberList {
 public:
  NumberList() = default;
  NumberList(std::initializer_list<WireNumber> values);

  std::size_t size() const noexcept { return values_.size(); }
  bool empty() const noexcept { return values_.empty(); }
  void reserve(std::size_t n) { values_.reserve(n); }
  void clear() noexcept {
    values_.clear();
    integers_.clear();
  }

  void push_back(WireNumber value);
  void push_fraction(double value) { values_.push_back(value); }
  void push_integer(std::int64_t value);

  // Entry i with its kind.
  WireNumber operator[](std::size_t i) const;
  // Every entry as a double, in order (integers converted).
  std::span<const double> doubles() const noexcept { return values_; }

  friend bool operator==(const NumberList& a, const NumberList& b) noexcept {
    return a.values_ == b.values_ && a.integers_ == b.integers_;
  }

 private:
  struct IntegerEntry {
    std::size_t index;
    std::int64_t value;
    friend bool operator==(const IntegerEntry&, const IntegerEntry&) = default;
  };
  std::vector<double> values_;
  std::vector<IntegerEntry> integers_;  // ascending index
};

// A string field that accepts only a JSON string (the record layer's own
// codecs are lax about kinds; the tool's records are not).
struct WireString : std::string {
  using std::string::string;
  WireString() = default;
  WireString(std::string s) : std::string(std::move(s)) {}
};

// A boolean field that accepts only JSON true and false.
struct WireBool {
  bool value = false;
  constexpr WireBool() noexcept = default;
  constexpr WireBool(bool v) noexcept : value(v) {}
  constexpr operator bool() const noexcept { return value; }
  friend constexpr bool operator==(WireBool a, WireBool b) noexcept { return a.value == b.value; }
};

template <>
struct JsonCodec<WireNumber> {
  static bool read(const boost::json::value& v, WireNumber& out, Location& loc, FieldErrors& e);
  static void write(JsonWriter& w, const WireNumber& v);
  static boost::json::object schema(SchemaContext&) { return {{"type", "number"}}; }
};

template <>
struct JsonCodec<NumberList> {
  static bool read(const boost::json::value& v, NumberList& out, Location& loc, FieldErrors& e);
  static void write(JsonWriter& w, const NumberList& v);
  static boost::json::object schema(SchemaContext&) {
    return {{"items", boost::json::object{{"type", "number"}}}, {"type", "array"}};
  }
};

template <>
struct JsonCodec<WireString> {
  static bool read(const boost::json::value& v, WireString& out, Location& loc, FieldErrors& e);
  static void write(JsonWriter& w, const WireString& v) { w.string(v); }
  static boost::json::object schema(SchemaContext&) { return {{"type", "string"}}; }
};

template <>
struct JsonCodec<WireBool> {
  static bool read(const boost::json::value& v, WireBool& out, Location& loc, FieldErrors& e);
  static void write(JsonWriter& w, const WireBool& v) { w.boolean(v.value); }
  static boost::json::object schema(SchemaContext&) { return {{"type", "boolean"}}; }
};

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
// One-pass readers. Throw JsonParseError when the text is not one JSON value
// and ValidationError (first offending field with its path, e.g.
// "designs.3.state: Field required") when it does not fit the record,
// including a top-level value that is not an object. A key given twice
// counts once, with its last value (and only that value's errors), as when
// the text is read into a tree first.
DesignRuns parse_design_runs(std::string_view text);
DesignsOfRun parse_designs_of_run(std::string_view text);

// The same reader fed piece by piece, as an answer's body arrives: the text
// is never held whole, so memory follows the records. `T` is DesignRuns or
// DesignsOfRun. `expected_size`, the whole text's length when known (an
// answer's Content-Length; 0 when not), lets the design list be sized once
// from its first design's length instead of growing.
//
// write() throws what the one-shot readers throw for the whole text: a
// syntax fault at the first piece where the text goes wrong, a value that
// does not fit once the document's record ends (a later repeat of its key
// could still replace it); the reader is of no further use then. Byte
// offsets count from the start of the whole text; a fault inside a token
// that a piece boundary splits (a literal, an escape, a UTF-8 sequence) is
// judged with the next piece and may be placed up to 12 bytes off. finish()
// ends the text: it returns the record, or throws for an incomplete text.
template <class T>
class RecordReader {
 public:
  explicit RecordReader(std::size_t expected_size = 0);
  ~RecordReader();
  RecordReader(const RecordReader&) = delete;
  RecordReader& operator=(const RecordReader&) = delete;

  void write(std::string_view piece);
  T finish();
  // Bytes written so far.
  std::size_t bytes_read() const noexcept;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

extern template class RecordReader<DesignRuns>;
extern template class RecordReader<DesignsOfRun>;

}  // namespace vz
