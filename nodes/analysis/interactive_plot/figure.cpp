/*
 * Turns a dataset and a resolved figure specification into Plotly JSON by streaming matrix columns
 * straight into one string. write_figure opens the outer object and picks one writer by plot type,
 * and that writer adds the "data" and "layout" keys before the object is closed. The helpers share
 * the JsonWriter and its nesting: some write a complete value, others write keys into whatever
 * object is open, so the order of calls is the structure of the output. Rows decides which designs
 * a trace shows; the Pareto figure uses it to split one dataset into three traces.
 */
#include "analysis/interactive_plot/figure.hpp"

#include <cmath>
#include <numeric>

#include "vurozivoze/core/json_writer.hpp"

namespace vz::nodes {
namespace {

// Rows to plot: all of them, or a chosen subset.
struct Rows {
  // Borrowed, so the vector must outlive the Rows. When it is set, `all` is ignored, and an empty
  // subset means no rows rather than every row.
  const std::vector<std::size_t>* subset = nullptr;  // null: every row
  std::size_t all = 0;
  std::size_t size() const { return subset ? subset->size() : all; }
  std::size_t operator[](std::size_t i) const { return subset ? (*subset)[i] : i; }
};

void column_values(JsonWriter& w, const DataSet& data, std::size_t column, const Rows& rows) {
  w.begin_array();
  for (std::size_t i = 0; i < rows.size(); ++i) w.number(data.value(rows[i], column));
  w.end_array();
}

// Design ids as integers, for hover texts and for selections made in the
// browser to name designs.
void design_ids(JsonWriter& w, const DataSet& data, const Rows& rows) {
  // Column 0 holds the design ids. One entry is written per row even when the id is missing, so
  // that entry i still belongs to point i of the x and y arrays.
  w.begin_array();
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double id = data.value(rows[i], 0);
    // Converting NaN or infinity to an integer is undefined, so the test has to come before the
    // cast.
    if (std::isfinite(id))
      w.integer(static_cast<std::int64_t>(id));
    else
      w.null();
  }
  w.end_array();
}

// Writes a key with its value, so the caller must have an object open; axes, colour bars and
// layouts all nest it this way.
void title(JsonWriter& w, const std::string& text) {
  w.key("title");
  w.begin_object();
  w.key("text");
  w.string(text);
  w.end_object();
}

void axis(JsonWriter& w, const char* key, const std::string& text) {
  w.key(key);
  w.begin_object();
  title(w, text);
  w.key("automargin");
  w.boolean(true);
  w.end_object();
}

// marker.color from a column, with its colour bar, or a fixed colour.
void colour(JsonWriter& w, const DataSet& data, const FigureSpec& spec, const Rows& rows,
            const char* fixed) {
  w.key("color");
  // The key is already written, so both branches must supply its value: one string for all points,
  // or an array with one number per row. The array has to use the same rows as the coordinates to
  // stay aligned with them.
  if (!spec.color) {
    w.string(fixed);
    return;
  }
  column_values(w, data, spec.color->column, rows);
  w.key("colorscale");
  w.string("Viridis");
  w.key("showscale");
  w.boolean(true);
  w.key("colorbar");
  w.begin_object();
  title(w, spec.color->label);
  w.end_object();
}

void scatter_trace(JsonWriter& w, const DataSet& data, const FigureSpec& spec, const Rows& rows,
                   const std::string& name, const char* fixed_colour, const char* symbol,
                   bool lines, bool use_colour_column) {
  w.begin_object();
  w.key("type");
  // Decided for each trace by its own row count: 10,000 points still give "scatter", 10,001 give
  // "scattergl".
  w.string(rows.size() > kWebGlPoints ? "scattergl" : "scatter");
  w.key("mode");
  w.string(lines ? "lines+markers" : "markers");
  w.key("name");
  w.string(name);
  w.key("x");
  column_values(w, data, spec.axes[0].column, rows);
  w.key("y");
  column_values(w, data, spec.axes[1].column, rows);
  w.key("customdata");
  design_ids(w, data, rows);
  w.key("hovertemplate");
  // Plotly fills in the %{...} parts for each point, customdata being the design id; the text
  // inside <extra> appears in the box beside the hover label.
  w.string("design %{customdata}<br>" + spec.axes[0].label + ": %{x}<br>" + spec.axes[1].label +
           ": %{y}<extra>" + name + "</extra>");
  w.key("marker");
  w.begin_object();
  w.key("size");
  w.integer(rows.size() > kWebGlPoints ? 4 : 7);
  w.key("symbol");
  w.string(symbol);
  if (use_colour_column) {
    colour(w, data, spec, rows, fixed_colour);
  } else {
    w.key("color");
    w.string(fixed_colour);
  }
  w.end_object();
  if (lines) {
    w.key("line");
    w.begin_object();
    w.key("shape");
    // Steps horizontally first, then vertically, joining points in row order: from (1, 5) to (2,
    // 3) the line runs through (2, 5).
    w.string("hv");
    w.key("color");
    w.string(fixed_colour);
    w.end_object();
  }
  w.end_object();
}

void dimensions(JsonWriter& w, const DataSet& data, const FigureSpec& spec, const Rows& rows) {
  w.key("dimensions");
  w.begin_array();
  for (const Axis& a : spec.axes) {
    w.begin_object();
    w.key("label");
    w.string(a.label);
    w.key("values");
    column_values(w, data, a.column, rows);
    w.end_object();
  }
  w.end_array();
}

void scatter(JsonWriter& w, const DataSet& data, const FigureSpec& spec, const Rows& rows) {
  w.key("data");
  w.begin_array();
  scatter_trace(w, data, spec, rows, data.name(), "#1f77b4", "circle", false, true);
  w.end_array();
  w.key("layout");
  w.begin_object();
  title(w, spec.title);
  axis(w, "xaxis", spec.axes[0].label);
  axis(w, "yaxis", spec.axes[1].label);
  w.key("hovermode");
  w.string("closest");
  w.end_object();
}

void scatter_matrix(JsonWriter& w, const DataSet& data, const FigureSpec& spec, const Rows& rows) {
  w.key("data");
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string("splom");
  w.key("name");
  w.string(data.name());
  dimensions(w, data, spec, rows);
  w.key("customdata");
  design_ids(w, data, rows);
  w.key("hovertemplate");
  w.string("design %{customdata}<extra></extra>");
  // The upper half mirrors the lower and the diagonal plots a column against itself, so both are
  // left out: 4 axes give 6 panels instead of 16.
  w.key("showupperhalf");
  w.boolean(false);
  w.key("diagonal");
  w.begin_object();
  w.key("visible");
  w.boolean(false);
  w.end_object();
  w.key("marker");
  w.begin_object();
  w.key("size");
  w.integer(rows.size() > kWebGlPoints ? 2 : 4);
  colour(w, data, spec, rows, "#1f77b4");
  w.end_object();
  w.end_object();
  w.end_array();
  w.key("layout");
  w.begin_object();
  title(w, spec.title);
  w.key("dragmode");
  w.string("select");
  w.key("hovermode");
  w.string("closest");
  w.end_object();
}

void parallel_coordinates(JsonWriter& w, const DataSet& data, const FigureSpec& spec,
                          const Rows& rows) {
  w.key("data");
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string("parcoords");
  w.key("name");
  w.string(data.name());
  dimensions(w, data, spec, rows);
  w.key("line");
  w.begin_object();
  // Parallel coordinates take their colours under "line" instead of "marker"; colour() only writes
  // keys, so it fits either object.
  colour(w, data, spec, rows, "#1f77b4");
  w.end_object();
  w.end_object();
  w.end_array();
  w.key("layout");
  w.begin_object();
  title(w, spec.title);
  w.end_object();
}

void histogram(JsonWriter& w, const DataSet& data, const FigureSpec& spec, const Rows& rows) {
  w.key("data");
  w.begin_array();
  w.begin_object();
  w.key("type");
  w.string("histogram");
  w.key("name");
  w.string(spec.axes[0].label);
  w.key("x");
  column_values(w, data, spec.axes[0].column, rows);
  // Without this key Plotly picks the bins itself; with it, the number is an upper limit rather
  // than an exact count.
  if (spec.bins > 0) {
    w.key("nbinsx");
    w.integer(spec.bins);
  }
  w.key("marker");
  w.begin_object();
  w.key("color");
  w.string("#1f77b4");
  w.end_object();
  w.end_object();
  w.end_array();
  w.key("layout");
  w.begin_object();
  title(w, spec.title);
  axis(w, "xaxis", spec.axes[0].label);
  axis(w, "yaxis", "Count");
  w.key("bargap");
  w.number(0.02);
  w.end_object();
}

// Every design lands in exactly one of three groups: infeasible, feasible but behind the front, or
// on the front. The colour column is not used here, since colour tells the groups apart.
void pareto(JsonWriter& w, const DataSet& data, const FigureSpec& spec) {
  const std::vector<bool> feasible = feasible_rows(data, spec.constraints);
  std::vector<std::size_t> ok, failed;
  for (std::size_t r = 0; r < data.n_designs(); ++r) (feasible[r] ? ok : failed).push_back(r);
  // Only feasible rows are offered, so an infeasible design cannot displace a feasible one from
  // the front.
  const std::vector<std::size_t> front = pareto_front(
      data, ok, spec.axes[0].column, spec.minimize_x, spec.axes[1].column, spec.minimize_y);
  // The feasible designs behind the front, without the front's own.
  std::vector<std::size_t> behind;
  // Indexed by dataset row, not by position in `ok`. With ok = {0, 2, 3, 5} and front = {3, 0},
  // behind becomes {2, 5}.
  std::vector<bool> on_front(data.n_designs(), false);
  for (std::size_t r : front) on_front[r] = true;
  for (std::size_t r : ok)
    if (!on_front[r]) behind.push_back(r);

  w.key("data");
  w.begin_array();
  // Plotly draws later traces of the same type over earlier ones, so the front comes last to stay
  // visible.
  scatter_trace(w, data, spec, Rows{&failed, 0}, "Infeasible", "#b0b0b0", "x", false, false);
  scatter_trace(w, data, spec, Rows{&behind, 0}, "Feasible", "#1f77b4", "circle", false, false);
  scatter_trace(w, data, spec, Rows{&front, 0}, "Pareto front", "#d62728", "diamond", true, false);
  w.end_array();
  w.key("layout");
  w.begin_object();
  title(w, spec.title);
  axis(w, "xaxis", spec.axes[0].label + (spec.minimize_x ? " (minimised)" : " (maximised)"));
  axis(w, "yaxis", spec.axes[1].label + (spec.minimize_y ? " (minimised)" : " (maximised)"));
  w.key("hovermode");
  w.string("closest");
  w.key("legend");
  w.begin_object();
  w.key("orientation");
  w.string("h");
  w.end_object();
  if (front.empty()) {
    w.key("annotations");
    w.begin_array();
    w.begin_object();
    w.key("text");
    w.string(ok.empty() ? "No feasible design" : "No feasible design with both objectives");
    w.key("showarrow");
    w.boolean(false);
    // Paper coordinates run from 0 to 1 across the plotting area, so 0.5 centres the note even
    // when there are no points to set an axis range.
    w.key("xref");
    w.string("paper");
    w.key("yref");
    w.string("paper");
    w.key("x");
    w.number(0.5);
    w.key("y");
    w.number(0.5);
    w.end_object();
    w.end_array();
  }
  w.end_object();
}

}  // namespace

// The axes are indexed without a check: scatter and Pareto figures need at least two, a histogram
// at least one.
std::string write_figure(const DataSet& data, const FigureSpec& spec) {
  std::string out;
  // About 20 bytes per plotted number; one reservation saves the regrowth.
  out.reserve(256 + data.n_designs() * (spec.axes.size() + 2) * 20);
  JsonWriter w(out);
  const Rows all{nullptr, data.n_designs()};
  w.begin_object();
  switch (spec.type) {
    case PlotType::SCATTER:
      scatter(w, data, spec, all);
      break;
    case PlotType::SCATTER_MATRIX:
      scatter_matrix(w, data, spec, all);
      break;
    case PlotType::PARALLEL_COORDINATES:
      parallel_coordinates(w, data, spec, all);
      break;
    case PlotType::HISTOGRAM:
      histogram(w, data, spec, all);
      break;
    case PlotType::PARETO_FRONT:
      pareto(w, data, spec);
      break;
  }
  w.end_object();
  return out;
}

}  // namespace vz::nodes
