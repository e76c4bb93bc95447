// The surrogate model's portable form, with the codec its plug-in registers:
// every method's model comes back predicting bit for bit as it went, and a
// damaged stream is refused with PortableFormatError, never read past.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>

#include "node_harness.hpp"
#include "vurozivoze/core/checksum.hpp"
#include "vurozivoze/nodes/node_base.hpp"
#include "vurozivoze/nodes/portable_value.hpp"
#include "vurozivoze/nodes/surrogate_predictor.hpp"

namespace vz::testing {
namespace {

// Two design variables over [0, 2] and two evaluations.
std::shared_ptr<const DataSet> training_data(std::size_t n) {
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> u(0, 2);
  std::vector<std::vector<double>> rows;
  for (std::size_t i = 0; i < n; ++i) {
    const double a = u(rng), b = u(rng);
    rows.push_back({a, b, std::sin(2 * a) + b * b, a * b - 0.3 * a});
  }
  return make_dataset(
      {{"x1"}, {"x2"}, {"f", ParameterType::EVALUATION}, {"g", ParameterType::EVALUATION}}, rows);
}

NodeValue trained(const std::string& options, std::size_t n) {
  auto node =
      make_builtin("smt_surrogate", R"({"name":"s","evaluation_param_ids":[3,4])" + options + "}");
  auto outputs = execute(*node, {{"dataset", NodeValue(training_data(n))}});
  EXPECT_EQ(node->status, NodeStatus::COMPLETED) << node->error_message.value_or("");
  return outputs->at("output").data;
}

std::string encode(const NodeValue& v) {
  std::string bytes;
  PortableWriter w(bytes, PortableContent::Value, &builtin_registry().value_codecs());
  w.value(v);
  w.finish();
  return bytes;
}

NodeValue decode(std::string_view bytes) {
  PortableReader r(bytes, "surrogate", PortableContent::Value, &builtin_registry().value_codecs());
  NodeValue v = r.value();
  r.finish();
  return v;
}

const SurrogatePredictor& predictor_of(const NodeValue& v) {
  return dynamic_cast<const SurrogatePredictor&>(**v.get_if<std::shared_ptr<const CustomValue>>());
}

bool same_bits(const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) {
  return a.rows() == b.rows() && a.cols() == b.cols() &&
         (a.size() == 0 || std::memcmp(a.data(), b.data(),
                                       static_cast<std::size_t>(a.size()) * sizeof(double)) == 0);
}

// Every prediction the predictor gives at `x`: means, variances and
// gradients of each output.
void expect_same_predictions(const SurrogatePredictor& want, const SurrogatePredictor& got,
                             const Eigen::MatrixXd& x) {
  ASSERT_EQ(want.outputs().size(), got.outputs().size());
  for (std::size_t e = 0; e < want.outputs().size(); ++e) {
    const SurrogatePrediction a = want.predict(e, x, true, true);
    const SurrogatePrediction b = got.predict(e, x, true, true);
    EXPECT_TRUE(same_bits(a.mean, b.mean)) << e;
    EXPECT_TRUE(same_bits(a.variance, b.variance)) << e;
    EXPECT_TRUE(same_bits(a.mean_gradient, b.mean_gradient)) << e;
    EXPECT_TRUE(same_bits(a.variance_gradient, b.variance_gradient)) << e;
  }
}

struct Method {
  const char* name;
  const char* options;
  std::size_t designs;
};
const Method kMethods[] = {
    {"kriging", "", 30},
    {"kriging, Matern, linear trend", R"(,"kernel":"matern52","trend":"linear","n_starts":2)", 30},
    {"local kriging", R"(,"local_kriging_above":20,"local_neighbours":8,"n_starts":2)", 40},
    {"rbf gaussian", R"(,"model_type":"rbf","rbf_kernel":"gaussian")", 30},
    {"rbf thin plate", R"(,"model_type":"rbf","rbf_kernel":"thin_plate_spline")", 30},
    {"polynomial", R"(,"model_type":"polynomial","polynomial_degree":3)", 30},
};

TEST(SurrogatePortableForm, EveryMethodComesBackBitForBit) {
  Eigen::MatrixXd x(5, 2);
  x << 0.1, 0.2, 1.9, 0.05, 1.0, 1.0, 0.333, 1.777, 2.5, -0.5;  // the last outside the box
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    const NodeValue original = trained(m.options, m.designs);
    const std::string bytes = encode(original);
    const NodeValue copy = decode(bytes);
    // Written again, the copy gives the same bytes: every field, the fitted
    // parameters, scalers, training data and validation figures, came back
    // bit for bit.
    EXPECT_EQ(encode(copy), bytes);
    EXPECT_EQ(input_fingerprint(copy), input_fingerprint(original));

    const SurrogatePredictor& want = predictor_of(original);
    const SurrogatePredictor& got = predictor_of(copy);
    expect_same_predictions(want, got, x);
    EXPECT_TRUE(same_bits(want.known_designs(), got.known_designs()));
    EXPECT_TRUE(same_bits(want.known_values(), got.known_values()));
    EXPECT_EQ(want.known_design_ids(), got.known_design_ids());
    // Conditioned copies refit from the training data each model keeps.
    if (want.outputs().front().can_condition) {
      const Eigen::MatrixXd px = x.topRows(1);
      const Eigen::MatrixXd py = Eigen::MatrixXd::Constant(1, 2, 0.5);
      expect_same_predictions(*want.condition(px, py), *got.condition(px, py), x);
    }
  }
}

// Every byte of a small model's stream changed in turn, its checksum made
// right again so that only the surrogate's own reader stands in the way:
// each copy is refused with PortableFormatError or read as a whole value
// that predicts (a changed number may still be a number).
TEST(SurrogatePortableForm, DamagedStreamsAreRefusedNotReadPast) {
  Eigen::MatrixXd x(2, 2);
  x << 0.5, 0.5, 1.5, 0.25;
  for (const Method& m : kMethods) {
    SCOPED_TRACE(m.name);
    const std::string bytes = encode(trained(m.options, m.designs));
    // The trailer: 4 bytes of magic, then the checksum of everything before.
    const std::size_t body = bytes.size() - 8;
    std::size_t refused = 0;
    for (std::size_t at = 0; at < body; ++at) {
      std::string damaged = bytes;
      damaged[at] = static_cast<char>(damaged[at] ^ 0x5a);
      Crc32c crc;
      crc.update(damaged.data(), body);
      const std::uint32_t sum = crc.value();
      std::memcpy(damaged.data() + body + 4, &sum, 4);
      try {
        const NodeValue v = decode(damaged);
        const auto* custom = v.get_if<std::shared_ptr<const CustomValue>>();
        if (!custom) continue;  // a damaged tag may name another kind of value
        if (const auto* p = dynamic_cast<const SurrogatePredictor*>(custom->get()))
          for (std::size_t e = 0; e < p->outputs().size(); ++e) (void)p->predict(e, x, true, true);
      } catch (const PortableFormatError&) {
        ++refused;
      } catch (const InvalidArgument&) {
        ++refused;  // a prediction refusing a model of the wrong shape is fine too
      }
    }
    EXPECT_GT(refused, 0u);
    // Cut short anywhere: refused.
    for (std::size_t len = 0; len < bytes.size(); len += 7)
      EXPECT_THROW(decode(std::string_view(bytes).substr(0, len)), PortableFormatError) << len;
  }
}

}  // namespace
}  // namespace vz::testing
