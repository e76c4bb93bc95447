/*
 * Holds the out-of-line defaulted destructor of SurrogatePredictor, giving it one definition.
 */
#include "vurozivoze/nodes/surrogate_predictor.hpp"

namespace vz {

SurrogatePredictor::~SurrogatePredictor() = default;

}  // namespace vz
