#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "node_harness.hpp"
#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/nodes/node_operation.hpp"
#include "workflow/graph.hpp"

namespace vz::testing {
namespace {

namespace fs = std::filesystem;

fs::path files_dir() { return fs::path(VZ_TEST_SOURCE_DIR) / "tests" / "data" / "files"; }

// Sets an environment variable for one test.
class Setting {
 public:
  Setting(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~Setting() { ::unsetenv(name_); }
  Setting(const Setting&) = delete;
  Setting& operator=(const Setting&) = delete;

 private:
  const char* name_;
};

// Points the data directory at `dir` for one test.
class DataDir : public Setting {
 public:
  explicit DataDir(const fs::path& dir) : Setting("VUROZIVOZE_DATA_DIR", dir.string()) {}
};

// A fresh folder under the temporary directory, removed at the end.
class TempRoot {
 public:
  explicit TempRoot(const std::string& name)
      : path_(fs::temp_directory_path() / (name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempRoot() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void write(const fs::path& relative, const std::string& text) const {
    fs::create_directories((path_ / relative).parent_path());
    std::ofstream(path_ / relative, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

// Calls the upload route of `node` with the JSON `body`.
std::string upload(WorkflowNode& node, const std::string& body) {
  const auto json = boost::json::parse(body);
  WorkflowGraph graph("w", WorkflowMetadata{.name = "w"});
  return run(node.find_operation("upload")->call(node, &json, graph));
}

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
    const auto json = boost::json::parse(body);
    WorkflowGraph graph("w", WorkflowMetadata{.name = "w"});
    return run(upload->call(*node, &json, graph));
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

// The service's own files and hidden files are never read or written through
// a node, wherever they lie, and a refusal quotes nothing of them.
TEST(FileInput, ServiceFilesAndHiddenFilesAreRefused) {
  TempRoot root("vz_service_files");
  const std::string secret = "VIRUVI_API_KEY=do-not-show-this-0123456789\n";
  for (const char* name :
       {".env", "service.env", "uploads/app.db", "uploads/app.db-wal", "uploads/app.db-shm",
        "uploads/app.db-journal", ".hidden/t.csv", "sub/.t.csv"})
    root.write(fs::path("data") / name, "a\n" + secret);
  fs::create_symlink(root.path() / "data" / "service.env", root.path() / "data" / "alias.csv");
  DataDir dir(root.path() / "data");
  const Setting config("VUROZIVOZE_CONFIG_PATH", (root.path() / "data" / "service.env").string());
  const Setting db("VUROZIVOZE_DB_PATH", (root.path() / "data" / "uploads" / "app.db").string());
  struct Case {
    std::string file, message;
  };
  const Case cases[] = {
      {".env", "hidden name \".env\""},
      {"service.env", "the service's configuration file"},
      {"alias.csv", "the service's configuration file"},
      {"uploads/app.db", "the service's database"},
      {"uploads/app.db-wal", "the service's database"},
      {"uploads/app.db-shm", "the service's database"},
      {"uploads/app.db-journal", "the service's database"},
      {".hidden/t.csv", "hidden name \".hidden\""},
      {"sub/.t.csv", "hidden name \".t.csv\""},
      {(root.path() / "data" / "sub" / ".t.csv").string(), "hidden name \".t.csv\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto node = make_builtin("file_input", config_for(c.file));
    try {
      execute(*node);
      ADD_FAILURE() << "loaded";
    } catch (const InvalidArgument& e) {
      EXPECT_NE(e.message().find(c.message), std::string::npos) << e.message();
      EXPECT_EQ(e.message().find("do-not-show"), std::string::npos) << e.message();
    }
    EXPECT_EQ(node->status, NodeStatus::FAILED);
  }
  // Nor does an upload replace them.
  auto node = make_builtin("file_input", config_for("uploads/x.csv"));
  for (const char* name : {"app.db", "app.db-wal", "app.db-journal"}) {
    SCOPED_TRACE(name);
    EXPECT_THROW(upload(*node, std::string(R"({"file_name":")") + name +
                                   R"(","content":"a\n1\n","overwrite":true})"),
                 InvalidArgument);
    std::ifstream kept(root.path() / "data" / "uploads" / name);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "a\n" + secret);
  }
}

// Without VUROZIVOZE_DATA_DIR the data directory is data/ in the working
// directory, not the working directory with the service's files in it.
TEST(FileInput, DefaultDataDirectoryIsAFolderOfItsOwn) {
  TempRoot root("vz_default_data");
  root.write("beside.csv", "a\n1\n");
  const fs::path before = fs::current_path();
  fs::current_path(root.path());
  EXPECT_NE(load("beside.csv", "").find("File not found"), std::string::npos);
  EXPECT_NE(load("../beside.csv", "").find("outside the data directory"), std::string::npos);
  root.write("data/inside.csv", "a\n1\n2\n");
  std::shared_ptr<const DataSet> d;
  EXPECT_EQ(load("inside.csv", "", &d), "");
  fs::current_path(before);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->n_designs(), 2u);
}

TEST(FileInput, PathsThatNameNoFileGetTheTrueReason) {
  DataDir dir(files_dir());
  struct Case {
    std::string path, message;
  };
  const Case cases[] = {
      // The name up to the NUL exists: the rest must not be dropped silently.
      {"plain.csv\\u0000.txt", "NUL character"},
      {std::string(5000, 'a') + ".csv", "is too long: 5004 characters, at most 255 in one name"},
      {"sub/" + std::string(300, 'b'), "is too long: 300 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const std::string error = load(c.path, "");
    EXPECT_NE(error.find(c.message), std::string::npos) << error.substr(0, 300);
    EXPECT_EQ(error.find("outside the data directory"), std::string::npos);
    EXPECT_LT(error.size(), 400u);
  }
}

// A message points at a cell by a short excerpt, never the whole cell or
// header name.
TEST(FileInput, LongCellsAndNamesAreQuotedShort) {
  TempRoot root("vz_long_cells");
  const std::string name(100, 'n'), cell = "SECRET=" + std::string(100, 's');
  root.write("long.csv", name + "\n" + cell + "\n");
  root.write("twice.csv", name + "," + name + "\n1,2\n");
  DataDir dir(root.path());
  struct Case {
    std::string file, message;
  };
  const Case cases[] = {
      {"long.csv", "Line 2, column 1 (\"" + name.substr(0, 40) + "...\"): \"" + cell.substr(0, 40) +
                       "...\" is not a number"},
      {"twice.csv", "the column name \"" + name.substr(0, 40) + "...\" appears twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string error = load(c.file, "");
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
    EXPECT_EQ(error.find(cell.substr(0, 60)), std::string::npos) << error;
  }
}

// A header wider than the limit is refused, by the node and by the upload,
// with the limit and the count; one within it loads.
TEST(FileInput, HeaderPastTheColumnLimitIsRefusedWithTheCount) {
  TempRoot root("vz_wide");
  auto header = [](std::size_t columns) {
    std::string text = "id";
    for (std::size_t c = 1; c < columns; ++c) text += ",c" + std::to_string(c);
    return text + "\n";
  };
  auto row = [](std::size_t columns) {
    std::string text = "1";
    for (std::size_t c = 1; c < columns; ++c) text += ",0.5";
    return text + "\n";
  };
  root.write("at_limit.csv", header(10'000) + row(10'000));
  root.write("past_limit.csv", header(10'001) + row(10'001));
  DataDir dir(root.path());
  struct Case {
    std::string file, extra, message;  // message empty: loads
  };
  const Case cases[] = {
      {"at_limit.csv", "", ""},
      {"past_limit.csv", "",
       "The header names 10001 columns, more than the limit of 10000 columns"},
      {"at_limit.csv", R"("max_columns":50)",
       "The header names 10000 columns, more than the limit of 50 columns"},
      {"past_limit.csv", R"("max_columns":20000)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.extra);
    std::shared_ptr<const DataSet> d;
    const std::string error = load(c.file, c.extra, &d);
    if (c.message.empty()) {
      EXPECT_EQ(error, "");
      ASSERT_NE(d, nullptr);
      EXPECT_EQ(d->n_designs(), 1u);
    } else {
      EXPECT_NE(error.find(c.message), std::string::npos) << error.substr(0, 300);
    }
  }
  auto node = make_builtin("file_input", config_for("uploads/wide.csv"));
  std::string body = R"({"file_name":"wide.csv","content":")" + header(20'000) + R"("})";
  body.replace(body.find('\n'), 1, "\\n");
  try {
    upload(*node, body);
    ADD_FAILURE() << "stored";
  } catch (const InvalidArgument& e) {
    EXPECT_NE(e.message().find("The header names 20000 columns, more than the limit of 10000"),
              std::string::npos)
        << e.message().substr(0, 300);
  }
  EXPECT_FALSE(fs::exists(root.path() / "uploads" / "wide.csv"));
}

// A file rewritten while it is read is refused, never loaded in part.
TEST(FileInput, FileChangedWhileBeingReadIsNotLoadedInPart) {
  TempRoot root("vz_changing");
  constexpr int kRows = 100'000;
  std::string text = "id,a,b\n";
  for (int r = 1; r <= kRows; ++r)
    text += std::to_string(r) + "," + std::to_string(r * 0.25) + ",1.5\n";
  root.write("moving.csv", text);
  DataDir dir(root.path());
  std::atomic<bool> done = false;
  // Odd while a rewrite is under way. A read that met a rewrite may load a
  // shorter file when the writer was held up half-way through its one write
  // call for the whole read (on a busy machine the scheduler can stop it
  // there): no reader can tell that file from one saved short. Only a read
  // that met no rewrite at all must load the whole file.
  std::atomic<unsigned> rewrites = 0;
  std::jthread writer([&] {
    // Rewritten in place, as a program saving it would, with pauses in
    // which it stands complete; one write call each time.
    while (!done) {
      ++rewrites;
      {
        std::ofstream out(root.path() / "moving.csv", std::ios::binary | std::ios::trunc);
        out.rdbuf()->pubsetbuf(nullptr, 0);
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
      }
      ++rewrites;
      std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
  });
  // Until reads have met rewrites and said so (a few tries, as a rule).
  int refused = 0;
  for (int attempt = 0; attempt < 300 && refused < 3; ++attempt) {
    std::shared_ptr<const DataSet> d;
    const unsigned before = rewrites;
    const std::string error = load("moving.csv", R"("cache_enabled":false)", &d);
    const bool met_no_rewrite = before % 2 == 0 && rewrites == before;
    if (met_no_rewrite) {
      EXPECT_EQ(error, "") << "refused a file that stood still";
      if (error.empty()) {
        EXPECT_EQ(d->n_designs(), static_cast<std::size_t>(kRows)) << "loaded in part";
      }
    } else {
      refused += error.find("changed while being read") != std::string::npos;
    }
  }
  done = true;
  writer.join();
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace vz::testing
