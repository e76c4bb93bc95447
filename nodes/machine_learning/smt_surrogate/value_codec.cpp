// The portable form of the node's output (SurrogateValue::encode, decode):
// the descriptions, the registry trained on, and each evaluation's fitted
// model with its scaling, quality and what a conditioned copy refits from.

#include <limits>
#include <string>

#include "model_codec.hpp"
#include "surrogate_value.hpp"
#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz::surrogate {
namespace {

// The writers store each flag as 0 or 1, so any other byte, say 7, means the stream is damaged or
// the reader has lost its place. Taking 7 as true would let every later field be read from the
// wrong offset.
bool read_flag(PortableReader& r) {
  const std::uint8_t v = r.u8();
  if (v > 1) r.fail("is damaged: a flag of " + std::to_string(v));
  return v == 1;
}

// Counts are written as 64 bits whatever the width of size_t, so streams agree between platforms.
void write_size(PortableWriter& w, std::size_t n) { w.u64(n); }
// A count or size; items are read one by one, so a damaged count ends at
// the end of the stream rather than in a huge allocation.
std::size_t read_size(PortableReader& r) {
  const std::uint64_t n = r.u64();
  // 4,294,967,295 still passes and 4,294,967,296 fails, which keeps the cast below lossless even
  // where size_t has 32 bits.
  if (n > std::numeric_limits<std::uint32_t>::max())
    r.fail("is damaged: a count of " + std::to_string(n));
  return static_cast<std::size_t>(n);
}

// One presence byte, then the number only if there is one: an absent value takes one byte, a
// present one adds the double. read_optional relies on exactly this.
void write_optional(PortableWriter& w, const std::optional<double>& v) {
  w.u8(v ? 1 : 0);
  if (v) w.f64(*v);
}
std::optional<double> read_optional(PortableReader& r) {
  if (!read_flag(r)) return std::nullopt;
  return r.f64();
}

void write_ids(PortableWriter& w, const std::vector<std::int64_t>& ids) {
  write_size(w, ids.size());
  for (std::int64_t id : ids) w.i64(id);
}
std::vector<std::int64_t> read_ids(PortableReader& r) {
  const std::size_t n = read_size(r);
  std::vector<std::int64_t> ids;
  // The vector grows as ids arrive. Reserving for `n` up front could ask for over 30 GB on a
  // damaged count before the first id is read.
  for (std::size_t i = 0; i < n; ++i) ids.push_back(r.i64());
  return ids;
}

// The fields carry no names or tags, so their order is the format: a field added here must be
// added at the same place in read_options. The stop token is not written; a decoded copy has a
// default one, which never reports a stop.
void write_options(PortableWriter& w, const ModelOptions& o) {
  // Enumerators are stored by their numeric value, so reordering ModelKind, or the enums below,
  // would change what existing streams mean.
  w.u8(static_cast<std::uint8_t>(o.kind));
  w.u8(static_cast<std::uint8_t>(o.kriging.kernel));
  w.u8(static_cast<std::uint8_t>(o.kriging.trend));
  w.f64(o.kriging.nugget);
  w.i64(o.kriging.starts);
  w.u64(o.kriging.seed);
  w.u8(o.kriging.length_scales ? 1 : 0);
  if (o.kriging.length_scales) write_vector(w, *o.kriging.length_scales);
  w.u64(o.kriging.max_likelihood_samples);
  w.u8(static_cast<std::uint8_t>(o.rbf.kernel));
  write_optional(w, o.rbf.shape);
  w.f64(o.rbf.regularisation);
  w.i64(o.polynomial_degree);
  // These scales are separate from the Kriging ones above: those are an Eigen vector in the fit's
  // own options, these a std::vector in the inputs' units. Each has its own presence byte.
  w.u8(o.length_scales ? 1 : 0);
  if (o.length_scales) w.doubles(*o.length_scales);
  w.u64(o.local_above);
  w.u64(o.local_neighbours);
}

ModelOptions read_options(PortableReader& r) {
  ModelOptions o;
  o.kind = read_enum(r, ModelKind::Polynomial, "surrogate model kind");
  o.kriging.kernel = read_enum(r, KrigingKernel::Matern52, "Kriging kernel");
  o.kriging.trend = read_enum(r, KrigingTrend::Linear, "Kriging trend");
  o.kriging.nugget = r.f64();
  const std::int64_t starts = r.i64();
  // Checked while still 64 bits wide, because the cast to int below would otherwise change a value
  // such as 2,147,483,648.
  if (starts < 0 || starts > std::numeric_limits<int>::max())
    r.fail("is damaged: " + std::to_string(starts) + " likelihood starts");
  o.kriging.starts = static_cast<int>(starts);
  o.kriging.seed = r.u64();
  if (read_flag(r)) o.kriging.length_scales = read_vector(r);
  o.kriging.max_likelihood_samples = r.u64();
  o.rbf.kernel = read_enum(r, RbfKernel::ThinPlateSpline, "RBF kernel");
  o.rbf.shape = read_optional(r);
  o.rbf.regularisation = r.f64();
  const std::int64_t degree = r.i64();
  // The range is tested before narrowing: 4,294,967,298 would become 2 as an int and pass for a
  // valid degree.
  if (degree < 1 || degree > 3)
    r.fail("is damaged: a polynomial degree of " + std::to_string(degree));
  o.polynomial_degree = static_cast<int>(degree);
  if (read_flag(r)) o.length_scales = r.doubles();
  o.local_above = r.u64();
  o.local_neighbours = r.u64();
  return o;
}

// Writes the fields in the order read_trained reads them. The training data and refit options come
// last, and they are written even when the model cannot be conditioned, so the layout does not
// depend on can_condition.
void write_trained(PortableWriter& w, const TrainedModel& m) {
  w.i64(m.param_id);
  w.string(m.name);
  write_vector(w, m.lower);
  write_vector(w, m.upper);
  w.f64(m.y_mean);
  w.f64(m.y_scale);
  write_model(w, m.model);
  w.string(m.quality.method);
  write_optional(w, m.quality.r2);
  write_optional(w, m.quality.rmse);
  write_optional(w, m.quality.nrmse);
  write_ids(w, m.validation_points.design_ids);
  w.doubles(m.validation_points.actual);
  w.doubles(m.validation_points.predicted);
  w.u64(m.validation_points.n_validated);
  write_size(w, m.hyperparameters.size());
  for (const auto& [name, values] : m.hyperparameters) {
    w.string(name);
    w.doubles(values);
  }
  w.u64(m.n_samples);
  w.f64(m.fit_seconds);
  w.u8(m.x_unit ? 1 : 0);
  if (m.x_unit) write_matrix(w, *m.x_unit);
  write_vector(w, m.y_std);
  write_options(w, m.refit);
  w.u8(m.can_condition ? 1 : 0);
}

TrainedModel read_trained(PortableReader& r) {
  TrainedModel m;
  m.param_id = r.i64();
  m.name = r.string();
  m.lower = read_vector(r);
  m.upper = read_vector(r);
  m.y_mean = r.f64();
  m.y_scale = r.f64();
  m.model = read_model(r);
  // The consistency checks at the end dereference the model for its input count, so a null one has
  // to be rejected first.
  if (!m.model) r.fail("is damaged: a surrogate without its fitted model");
  m.quality.method = r.string();
  m.quality.r2 = read_optional(r);
  m.quality.rmse = read_optional(r);
  m.quality.nrmse = read_optional(r);
  m.validation_points.design_ids = read_ids(r);
  m.validation_points.actual = r.doubles();
  m.validation_points.predicted = r.doubles();
  m.validation_points.n_validated = r.u64();
  const std::size_t n_hyper = read_size(r);
  for (std::size_t i = 0; i < n_hyper; ++i) {
    // Read into a local first: as two arguments of one call, the name and the values could be read
    // in either order, since C++ leaves argument evaluation order open.
    std::string name = r.string();
    m.hyperparameters.emplace_back(std::move(name), r.doubles());
  }
  m.n_samples = r.u64();
  m.fit_seconds = r.f64();
  if (read_flag(r)) m.x_unit = std::make_shared<const Matrix>(read_matrix(r));
  m.y_std = read_vector(r);
  m.refit = read_options(r);
  m.can_condition = read_flag(r);

  // The model's input count is the reference for the rest: with 3 inputs, `lower` and `upper` need
  // 3 entries each. The validation lists must have equal lengths, but n_validated is not compared
  // because it counts designs before subsampling.
  const Eigen::Index d = m.model->inputs();
  const auto& v = m.validation_points;
  if (m.lower.size() != d || m.upper.size() != d || v.actual.size() != v.design_ids.size() ||
      v.predicted.size() != v.design_ids.size())
    r.fail("is damaged: the parts of the surrogate of '" + m.name + "' do not fit together");
  // Required only of a model that can be conditioned, since `conditioned` refits from this data;
  // local Kriging passes without x_unit. The null test comes first because the later terms
  // dereference x_unit. There must be one row per value in y_std.
  if (m.can_condition &&
      (!m.x_unit || m.x_unit->cols() != d || m.x_unit->rows() != m.y_std.size() ||
       (m.refit.kriging.length_scales && m.refit.kriging.length_scales->size() != d)))
    r.fail("is damaged: the training data of the surrogate of '" + m.name +
           "' do not fit its model");
  return m;
}

// A null pointer is kept apart from an empty matrix by the presence byte, so it comes back as
// null.
void write_shared_matrix(PortableWriter& w, const std::shared_ptr<const Matrix>& m) {
  w.u8(m ? 1 : 0);
  if (m) write_matrix(w, *m);
}
std::shared_ptr<const Matrix> read_shared_matrix(PortableReader& r) {
  if (!read_flag(r)) return nullptr;
  return std::make_shared<const Matrix>(read_matrix(r));
}

}  // namespace

void SurrogateValue::encode(PortableWriter& w) const {
  w.string(model);
  write_size(w, inputs.size());
  for (const SurrogateInputInfo& in : inputs) {
    w.i64(in.param_id);
    w.string(in.name);
    w.f64(in.lower);
    w.f64(in.upper);
  }
  // A null `models` is written as a count of zero, and decode then returns an empty vector rather
  // than null.
  write_size(w, models ? models->size() : 0);
  if (models)
    for (const TrainedModel& m : *models) write_trained(w, m);
  w.u8(registry ? 1 : 0);
  if (registry) w.string(record_to_json(*registry));
  write_size(w, evaluation_names.size());
  for (const auto& [id, name] : evaluation_names) {
    w.i64(id);
    w.string(name);
  }
  write_size(w, search_variables.size());
  for (const SurrogateVariable& v : search_variables) {
    w.i64(v.param_id);
    w.string(v.name);
    w.u8(v.unit ? 1 : 0);
    if (v.unit) w.string(*v.unit);
    w.f64(v.lower);
    w.f64(v.upper);
    w.u8(v.lower_from_registry ? 1 : 0);
    w.u8(v.upper_from_registry ? 1 : 0);
  }
  write_size(w, output_infos.size());
  for (const SurrogateOutput& o : output_infos) {
    w.i64(o.param_id);
    w.string(o.name);
    w.u8(o.has_variance ? 1 : 0);
    w.u8(o.has_gradient ? 1 : 0);
    w.u8(o.can_condition ? 1 : 0);
  }
  write_shared_matrix(w, designs);
  write_shared_matrix(w, values);
  w.u8(design_ids ? 1 : 0);
  if (design_ids) write_ids(w, *design_ids);
}

// Reads in exactly the order encode writes, then cross-checks the parts. The object is handed out
// as const only after every check has passed.
std::shared_ptr<const SurrogateValue> SurrogateValue::decode(PortableReader& r) {
  auto v = std::make_shared<SurrogateValue>();
  v->model = r.string();
  const std::size_t n_inputs = read_size(r);
  for (std::size_t i = 0; i < n_inputs; ++i) {
    SurrogateInputInfo in;
    in.param_id = r.i64();
    in.name = r.string();
    in.lower = r.f64();
    in.upper = r.f64();
    v->inputs.push_back(std::move(in));
  }
  // Set even when the count is zero, so the checks below can dereference `models` without a null
  // test.
  auto models = std::make_shared<std::vector<TrainedModel>>();
  const std::size_t n_models = read_size(r);
  for (std::size_t i = 0; i < n_models; ++i) models->push_back(read_trained(r));
  v->models = std::move(models);
  if (read_flag(r)) {
    // Read outside the try block, so a failure of the stream itself is not reported as an
    // unreadable registry; only parsing and conversion errors are reworded.
    const std::string json = r.string();
    try {
      v->registry = std::make_shared<ParameterRegistry>(
          record_from_json<ParameterRegistry>(parse_json(json)));
    } catch (const std::exception& e) {
      r.fail(std::string("holds a surrogate model with an unreadable parameter registry: ") +
             e.what());
    }
  }
  const std::size_t n_names = read_size(r);
  for (std::size_t i = 0; i < n_names; ++i) {
    const ParameterId id = r.i64();
    v->evaluation_names[id] = r.string();
  }
  const std::size_t n_variables = read_size(r);
  for (std::size_t i = 0; i < n_variables; ++i) {
    SurrogateVariable s;
    s.param_id = r.i64();
    s.name = r.string();
    if (read_flag(r)) s.unit = r.string();
    s.lower = r.f64();
    s.upper = r.f64();
    s.lower_from_registry = read_flag(r);
    s.upper_from_registry = read_flag(r);
    v->search_variables.push_back(std::move(s));
  }
  const std::size_t n_outputs = read_size(r);
  for (std::size_t i = 0; i < n_outputs; ++i) {
    SurrogateOutput o;
    o.param_id = r.i64();
    o.name = r.string();
    o.has_variance = read_flag(r);
    o.has_gradient = read_flag(r);
    o.can_condition = read_flag(r);
    v->output_infos.push_back(std::move(o));
  }
  v->designs = read_shared_matrix(r);
  v->values = read_shared_matrix(r);
  if (read_flag(r)) v->design_ids = std::make_shared<const std::vector<std::int64_t>>(read_ids(r));

  // What predictions and the predictor interface index must agree, or a
  // damaged stream would read out of bounds later.
  const auto d = static_cast<Eigen::Index>(v->search_variables.size());
  // Tested before the size comparisons below, which dereference all three pointers.
  if (!v->designs || !v->values || !v->design_ids)
    r.fail("is damaged: a surrogate model without its training designs");
  for (const TrainedModel& m : *v->models)
    if (m.model->inputs() != d)
      r.fail("is damaged: the surrogate of '" + m.name + "' does not take the model's " +
             std::to_string(d) + " design variables");
  // For 3 variables, 50 designs and 2 models, `designs` must be 50 x 3 and `values` 50 x 2, with 3
  // inputs, 2 output infos and 50 design ids.
  if (v->designs->cols() != d || v->inputs.size() != v->search_variables.size() ||
      v->values->rows() != v->designs->rows() ||
      v->values->cols() != static_cast<Eigen::Index>(v->models->size()) ||
      v->output_infos.size() != v->models->size() ||
      v->design_ids->size() != static_cast<std::size_t>(v->designs->rows()))
    r.fail("is damaged: the training designs of a surrogate model do not fit together");
  return v;
}

}  // namespace vz::surrogate
