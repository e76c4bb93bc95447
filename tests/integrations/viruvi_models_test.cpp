/*
 * Checks the JSON readers and the writer for two records, the list of runs and the pool of
 * designs. Many cases go through read_both, which reads one text by the one-pass parser and by
 * parse_json plus record_from_json and expects the same verdict and equal records. Refused bodies
 * are often the accepted kDesign text with one edit, so each points at one field. Further tests
 * feed text to RecordReader in pieces, compare NumberList values, and send random numbers through
 * reading and writing without losing a bit.
 */
#include "integrations/viruvi_models.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "standin_server.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz {
namespace {

// Reads `text` both ways (one pass, and tree + record layer); they must agree.
// Returns the one-pass error text, or "" when both accept.
template <class T, class Parse>
std::string read_both(const std::string& text, Parse parse, T* out = nullptr) {
  // An empty string stands for "accepted", so this relies on each exception of the parser carrying
  // a non-empty message.
  std::string one_pass_error;
  T one_pass{};
  try {
    one_pass = parse(text);
  } catch (const std::exception& e) {
    one_pass_error = e.what();
  }
  bool tree_ok = true;
  T tree{};
  try {
    // Malformed text and a wrong record both count as a refusal here. The message is dropped, so
    // the two routes are compared on their verdict and not on their wording.
    tree = record_from_json<T>(parse_json(text));
  } catch (const std::exception&) {
    tree_ok = false;
  }
  EXPECT_EQ(one_pass_error.empty(), tree_ok) << text << "\n" << one_pass_error;
  // After a refusal one side is still a default-made T, and comparing it would only add a second,
  // misleading failure.
  if (tree_ok && one_pass_error.empty()) {
    EXPECT_TRUE(one_pass == tree) << text;
  }
  // Written after a refusal too, as a default-made T, so a variable used for several reads does
  // not keep the record of an earlier one.
  if (out) *out = one_pass;
  return one_pass_error;
}

// The design goes in as it stands, without escaping, so it has to be a complete JSON object.
std::string pool_with_design(const std::string& design) {
  return R"({"constraints":[],"design_variables":[],"evaluations":[],"designs":[)" + design + "]}";
}

// The rejection cases below search this text for exact pieces such as "limit":1, with its comma,
// so a change of spelling or member order here has to be carried over to them.
const std::string kDesign =
    R"({"constraints":[{"limit":1,"monitor":0.5,"state":"satisfied"}],"dbid":7,)"
    R"("design_variables":[0.25,3],"evaluations":[1.5],"name":"Design_7","runid":1,)"
    R"("state":"completed"})";

TEST(ViruviModels, ReadsRunListIgnoringUnknownKeysAndKeepingNumberKinds) {
  DesignRuns runs;
  const std::string text =
      R"({"runs":[{"name":"a","runid":7,"created":"2024-05-01"},)"
      R"({"extra":{"deep":[1,{"x":[null]}]},"runid":7.5,"name":"b"}],"total":2})";
  EXPECT_EQ(read_both<DesignRuns>(text, parse_design_runs, &runs), "");
  ASSERT_EQ(runs.runs.size(), 2u);
  // The spelling decides the kind: 7 is held as an integer and 7.5 as a fraction, in the same
  // field. The second run also gives runid before name, so the order of keys does not matter.
  EXPECT_TRUE(runs.runs[0].runid.is_integer());
  EXPECT_EQ(runs.runs[0].runid.integer(), 7);
  EXPECT_FALSE(runs.runs[1].runid.is_integer());
  EXPECT_EQ(runs.runs[1].runid.to_double(), 7.5);
  EXPECT_EQ(runs.runs[1].name, "b");
}

TEST(ViruviModels, ReadsAPoolAndAnEmptyPool) {
  DesignsOfRun pool;
  const std::string text =
      R"({"constraints":[{"comperator":"<=","considered":true,"dbid":3,"name":"c"}],)"
      R"("design_variables":[{"active":false,"dbid":12.9,"lower_bound":-1,"name":"x","upper_bound":2.5}],)"
      R"("evaluations":[{"dbid":4,"name":"c","objective":0.0}],"designs":[)" +
      kDesign + "]}";
  EXPECT_EQ(read_both<DesignsOfRun>(text, parse_designs_of_run, &pool), "");
  ASSERT_EQ(pool.designs.size(), 1u);
  const Design& d = pool.designs[0];
  EXPECT_EQ(d.design_variables.size(), 2u);
  EXPECT_EQ(d.design_variables[0], WireNumber(0.25));
  // Equality of WireNumber also compares the kind, so this line fails if 3 arrives as 3.0.
  EXPECT_EQ(d.design_variables[1], WireNumber(3));
  EXPECT_EQ(d.constraints[0].limit, WireNumber(1));
  // Reading keeps the fraction of an id; cutting 12.9 down to 12 is left to integral_part.
  EXPECT_EQ(pool.design_variables[0].dbid, WireNumber(12.9));
  EXPECT_FALSE(pool.evaluations[0].objective.is_nonzero());

  EXPECT_EQ(read_both<DesignsOfRun>(
                R"({"constraints":[],"design_variables":[],"designs":[],"evaluations":[]})",
                parse_designs_of_run, &pool),
            "");
  EXPECT_TRUE(pool.designs.empty());
}

// Each body is unreadable; the one-pass reader names the first offending
// field by its path.
TEST(ViruviModels, RejectsMissingNullAndWrongKindsWithTheFieldPath) {
  struct Case {
    std::string text;
    std::string path_and_message;
  };
  // Erases from the member's opening quote up to and including the comma before the next key, here
  // "dbid":7, as a whole. It needs a member that follows: for the last one the second find fails
  // and the closing brace would go too, which is why "state" is removed by replace instead.
  auto without = [](std::string design, const std::string& member) {
    const auto at = design.find("\"" + member + "\"");
    const auto end = design.find(",\"", at + 1);
    design.erase(at, end + 1 - at);
    return design;
  };
  // If the searched text is absent, find returns npos and std::string::replace throws
  // out_of_range, so an outdated pattern stops the test instead of checking an unedited design.
  auto replace = [](std::string design, const std::string& from, const std::string& to) {
    design.replace(design.find(from), from.size(), to);
    return design;
  };
  // A path joins member names and zero-based list positions with dots. In [0.25,"3"] the string is
  // the second entry, hence designs.0.design_variables.1. Putting 7 before the constraint object
  // makes the number entry 0, so the path ends in constraints.0.
  const Case cases[] = {
      {pool_with_design(without(kDesign, "dbid")), "designs.0.dbid\n  Field required"},
      {pool_with_design(replace(kDesign, R"(,"state":"completed")", "")),
       "designs.0.state\n  Field required"},
      {pool_with_design(replace(kDesign, R"("Design_7")", "null")),
       "designs.0.name\n  Input should be a valid string"},
      {pool_with_design(replace(kDesign, R"("runid":1)", R"("runid":"1")")),
       "designs.0.runid\n  Input should be a valid number"},
      {pool_with_design(replace(kDesign, "[0.25,3]", R"([0.25,"3"])")),
       "designs.0.design_variables.1\n  Input should be a valid number"},
      {pool_with_design(replace(kDesign, "[1.5]", "1.5")),
       "designs.0.evaluations\n  Input should be a valid list"},
      {pool_with_design(replace(kDesign, R"("limit":1,)", "")),
       "designs.0.constraints.0.limit\n  Field required"},
      {pool_with_design(replace(kDesign, R"({"limit")", R"(7,{"limit")")),
       "designs.0.constraints.0\n  Input should be a valid dictionary"},
      {R"({"constraints":[{"comperator":"<=","considered":1,"dbid":3,"name":"c"}],)"
       R"("design_variables":[],"designs":[],"evaluations":[]})",
       "constraints.0.considered\n  Input should be a valid boolean"},
      {R"({"constraints":[],"design_variables":[],"designs":[]})", "evaluations\n  Field required"},
      {R"([])", "Input should be a valid dictionary"},
      {R"("text")", "Input should be a valid dictionary"},
  };
  for (const auto& c : cases) {
    const std::string error = read_both<DesignsOfRun>(c.text, parse_designs_of_run);
    // A substring search, so text around the path and message is not fixed by this test.
    EXPECT_NE(error.find(c.path_and_message), std::string::npos) << c.text << "\n got: " << error;
  }
  // Text that ends early, or goes on after a complete value, is a syntax error with its own
  // exception type, and not an error of some field.
  EXPECT_THROW(parse_designs_of_run(R"({"designs": [)"), JsonParseError);
  EXPECT_THROW(parse_design_runs(R"({"runs": []} x)"), JsonParseError);
}

// A key given twice counts once, with its last value: an earlier value's
// error is forgotten, a later value's error stands, and a list given again
// starts over. Both readers agree on each.
TEST(ViruviModels, RepeatedKeyKeepsItsLastValueAndOnlyThatValuesError) {
  struct Case {
    std::string text;
    std::string error;  // "" when accepted
  };
  const std::string run = R"({"name":"a","runid":1})";
  // The 7 in the second case is forgotten once a proper list follows. In the sixth, both values of
  // runid are wrong and the error is that of "x". In the last, the inner "runs" belongs to the
  // unknown key "other" and must not clear the error of the outer list.
  const Case cases[] = {
      {R"({"runs":[{"name":"a"}],"runs":[]})", ""},
      {R"({"runs":7,"runs":[)" + run + "]}", ""},
      {R"({"runs":[{"name":5,"name":"b","runid":2}]})", ""},
      {R"({"runs":[)" + run + "," + run + R"(],"runs":[)" + run + "]}", ""},
      {R"({"runs":[],"runs":[{"name":"a"}]})", "runs.0.runid\n  Field required"},
      {R"({"runs":[{"name":"a","runid":[1,{}],"runid":"x"}]})",
       "runs.0.runid\n  Input should be a valid number"},
      {R"({"runs":[1,{"x":[{}]}],"other":{"runs":[]}})",
       "runs.0\n  Input should be a valid dictionary"},
  };
  for (const auto& c : cases) {
    DesignRuns runs;
    const std::string error = read_both<DesignRuns>(c.text, parse_design_runs, &runs);
    if (c.error.empty()) {
      EXPECT_EQ(error, "") << c.text;
    } else {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n got: " << error;
    }
  }
  // The loop above compares only errors. Here the content counts: two runs followed by a list of
  // one must leave one run, not three.
  DesignRuns runs;
  read_both<DesignRuns>(R"({"runs":[)" + run + "," + run + R"(],"runs":[)" + run + "]}",
                        parse_design_runs, &runs);
  EXPECT_EQ(runs.runs.size(), 1u);
}

TEST(ViruviModels, WritesKeysInDeclarationOrderKeepingNumberKinds) {
  DesignsOfRun pool;
  pool.constraints.push_back({"<=", true, WireNumber(3), "c"});
  pool.design_variables.push_back({true, WireNumber(1), WireNumber(0.0), "x", WireNumber(2)});
  pool.evaluations.push_back({WireNumber(2), "f", WireNumber(1)});
  Design d;
  d.constraints.push_back({WireNumber(1.0), WireNumber(0.5), "satisfied"});
  d.dbid = WireNumber(5);
  d.design_variables = NumberList{WireNumber(0.5), WireNumber(-3)};
  d.evaluations = NumberList{WireNumber(1e-05)};
  d.name = "Design_5";
  d.runid = WireNumber(1);
  d.state = "completed";
  pool.designs.push_back(d);
  // The kinds show in the text: the integer 2 stays 2, while the fractions 1.0 and 0.0 keep their
  // decimal point.
  EXPECT_EQ(
      record_to_json(pool),
      R"({"constraints":[{"comperator":"<=","considered":true,"dbid":3,"name":"c"}],)"
      R"("design_variables":[{"active":true,"dbid":1,"lower_bound":0.0,"name":"x","upper_bound":2}],)"
      R"("designs":[{"constraints":[{"limit":1.0,"monitor":0.5,"state":"satisfied"}],"dbid":5,)"
      R"("design_variables":[0.5,-3],"evaluations":[1e-05],"name":"Design_5","runid":1,)"
      R"("state":"completed"}],"evaluations":[{"dbid":2,"name":"f","objective":1}]})");
}

TEST(ViruviModels, NumberListKeepsEachEntrysKindAndExactIntegers) {
  DesignsOfRun pool;
  // 9007199254740993 is 2^53 + 1, which would come back as ...992 if it passed through a double.
  // 18446744073709551615 is 2^64 - 1, and its nearest double is 2^64.
  const std::string text = pool_with_design(
      R"({"constraints":[],"dbid":1,"name":"d","runid":1,"state":"s","evaluations":[],)"
      R"("design_variables":[1,2.5,-3,1e300,9007199254740993,18446744073709551615,0.0]})");
  EXPECT_EQ(read_both<DesignsOfRun>(text, parse_designs_of_run, &pool), "");
  const NumberList& v = pool.designs.at(0).design_variables;
  ASSERT_EQ(v.size(), 7u);
  EXPECT_EQ(v[0], WireNumber(1));
  EXPECT_EQ(v[1], WireNumber(2.5));
  EXPECT_EQ(v[2], WireNumber(-3));
  EXPECT_EQ(v[3], WireNumber(1e300));
  EXPECT_EQ(v[4].integer(), 9007199254740993);          // not representable as a double
  EXPECT_EQ(v[5], WireNumber(18446744073709551615.0));  // beyond int64: held as a fraction
  EXPECT_EQ(v[6], WireNumber(0.0));
  EXPECT_NE(v[6], WireNumber(0));
  EXPECT_EQ(v.doubles()[2], -3.0);

  // Copies keep the integral entries and are their own; comparison tells an
  // integer from the equal fraction, and a cleared list equals a new one.
  NumberList copy = v;
  EXPECT_EQ(copy, v);
  EXPECT_EQ(copy[4].integer(), 9007199254740993);
  NumberList assigned{WireNumber(0.5)};
  // The target already holds a fraction, so assignment has to replace both its values and its
  // kinds.
  assigned = v;
  EXPECT_EQ(assigned, v);
  copy.push_integer(7);
  EXPECT_NE(copy, v);
  EXPECT_EQ(v.size(), 7u);
  EXPECT_NE((NumberList{WireNumber(1)}), (NumberList{WireNumber(1.0)}));
  EXPECT_EQ((NumberList{WireNumber(1.0)}), (NumberList{WireNumber(1.0)}));
  copy.clear();
  EXPECT_EQ(copy, NumberList{});
  // Entry 0 held the integer 1 before clear(). If its kind were left behind, this fraction would
  // read as an integer.
  copy.push_fraction(2.0);
  EXPECT_EQ(copy, (NumberList{WireNumber(2.0)}));
}

TEST(ViruviModels, IntegralPartTruncatesTowardZeroAndRefusesWhatDoesNotFit) {
  EXPECT_EQ(WireNumber(12.9).integral_part(), 12);
  EXPECT_EQ(WireNumber(-12.9).integral_part(), -12);
  EXPECT_EQ(WireNumber(-7).integral_part(), -7);
  // The largest int64 is about 9.22e18. Converting 1e19 or NaN to an integer is undefined
  // behaviour in C++, so both have to be refused before any cast.
  EXPECT_THROW(WireNumber(1e19).integral_part(), InvalidArgument);
  EXPECT_THROW(WireNumber(std::nan("")).integral_part(), InvalidArgument);
}

// A pool of random 17-significant-digit values arrives bit for bit, and
// writing it back and reading again changes nothing.
// Fed piece by piece, at any split (inside keys, escaped strings and
// numbers), the reader gives the records and the failures of the one-shot
// reader: the same records, the same first offending field, the same byte.
TEST(ViruviModels, ReadingPieceByPieceAgreesWithReadingTheWhole) {
  std::string pool = standin::pool_json(2).value();
  // An escaped name and an unknown nested key, so that pieces split those too.
  pool.insert(1, R"("note\u0020key":{"deep":[1.5e-3,"a\"b",{"x":null}]},)");
  const std::string design_name = R"("name":"Design_2000")";
  pool.replace(pool.find(design_name), design_name.size(), R"("name":"Design_\u00e9\n2000")");
  const std::string missing_state = [&] {
    std::string text = pool;
    const std::string state = R"(,"state":"completed")";
    // The inner find stops at the first match; starting one character later makes the outer find
    // land on the second.
    text.erase(text.find(state, text.find(state) + 1), state.size());  // the second design's
    return text;
  }();

  const std::vector<std::pair<std::string, std::string>> texts = {
      {"pool", pool},
      {"run list", standin::run_list_json()},
      {"second design without state", missing_state},
      {"cut short", pool.substr(0, pool.size() / 2)},
      {"data after the value", pool + " {}"},
      {"top-level array", "[1,2]"},
  };
  for (const auto& [label, text] : texts) {
    const bool is_runs = label == "run list";
    std::string whole_error;
    DesignsOfRun whole_pool;
    DesignRuns whole_runs;
    try {
      if (is_runs)
        whole_runs = parse_design_runs(text);
      else
        whole_pool = parse_designs_of_run(text);
    } catch (const std::exception& e) {
      whole_error = e.what();
    }
    // One byte at a time cuts every token at every place, 3 and 7 move the cuts around, and 4096
    // gives large pieces or the whole text at once.
    for (std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{7}, std::size_t{4096}}) {
      // The size handed to the constructor must not affect the result, whether it is exact or
      // zero.
      for (const std::size_t expected : {text.size(), std::size_t{0}}) {
        std::string error;
        try {
          auto feed = [&](auto& reader) {
            // substr shortens the last piece by itself. An error may come out of write or, for
            // text that is cut short, only once finish says that nothing follows; the surrounding
            // try takes both.
            for (std::size_t at = 0; at < text.size(); at += piece)
              reader.write(std::string_view(text).substr(at, piece));
            return reader.finish();
          };
          if (is_runs) {
            RecordReader<DesignRuns> reader(expected);
            EXPECT_TRUE(feed(reader) == whole_runs) << label << " in pieces of " << piece;
          } else {
            RecordReader<DesignsOfRun> reader(expected);
            EXPECT_TRUE(feed(reader) == whole_pool) << label << " in pieces of " << piece;
          }
        } catch (const std::exception& e) {
          error = e.what();
        }
        // The complete messages are compared, so the named field and the reported position have to
        // match as well.
        EXPECT_EQ(error, whole_error) << label << " in pieces of " << piece;
      }
    }
  }
}

TEST(ViruviModels, RandomSeventeenDigitPoolRoundTripsBitForBit) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(1.0, 10.0);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::vector<double> expected;
  std::string text = R"({"constraints":[],"design_variables":[],"evaluations":[],"designs":[)";
  for (int d = 0; d < 500; ++d) {
    if (d) text += ',';
    text += R"({"constraints":[],"dbid":)" + std::to_string(d) +
            R"(,"name":"n","runid":1,"state":"s","evaluations":[],"design_variables":[)";
    for (int i = 0; i < 40; ++i) {
      char buf[40];
      const double sign = (rng() & 1) ? -1.0 : 1.0;
      // One digit before the point and sixteen after it make 17 significant digits, enough to
      // identify a double. The longest form, such as -1.2345678901234567e-30, has 23 characters
      // and fits the buffer.
      std::snprintf(buf, sizeof buf, "%.16e", sign * mantissa(rng) * std::pow(10.0, exponent(rng)));
      double value;
      std::sscanf(buf, "%lf", &value);  // the correctly rounded value of the text
      expected.push_back(value);
      if (i) text += ',';
      text += buf;
    }
    text += "]}";
  }
  text += "]}";

  auto check = [&](const DesignsOfRun& pool) {
    std::size_t k = 0;
    for (const auto& design : pool.designs)
      for (double got : design.design_variables.doubles()) {
        // Comparing bytes allows no tolerance, so an error in the last bit fails.
        ASSERT_EQ(std::memcmp(&got, &expected[k], sizeof got), 0) << k;
        ++k;
      }
    // Catches values lost at the end: 500 designs of 40 numbers make 20000.
    EXPECT_EQ(k, expected.size());
  };
  const DesignsOfRun pool = parse_designs_of_run(text);
  check(pool);
  // This second pass also tests the writer, which has to print enough digits for each value to be
  // read back exactly.
  check(parse_designs_of_run(record_to_json(pool)));
}

}  // namespace
}  // namespace vz
