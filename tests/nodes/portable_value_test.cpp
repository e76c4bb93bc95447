// The portable form of node values: exact round trips of every kind, a
// plug-in's own type through real discovery, and damaged streams refused.
#include "vurozivoze/nodes/portable_value.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <boost/asio/io_context.hpp>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <span>

#include "nodes/registry.hpp"
#include "support/run_coroutine.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace vz {
namespace {

namespace fs = std::filesystem;

// Writes sample values to files and to memory, reads them back and compares both sides bit by bit,
// then damages written bytes and checks the error. sample_registry and sample_dataset make the
// inputs, tagged_value gets one from a plug-in node, and expect_identical walks two values side by
// side. The two parameterised suites draw their cases from tables of names and functions.
// plugins() is shared state: a plug-in's value needs the codecs of that registry for both writing
// and reading. VZ_BUILD_DIR must be set, as the path is built straight from it.
fs::path plugin_roots() { return fs::path(std::getenv("VZ_BUILD_DIR")) / "tests" / "plugin_roots"; }

// Neither 0.1 nor 2.0 / 3.0 has an exact binary form, so a bound written with too few digits would
// come back changed.
std::shared_ptr<ParameterRegistry> sample_registry() {
  auto reg = std::make_shared<ParameterRegistry>();
  reg->add_parameter("length", ParameterType::DESIGN_VARIABLE,
                     {.lower_bound = 0.1, .upper_bound = 2.0 / 3.0, .unit = "m"});
  reg->add_parameter("drag", ParameterType::EVALUATION,
                     {.is_objective = true,
                      .metadata = boost::json::object{{"source", "wind tunnel"}, {"run", 7}}});
  return reg;
}

// Each row holds its number, a fraction and a subnormal: row 0 is 1, about 0.0333 and 2^-1074. Row
// 1 has NaN for the fraction and row 2 has -0.0 for the subnormal, so a caller needs at least
// three rows to cover both. Zero rows give an empty matrix that still has three columns.
std::shared_ptr<const DataSet> sample_dataset(std::shared_ptr<ParameterRegistry> reg,
                                              std::string name, std::size_t rows) {
  std::vector<double> values;
  for (std::size_t r = 0; r < rows; ++r) {
    values.push_back(static_cast<double>(r + 1));
    values.push_back(r == 1 ? std::numeric_limits<double>::quiet_NaN() : 0.1 * (r + 1) / 3.0);
    values.push_back(r == 2 ? -0.0 : std::ldexp(1.0, -1074) * (r + 1));  // subnormals
  }
  return std::make_shared<const DataSet>(
      DataSetInit{.name = std::move(name),
                  .description = "wing \xc3\xa9tude",
                  .created_date = Timestamp(Timestamp::duration(1714572202153001)),
                  .updated_date = Timestamp(Timestamp::duration(1714572299000000)),
                  .data = DataArray::matrix(rows, 3, std::move(values)),
                  .column_ids = {0, 1, 2},
                  .registry = std::move(reg)});
}

// Discovers the test plug-ins whose value types the table uses.
const NodeRegistry& plugins() {
  // The lambda runs once, on the first call, so the tests read the same loaded plug-ins and the
  // reference stays valid until the program ends.
  static const NodeRegistry registry = [] {
    NodeRegistry r;
    discover_nodes(r, plugin_roots() / "workers", "");
    return r;
  }();
  return registry;
}

// The test plug-in's own value, made by running its node.
NodeValue tagged_value(double x) {
  auto node = plugins().create_node("worker_tagged", "n1", boost::json::object{{"name", "t"}});
  boost::asio::io_context io;
  InputMap in;
  in.insert_or_assign("value", NodeValue(x));
  OutputsPtr out = testing::run(io, node->execute(std::move(in)));
  return out->at("output").data;
}

std::string json_of(const NodeValue& v) {
  std::string out;
  JsonWriter w(out, JsonStyle::Canonical);
  write_node_value(w, v);
  return out;
}

// Equal bit for bit: the kinds, every double's bits, datasets' fields and
// registries, and the JSON each value answers with.
void expect_identical(const NodeValue& a, const NodeValue& b) {
  // A mismatch of kinds must stop here: the branches below dereference what b gives for the kind
  // found in a. An ASSERT leaves only this call, so in a nested value the caller goes on to the
  // next element.
  ASSERT_EQ(kind_name(a), kind_name(b));
  // Null, booleans, integers, text, parameters and plug-in values have no branch below; for them
  // the kind and this JSON are the whole comparison.
  EXPECT_EQ(json_of(a), json_of(b));
  if (const auto* x = a.get_if<double>()) {
    // Compared as integers because == is false for two NaNs and true for 0.0 against -0.0.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(*x), std::bit_cast<std::uint64_t>(*b.get_if<double>()));
  }
  if (const auto* x = a.as_list()) {
    ASSERT_EQ(x->size(), b.as_list()->size());
    for (std::size_t i = 0; i < x->size(); ++i) expect_identical((*x)[i], (*b.as_list())[i]);
  }
  if (const auto* x = a.as_dict()) {
    ASSERT_EQ(x->size(), b.as_dict()->size());
    for (std::size_t i = 0; i < x->size(); ++i) {
      // Entries are matched by position and not looked up by key, so a changed insertion order
      // fails.
      EXPECT_EQ((*x)[i].first, (*b.as_dict())[i].first);
      expect_identical((*x)[i].second, (*b.as_dict())[i].second);
    }
  }
  if (const DataSet* x = a.as_dataset()) {
    const DataSet* y = b.as_dataset();
    EXPECT_EQ(x->name(), y->name());
    EXPECT_EQ(x->description(), y->description());
    EXPECT_EQ(x->created_date(), y->created_date());
    EXPECT_EQ(x->updated_date(), y->updated_date());
    EXPECT_EQ(x->column_ids(), y->column_ids());
    // The registry read back may be another object, so its content is compared and not its
    // address.
    EXPECT_EQ(record_to_json(*x->registry()), record_to_json(*y->registry()));
    ASSERT_EQ(x->raw_bytes().size(), y->raw_bytes().size());
    // sample_dataset puts a NaN in row 1, so comparing doubles would fail on equal data; bytes
    // also tell -0.0 from 0.0.
    EXPECT_TRUE(std::ranges::equal(x->raw_bytes(), y->raw_bytes()));
  }
  if (const auto* x = a.get_if<std::shared_ptr<const DataArray>>()) {
    const auto& y = *b.get_if<std::shared_ptr<const DataArray>>();
    EXPECT_EQ((*x)->shape, y->shape);
    ASSERT_EQ((*x)->values.size(), y->values.size());
    EXPECT_TRUE(std::ranges::equal(std::as_bytes(std::span((*x)->values)),
                                   std::as_bytes(std::span(y->values))));
  }
}

// make is called inside the test body, so plug-in discovery and value building wait until the case
// runs. name becomes both the test's suffix and part of a file name, so it must be unique and use
// only letters, digits and underscores.
struct RoundTripCase {
  const char* name;
  std::function<NodeValue()> make;
};

class PortableRoundTrip : public ::testing::TestWithParam<RoundTripCase> {};

TEST_P(PortableRoundTrip, IsExactThroughAFileAndThroughMemory) {
  const NodeValue original = GetParam().make();
  const ValueTypeCodecs& codecs = plugins().value_codecs();

  const fs::path file = fs::temp_directory_path() /
                        ("vz_portable_" + std::to_string(::getpid()) + "_" + GetParam().name);
  save_portable_value(file, original, &codecs);
  const NodeValue from_file = load_portable_value(file, &codecs);
  fs::remove(file);
  expect_identical(original, from_file);

  std::string bytes;
  PortableWriter w(bytes, PortableContent::Value, &codecs);
  w.value(original);
  // finish() must come before the reader takes bytes: w still exists at that point, so nothing can
  // be left to its destructor.
  w.finish();
  PortableReader r(bytes, "memory", PortableContent::Value, &codecs);
  const NodeValue from_memory = r.value();
  r.finish();
  expect_identical(original, from_memory);
}

// A quiet NaN whose low bits are 0x123. Anything that rewrites NaNs in one standard form, such as
// 0x7ff8000000000000, would lose them, and only a comparison of bits shows that.
const double kNaNWithPayload = std::bit_cast<double>(std::uint64_t{0x7ff8000000000123});

// The text case gives its length by hand: a, NUL, b, space, three bytes of the euro sign, space
// and "q" make 11, and 12 takes in the literal's own final NUL. The value thus has a zero byte
// inside and one at its end; a length above 12 would read past the literal.
INSTANTIATE_TEST_SUITE_P(
    EveryKind, PortableRoundTrip,
    ::testing::Values(
        RoundTripCase{"null", [] { return NodeValue(); }},
        RoundTripCase{"false", [] { return NodeValue(false); }},
        RoundTripCase{"true", [] { return NodeValue(true); }},
        RoundTripCase{"int", [] { return NodeValue(std::numeric_limits<std::int64_t>::min()); }},
        RoundTripCase{"float", [] { return NodeValue(0.1 + 0.2); }},
        RoundTripCase{"negative_zero", [] { return NodeValue(-0.0); }},
        RoundTripCase{"nan_payload", [] { return NodeValue(kNaNWithPayload); }},
        RoundTripCase{"infinity", [] { return NodeValue(-HUGE_VAL); }},
        RoundTripCase{"text", [] { return NodeValue(std::string("a\0b \xe2\x82\xac \"q\"", 12)); }},
        RoundTripCase{"empty_text", [] { return NodeValue(std::string()); }},
        RoundTripCase{
            "list",
            [] {
              return NodeValue(NodeValue::List{1, 2.5, "x", NodeValue(), NodeValue::List{true}});
            }},
        RoundTripCase{"dict_in_insertion_order",
                      [] {
                        return NodeValue(NodeValue::Dict{
                            {"z", 1}, {"a", NodeValue::List{}}, {"m", NodeValue::Dict{}}});
                      }},
        RoundTripCase{"parameter",
                      [] {
                        // The parameter is copied into an object of its own, since reg ends with
                        // this lambda.
                        auto reg = sample_registry();
                        return NodeValue(std::make_shared<const Parameter>(*reg->get_parameter(1)));
                      }},
        RoundTripCase{"array_3d",
                      [] {
                        return NodeValue(std::make_shared<const DataArray>(
                            std::vector<std::size_t>{2, 1, 3},
                            std::vector<double>{1, -0.0, kNaNWithPayload, 1e308, 5e-324, 6}));
                      }},
        RoundTripCase{"dataset",
                      [] { return NodeValue(sample_dataset(sample_registry(), "d", 5)); }},
        RoundTripCase{"empty_dataset",
                      [] { return NodeValue(sample_dataset(sample_registry(), "e", 0)); }},
        RoundTripCase{"datasets_sharing_a_registry",
                      [] {
                        auto reg = sample_registry();
                        return NodeValue(NodeValue::List{NodeValue(sample_dataset(reg, "a", 4)),
                                                         NodeValue(sample_dataset(reg, "b", 2))});
                      }},
        RoundTripCase{"plugin_value", [] { return tagged_value(7.0); }},
        RoundTripCase{"plugin_value_in_dict",
                      [] {
                        return NodeValue(NodeValue::Dict{{"v", tagged_value(-1.5)}});
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortableForm, DatasetsThatShareARegistryShareItAgainWhenRead) {
  auto reg = sample_registry();
  std::string bytes;
  PortableWriter w(bytes, PortableContent::Value);
  w.value(NodeValue::List{NodeValue(sample_dataset(reg, "a", 3)),
                          NodeValue(sample_dataset(reg, "b", 3))});
  w.finish();
  PortableReader r(bytes, "memory", PortableContent::Value);
  const NodeValue back = r.value();
  r.finish();
  // Compares addresses, not content. expect_identical would accept two equal copies of the
  // registry, so it cannot see whether the sharing was kept.
  EXPECT_EQ((*back.as_list())[0].as_dataset()->registry(),
            (*back.as_list())[1].as_dataset()->registry());
}

TEST(PortableForm, AMatrixStartsOnAnEightByteBoundary) {
  std::string bytes;
  PortableWriter w(bytes, PortableContent::Value);
  w.value(NodeValue(sample_dataset(sample_registry(), "odd name", 4)));
  w.finish();
  // A second dataset built from the same arguments has the same bytes, which makes it the search
  // pattern: 4 rows of 3 doubles, 96 bytes. The offset counts from the start of the stream and is
  // not a memory address.
  const auto ds = sample_dataset(sample_registry(), "odd name", 4);
  const auto found = bytes.find(
      std::string_view(reinterpret_cast<const char*>(ds->raw_data()), ds->raw_bytes().size()));
  ASSERT_NE(found, std::string::npos);
  EXPECT_EQ(found % 8, 0u);
}

struct Meta : NodeMetadataOf<Meta> {
  std::int64_t rows_removed = 3;
  static constexpr std::string_view record_name = "Meta";
  static auto record_fields() {
    return std::tuple_cat(NodeMetadataBase::record_fields(),
                          std::tuple{field(&Meta::rows_removed, "rows_removed")});
  }
};

TEST(PortableForm, OutputsKeepTheirMetadataAndTimes) {
  NodeOutputs outputs;
  outputs.insert_or_assign("output",
                           NodeOutput{.data = NodeValue(sample_dataset(sample_registry(), "d", 2)),
                                      .metadata = std::make_shared<const Meta>()});
  outputs.insert_or_assign("count", NodeOutput{.data = NodeValue(2)});
  const fs::path file = fs::temp_directory_path() / ("vz_outputs_" + std::to_string(::getpid()));
  save_portable_outputs(file, outputs);
  const NodeOutputs back = load_portable_outputs(file);
  fs::remove(file);

  ASSERT_EQ(back.size(), 2u);
  for (const auto& [key, output] : outputs) {
    const NodeOutput& b = back.at(key);
    std::string want, got;
    JsonWriter ww(want, JsonStyle::Compact), wg(got, JsonStyle::Compact);
    output.write_json(ww);
    b.write_json(wg);
    EXPECT_EQ(want, got) << key;
    EXPECT_EQ(output.created_at, b.created_at);
  }
  // The metadata is asked for its type name and time through the base type; no step here expects a
  // Meta object back.
  EXPECT_EQ(back.at("output").metadata->metadata_type_name(), "Meta");
  EXPECT_EQ(back.at("output").metadata->created_at, outputs.at("output").metadata->created_at);
}

// Damage done to a written file, and the error its reading must end with.
struct DamageCase {
  const char* name;
  std::function<void(std::string&)> damage;
  const char* message;
};

class PortableDamage : public ::testing::TestWithParam<DamageCase> {};

TEST_P(PortableDamage, IsRefusedWithAClearError) {
  const fs::path file =
      fs::temp_directory_path() / ("vz_damage_" + std::to_string(::getpid()) + GetParam().name);
  // Fifty rows of three doubles make 1200 bytes of matrix, so the file is long enough that cutting
  // 20 bytes off cannot underflow its length.
  save_portable_value(file, NodeValue(NodeValue::List{
                                NodeValue(sample_dataset(sample_registry(), "d", 50)), "tail"}));
  std::string bytes;
  {
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  GetParam().damage(bytes);
  {
    // The file must shrink to the new length, or old content would stay behind the shortened
    // cases. Leaving the block closes and flushes it before it is loaded.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  try {
    load_portable_value(file);
    ADD_FAILURE() << "a damaged file was read";
  } catch (const PortableFormatError& e) {
    EXPECT_EQ(e.message(), "Value file '" + file.string() + "' " + GetParam().message);
  }
  fs::remove(file);
}

// Each case expects the checksum message, even the empty file and the one with a wrong first byte,
// so the checksum has to be judged before the rest of the stream. XOR with a nonzero mask changes
// a byte whatever it was.
INSTANTIATE_TEST_SUITE_P(
    Files, PortableDamage,
    ::testing::Values(
        DamageCase{"matrix_bit", [](std::string& b) { b[b.size() / 2] ^= 0x10; },
                   "is damaged: checksum mismatch"},
        DamageCase{"length", [](std::string& b) { b[9] ^= 0x7f; }, "is damaged: checksum mismatch"},
        DamageCase{"truncated", [](std::string& b) { b.resize(b.size() - 20); },
                   "is damaged: checksum mismatch"},
        DamageCase{"not_a_stream", [](std::string& b) { b[0] = 'X'; },
                   "is damaged: checksum mismatch"},
        DamageCase{"empty", [](std::string& b) { b.clear(); }, "is damaged: checksum mismatch"},
        DamageCase{"checksum", [](std::string& b) { b[b.size() - 1] ^= 1; },
                   "is damaged: checksum mismatch"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(PortableForm, RefusesAnotherFormatVersionAndUnknownValueTypes) {
  std::string bytes;
  {
    PortableWriter w(bytes, PortableContent::Value, &plugins().value_codecs());
    w.value(tagged_value(1.0));
    w.finish();
  }
  try {
    // Without codecs the reader cannot build a TaggedValue. The error still names the type, so the
    // name has to be in the stream itself.
    PortableReader r(bytes, "stream", PortableContent::Value);
    r.value();
    ADD_FAILURE();
  } catch (const PortableFormatError& e) {
    EXPECT_EQ(e.message(),
              "stream holds a value of type 'TaggedValue', which no loaded plug-in reads");
  }
  // Overwrites the version in the shared buffer, so the check above must be done with it by now.
  // This time the constructor alone must throw, as value() is not called.
  bytes[4] = 9;
  try {
    PortableReader r(bytes, "stream", PortableContent::Value);
    ADD_FAILURE();
  } catch (const PortableFormatError& e) {
    EXPECT_EQ(e.message(), "stream has format version 9; this service reads version 1");
  }
  // A value type without a codec cannot be written at all.
  std::string out;
  PortableWriter w(out, PortableContent::Value);
  EXPECT_THROW(w.value(tagged_value(1.0)), PortableFormatError);
}

// Keys downstream of a dataset list hold the datasets' content only: the same
// data read again later (new dates) gives the same fingerprint.
TEST(Fingerprint, DatasetsInAListCountByContentNotByDate) {
  auto reg = sample_registry();
  const auto make = [&](std::string name, std::int64_t micros) {
    return NodeValue(NodeValue::List{NodeValue(std::make_shared<const DataSet>(
        DataSetInit{.name = std::move(name),
                    .created_date = Timestamp(Timestamp::duration(micros)),
                    .updated_date = Timestamp(Timestamp::duration(micros)),
                    .data = DataArray::matrix(2, 2, {1, 0.5, 2, 0.25}),
                    .column_ids = {0, 1},
                    .registry = reg}))});
  };
  EXPECT_EQ(input_fingerprint(make("d", 1)), input_fingerprint(make("d", 2000000)));
  // Guards the check above, which a fingerprint that ignored datasets altogether would pass. It
  // also shows that the name counts as content.
  EXPECT_NE(input_fingerprint(make("d", 1)), input_fingerprint(make("renamed", 1)));
}

}  // namespace
}  // namespace vz
