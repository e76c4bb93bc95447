// A design study through the real server: a Latin hypercube over Branin's
// box, evaluated here and sent back through the file input's streamed
// upload, the Pareto front of its two objectives, written by the dataset
// export and saved through its download route; and a search that models
// the evaluated designs and proposes the next ones, round after round.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <set>
#include <sstream>
#include <thread>

#include "service_test.hpp"
#include "support/http_test_client.hpp"

namespace vz::testing {
namespace {

namespace fs = std::filesystem;

// The first objective, with its usual constants. At x1 = pi and x2 = 2.275 the square vanishes and
// the cosine is -1, which leaves 10 * t, about 0.398, the function's minimum.
double branin(double x1, double x2) {
  constexpr double pi = std::numbers::pi;
  const double b = 5.1 / (4 * pi * pi), c = 5 / pi, t = 1 / (8 * pi);
  const double u = x2 - b * x1 * x1 + c * x1 - 6;
  return u * u + 10 * (1 - t) * std::cos(x1) + 10;
}

class DesignLoopTest : public ServiceTest {
 protected:
  // The directories and the environment variable are in place before the base class sets up, so
  // whatever it starts can already read them. The process id in the name keeps test processes
  // running side by side apart.
  static void SetUpTestSuite() {
    root_ =
        new fs::path(fs::temp_directory_path() / ("vz_design_loop_" + std::to_string(::getpid())));
    // A process id can come round again, so leftovers under the same name are cleared first.
    fs::remove_all(*root_);
    fs::create_directories(*root_ / "data");
    ::setenv("VUROZIVOZE_DATA_DIR", (*root_ / "data").c_str(), 1);
    ServiceTest::SetUpTestSuite();
  }
  // Undoes the set-up in reverse: the base class goes first, while its data directory still
  // exists, and the path is freed only after the removal that needs it.
  static void TearDownTestSuite() {
    ServiceTest::TearDownTestSuite();
    ::unsetenv("VUROZIVOZE_DATA_DIR");
    fs::remove_all(*root_);
    delete root_;
  }
  static std::string node(const std::string& wf, const std::string& type,
                          const std::string& config) {
    const std::string id = add_node(wf, type, config);
    // Node ids come from the clock: the next node must not share this one's.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return id;
  }
  // Always takes the source's "output". A failed assertion leaves only this helper, so the calling
  // test carries on with the connection missing.
  static void connect(const std::string& wf, const std::string& from, const std::string& to,
                      const std::string& input) {
    const auto r = call("POST", "/workflows/" + wf + "/connections",
                        R"({"source_node_id":")" + from +
                            R"(","source_output_key":"output","target_node_id":")" + to +
                            R"(","target_input_key":")" + input + R"("})");
    ASSERT_EQ(r.status, 201) << r.body;
  }
  // Binary mode keeps line ends as they are, which the byte comparison with the download needs. A
  // file that cannot be opened reads as empty text.
  static std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  static std::string download(const std::string& wf, const std::string& id) {
    return "/workflows/" + wf + "/dataset_export/" + id + "/download";
  }

  static inline fs::path* root_ = nullptr;
};

// The plan node is connected to nothing: the test itself evaluates the designs and hands them to
// the file input, which feeds the Pareto filter and the export.
TEST_F(DesignLoopTest, SampledDesignsEvaluatedAndUploadedComeBackAsTheirParetoFront) {
  const std::string wf = create("/workflows/", R"({"name":"branin study"})", "workflow_id");
  const std::string doe =
      node(wf, "doe_sampler",
           R"({"name":"plan","method":"latin_hypercube","n_samples":12,"seed":3,"variables":[)"
           R"({"name":"x1","lower":-5,"upper":10},{"name":"x2","lower":0,"upper":15}]})");
  // The path names a file that does not exist yet; the upload further down creates it under the
  // same name.
  const std::string input = node(wf, "file_input",
                                 R"({"name":"evaluated","file_path":"uploads/branin.csv",)"
                                 R"("design_variables":["x1","x2"],"objectives":["f","g"]})");
  const std::string front = node(wf, "pareto_filter", R"({"name":"front"})");
  const std::string out =
      node(wf, "dataset_export", R"({"name":"export","file_path":"results/front.csv"})");
  connect(wf, input, front, "dataset");
  connect(wf, front, out, "dataset");

  // Nothing to download before the export has run.
  auto r = call("GET", download(wf, out));
  EXPECT_EQ(r.status, 404) << r.body;

  // The plan alone: 12 designs in the box, one in each twelfth of each range.
  r = call("POST", "/workflows/" + wf + "/nodes/" + doe + "/execute");
  ASSERT_EQ(r.status, 200) << r.body;
  r = call("GET", "/workflows/" + wf + "/nodes/" + doe + "/outputs?output_key=output");
  ASSERT_EQ(r.status, 200) << r.body;
  const Json plan = json(r);
  const Json& rows = plan.at("data").at("data");
  ASSERT_EQ(rows.as_array().size(), 12u);
  std::set<int> strata1, strata2;
  std::string csv = "design_id,x1,x2,f,g\n";
  struct Design {
    std::int64_t id;
    double f, g;
  };
  std::vector<Design> designs;
  for (const Json& row : rows.as_array()) {
    const auto& v = row.as_array();
    const double x1 = v[1].to_number<double>(), x2 = v[2].to_number<double>();
    // Both ranges are 15 wide, so this maps each to strata 0 to 11: x1 = -5 gives 0 and x1 = 2.5
    // gives 6. Twelve rows with twelve different strata mean exactly one design in each.
    strata1.insert(static_cast<int>((x1 + 5) / 15 * 12));
    strata2.insert(static_cast<int>(x2 / 15 * 12));
    // The second objective grows away from the corner (-5, 0), where the first is about 308, far
    // above its minimum. The two pull apart, so the front should hold more than one design.
    designs.push_back({v[0].to_number<std::int64_t>(), branin(x1, x2), (x1 + 5) + x2});
    char line[160];
    // Seventeen significant digits let each double be read back exactly. The longest line, with a
    // 20-character id and four numbers of 24, still fits the buffer.
    std::snprintf(line, sizeof line, "%lld,%.17g,%.17g,%.17g,%.17g\n",
                  static_cast<long long>(designs.back().id), x1, x2, designs.back().f,
                  designs.back().g);
    csv += line;
  }
  EXPECT_EQ(strata1.size(), 12u);
  EXPECT_EQ(strata2.size(), 12u);

  // The evaluations go back through the streamed upload.
  r = service_->call(
      "POST", "/workflows/" + wf + "/file_input/" + input + "/upload-stream?file_name=branin.csv",
      csv);
  ASSERT_EQ(r.status, 200) << r.body;

  r = call("POST", "/workflows/" + wf + "/execute");
  ASSERT_EQ(r.status, 200) << r.body;
  ASSERT_EQ(json(r).at("status"), "completed") << r.body;

  // The designs no other design beats in both f and g.
  std::set<std::int64_t> want;
  // A design is dominated when another is no worse in both objectives and better in at least one.
  // The strict part keeps a design from dominating itself, and equal designs from removing each
  // other. With (f, g) of (1, 5) and (2, 5), only the first stays.
  for (const Design& a : designs) {
    bool dominated = false;
    for (const Design& b : designs)
      dominated = dominated || (b.f <= a.f && b.g <= a.g && (b.f < a.f || b.g < a.g));
    if (!dominated) want.insert(a.id);
  }

  r = call("GET", download(wf, out));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("content-type"), "text/csv; charset=utf-8");
  // The file name comes without its directory, once quoted and once in the extended UTF-8 form.
  EXPECT_EQ(r.header("content-disposition"),
            "attachment; filename=\"front.csv\"; filename*=UTF-8''front.csv");
  EXPECT_EQ(r.body, read(*root_ / "data" / "results" / "front.csv"));
  std::istringstream lines(r.body);
  std::string line;
  // The file ends its lines with CRLF; getline takes off the line feed and leaves the carriage
  // return.
  std::getline(lines, line);
  EXPECT_EQ(line, "design_id,x1,x2,f,g\r");
  std::set<std::int64_t> got;
  while (std::getline(lines, line))
    if (!line.empty()) got.insert(std::stoll(line.substr(0, line.find(','))));
  EXPECT_EQ(got, want);
  // Guards the comparison above against passing on a front of a single design.
  EXPECT_GE(want.size(), 2u);

  // The node's answer says where the file went.
  r = call("GET", "/workflows/" + wf + "/nodes/" + out + "/outputs?output_key=output");
  EXPECT_EQ(json(r).at("data").at("path"), "results/front.csv") << r.body;

  // A file removed since answers 404, and the next run writes it again.
  fs::remove(*root_ / "data" / "results" / "front.csv");
  // The node's output from the last run still names the path, but the download depends on the file
  // being there.
  r = call("GET", download(wf, out));
  EXPECT_EQ(r.status, 404) << r.body;
  // Nothing in the workflow has changed since the last run, so an export that only reused its
  // earlier answer would leave the download at 404.
  r = call("POST", "/workflows/" + wf + "/execute");
  ASSERT_EQ(json(r).at("status"), "completed") << r.body;
  r = call("GET", download(wf, out));
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, read(*root_ / "data" / "results" / "front.csv"));
}

// The plan runs once, then each of three rounds uploads all known designs, runs the workflow and
// adds two evaluated proposals, taking the set from 10 designs to 16.
TEST_F(DesignLoopTest, ProposalsOfTheSurrogateOptimizerComeBackEvaluatedRoundAfterRound) {
  const std::string wf = create("/workflows/", R"({"name":"branin search"})", "workflow_id");
  const std::string doe =
      node(wf, "doe_sampler",
           R"({"name":"plan","method":"latin_hypercube","n_samples":10,"seed":5,"variables":[)"
           R"({"name":"x1","lower":-5,"upper":10},{"name":"x2","lower":0,"upper":15}]})");
  const std::string input =
      node(wf, "file_input",
           R"({"name":"evaluated","file_path":"uploads/search.csv",)"
           R"("design_variables":["x1","x2"],"objectives":["f"],)"
           R"("bounds":[{"name":"x1","lower":-5,"upper":10},{"name":"x2","lower":0,"upper":15}]})");
  const std::string model =
      node(wf, "smt_surrogate", R"({"name":"model","evaluation_param_ids":[3],"n_starts":3})");
  const std::string optimizer = node(wf, "surrogate_optimizer",
                                     R"({"name":"propose","objective":"f","n_proposals":2,)"
                                     R"("batch_strategy":"constant_liar","min_distance":0.02})");
  // Every round writes the same path again, hence the overwrite.
  const std::string out =
      node(wf, "dataset_export",
           R"({"name":"export","file_path":"results/proposals.csv","overwrite":true})");
  connect(wf, input, model, "dataset");
  connect(wf, model, optimizer, "surrogate");
  connect(wf, optimizer, out, "dataset");

  struct Design {
    std::int64_t id;
    double x1, x2, f;
  };
  // Holds every design evaluated so far in id order, the newest last; the id check in the rounds
  // relies on that.
  std::vector<Design> designs;
  // Sends the whole set each time, not just the new rows, so from the second round on it replaces
  // an existing file.
  auto upload = [&] {
    std::string csv = "design_id,x1,x2,f\n";
    for (const Design& d : designs) {
      char line[160];
      std::snprintf(line, sizeof line, "%lld,%.17g,%.17g,%.17g\n", static_cast<long long>(d.id),
                    d.x1, d.x2, d.f);
      csv += line;
    }
    const auto r = service_->call("POST",
                                  "/workflows/" + wf + "/file_input/" + input +
                                      "/upload-stream?file_name=search.csv&overwrite=true",
                                  csv);
    ASSERT_EQ(r.status, 200) << r.body;
  };
  // The rows of a node's dataset output: (design id, x1, x2).
  auto rows_of = [&](const std::string& id) {
    const auto r = call("GET", "/workflows/" + wf + "/nodes/" + id + "/outputs?output_key=output");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<Design> rows;
    // Kept in a variable because the loop below walks an array inside it; a temporary would be
    // gone before the first row is read.
    const Json output = json(r);
    for (const Json& row : output.at("data").at("data").as_array()) {
      const auto& v = row.as_array();
      const double x1 = v[1].to_number<double>(), x2 = v[2].to_number<double>();
      // The evaluation happens here: f is computed from x1 and x2 and not read from the node, so
      // plans and proposals both come back ready for upload.
      rows.push_back({v[0].to_number<std::int64_t>(), x1, x2, branin(x1, x2)});
    }
    return rows;
  };

  auto r = call("POST", "/workflows/" + wf + "/nodes/" + doe + "/execute");
  ASSERT_EQ(r.status, 200) << r.body;
  designs = rows_of(doe);
  ASSERT_EQ(designs.size(), 10u);
  auto best = [&] {
    double b = designs.front().f;
    for (const Design& d : designs) b = std::min(b, d.f);
    return b;
  };
  // Taken before the rounds, because `best` looks at the set as it stands and the set grows.
  const double planned_best = best();

  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // Must come before the run, so that the model is fitted to the previous round's proposals too.
    upload();
    r = call("POST", "/workflows/" + wf + "/execute");
    ASSERT_EQ(r.status, 200) << r.body;
    ASSERT_EQ(json(r).at("status"), "completed") << r.body;
    const std::vector<Design> proposed = rows_of(optimizer);
    ASSERT_EQ(proposed.size(), 2u);
    for (std::size_t i = 0; i < proposed.size(); ++i) {
      const Design& p = proposed[i];
      // New ids after the known ones, inside the box, apart from every known design.
      EXPECT_EQ(p.id, designs.back().id + 1 + static_cast<std::int64_t>(i));
      EXPECT_TRUE(p.x1 >= -5 && p.x1 <= 10 && p.x2 >= 0 && p.x2 <= 15);
      // Distances are measured with each range scaled to 1, so 0.02 is 0.3 along one variable; the
      // small slack allows for rounding. Only designs from before this round are compared, not the
      // two proposals with each other.
      for (const Design& d : designs)
        EXPECT_GE(std::hypot((p.x1 - d.x1) / 15, (p.x2 - d.x2) / 15), 0.02 - 1e-9);
    }
    // The export holds the proposals the optimiser made this round.
    r = call("GET", download(wf, out));
    ASSERT_EQ(r.status, 200) << r.body;
    // Three line ends: the header and two proposals. More would mean that rows of an earlier round
    // were still in the file.
    EXPECT_EQ(std::count(r.body.begin(), r.body.end(), '\n'), 3) << r.body;
    // Added only after the checks, which need the last known id and the set without the new
    // designs.
    designs.insert(designs.end(), proposed.begin(), proposed.end());
  }
  // Six evaluations chosen by expected improvement beat the plan's best.
  EXPECT_LT(best(), planned_best);

  // What the optimiser searched: the file's bounds, from the registry.
  r = call("GET", "/workflows/" + wf + "/nodes/" + optimizer + "/outputs?output_key=output");
  const Json output = json(r);
  const Json& meta = output.at("metadata");
  EXPECT_TRUE(meta.at("bounds_note").is_null()) << r.body;
  EXPECT_EQ(meta.at("bounds").at(0).at("source"), "registry");
  // The last run saw the plan's 10 designs and the proposals of two rounds, 10 + 2 * 2 = 14. Its
  // own two proposals were never uploaded.
  EXPECT_EQ(meta.at("n_known"), 14);
}

}  // namespace
}  // namespace vz::testing
