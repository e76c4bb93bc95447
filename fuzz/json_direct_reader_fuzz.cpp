// The direct JSON reader against the exact one it stands in front of.
//
// Checks, for any input: a text the direct reader takes is taken by the
// exact reader too, with the same value, kind for kind and bit for bit.

#include <boost/json/serialize.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "core/json_direct_reader.hpp"
#include "support/json_identical.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace json = boost::json;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto direct = vz::read_json_directly(text, 31);
  if (!direct) return 0;
  try {
    const json::value exact = vz::read_json_exactly(text);
    if (!vz::testing::identical(*direct, exact)) {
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
