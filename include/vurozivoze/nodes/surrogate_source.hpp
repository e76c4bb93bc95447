#pragma once

// What a surrogate-model node tells the service about itself, for the
// surrogate listing: the registry describing its parameters and the display
// names of the evaluations it models. A node type implements it beside
// WorkflowNode; the listing reaches it with dynamic_cast, so the node type
// may live in a plug-in while the listing lives in the framework.

#include <map>
#include <memory>
#include <string>

#include "vurozivoze/models/parameter_registry.hpp"

namespace vz {

class SurrogateSource {
 public:
  // Out of line: the type's RTTI lives once, in the framework library, so the
  // cast from a plug-in's node finds it.
  virtual ~SurrogateSource();

  // The registry of the dataset the node trained on; null when it has none.
  virtual std::shared_ptr<ParameterRegistry> _parameter_registry() const = 0;
  // Display name by evaluation parameter id; empty when it has none.
  virtual std::map<ParameterId, std::string> _evaluation_names() const = 0;
};

}  // namespace vz
