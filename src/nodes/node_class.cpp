#include "vurozivoze/nodes/node_class.hpp"

#include <cxxabi.h>

namespace vz {

// Walks the base classes the C++ runtime records for `type` (Itanium ABI),
// comparing type_info objects by address. A class defined in one library
// has its own type_info there, even when another library defines a class of
// the same name.
bool is_same_or_derived_type(const std::type_info& type, const std::type_info& base) {
  if (&type == &base) return true;
  if (const auto* single = dynamic_cast<const abi::__si_class_type_info*>(&type))
    return is_same_or_derived_type(*single->__base_type, base);
  if (const auto* multiple = dynamic_cast<const abi::__vmi_class_type_info*>(&type)) {
    for (unsigned i = 0; i < multiple->__base_count; ++i) {
      const auto& info = multiple->__base_info[i];
      if (info.__is_public_p() && is_same_or_derived_type(*info.__base_type, base)) return true;
    }
  }
  return false;
}

}  // namespace vz
