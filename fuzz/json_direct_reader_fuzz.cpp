// The direct JSON reader against the exact one it stands in front of.
//
// Checks, for any input: a text the direct reader takes is taken by the
// exact reader too, with the same value, kind for kind and bit for bit.

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/json_direct_reader.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace {

namespace json = boost::json;

bool same_value(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::double_: {
      const double x = a.get_double(), y = b.get_double();
      return std::memcmp(&x, &y, sizeof x) == 0;
    }
    case json::kind::array: {
      const auto &x = a.get_array(), &y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!same_value(x[i], y[i])) return false;
      return true;
    }
    case json::kind::object: {
      const auto &x = a.get_object(), &y = b.get_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j)
        if (i->key() != j->key() || !same_value(i->value(), j->value())) return false;
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto direct = vz::read_json_directly(text, 31);
  if (!direct) return 0;
  try {
    const json::value exact = vz::read_json_exactly(text);
    if (!same_value(*direct, exact)) {
      std::fprintf(stderr, "values differ: direct %s, exact %s\n", json::serialize(*direct).c_str(),
                   json::serialize(exact).c_str());
      std::abort();
    }
  } catch (const vz::JsonParseError& e) {
    std::fprintf(stderr, "taken by the direct reader, refused by the exact one: %s\n", e.what());
    std::abort();
  }
  return 0;
}
