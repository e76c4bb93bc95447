#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/errors.hpp"
#include "node_harness.hpp"
#include "nodes/node_operation.hpp"
#include "workflow/graph.hpp"

namespace vz::testing {
namespace {

namespace fs = std::filesystem;

fs::path files_dir() { return fs::path(VZ_TEST_SOURCE_DIR) / "tests" / "data" / "files"; }

// Points the data directory at `dir` for one test.
class DataDir {
 public:
  explicit DataDir(const fs::path& dir) { ::setenv("VUROZIVOZE_DATA_DIR", dir.c_str(), 1); }
  ~DataDir() { ::unsetenv("VUROZIVOZE_DATA_DIR"); }
};

std::string config_for(const std::string& file, const std::string& extra = "") {
  return R"({"name":"load","file_path":")" + file + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

// Loads `file` with `extra` config fields; gives the dataset or the failure.
std::string load(const std::string& file, const std::string& extra,
                 std::shared_ptr<const DataSet>* out = nullptr) {
  auto node = make_builtin("file_input", config_for(file, extra));
  try {
    auto outputs = execute(*node);
    if (out) *out = outputs->at("output").data.dataset_ptr();
    return "";
  } catch (const std::exception& e) {
    return e.what();
  }
}

std::vector<std::string> names(const DataSet& d) {
  std::vector<std::string> out;
  for (std::size_t c = 1; c < d.n_columns(); ++c)
    out.push_back(d.registry()->get_parameter(d.column_ids()[c])->name);
  return out;
}

TEST(FileInput, PlainCsvTakesTheIdColumnAndBoundsFromTheData) {
  DataDir dir(files_dir());
  std::shared_ptr<const DataSet> d;
  ASSERT_EQ(load("plain.csv", R"("objectives":["drag"])", &d), "");
  EXPECT_EQ(d->name(), "plain");
  EXPECT_EQ(d->n_designs(), 3u);
  EXPECT_EQ(names(*d), (std::vector<std::string>{"x", "y", "drag"}));
  EXPECT_EQ(d->design_ids(), (std::vector<std::int64_t>{1, 2, 3}));
  EXPECT_TRUE(std::isnan(d->value(2, 1)));  // the empty cell
  const auto* x = d->registry()->get_parameter_by_name("x");
  EXPECT_EQ(x->lower_bound, 0.5);
  EXPECT_EQ(x->upper_bound, 1.5);
  EXPECT_TRUE(d->registry()->get_parameter_by_name("drag")->is_objective);
  EXPECT_EQ(d->get_objective_columns(), (std::vector<std::size_t>{3}));
}

TEST(FileInput, ReadsSemicolonsQuotesBomCrlfAndLineBreaksInsideQuotes) {
  DataDir dir(files_dir());
  std::shared_ptr<const DataSet> d;
  ASSERT_EQ(load("semicolon_bom.csv", R"("bounds":[{"name":"mass","lower":0,"upper":10}])", &d),
            "");
  EXPECT_EQ(names(*d), (std::vector<std::string>{"len; m", "mass"}));
  EXPECT_EQ(d->design_ids(), (std::vector<std::int64_t>{7, 9}));
  EXPECT_EQ(d->value(1, 1), 2e-3);
  EXPECT_EQ(d->registry()->get_parameter_by_name("mass")->upper_bound, 10.0);

  ASSERT_EQ(load("quoted_break.csv", "", &d), "");
  EXPECT_EQ(names(*d), (std::vector<std::string>{"x", "note\nwith break"}));
  EXPECT_EQ(d->design_ids(), (std::vector<std::int64_t>{1, 2, 3}));  // numbered: no id column
  // A fault after a header with a line break inside quotes is placed on its real line.
  EXPECT_NE(load("quoted_break_bad.csv", "").find("Line 4, column 2"), std::string::npos);
}

TEST(FileInput, ReadsTheDatasetJsonForm) {
  DataDir dir(files_dir());
  std::shared_ptr<const DataSet> d;
  ASSERT_EQ(load("dataset.json", "", &d), "");
  EXPECT_EQ(d->name(), "saved");
  EXPECT_EQ(names(*d), (std::vector<std::string>{"x", "f"}));
  EXPECT_TRUE(std::isnan(d->value(0, 2)));
  EXPECT_EQ(d->value(1, 2), 7.25);
  EXPECT_EQ(d->get_objective_columns(), (std::vector<std::size_t>{2}));
}

// Each fault is named with its line and column, and nothing is output.
TEST(FileInput, BadFilesAndConfigurationsFailWithWhereAndWhat) {
  DataDir dir(files_dir());
  struct Case {
    const char* file;
    const char* extra;
    const char* message;
  };
  const Case cases[] = {
      {"ragged.csv", "", "Line 3 has 1 cell but the header names 2 columns"},
      {"not_number.csv", "", "Line 3, column 2 (\"a\"): \"abc\" is not a number"},
      {"empty.csv", "", "The file is empty"},
      {"duplicate_id.csv", "", "Line 3: the design id 1 in \"id\" already appears on line 2"},
      {"plain.csv", R"("objectives":["lift"])",
       "The column \"lift\" named in objectives is not in the file"},
      {"plain.csv", R"("objectives":["x"],"design_variables":["x"])", "given two roles"},
      {"plain.csv", R"("bounds":[{"name":"x","lower":2,"upper":1}])", "wrong way round"},
      {"plain.csv", R"("max_file_mb":0.00001)", "Input should be greater than or equal to 0.001"},
      {"plain.csv", R"("max_file_mb":0.001)", ""},
      {"missing.csv", "", "File not found"},
      {"", "", "No file is configured"},
      {"../files/../../CMakeLists.txt", "", "lies outside the data directory"},
      {"/etc/passwd", "", "lies outside the data directory"},
  };
  for (const auto& c : cases) {
    std::string error;
    try {
      error = load(c.file, c.extra);
    } catch (const std::exception& e) {
      error = e.what();
    }
    if (*c.message == '\0')
      EXPECT_EQ(error, "") << c.file << " " << c.extra;
    else
      EXPECT_NE(error.find(c.message), std::string::npos)
          << c.file << " " << c.extra << "\n got: " << error;
  }
  std::shared_ptr<const DataSet> d;
  ASSERT_EQ(load("header_only.csv", "", &d), "");
  EXPECT_EQ(d->n_designs(), 0u);
  EXPECT_EQ(d->n_columns(), 3u);
}

TEST(FileInput, SymbolicLinkLeadingOutOfTheDataDirectoryIsRefused) {
  const fs::path root = fs::temp_directory_path() / ("vz_file_input_" + std::to_string(::getpid()));
  fs::create_directories(root / "data");
  fs::copy_file(files_dir() / "plain.csv", root / "outside.csv",
                fs::copy_options::overwrite_existing);
  fs::create_symlink(root / "outside.csv", root / "data" / "link.csv");
  DataDir dir(root / "data");
  EXPECT_NE(load("link.csv", "").find("outside the data directory"), std::string::npos);
  fs::remove_all(root);
}

TEST(FileInput, UploadStoresTheFileWholeAndTheNodeLoadsIt) {
  const fs::path root = fs::temp_directory_path() / ("vz_upload_" + std::to_string(::getpid()));
  fs::create_directories(root);
  DataDir dir(root);
  auto node = make_builtin("file_input", config_for("uploads/study.csv"));
  const NodeOperation* upload = node->find_operation("upload");
  ASSERT_NE(upload, nullptr);
  auto call = [&](const std::string& body) {
    boost::asio::io_context io;
    const auto json = boost::json::parse(body);
    WorkflowGraph graph("w", WorkflowMetadata{.name = "w"});
    return run_on(io, upload->call(*node, &json, graph));
  };
  const std::string body = R"({"file_name":"study.csv","content":"id,a\n1,2\n"})";
  EXPECT_EQ(call(body), R"({"file_path":"uploads/study.csv","bytes":9,"columns":["id","a"]})");
  EXPECT_EQ(dataset_of(execute(*node)).n_designs(), 1u);
  // The same name again is refused unless replacing is asked for.
  EXPECT_THROW(call(body), Conflict);
  EXPECT_NO_THROW(
      call(R"({"file_name":"study.csv","content":"id,a\n1,2\n2,3\n","overwrite":true})"));
  // A changed file is read again, not served from the cache.
  EXPECT_EQ(dataset_of(execute(*node)).n_designs(), 2u);
  for (const char* name : {"../x.csv", ".hidden", "a/b.csv", ""})
    EXPECT_THROW(call(std::string(R"({"file_name":")") + name + R"(","content":"x"})"),
                 InvalidArgument)
        << name;
  EXPECT_FALSE(fs::exists(root / "x.csv"));
  fs::remove_all(root);
}

}  // namespace
}  // namespace vz::testing
