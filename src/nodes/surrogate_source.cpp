/*
 * Holds the out-of-line defaulted destructor of SurrogateSource, giving it one definition.
 */
#include "vurozivoze/nodes/surrogate_source.hpp"

namespace vz {

SurrogateSource::~SurrogateSource() = default;

}  // namespace vz
