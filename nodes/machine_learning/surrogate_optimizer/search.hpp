#pragma once

// Proposing the next designs from a trained surrogate: an acquisition
// criterion (expected improvement times the probability of feasibility, a
// lower confidence bound, or the mean) maximised by multi-start local
// search, one proposal after another for a batch, the surrogate
// conditioned on each proposal before the next (kriging believer or
// constant liar). Every proposal keeps a minimum distance from every known
// design and every other proposal.
//
// Plain numbers in, plain numbers out: it runs on the worker pool and reads
// only the immutable predictor it is given.

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "vurozivoze/nodes/surrogate_predictor.hpp"

namespace vz::search {

enum class Criterion { ExpectedImprovement, LowerConfidenceBound, Mean };
enum class BatchStrategy { KrigingBeliever, ConstantLiar };
// The value a constant liar pretends each proposal has: the best, the mean
// or the worst of the objective's known values.
enum class Liar { Best, Mean, Worst };

struct ConstraintSpec {
  std::size_t output = 0;  // index into the predictor's outputs
  std::optional<double> lower, upper;
};

struct SearchProblem {
  std::size_t objective = 0;  // index into the predictor's outputs
  bool maximize = false;
  std::vector<ConstraintSpec> constraints;
  Criterion criterion = Criterion::ExpectedImprovement;
  double kappa = 2.0;
  std::size_t batch_size = 1;
  BatchStrategy batch = BatchStrategy::KrigingBeliever;
  Liar liar = Liar::Best;
  std::size_t starts = 10;        // local searches per proposal
  std::size_t candidates = 1000;  // random designs screened for the starts
  int max_evaluations = 200;      // per local search
  // Euclidean, with every variable scaled to [0, 1] over its search box.
  double min_distance = 0.005;
  std::uint64_t seed = 0;
  std::stop_token stop;
};

struct Proposal {
  std::vector<double> x;   // the variables' own units
  double criterion = 0;    // EI x PF, the confidence bound, or the mean
  double feasibility = 1;  // probability that every constraint holds
  // Per output of the predictor: the mean and the standard deviation (NaN
  // without variance).
  std::vector<double> mean, sd;
};

struct SearchResult {
  std::vector<Proposal> proposals;
  bool gradients = false;  // analytic gradients drove the local searches
  std::string method;
  std::optional<double> best_known;  // best feasible known objective value
};

// Throws InvalidArgument when the criterion needs a variance the model has
// not, when a batch needs conditioning the model cannot do, or when no design
// of the box keeps the minimum distance; OperationCancelled on a stop.
SearchResult propose(std::shared_ptr<const SurrogatePredictor> model, const SearchProblem& problem);

// Whether observed `values` (one per output) meet every constraint.
bool feasible(const SearchProblem& problem, const Eigen::RowVectorXd& values);

}  // namespace vz::search
