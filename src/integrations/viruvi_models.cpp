#include "integrations/viruvi_models.hpp"

namespace vz {
namespace {

template <Record T>
T parse_one_pass(std::string_view text) {
  RecordReader<T> reader(text.size());
  // One piece, then the end: the same failures as reading piece by piece.
  reader.write(text);
  return reader.finish();
}

}  // namespace

DesignRuns parse_design_runs(std::string_view text) { return parse_one_pass<DesignRuns>(text); }

DesignsOfRun parse_designs_of_run(std::string_view text) {
  return parse_one_pass<DesignsOfRun>(text);
}

}  // namespace vz
