/*
 * Picks the next designs to evaluate by maximising an acquisition score over a surrogate's
 * predictions. Each pass of propose builds an Acquisition on the current predictor, scores random
 * points of the unit box with it, and hands the best spaced ones to local_search. The winner is
 * mapped back to the variables' units and described with that same predictor. When more proposals
 * are due, the predictor is then conditioned on it, and the next pass works on the result. Scores
 * are computed in minimisation terms and maximised, so signs are flipped on the way in and again
 * on the way out.
 */
#include "search.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlopt.hpp>
#include <numbers>
#include <numeric>
#include <random>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/number_format.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz::search {
namespace {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;

double normal_pdf(double z) { return std::exp(-0.5 * z * z) / std::sqrt(2 * std::numbers::pi); }
// Using erfc rather than 1 minus a cdf keeps precision for very negative z, where the result is
// close to 0.
double normal_cdf(double z) { return 0.5 * std::erfc(-z / std::numbers::sqrt2); }

// Below this deviation a prediction counts as exact.
constexpr double kTinySd = 1e-12;

// Serves the error text in propose; a value outside the enum gives an empty string.
std::string criterion_name(Criterion c) {
  switch (c) {
    case Criterion::ExpectedImprovement:
      return "expected_improvement";
    case Criterion::LowerConfidenceBound:
      return "lower_confidence_bound";
    case Criterion::Mean:
      return "mean";
  }
  return {};
}

// The criterion over one predictor, in the unit box of the search.
class Acquisition {
 public:
  // Keeps references to the model and the problem, so both must outlive this object. The scales
  // and the best value are worked out once here because value() runs many times per search.
  Acquisition(const SurrogatePredictor& model, const SearchProblem& problem, bool gradients)
      : model_(model), problem_(problem), gradients_(gradients) {
    const auto& vars = model.variables();
    const auto d = static_cast<Eigen::Index>(vars.size());
    lower_.resize(d);
    range_.resize(d);
    for (Eigen::Index k = 0; k < d; ++k) {
      lower_(k) = vars[k].lower;
      range_(k) = vars[k].upper - vars[k].lower;
    }
    // The best feasible known value, in minimisation terms.
    const Matrix& values = model.known_values();
    for (Eigen::Index i = 0; i < values.rows(); ++i) {
      if (!feasible(problem, values.row(i))) continue;
      const double v = sign() * values(i, static_cast<Eigen::Index>(problem.objective));
      if (!best_ || v < *best_) best_ = v;
    }
    // Scales of the penalty that keeps the mean-based criteria inside the
    // constraints: the spread of each constraint's and the objective's
    // known values.
    auto spread = [&](std::size_t output) {
      // The population deviation of one output's known values. A constant column, or one with
      // non-finite entries, falls back to 1 so that the divisions by this scale stay defined. For
      // values 2, 4, 6 the mean is 4 and the result is about 1.63.
      const auto col = values.col(static_cast<Eigen::Index>(output));
      const double mean = col.mean();
      const double sd = std::sqrt((col.array() - mean).square().mean());
      return sd > 0 && std::isfinite(sd) ? sd : 1.0;
    };
    objective_scale_ = spread(problem.objective);
    for (const auto& c : problem.constraints) constraint_scale_.push_back(spread(c.output));
  }

  // Multiplying by this turns an objective into one to minimise, and multiplying again restores
  // it.
  double sign() const { return problem_.maximize ? -1.0 : 1.0; }
  std::optional<double> best() const { return best_; }
  Vector to_design(const Vector& u) const { return lower_ + u.cwiseProduct(range_); }
  Vector to_unit(const Eigen::RowVectorXd& x) const {
    return (x.transpose() - lower_).cwiseQuotient(range_);
  }

  // The criterion (to maximise) at unit-box point `u`; its gradient in `grad`
  // when not null (and gradients are on).
  double value(const Vector& u, Vector* grad) const {
    const Matrix x = to_design(u).transpose();
    const bool want = grad != nullptr && gradients_;
    const auto d = u.size();
    // The objective in minimisation terms.
    const SurrogatePrediction obj = model_.predict(problem_.objective, x, true, want);
    const double mu = sign() * obj.mean(0);
    // The predictor differentiates by design units while the search moves in the unit box, so by
    // the chain rule each component is multiplied by that variable's range.
    Vector dmu = want ? Vector(sign() * obj.mean_gradient.row(0).transpose().cwiseProduct(range_))
                      : Vector();
    double s = 0;
    Vector ds;
    if (obj.variance.size() > 0) {
      // Clamping at zero keeps a slightly negative variance, as round-off can give, from turning
      // the deviation into NaN.
      s = std::sqrt(std::max(obj.variance(0), 0.0));
      // The derivative of sqrt(v) is v' / (2 sqrt(v)), which blows up as the deviation nears zero;
      // below kTinySd a zero gradient is used instead. Without any variance ds stays empty, and
      // propose turns such an objective down for the two criteria that read ds.
      if (want)
        ds = s > kTinySd
                 ? Vector(obj.variance_gradient.row(0).transpose().cwiseProduct(range_) / (2 * s))
                 : Vector::Zero(d);
    }

    // The probability of feasibility (for EI), or the penalty of the mean's
    // violations (for the other criteria), with its gradient.
    double pf = 1, penalty = 0;
    Vector dpf = want ? Vector::Zero(d) : Vector(), dpen = want ? Vector::Zero(d) : Vector();
    for (std::size_t c = 0; c < problem_.constraints.size(); ++c) {
      const ConstraintSpec& spec = problem_.constraints[c];
      const SurrogatePrediction p = model_.predict(spec.output, x, true, want);
      const double m = p.mean(0);
      const Vector dm =
          want ? Vector(p.mean_gradient.row(0).transpose().cwiseProduct(range_)) : Vector();
      // The probability that the constraint holds (an indicator of the mean
      // for a model without variance).
      const double sc = p.variance.size() > 0 ? std::sqrt(std::max(p.variance(0), 0.0)) : 0.0;
      double prob = 1, dprob_dm = 0, dprob_ds = 0;
      if (sc > kTinySd) {
        // A missing bound gets a cdf of 1 (upper) or 0 (lower) and a pdf of 0, so it drops out of
        // both the probability and its derivatives. With mean 1, deviation 0.5 and only an upper
        // bound of 2, zu is 2, prob is about 0.977 and dprob_dm is about -0.108: raising the mean
        // makes the constraint less likely to hold.
        const double zu = spec.upper ? (*spec.upper - m) / sc : 0;
        const double zl = spec.lower ? (*spec.lower - m) / sc : 0;
        const double cu = spec.upper ? normal_cdf(zu) : 1, cl = spec.lower ? normal_cdf(zl) : 0;
        const double pu = spec.upper ? normal_pdf(zu) : 0, pl = spec.lower ? normal_pdf(zl) : 0;
        prob = std::max(cu - cl, 0.0);
        dprob_dm = (pl - pu) / sc;
        dprob_ds = (-pu * zu + pl * zl) / sc;
      } else {
        prob = ((!spec.lower || m >= *spec.lower) && (!spec.upper || m <= *spec.upper)) ? 1 : 0;
      }
      if (problem_.criterion == Criterion::ExpectedImprovement && want) {
        Vector dsc = Vector::Zero(d);
        if (sc > kTinySd && p.variance_gradient.size() > 0)
          dsc = p.variance_gradient.row(0).transpose().cwiseProduct(range_) / (2 * sc);
        const Vector dprob = dprob_dm * dm + dprob_ds * dsc;
        // Product rule over the constraints handled so far. It needs pf from before this
        // constraint, so it must run ahead of the multiplication below.
        dpf = dpf * prob + pf * dprob;
      }
      pf *= prob;
      if (problem_.criterion != Criterion::ExpectedImprovement) {
        // An exterior penalty on the mean's violation, in objective units.
        const double scale = constraint_scale_[c];
        double violation = 0, dv = 0;
        // dv is the derivative of the scaled violation by the mean, negative for the lower bound
        // because raising the mean reduces that violation. With an upper bound of 10, mean 12 and
        // scale 4, the violation is 0.5 and dv 0.25, and the penalty grows by 1e4 * 0.25 = 2500
        // objective scales. Squaring makes the penalty and its slope start from zero at the bound.
        if (spec.upper && m > *spec.upper) violation = (m - *spec.upper) / scale, dv = 1 / scale;
        if (spec.lower && m < *spec.lower) violation = (*spec.lower - m) / scale, dv = -1 / scale;
        penalty += kPenalty * objective_scale_ * violation * violation;
        if (want) dpen += kPenalty * objective_scale_ * 2 * violation * dv * dm;
      }
    }
    // Stored before the switch so that each criterion leaves it behind, including the early return
    // below.
    last_feasibility_ = pf;

    switch (problem_.criterion) {
      case Criterion::ExpectedImprovement: {
        if (!best_) {
          // No feasible design known yet: find feasibility first.
          if (want) *grad = dpf;
          return pf;
        }
        // Positive when the predicted mean beats the best feasible known value. With best 5, mean
        // 4 and deviation 1, z is 1 and the expected improvement is 0.841 + 0.242 = 1.083. The
        // derivatives reduce to -cdf and pdf because the terms through z cancel.
        const double improvement = *best_ - mu;
        double ei = 0, dei_dmu = 0, dei_ds = 0;
        if (s > kTinySd) {
          const double z = improvement / s;
          const double cdf = normal_cdf(z), pdf = normal_pdf(z);
          ei = improvement * cdf + s * pdf;
          dei_dmu = -cdf;
          dei_ds = pdf;
        } else if (improvement > 0) {
          // With practically no uncertainty the improvement is certain, so it counts in full, and
          // a mean no better than the best scores 0.
          ei = improvement;
          dei_dmu = -1;
        }
        ei = std::max(ei, 0.0);
        if (want) *grad = (dei_dmu * dmu + dei_ds * ds) * pf + ei * dpf;
        return ei * pf;
      }
      case Criterion::LowerConfidenceBound: {
        // The optimistic end of the prediction, in minimisation terms. When maximising with mean
        // 10, deviation 1 and kappa 2, mu is -10, the bound -12 and the score 12, which reported()
        // returns as 12, the mean plus two deviations.
        const double bound = mu - problem_.kappa * s;
        if (want) *grad = -(dmu - problem_.kappa * ds) - dpen;
        return -bound - penalty;
      }
      case Criterion::Mean:
        if (want) *grad = -dmu - dpen;
        return -mu - penalty;
    }
    return 0;
  }

  // The criterion as reported: EI x PF, or the bound or the mean in the
  // objective's own sense.
  double reported(double value) const {
    if (problem_.criterion == Criterion::ExpectedImprovement) return value;
    return -sign() * value;  // penalty included: it is zero where feasible
  }
  double last_feasibility() const { return last_feasibility_; }

  // Criterion values at many unit-box points (no gradients).
  Vector values(const Matrix& u) const {
    Vector out(u.rows());
    for (Eigen::Index i = 0; i < u.rows(); ++i) {
      // Polls for a stop every 64 points, so a long screening can be cancelled without checking at
      // each prediction.
      if (i % 64 == 0) throw_if_stopped(problem_.stop);
      out(i) = value(u.row(i).transpose(), nullptr);
    }
    return out;
  }

 private:
  // Large enough to outweigh typical gains in the objective: overshooting a bound by a tenth of
  // the constraint's spread costs 1e4 * 0.01 = 100 objective scales.
  static constexpr double kPenalty = 1e4;
  const SurrogatePredictor& model_;
  const SearchProblem& problem_;
  bool gradients_;
  Vector lower_, range_;
  std::optional<double> best_;
  double objective_scale_ = 1;
  std::vector<double> constraint_scale_;
  // Written by each call of value(), const though it is, so it describes the last point evaluated,
  // and one Acquisition must not be evaluated from several threads at once.
  mutable double last_feasibility_ = 1;
};

// Whether unit-box point `u` keeps the minimum distance from every row of
// `taken`.
bool spaced(const Vector& u, const Matrix& taken, double min_distance) {
  // A zero or negative distance turns the check off. Otherwise a point exactly at min_distance
  // still passes.
  if (min_distance <= 0) return true;
  for (Eigen::Index i = 0; i < taken.rows(); ++i)
    if ((taken.row(i).transpose() - u).norm() < min_distance) return false;
  return true;
}

// One local search from `start`; the end point and its value.
std::pair<Vector, double> local_search(const Acquisition& acquisition, const Vector& start,
                                       bool gradients, const SearchProblem& problem) {
  const auto d = static_cast<unsigned>(start.size());
  // L-BFGS needs the gradient from the callback; COBYLA passes a null g and works from values
  // alone.
  nlopt::opt opt(gradients ? nlopt::LD_LBFGS : nlopt::LN_COBYLA, d);
  opt.set_lower_bounds(0.0);
  opt.set_upper_bounds(1.0);
  opt.set_maxeval(problem.max_evaluations);
  opt.set_xtol_rel(1e-6);
  opt.set_ftol_rel(1e-10);
  if (!gradients) opt.set_initial_step(0.05);
  struct Data {
    const Acquisition* acquisition;
    const std::stop_token* stop;
  } data{&acquisition, &problem.stop};
  auto fn = [](unsigned n, const double* x, double* g, void* raw) -> double {
    const auto& dt = *static_cast<const Data*>(raw);
    // Ends the optimiser from inside its callback; the catch below then lets throw_if_stopped
    // report the cancellation.
    if (dt.stop->stop_requested()) throw nlopt::forced_stop();
    const Vector u = Eigen::Map<const Vector>(x, n);
    Vector grad;
    const double v = dt.acquisition->value(u, g ? &grad : nullptr);
    if (g) {
      for (unsigned k = 0; k < n; ++k) g[k] = std::isfinite(grad(k)) ? grad(k) : 0.0;
    }
    // A non-finite score becomes the lowest finite double, so the maximiser sees it as the worst
    // point instead of comparing with NaN.
    return std::isfinite(v) ? v : -std::numeric_limits<double>::max();
  };
  opt.set_max_objective(fn, &data);
  std::vector<double> x(start.data(), start.data() + start.size());
  double value = -std::numeric_limits<double>::infinity();
  try {
    opt.optimize(x, value);
  } catch (const std::exception&) {
    throw_if_stopped(problem.stop);
    // Round-off and similar stops leave the best point found in x.
  }
  Vector end = Eigen::Map<const Vector>(x.data(), d).cwiseMax(0.0).cwiseMin(1.0);
  // Evaluated afresh at the clamped point, so the returned pair agrees whatever optimize left in
  // value.
  return {end, acquisition.value(end, nullptr)};
}

}  // namespace

// Bounds are inclusive. The negated comparisons make a NaN output fail any bound set on it, and
// with no constraints every row passes.
bool feasible(const SearchProblem& problem, const Eigen::RowVectorXd& values) {
  for (const auto& c : problem.constraints) {
    const double v = values(static_cast<Eigen::Index>(c.output));
    if (c.lower && !(v >= *c.lower)) return false;
    if (c.upper && !(v <= *c.upper)) return false;
  }
  return true;
}

SearchResult propose(std::shared_ptr<const SurrogatePredictor> model,
                     const SearchProblem& problem) {
  const auto& outputs = model->outputs();
  // The criteria that weigh uncertainty need a variance of every model they read.
  if (problem.criterion != Criterion::Mean) {
    // The lower confidence bound reads only the objective's variance, since its constraints act
    // through the penalty on their means.
    std::vector<std::size_t> read{problem.objective};
    if (problem.criterion == Criterion::ExpectedImprovement)
      for (const auto& c : problem.constraints) read.push_back(c.output);
    for (std::size_t o : read)
      if (!outputs[o].has_variance)
        throw InvalidArgument("Criterion '" + criterion_name(problem.criterion) +
                              "' needs a prediction variance, and the model of '" +
                              outputs[o].name + "' (" + model->model_description() +
                              ") has none; use criterion 'mean', or train a Kriging model");
  }
  // Every output must allow conditioning because condition() receives a full row of values. A
  // single proposal never reaches that call, so it skips the check.
  if (problem.batch_size > 1)
    for (const auto& o : outputs)
      if (!o.can_condition)
        throw InvalidArgument("A batch of " + std::to_string(problem.batch_size) +
                              " proposals conditions the model on each proposal, and the model "
                              "of '" +
                              o.name + "' (" + model->model_description() +
                              ") cannot be conditioned; propose one design at a time");
  // One output without gradients among those the criterion reads moves the whole search to COBYLA.
  bool gradients = outputs[problem.objective].has_gradient;
  for (const auto& c : problem.constraints) gradients = gradients && outputs[c.output].has_gradient;

  SearchResult result;
  result.gradients = gradients;
  result.method = gradients ? "multi-start L-BFGS with analytic gradients"
                            : "multi-start COBYLA (derivative-free: the model gives no gradients)";
  const auto d = static_cast<Eigen::Index>(model->variables().size());
  // One generator serves the whole batch, so each proposal screens fresh designs while the seed
  // fixes the sequence.
  std::mt19937_64 rng(problem.seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);

  // Known designs in the unit box; proposals join them.
  std::shared_ptr<const SurrogatePredictor> current = model;
  std::vector<Vector> chosen;
  for (std::size_t q = 0; q < problem.batch_size; ++q) {
    throw_if_stopped(problem.stop);
    const Acquisition acquisition(*current, problem, gradients);
    // Taken on the first pass only, while the model is still the caller's own, so no pretended
    // value can become the best known one.
    if (q == 0)
      result.best_known = acquisition.best()
                              ? std::optional(acquisition.sign() * *acquisition.best())
                              : std::nullopt;
    // Rows are the original model's designs followed by the proposals so far: with 20 known
    // designs, the third proposal is checked against 22 rows.
    Matrix taken(model->known_designs().rows() + static_cast<Eigen::Index>(chosen.size()), d);
    for (Eigen::Index i = 0; i < model->known_designs().rows(); ++i)
      taken.row(i) = acquisition.to_unit(model->known_designs().row(i)).transpose();
    for (std::size_t j = 0; j < chosen.size(); ++j)
      taken.row(model->known_designs().rows() + static_cast<Eigen::Index>(j)) =
          chosen[j].transpose();

    // Screen random designs; the best spaced ones start the local searches.
    Matrix candidates(static_cast<Eigen::Index>(problem.candidates), d);
    for (Eigen::Index i = 0; i < candidates.rows(); ++i)
      for (Eigen::Index k = 0; k < d; ++k) candidates(i, k) = unit(rng);
    const Vector screened = acquisition.values(candidates);
    std::vector<Eigen::Index> order(static_cast<std::size_t>(candidates.rows()));
    std::iota(order.begin(), order.end(), Eigen::Index{0});
    // Best score first; the stable sort keeps tied candidates in the order drawn, so the choice of
    // starts is repeatable.
    std::stable_sort(order.begin(), order.end(),
                     [&](Eigen::Index a, Eigen::Index b) { return screened(a) > screened(b); });
    std::optional<Vector> best;
    double best_value = -std::numeric_limits<double>::infinity();
    std::size_t started = 0;
    for (Eigen::Index i : order) {
      if (started == problem.starts) break;
      const Vector start = candidates.row(i).transpose();
      // A candidate too close to a taken design is passed over without using up one of the starts.
      if (!spaced(start, taken, problem.min_distance)) continue;
      if (!best) {  // the fallback when no local search ends spaced
        best = start;
        best_value = screened(i);
      }
      ++started;
      auto [end, value] = local_search(acquisition, start, gradients, problem);
      // The optimiser knows nothing of the minimum distance, so its end point is checked here. A
      // better end that lies too close is dropped, and the best so far stands.
      if (value > best_value && spaced(end, taken, problem.min_distance)) {
        best = end;
        best_value = value;
      }
    }
    if (!best)
      throw InvalidArgument("No design of the search box keeps min_distance (" +
                            format_double(problem.min_distance) +
                            ") from the known designs and the other proposals; lower "
                            "min_distance or propose fewer designs");

    // Describe the proposal with the model it was chosen on.
    Proposal p;
    const Vector x = acquisition.to_design(*best);
    p.x.assign(x.data(), x.data() + x.size());
    // Evaluated again because last_feasibility() would otherwise belong to the last local search's
    // end point, which need not be the winner.
    const double value = acquisition.value(*best, nullptr);
    p.criterion = acquisition.reported(value);
    p.feasibility = acquisition.last_feasibility();
    Eigen::RowVectorXd pseudo(static_cast<Eigen::Index>(outputs.size()));
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      const SurrogatePrediction pr = current->predict(o, x.transpose(), true, false);
      p.mean.push_back(pr.mean(0));
      p.sd.push_back(pr.variance.size() > 0 ? std::sqrt(std::max(pr.variance(0), 0.0))
                                            : std::numeric_limits<double>::quiet_NaN());
      // The predicted means stand in for the unknown results; as they are, they are the kriging
      // believer's values.
      pseudo(static_cast<Eigen::Index>(o)) = pr.mean(0);
    }
    result.proposals.push_back(std::move(p));
    chosen.push_back(*best);

    // Nothing follows the last proposal, so conditioning is skipped there.
    if (q + 1 < problem.batch_size) {
      if (problem.batch == BatchStrategy::ConstantLiar) {
        // Read from the original model, so the lie is the same for the whole batch, and infeasible
        // designs count too. With known values 3, 5 and 10 and minimisation, Best gives 3, Mean 6
        // and Worst 10; maximising swaps the first and last. Only the objective is replaced, and
        // constraint outputs keep their predicted means.
        const auto known = model->known_values().col(static_cast<Eigen::Index>(problem.objective));
        const double lo = known.minCoeff(), hi = known.maxCoeff();
        double lie = known.mean();
        if (problem.liar == Liar::Best) lie = problem.maximize ? hi : lo;
        if (problem.liar == Liar::Worst) lie = problem.maximize ? lo : hi;
        pseudo(static_cast<Eigen::Index>(problem.objective)) = lie;
      }
      // Stays the last step of the pass: replacing current can release the predictor that
      // acquisition still refers to.
      current = current->condition(x.transpose(), pseudo);
    }
  }
  return result;
}

}  // namespace vz::search
