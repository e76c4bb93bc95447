#include "local_kriging.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include "kriging_parts.hpp"
#include "model_codec.hpp"
#include "nearest_neighbours.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz::surrogate {
namespace {

std::size_t cores() { return std::max(1u, std::thread::hardware_concurrency()); }

// The threads for_each_row splits `n` rows over: one per 256 rows, at most
// one per core.
std::size_t row_threads(std::size_t n) {
  return std::min(cores(), std::max<std::size_t>(1, n / 256));
}

// Calls fn(i) for i in [0, n), split over the cores in contiguous chunks;
// stops early when `stop` is requested (then throws OperationCancelled), and
// rethrows the first failure of any chunk.
template <class Fn>
void for_each_row(Eigen::Index n, const std::stop_token& stop, Fn fn) {
  const auto width = static_cast<Eigen::Index>(
      row_threads(static_cast<std::size_t>(std::max<Eigen::Index>(n, 0))));
  std::exception_ptr failure;
  std::mutex failure_mutex;
  auto chunk = [&](Eigen::Index first, Eigen::Index last) {
    try {
      for (Eigen::Index i = first; i < last; ++i) {
        if ((i - first) % 64 == 0 && stop.stop_requested()) return;
        fn(i);
      }
    } catch (...) {
      const std::lock_guard lock(failure_mutex);
      if (!failure) failure = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> running;
    for (Eigen::Index t = 1; t < width; ++t)
      running.emplace_back(chunk, n * t / width, n * (t + 1) / width);
    chunk(0, n / width);
  }
  if (stop.stop_requested()) throw OperationCancelled();
  if (failure) std::rethrow_exception(failure);
}

class LocalKrigingModel final : public Model {
 public:
  LocalKrigingModel(NearestNeighbours::Points z, Vector y, Vector inv_l, double sigma2,
                    const KrigingOptions& o, std::size_t neighbours)
      : search_(std::move(z)),
        y_(std::move(y)),
        inv_l_(std::move(inv_l)),
        sigma2_(sigma2),
        kernel_(o.kernel),
        trend_(o.trend),
        nugget_(o.nugget),
        neighbours_(neighbours) {}

  bool has_variance() const override { return true; }
  std::size_t byte_size() const override {
    return search_.byte_size() + matrix_bytes(y_) + matrix_bytes(inv_l_);
  }

  void predict(const Matrix& x, Vector& mean, Vector* variance) const override {
    mean.resize(x.rows());
    if (variance) variance->resize(x.rows());
    for_each_row(x.rows(), {}, [&](Eigen::Index i) {
      const Eigen::RowVectorXd z = x.row(i).cwiseProduct(inv_l_.transpose());
      double v = 0;
      mean(i) = at(z.data(), -1, v);
      if (variance) (*variance)(i) = v;
    });
  }

  // The mean at `z` (scaled coordinates) from its neighbours without the
  // sample `skip`, and its variance in `var`.
  double at(const double* z, Eigen::Index skip, double& var) const {
    std::vector<Eigen::Index> rows;
    search_.nearest(z, neighbours_, rows, skip);
    const auto k = static_cast<Eigen::Index>(rows.size());
    const auto& pts = search_.points();
    const Eigen::Index d = pts.cols();
    Matrix zs(k, d);
    Vector ys(k);
    for (Eigen::Index i = 0; i < k; ++i) {
      zs.row(i) = pts.row(rows[static_cast<std::size_t>(i)]);
      ys(i) = y_(rows[static_cast<std::size_t>(i)]);
    }
    Matrix r(k, k);
    for (Eigen::Index j = 0; j < k; ++j) {
      r(j, j) = 1.0;
      for (Eigen::Index i = j + 1; i < k; ++i)
        r(i, j) = r(j, i) = correlation(kernel_, (zs.row(i) - zs.row(j)).squaredNorm());
    }
    const Eigen::Map<const Eigen::RowVectorXd> zq(z, d);
    Factored fac;
    if (!factor(r, nugget_, trend_matrix(zs, trend_), ys, fac)) {
      // Neighbours too alike to factor even with the largest nugget: the
      // nearest one's value, with the neighbourhood's spread as variance.
      var = std::max(sigma2_, (ys.array() - ys.mean()).square().mean());
      return ys(0);
    }
    Vector rq(k);
    for (Eigen::Index i = 0; i < k; ++i)
      rq(i) = correlation(kernel_, (zs.row(i) - zq).squaredNorm());
    const Matrix fq = trend_matrix(zq, trend_);  // 1 x p
    const Vector v = fac.llt.matrixL().solve(rq);
    const Vector u = fac.f_tilde.transpose() * v - fq.transpose();
    // The shared process variance: a few dozen neighbours estimate their
    // own one poorly.
    var = sigma2_ * kriging_variance(fac, v, u) / fac.sigma2;
    return (fq * fac.beta)(0) + rq.dot(fac.alpha);
  }

  Eigen::Index size() const { return y_.size(); }
  const double* sample(Eigen::Index i) const { return search_.points().row(i).data(); }
  double output(Eigen::Index i) const { return y_(i); }

  Eigen::Index inputs() const override { return inv_l_.size(); }
  // The search tree is built again from the points: building is
  // deterministic and the search exact, so the neighbours found are the same.
  void encode(PortableWriter& w) const override {
    w.u8(static_cast<std::uint8_t>(ModelTag::LocalKriging));
    w.u8(static_cast<std::uint8_t>(kernel_));
    w.u8(static_cast<std::uint8_t>(trend_));
    write_matrix(w, Matrix(search_.points()));
    write_vector(w, y_);
    write_vector(w, inv_l_);
    w.f64(sigma2_);
    w.f64(nugget_);
    w.u64(neighbours_);
  }

 private:
  NearestNeighbours search_;
  Vector y_;
  Vector inv_l_;
  double sigma2_;  // of the likelihood fit, shared by every neighbourhood
  KrigingKernel kernel_;
  KrigingTrend trend_;
  double nugget_;
  std::size_t neighbours_;
};

}  // namespace

std::shared_ptr<const Model> read_local_kriging_model(PortableReader& r) {
  KrigingOptions o;
  o.kernel = read_enum(r, KrigingKernel::Matern52, "Kriging kernel");
  o.trend = read_enum(r, KrigingTrend::Linear, "Kriging trend");
  NearestNeighbours::Points z = read_matrix(r);
  Vector y = read_vector(r);
  Vector inv_l = read_vector(r);
  const double sigma2 = r.f64();
  o.nugget = r.f64();
  const std::uint64_t neighbours = r.u64();
  if (z.rows() == 0 || y.size() != z.rows() || inv_l.size() != z.cols() || neighbours == 0 ||
      z.rows() > std::numeric_limits<std::int32_t>::max())
    r.fail("is damaged: the parts of a local Kriging model do not fit together");
  return std::make_shared<LocalKrigingModel>(std::move(z), std::move(y), std::move(inv_l), sigma2,
                                             o, static_cast<std::size_t>(neighbours));
}

double local_kriging_fit_bytes(std::size_t n_samples, std::size_t n_inputs,
                               const LocalKrigingOptions& options) {
  const double k = static_cast<double>(options.neighbours);
  const double d = static_cast<double>(n_inputs);
  // Per thread of the held-out predictions: the neighbours, their
  // correlation matrix, its copy and factor.
  const double per_prediction = (3 * k * k + 2 * k * (d + 2)) * sizeof(double);
  const double model = NearestNeighbours::bytes_for(n_samples, n_inputs) +
                       static_cast<double>(n_samples) * sizeof(double);
  const std::size_t held_out = std::min(n_samples, options.validation_designs);
  const double validation = static_cast<double>(held_out) * 2 * sizeof(double);
  return std::max(likelihood_search_bytes(n_samples, n_inputs, options.kriging),
                  model + validation + static_cast<double>(row_threads(held_out)) * per_prediction);
}

FitResult fit_local_kriging(const Matrix& x, const Vector& y, const LocalKrigingOptions& options) {
  const Vector psi = options.kriging.length_scales
                         ? Vector(options.kriging.length_scales->array().log())
                         : maximise_likelihood(x, y, options.kriging);
  const Vector inv_l = (-psi.array()).exp();
  if (options.kriging.stop.stop_requested()) throw OperationCancelled();
  const double sigma2 = likelihood_process_variance(x, y, psi, options.kriging);
  // Samples in the metric of the length scales: the nearest are the most
  // correlated.
  NearestNeighbours::Points z = x * inv_l.asDiagonal();
  auto model = std::make_shared<LocalKrigingModel>(std::move(z), y, inv_l, sigma2, options.kriging,
                                                   options.neighbours);

  // Held out one at a time: an even selection of the samples, each predicted
  // by its neighbours without itself (length scales kept).
  const Eigen::Index n = x.rows();
  const auto m = static_cast<Eigen::Index>(
      std::min<std::size_t>(static_cast<std::size_t>(n), options.validation_designs));
  FitResult result;
  result.validated_rows.resize(static_cast<std::size_t>(m));
  for (Eigen::Index j = 0; j < m; ++j)
    result.validated_rows[static_cast<std::size_t>(j)] = j * n / m;
  result.loo_residuals.resize(m);
  for_each_row(m, options.kriging.stop, [&](Eigen::Index j) {
    const Eigen::Index i = result.validated_rows[static_cast<std::size_t>(j)];
    double var = 0;
    result.loo_residuals(j) = model->output(i) - model->at(model->sample(i), i, var);
  });
  result.validation = "held-out (" + std::to_string(m) + " of " + std::to_string(n) +
                      " designs, each predicted from its " + std::to_string(options.neighbours) +
                      " nearest without itself)";
  result.hyperparameters = {{"length_scales", to_std(psi.array().exp().matrix())},
                            {"nugget", {options.kriging.nugget}},
                            {"process_variance", {sigma2}},
                            {"neighbours", {static_cast<double>(options.neighbours)}}};
  result.model = std::move(model);
  return result;
}

}  // namespace vz::surrogate
