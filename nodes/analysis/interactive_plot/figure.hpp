#pragma once

// Plotly figures ({"data": [...], "layout": {...}}) written straight from a
// dataset's columns with the streaming JSON writer: a figure of a million
// points never exists as a JSON tree.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/pareto.hpp"
#include "vurozivoze/models/dataset.hpp"

namespace vz::nodes {

enum class PlotType { SCATTER, SCATTER_MATRIX, PARALLEL_COORDINATES, HISTOGRAM, PARETO_FRONT };

// Above this many points a scatter trace is drawn with WebGL ("scattergl").
inline constexpr std::size_t kWebGlPoints = 10'000;

// One plotted column and its axis title.
struct Axis {
  std::size_t column = 0;
  std::string label;
};

// Everything the figure needs, resolved from the configuration and the
// dataset's registry beforehand (so writing needs neither).
struct FigureSpec {
  PlotType type = PlotType::SCATTER;
  std::string title;
  // scatter, pareto front: x and y; histogram: the one column; scatter
  // matrix, parallel coordinates: the dimensions.
  std::vector<Axis> axes;
  std::optional<Axis> color;
  std::int64_t bins = 0;  // histogram; 0: the plotting library chooses
  bool minimize_x = true, minimize_y = true;
  std::vector<ConstraintLimit> constraints;  // pareto front
};

// The figure's JSON text (compact; missing values are null).
std::string write_figure(const DataSet& data, const FigureSpec& spec);

}  // namespace vz::nodes
