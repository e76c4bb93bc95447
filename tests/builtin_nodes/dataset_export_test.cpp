// The dataset export as the service loads it, writing real files: what it
// writes (read back by the file input bit for bit), paths it refuses, no
// replacing without overwrite, and a cached export that rewrites a deleted
// file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include "builtin_nodes/node_harness.hpp"
#include "vurozivoze/core/errors.hpp"

namespace vz::testing {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh tree in the temporary directory, named after the process id: a data
// folder the node may write to and a sibling folder that must stay untouched. The environment
// variable is the only link between the node and that tree, so SetUp sets it before a test builds
// or runs a node.
class DatasetExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("vz_export_" + std::to_string(::getpid()));
    // An aborted run whose process id comes round again could leave files here, and the tests
    // compare whole folder listings, so the tree is emptied first.
    fs::remove_all(root_);
    fs::create_directories(data_dir());
    fs::create_directories(root_ / "outside");
    ::setenv("VUROZIVOZE_DATA_DIR", data_dir().c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VUROZIVOZE_DATA_DIR");
    fs::remove_all(root_);
  }
  fs::path data_dir() const { return root_ / "data"; }
  static std::string read(const fs::path& path) {
    // Binary mode keeps the carriage returns, which the CSV check compares literally.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // The names in `folder`, hidden ones included.
  static std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
      names.push_back(entry.path().filename().string());
    // Directory iteration has no defined order; sorting lets the tests compare with a written-out
    // list.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Values that a careless writer would lose: 0.1 + 0.2 needs 17 significant digits to come back
  // as the same double, 1e-300 needs an exponent, and the NaN has no number to print. The comma in
  // the second column's name forces quoting in CSV.
  static std::shared_ptr<const DataSet> study() {
    return make_dataset({{"x"}, {"f, cost", ParameterType::EVALUATION}},
                        {{0.1 + 0.2, 1e-300},
                         {-2.5, std::numeric_limits<double>::quiet_NaN()},
                         {1.0 / 3.0, 123456789.125}},
                        "study");
  }
  // `fields` is pasted as raw JSON right after the name, so it has to begin with a comma.
  static std::unique_ptr<WorkflowNode> exporter(const std::string& fields) {
    return make_builtin("dataset_export", R"({"name":"export")" + fields + "}");
  }

  fs::path root_;
};

TEST_F(DatasetExportTest, WritesCsvAndJsonThatTheFileInputReadsBackBitForBit) {
  const auto data = study();
  // Both formats write into the same folder, CSV first, so the listing at the end of the second
  // pass holds both files.
  for (const std::string format : {"csv", "json"}) {
    SCOPED_TRACE(format);
    const std::string path = "out/study." + format;
    auto node = exporter(R"(,"format":")" + format + R"(","file_path":")" + path + R"(")");
    const auto outputs = execute(*node, {{"dataset", data}});
    const NodeValue::Dict& answer = *outputs->at("output").data.as_dict();
    // The answer is read by position: the path as configured, the number of designs, then the size
    // in bytes as found on disk.
    EXPECT_EQ(*answer[0].second.get_if<std::string>(), path);
    EXPECT_EQ(*answer[1].second.get_if<std::int64_t>(), 3);
    EXPECT_EQ(*answer[2].second.get_if<std::int64_t>(),
              static_cast<std::int64_t>(fs::file_size(data_dir() / path)));
    if (format == "csv") {
      // The NaN becomes an empty cell, hence the line "2,-2.5," with nothing after the comma. Only
      // the start of the text is compared; the third design is covered by reading the file back.
      EXPECT_TRUE(read(data_dir() / path)
                      .starts_with("design_id,x,\"f, cost\"\r\n1,0.30000000000000004,1e-300\r\n"
                                   "2,-2.5,\r\n"))
          << read(data_dir() / path);
    }

    auto input = make_builtin(
        "file_input", R"({"name":"in","file_path":")" + path + R"(","evaluations":["f, cost"]})");
    const DataSet& back = dataset_of(execute(*input));
    ASSERT_EQ(back.n_designs(), 3u);
    EXPECT_EQ(back.design_ids(), data->design_ids());
    for (std::size_t r = 0; r < 3; ++r)
      for (std::size_t c = 1; c < 3; ++c) {
        // NaN is unequal even to itself, so it is matched with isnan; the other values are
        // compared exactly, without a tolerance. Column 0 holds the design ids, already compared
        // above.
        const double want = data->value(r, c), got = back.value(r, c);
        EXPECT_TRUE(std::isnan(want) ? std::isnan(got) : want == got) << r << "," << c;
      }
    // Nothing but the file itself is left in its folder.
    const std::vector<std::string> written =
        format == "csv" ? std::vector<std::string>{"study.csv"}
                        : std::vector<std::string>{"study.csv", "study.json"};
    EXPECT_EQ(names_in(data_dir() / "out"), written);
  }
}

TEST_F(DatasetExportTest, RefusesPathsOutsideTheDataDirectoryAndHiddenOnes) {
  // The link makes "away/link.csv" look as if it lay inside the data directory while it resolves
  // to the outside folder, so comparing the path text alone would not catch it.
  fs::create_directory_symlink(root_ / "outside", data_dir() / "away");
  fs::create_directories(data_dir() / "folder");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"../escape.csv", "outside the data directory"},
      {"sub/../../escape.csv", "outside the data directory"},
      {(root_ / "outside" / "abs.csv").string(), "outside the data directory"},
      {"away/link.csv", "outside the data directory"},
      {".hidden.csv", "hidden name"},
      {"deep/.secret/x.csv", "hidden name"},
      {"folder", "names a folder"},
  };
  for (const auto& [path, words] : cases) {
    SCOPED_TRACE(path);
    auto node = exporter(R"(,"file_path":")" + path + R"(")");
    try {
      execute(*node, {{"dataset", study()}});
      ADD_FAILURE() << "written";
    } catch (const InvalidArgument& e) {
      // The words tie each refusal to its own reason, so a path refused for a different one still
      // fails the test.
      EXPECT_NE(e.message().find(words), std::string::npos) << e.message();
    }
  }
  EXPECT_TRUE(fs::is_empty(root_ / "outside"));
  // "deep" and "sub" must be missing as well: a refused path may not leave behind folders created
  // on the way to it.
  EXPECT_EQ(names_in(data_dir()), (std::vector<std::string>{"away", "folder"}));
}

TEST_F(DatasetExportTest, AnExistingFileIsReplacedOnlyWithOverwrite) {
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // node runs.
  std::ofstream(data_dir() / "kept.csv") << "someone else's\n";
  auto keep = exporter(R"(,"file_path":"kept.csv")");
  try {
    execute(*keep, {{"dataset", study()}});
    ADD_FAILURE() << "replaced";
  } catch (const Conflict& e) {
    EXPECT_NE(e.message().find("set overwrite"), std::string::npos) << e.message();
  }
  EXPECT_EQ(read(data_dir() / "kept.csv"), "someone else's\n");
  // The refused export must not leave a partly written or temporary file beside the kept one.
  EXPECT_EQ(names_in(data_dir()), std::vector<std::string>{"kept.csv"});

  auto replace = exporter(R"(,"file_path":"kept.csv","overwrite":true)");
  execute(*replace, {{"dataset", study()}});
  EXPECT_TRUE(read(data_dir() / "kept.csv").starts_with("design_id,"));
}

TEST_F(DatasetExportTest, ACachedExportWritesADeletedFileAgain) {
  auto node = exporter(R"(,"file_path":"again.csv")");
  const auto data = study();
  execute(*node, {{"dataset", data}});
  EXPECT_EQ(node->status, NodeStatus::COMPLETED);
  // The same run again: the file is there as written, the export is cached
  // (and not refused for the file it wrote itself).
  execute(*node, {{"dataset", data}});
  EXPECT_EQ(node->status, NodeStatus::CACHED);

  // With the file gone, a cache hit would report success for an export that no longer exists, so
  // the node has to run again.
  fs::remove(data_dir() / "again.csv");
  execute(*node, {{"dataset", data}});
  EXPECT_EQ(node->status, NodeStatus::COMPLETED);
  EXPECT_TRUE(read(data_dir() / "again.csv").starts_with("design_id,"));

  // A file someone else put there is not taken for the export.
  std::ofstream(data_dir() / "again.csv", std::ios::trunc) << "changed\n";
  // The node wrote this path before, but the content now differs from its export, so the usual
  // rule against replacing without overwrite applies again.
  EXPECT_THROW(execute(*node, {{"dataset", data}}), Conflict);
  EXPECT_EQ(read(data_dir() / "again.csv"), "changed\n");
}

}  // namespace
}  // namespace vz::testing
