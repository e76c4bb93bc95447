/*
 * Pins how ParameterRegistry numbers, stores, finds and serializes parameters. Ids come from a
 * running counter, and lookups by id, name or viruvi_dbid read the same entries, so the cases add
 * a few parameters and compare what the different lookups return. The record tests send a registry
 * through JSON text and back, which has to carry the counter along with the entries so that later
 * additions do not reuse an id.
 */
#include "vurozivoze/models/parameter_registry.hpp"

#include <gtest/gtest.h>

#include "vurozivoze/core/json_reader.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz {
namespace {

constexpr auto V = ParameterType::DESIGN_VARIABLE;
constexpr auto E = ParameterType::EVALUATION;

TEST(ParameterRegistry, HandsOutConsecutiveIdsFromNextId) {
  ParameterRegistry fresh;
  EXPECT_EQ(fresh.add_parameter("a", V), 1);
  EXPECT_EQ(fresh.add_parameter("b", E), 2);
  EXPECT_EQ(fresh.add_parameter("c", V), 3);
  EXPECT_EQ(fresh.next_id(), 4);

  // The constructor argument is itself the first id handed out, so 10 gives 10 and then 11.
  ParameterRegistry from_ten(10);
  EXPECT_EQ(from_ten.add_parameter("a", V), 10);
  EXPECT_EQ(from_ten.add_parameter("b", V), 11);
}

TEST(ParameterRegistry, StoresTheArguments) {
  ParameterRegistry reg;
  const auto id = reg.add_parameter("mass", E,
                                    {.lower_bound = 1.0,
                                     .unit = "kg",
                                     .is_constraint = true,
                                     .metadata = boost::json::object{{"src", "cad"}},
                                     .viruvi_dbid = 77});
  const Parameter* p = reg.get_parameter(id);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->name, "mass");
  EXPECT_EQ(p->type, E);
  EXPECT_EQ(p->lower_bound, 1.0);
  EXPECT_FALSE(p->upper_bound);
  EXPECT_EQ(p->unit, "kg");
  EXPECT_TRUE(p->is_constraint);
  EXPECT_FALSE(p->is_objective);
  EXPECT_EQ(p->viruvi_dbid, 77);
  EXPECT_EQ(p->metadata.at("src"), "cad");
}

TEST(ParameterRegistry, LookupsReturnTheFirstMatchInRegistryOrder) {
  ParameterRegistry reg;
  const auto first = reg.add_parameter("x", V, {.viruvi_dbid = 5});
  // A repeated name and a repeated viruvi_dbid are both accepted and get a new id; neither is
  // treated as a key that must be unique.
  const auto second = reg.add_parameter("x", E, {.viruvi_dbid = 5});
  reg.add_parameter("X", V);

  ASSERT_NE(reg.get_parameter_by_name("x"), nullptr);
  // Compares addresses, so both lookups have to reach the same stored object and not merely equal
  // ones.
  EXPECT_EQ(reg.get_parameter_by_name("x"), reg.get_parameter(first));
  EXPECT_EQ(reg.get_parameter(second)->type, E);  // the twin is reachable by id only
  // Name matching is case-sensitive: "X" finds the third entry although two entries named "x" come
  // before it.
  EXPECT_EQ(reg.get_parameter_by_name("X")->type, V);
  EXPECT_EQ(reg.get_parameter_by_name("y"), nullptr);

  const ParameterEntry* by_dbid = reg.get_parameter_by_viruvi_dbid(5);
  ASSERT_NE(by_dbid, nullptr);
  EXPECT_EQ(by_dbid->id, first);
  EXPECT_EQ(reg.get_parameter_by_viruvi_dbid(6), nullptr);
}

TEST(ParameterRegistry, IdListsCountFlagsOnEvaluationsOnly) {
  ParameterRegistry reg;
  // A design variable may carry both flags, but id 1 must then show up only among the variables
  // and in neither the objective nor the constraint list.
  const auto var_flagged = reg.add_parameter("v", V, {.is_objective = true, .is_constraint = true});
  const auto both = reg.add_parameter("e1", E, {.is_objective = true, .is_constraint = true});
  const auto plain = reg.add_parameter("e2", E);
  const auto obj = reg.add_parameter("e3", E, {.is_objective = true});
  const auto var = reg.add_parameter("w", V);

  using Ids = std::vector<ParameterId>;
  EXPECT_EQ(reg.get_variable_ids(), (Ids{var_flagged, var}));
  EXPECT_EQ(reg.get_evaluation_ids(), (Ids{both, plain, obj}));
  EXPECT_EQ(reg.get_objective_ids(), (Ids{both, obj}));
  EXPECT_EQ(reg.get_constraint_ids(), (Ids{both}));
}

TEST(ParameterRegistry, UnknownIdsAreAbsentNotErrors) {
  ParameterRegistry reg;
  reg.add_parameter("v", V);
  reg.add_parameter("e", E);
  // Ids 1 and 2 are in use, so 0 and 3 lie just outside the range on either side, and -1 covers
  // negative ids.
  for (ParameterId id : {0, 3, -1}) {
    EXPECT_EQ(reg.get_parameter(id), nullptr) << id;
    EXPECT_FALSE(reg.is_variable(id)) << id;
    EXPECT_FALSE(reg.is_evaluation(id)) << id;
  }
  EXPECT_TRUE(reg.is_variable(1));
  EXPECT_FALSE(reg.is_evaluation(1));
  EXPECT_TRUE(reg.is_evaluation(2));
}

TEST(ParameterRegistryRecord, ParametersAreAnObjectKeyedById) {
  ParameterRegistry reg(7);
  reg.add_parameter("a", V, {.lower_bound = 0.0, .upper_bound = 1.0});
  reg.add_parameter("b", E, {.is_objective = true});
  const std::string text = record_to_json(reg);
  // The id appears only as the object key, not inside the entry. Starting at 7, two additions use
  // 7 and 8, which leaves next_id at 9.
  EXPECT_EQ(text, R"({"parameters":{"7":{"viruvi_dbid":null,"name":"a","type":"design_variable",)"
                  R"("lower_bound":0.0,"upper_bound":1.0,"unit":null,"description":null,)"
                  R"("is_objective":false,"is_constraint":false,"metadata":{}},)"
                  R"("8":{"viruvi_dbid":null,"name":"b","type":"evaluation","lower_bound":null,)"
                  R"("upper_bound":null,"unit":null,"description":null,"is_objective":true,)"
                  R"("is_constraint":false,"metadata":{}}},"next_id":9})");

  // Reading it back keeps ids and order, and continues from next_id.
  auto back = record_from_json<ParameterRegistry>(parse_json(text));
  ASSERT_EQ(back.parameters().size(), 2u);
  EXPECT_EQ(back.parameters()[0].id, 7);
  EXPECT_EQ(back.parameters()[1].parameter.name, "b");
  // The new id comes from the restored counter; a registry that restarted at 1 would fail here.
  EXPECT_EQ(back.add_parameter("c", V), 9);
  EXPECT_EQ(record_to_json(ParameterRegistry{}), R"({"parameters":{},"next_id":1})");
}

TEST(ParameterRegistryRecord, RejectsNonIntegerKeys) {
  try {
    // The entry is valid apart from its key, and the text has no next_id. Exactly one error is
    // expected, so leaving next_id out is not an error of its own.
    record_from_json<ParameterRegistry>(
        parse_json(R"({"parameters":{"one":{"name":"a","type":"evaluation"}}})"));
    FAIL() << "expected a validation error";
  } catch (const ValidationError& e) {
    ASSERT_EQ(e.errors().size(), 1u);
    // The location ends in the offending key as written, which lets a caller point at the bad
    // entry.
    EXPECT_EQ(location_text(e.errors()[0].loc), "parameters.one");
    EXPECT_EQ(e.errors()[0].type, "int_parsing");
  }
}

}  // namespace
}  // namespace vz
