// The file input node type: a dataset from a CSV or JSON file of the data
// directory, and an upload route that puts a browser's file there.
#include <chrono>
#include <fstream>
#include <system_error>

#include "common/data_files.hpp"
#include "common/excerpt.hpp"
#include "csv_table.hpp"
#include "json_dataset.hpp"
#include "table_dataset.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace vz::file_input {

// How the file's text is read; AUTO leaves the choice to is_json.
enum class FileFormat { AUTO, CSV, JSON };
enum class CsvDelimiter { AUTO, COMMA, SEMICOLON };

}  // namespace vz::file_input

// The texts that stand for the enum in the configuration. The specialization has to sit in a
// namespace that encloses the EnumTraits template, hence outside vz::file_input, and before the
// first use that would instantiate it.
template <>
struct vz::EnumTraits<vz::file_input::FileFormat> {
  static constexpr std::string_view name = "FileFormat";
  static constexpr std::array values{
      std::pair{vz::file_input::FileFormat::AUTO, std::string_view("auto")},
      std::pair{vz::file_input::FileFormat::CSV, std::string_view("csv")},
      std::pair{vz::file_input::FileFormat::JSON, std::string_view("json")}};
};

// The separators are spelled as the characters themselves; delimiter_char turns the chosen value
// into what read_csv takes.
template <>
struct vz::EnumTraits<vz::file_input::CsvDelimiter> {
  static constexpr std::string_view name = "CsvDelimiter";
  static constexpr std::array values{
      std::pair{vz::file_input::CsvDelimiter::AUTO, std::string_view("auto")},
      std::pair{vz::file_input::CsvDelimiter::COMMA, std::string_view(",")},
      std::pair{vz::file_input::CsvDelimiter::SEMICOLON, std::string_view(";")}};
};

namespace vz::file_input {
namespace {

namespace fs = std::filesystem;
using nodes::checked_upload_name;
using nodes::data_directory;
using nodes::resolve_data_file;

// The node's settings. The delimiter, id column, roles, bounds and column limit take effect only
// for CSV, since a JSON file brings its own parameters.
struct FileInputConfig : NodeConfigOf<FileInputConfig> {
  std::string file_path;
  FileFormat format = FileFormat::AUTO;
  CsvDelimiter delimiter = CsvDelimiter::AUTO;
  std::optional<std::string> id_column;
  std::vector<std::string> design_variables;
  std::vector<std::string> objectives;
  std::vector<std::string> constraints;
  std::vector<std::string> evaluations;
  std::vector<ColumnBounds> bounds;
  std::optional<std::string> dataset_name;
  double max_file_mb = 256.0;
  std::int64_t max_columns = static_cast<std::int64_t>(kDefaultMaxColumns);

  static constexpr std::string_view record_name = "FileInputConfig";
  static auto record_fields() {
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            field(&FileInputConfig::file_path, "file_path",
                  "The file to load, relative to the data directory (VUROZIVOZE_DATA_DIR, else "
                  "data/ under the service's working directory); uploads land in uploads/. The "
                  "service's own files and hidden files are refused"),
            field(&FileInputConfig::format, "format",
                  "csv or json; auto takes json for a .json file or text starting with '{'"),
            field(&FileInputConfig::delimiter, "delimiter",
                  "Cell delimiter of a CSV file; auto takes the one the header row uses"),
            field(&FileInputConfig::id_column, "id_column",
                  "Column holding the design ids (whole numbers, each once); unset: the first "
                  "column when its name looks like an id (id, design_id, dbid, ...), else the "
                  "designs are numbered from 1"),
            field(&FileInputConfig::design_variables, "design_variables",
                  "Columns that are design variables; empty: every column given no other role"),
            field(&FileInputConfig::objectives, "objectives", "Columns that are objectives"),
            field(&FileInputConfig::constraints, "constraints", "Columns that are constraints"),
            field(&FileInputConfig::evaluations, "evaluations",
                  "Further evaluated columns, neither objectives nor constraints"),
            field(&FileInputConfig::bounds, "bounds",
                  "Bounds of design variables; a design variable without bounds here gets the "
                  "smallest and largest of its values"),
            field(&FileInputConfig::dataset_name, "dataset_name",
                  "Name of the dataset; unset: the file's name without its extension"),
            field(&FileInputConfig::max_file_mb, "max_file_mb",
                  "Largest file loaded, in megabytes; larger files are refused")
                .at_least(0.001)
                .at_most(16384),
            field(&FileInputConfig::max_columns, "max_columns",
                  "Most columns a CSV file may have; a wider header is refused")
                .at_least(1)
                .at_most(1'000'000)});
  }
};

// What a run reports beside its dataset, filled in by load. The delimiter, id column and ignored
// columns are set only for CSV.
struct FileInputMetadata : NodeMetadataOf<FileInputMetadata> {
  std::string source_file;
  std::string format;
  std::optional<std::string> delimiter;
  std::int64_t file_bytes = 0;
  std::int64_t n_designs = 0;
  std::int64_t n_columns = 0;
  std::optional<std::string> id_column;
  std::vector<std::string> ignored_columns;

  static constexpr std::string_view record_name = "FileInputMetadata";
  static auto record_fields() {
    return std::tuple_cat(
        NodeMetadataBase::record_fields(),
        std::tuple{
            field(&FileInputMetadata::source_file, "source_file",
                  "The file read, relative to the data directory"),
            field(&FileInputMetadata::format, "format", "csv or json"),
            field(&FileInputMetadata::delimiter, "delimiter", "Cell delimiter of a CSV file"),
            field(&FileInputMetadata::file_bytes, "file_bytes", "Size of the file"),
            field(&FileInputMetadata::n_designs, "n_designs", "Designs (rows) loaded"),
            field(&FileInputMetadata::n_columns, "n_columns",
                  "Columns of the dataset, the design-id column included"),
            field(&FileInputMetadata::id_column, "id_column",
                  "Column the design ids came from; absent when they were numbered"),
            field(&FileInputMetadata::ignored_columns, "ignored_columns",
                  "Columns of the file given no role")});
  }
};

// The plain upload, with the file's whole text as one field, held in memory until store_upload
// writes it.
struct UploadRequest {
  std::string file_name;
  std::string content;
  bool overwrite = false;

  static constexpr std::string_view record_name = "FileUploadRequest";
  static auto record_fields() {
    return std::tuple{
        required_field(&UploadRequest::file_name, "file_name",
                       "Plain file name (letters, digits, '.', '-', '_', spaces)"),
        required_field(&UploadRequest::content, "content", "The file's text (UTF-8)"),
        field(&UploadRequest::overwrite, "overwrite",
              "Replace a file of the same name; otherwise such an upload is refused")};
  }
};

// The answer of both upload routes, built by upload_answer.
struct UploadAnswer {
  std::string file_path;
  std::int64_t bytes = 0;
  std::vector<std::string> columns;

  static constexpr std::string_view record_name = "FileUploadAnswer";
  static auto record_fields() {
    return std::tuple{
        required_field(
            &UploadAnswer::file_path, "file_path",
            "Where the file now is, relative to the data directory: the value for file_path"),
        required_field(&UploadAnswer::bytes, "bytes", "Bytes written"),
        required_field(&UploadAnswer::columns, "columns",
                       "The column names of a CSV file's header row (empty for JSON)")};
  }
};

// Folder under the data directory that takes uploads, and the first part of the file_path they
// answer with.
constexpr std::string_view kUploads = "uploads";

// What tells one version of a file from another.
struct FileVersion {
  std::uintmax_t size = 0;
  fs::file_time_type modified;
  bool operator==(const FileVersion&) const = default;
};

// The error code is tested after each call because the next call overwrites it.
FileVersion version_of(const fs::path& path) {
  std::error_code ec;
  FileVersion v{fs::file_size(path, ec), {}};
  if (ec) throw InvalidArgument("The file cannot be read: " + ec.message());
  v.modified = fs::last_write_time(path, ec);
  if (ec) throw InvalidArgument("The file cannot be read: " + ec.message());
  return v;
}

// The whole file, as one version of it: a file written to while it is read
// (its size or modification time moves, or it ends early or late) is
// refused rather than loaded in part.
std::string read_file(const fs::path& path, std::string_view given, double max_mb) {
  // Taken before the file is opened and compared with a second look at the end, so a change in
  // between shows.
  const FileVersion before = version_of(path);
  // A megabyte is 1024 * 1024 bytes here: the default of 256 allows 268435456 bytes, and a file of
  // exactly that size still passes.
  const double limit = max_mb * 1024 * 1024;
  if (static_cast<double>(before.size) > limit) {
    char text[96];
    std::snprintf(text, sizeof text, "The file is %.1f MB, more than the %.1f MB limit",
                  before.size / 1048576.0, max_mb);
    throw InvalidArgument(std::string(text) + "; raise max_file_mb to load it");
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) throw InvalidArgument("The file cannot be read: " + path.filename().string());
  std::string text(before.size, '\0');
  in.read(text.data(), static_cast<std::streamsize>(before.size));
  // Saved now because peek() below resets gcount() to 0.
  const auto got = static_cast<std::uintmax_t>(in.gcount());
  // Of a file first seen with 100 bytes, both a read of only 90 and the presence of a 101st byte
  // fail this test.
  const bool at_end = got == before.size && in.peek() == std::ifstream::traits_type::eof();
  // The second look at the version also catches a rewrite that kept the size but moved the
  // modification time.
  if (got != before.size || !at_end || !(version_of(path) == before))
    throw InvalidArgument("The file " + nodes::quoted_excerpt(given, 120) +
                          " changed while being read; load it again once it is completely "
                          "written");
  return text;
}

// Chooses the reader: an explicit format wins, then the .json extension, then the first character
// of the text.
bool is_json(FileFormat format, const fs::path& path, std::string_view text) {
  if (format != FileFormat::AUTO) return format == FileFormat::JSON;
  // The comparison is case-sensitive, so "runs.JSON" is judged by its text instead.
  if (path.extension() == ".json") return true;
  // The set holds white space and the three bytes of the UTF-8 byte-order mark, so neither hides
  // the brace. Text made of nothing else gives npos and counts as CSV.
  const auto first = text.find_first_not_of(" \t\r\n\xEF\xBB\xBF");
  return first != std::string_view::npos && text[first] == '{';
}

// AUTO becomes 0, which asks read_csv to take the delimiter from the header row.
char delimiter_char(CsvDelimiter d) {
  switch (d) {
    case CsvDelimiter::COMMA:
      return ',';
    case CsvDelimiter::SEMICOLON:
      return ';';
    case CsvDelimiter::AUTO:
      break;
  }
  return 0;
}

// What load hands from the worker pool back to the coroutine.
struct Loaded {
  std::shared_ptr<const DataSet> dataset;
  std::shared_ptr<const FileInputMetadata> metadata;
};

// Reads and converts the file; runs on the worker pool.
Loaded load(const FileInputConfig& config, const std::stop_token& stop) {
  const fs::path path = resolve_data_file(config.file_path);
  const std::string text = read_file(path, config.file_path, config.max_file_mb);
  // Stop requests are looked at between the long steps; read_csv also gets the token and watches
  // it while it reads.
  throw_if_stopped(stop);
  // With no dataset_name set, "uploads/run7.csv" gives "run7".
  const std::string name = config.dataset_name.value_or(path.stem().string());
  auto metadata = std::make_shared<FileInputMetadata>();
  metadata->source_file = config.file_path;
  metadata->file_bytes = static_cast<std::int64_t>(text.size());
  Loaded out;
  if (is_json(config.format, path, text)) {
    metadata->format = "json";
    out.dataset = read_json_dataset(text, name);
  } else {
    metadata->format = "csv";
    // The field's range keeps max_columns at 1 or more, so the cast to an unsigned type does not
    // change it.
    CsvTable table = read_csv(text, {.delimiter = delimiter_char(config.delimiter),
                                     .max_columns = static_cast<std::size_t>(config.max_columns),
                                     .stop = stop});
    throw_if_stopped(stop);
    // The delimiter the table was read with, not the configured one, so under AUTO the metadata
    // names the one found.
    metadata->delimiter = std::string(1, table.delimiter);
    // Filled by table_to_dataset with what it settled on: the id column it used, if any, and the
    // columns it left out.
    TableUse use;
    out.dataset = table_to_dataset(std::move(table),
                                   {.id_column = config.id_column,
                                    .design_variables = config.design_variables,
                                    .objectives = config.objectives,
                                    .constraints = config.constraints,
                                    .evaluations = config.evaluations,
                                    .bounds = config.bounds},
                                   name, use);
    metadata->id_column = use.id_column;
    metadata->ignored_columns = std::move(use.ignored_columns);
  }
  // Counted on the dataset, not the file: a CSV with columns a, b and c, all in use and none
  // holding ids, gives 4 columns because the design ids are added.
  metadata->n_designs = static_cast<std::int64_t>(out.dataset->n_designs());
  metadata->n_columns = static_cast<std::int64_t>(out.dataset->n_columns());
  out.metadata = std::move(metadata);
  return out;
}

// Where an upload named `file_name` goes: the name checked, the uploads
// folder made, the service's own files refused.
fs::path upload_target(std::string_view file_name) {
  // The name is checked before it becomes part of a path and before any folder is made.
  const std::string name = checked_upload_name(file_name);
  const fs::path folder = data_directory() / kUploads;
  std::error_code ec;
  // A folder that already exists is no error here.
  fs::create_directories(folder, ec);
  if (ec) throw InvalidArgument("The uploads folder cannot be made: " + ec.message());
  const fs::path target = folder / name;
  // The check gets the path with symbolic links followed, so a link in the uploads folder is
  // judged by where it leads.
  nodes::refuse_service_file(fs::weakly_canonical(target, ec), std::string(kUploads) + "/" + name);
  return target;
}

// A plain upload passes here once, before it is written. A streamed one passes twice: before its
// body arrives and again before it is put in place.
void refuse_existing(const fs::path& target, bool overwrite) {
  std::error_code ec;
  if (!overwrite && fs::exists(target, ec))
    throw Conflict("A file named \"" + target.filename().string() +
                   "\" was uploaded before; send overwrite: true to replace it");
}

// The column names of a CSV file's header row, for the column pickers;
// `head` holds the file's start, its first line whole. Empty for JSON and
// for text that is no readable table (the node says why when it runs); a
// header too wide to load is refused.
std::vector<std::string> header_columns(const fs::path& target, std::string_view head) {
  // The upload is judged by its name and text alone; the node's configured format plays no part.
  if (is_json(FileFormat::AUTO, target, head)) return {};
  try {
    // Cutting at the first line break leaves read_csv a header without rows. With no line break,
    // find gives npos and the whole head is used.
    return read_csv(head.substr(0, head.find('\n'))).names;
  } catch (const TooManyColumns&) {
    // This handler has to come before the one for Error, which would turn the refusal into an
    // empty list.
    throw;
  } catch (const Error&) {
    return {};
  }
}

// Puts the complete `partial` file in the place of `target`.
void place_upload(const fs::path& partial, const fs::path& target) {
  std::error_code ec;
  // The rename replaces a file of the same name in one step, so a reader opening the target gets
  // the old file or the new one, not a mixture.
  fs::rename(partial, target, ec);
  if (ec) {
    fs::remove(partial, ec);
    throw InvalidArgument("The file could not be stored: " + ec.message());
  }
}

UploadAnswer upload_answer(const fs::path& target, std::uint64_t bytes,
                           std::vector<std::string> columns) {
  UploadAnswer answer;
  // For a target called "run7.csv" this is "uploads/run7.csv", which load resolves against the
  // data directory again.
  answer.file_path = std::string(kUploads) + "/" + target.filename().string();
  answer.bytes = static_cast<std::int64_t>(bytes);
  answer.columns = std::move(columns);
  return answer;
}

// Writes the upload beside any earlier ones, whole or not at all.
UploadAnswer store_upload(const UploadRequest& request) {
  const fs::path target = upload_target(request.file_name);
  // A header too wide to load is refused before anything is written.
  std::vector<std::string> columns = header_columns(target, request.content);
  // Must come before the rename in place_upload, which would replace an existing file without
  // asking.
  refuse_existing(target, request.overwrite);
  // Written beside the target so that the rename stays inside one file system. For "run7.csv" the
  // name is ".run7.csv.partial", hidden while incomplete.
  const fs::path partial = target.parent_path() / ("." + target.filename().string() + ".partial");
  {
    // The block around the stream closes it before place_upload renames the file.
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(request.content.data(), static_cast<std::streamsize>(request.content.size()));
    // A failed open or write leaves its mark in the stream's state, so testing it after the flush
    // covers those cases too.
    if (!out.flush()) {
      std::error_code ec;
      fs::remove(partial, ec);
      throw InvalidArgument("The file could not be written to the uploads folder");
    }
  }
  place_upload(partial, target);
  return upload_answer(target, request.content.size(), std::move(columns));
}

// The query of the streamed upload: the file's body is the request body.
struct UploadFileQuery {
  std::string file_name;
  bool overwrite = false;

  static constexpr std::string_view record_name = "FileUploadQuery";
  static auto record_fields() {
    return std::tuple{
        required_field(&UploadFileQuery::file_name, "file_name",
                       "Plain file name (letters, digits, '.', '-', '_', spaces)"),
        field(&UploadFileQuery::overwrite, "overwrite",
              "Replace a file of the same name; otherwise such an upload is refused")};
  }
};

// The start of a file up to its first line end (or all of a file without
// one, up to `cap` bytes).
std::string first_line(const fs::path& path, std::size_t cap) {
  std::ifstream in(path, std::ios::binary);
  std::string head;
  char block[65536];
  // A last block shorter than the buffer sets the fail bit, yet gcount() still counts its bytes,
  // so the loop tests the count and keeps them. The read after that gets 0 and ends the loop.
  while (head.size() < cap && in.read(block, sizeof block).gcount() > 0) {
    const std::string_view got(block, static_cast<std::size_t>(in.gcount()));
    head.append(got);
    // Whatever follows the line break in this block stays in the result; header_columns cuts it
    // off.
    if (got.find('\n') != std::string_view::npos) break;
  }
  return head;
}

// Puts a streamed upload, complete in `file`, in its place.
UploadAnswer take_streamed_upload(const UploadFileQuery& query, const ReceivedFile& file) {
  // Worked out again from the query, because the plan made before the body carries a folder and a
  // limit but no target.
  const fs::path target = upload_target(query.file_name);
  // Done before the rename, so a header that is too wide is refused while the target is untouched.
  // The cap is 67108864 bytes, or 1024 full blocks, for a file without a line break.
  std::vector<std::string> columns = header_columns(target, first_line(file.path, 64 << 20));
  // Checked again: another upload of the name may have finished meanwhile.
  refuse_existing(target, query.overwrite);
  place_upload(file.path, target);
  return upload_answer(target, file.bytes, std::move(columns));
}

// Ties the parts together: a run goes through load, and two routes bring files in, one with the
// text in a request field and one with the body streamed to disk. The three coroutines pass their
// file work to run_off_loop, so that disk access does not hold up the event loop.
class FileInputNode : public Node<FileInputNode, FileInputConfig> {
 public:
  static constexpr std::string_view class_name = "FileInputNode";
  using Node::Node;

  static PortSchema input_ports() { return {}; }
  static PortSchema output_ports() { return {{"output", PortType::dataset()}}; }

  // The file's size and modification time join the key, so a changed file
  // is read again.
  boost::json::object get_cache_relevant_config() const override {
    boost::json::object relevant = Node::get_cache_relevant_config();
    try {
      // Resolved the same way as in load, so the key describes the file that would be read.
      const fs::path path = resolve_data_file(cfg().file_path);
      std::error_code ec;
      // These overloads report through ec instead of throwing. A failed call still returns a fixed
      // value, the largest uintmax_t for the size, and load reports the fault when it runs.
      const auto size = fs::file_size(path, ec);
      const auto time = fs::last_write_time(path, ec).time_since_epoch();
      // Either number alone could miss a change: a rewrite may keep the size, and a restored copy
      // may keep its time.
      relevant["file_version"] = boost::json::array{
          size, std::chrono::duration_cast<std::chrono::nanoseconds>(time).count()};
    } catch (const Error&) {
      // The execution reports the path's fault.
    }
    return relevant;
  }

  // The configuration and the stop token are captured by value, so the worker reads its own copies
  // and not the node's members.
  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap&) override {
    // Each awaitable and its callable in a statement of its own: g++ 12
    // destroys temporaries of a co_await expression twice.
    auto work = [config = cfg(), stop = stop_token()] { return load(config, stop); };
    auto loading = run_off_loop(std::move(work));
    Loaded loaded = co_await std::move(loading);
    co_return NodeOutputs{
        {"output", NodeOutput{std::move(loaded.dataset), std::move(loaded.metadata)}}};
  }

  // POST /workflows/{workflow_id}/file_input/{node_id}/upload
  static std::vector<NodeRoute> routes() {
    // The first route has a single handler. The second has a pair: plan_upload decides before the
    // body is read, and upload_file takes over once the file is complete.
    return {node_route<&FileInputNode::upload>(
                {.path = "upload",
                 .method = "post",
                 .summary = "Upload a data file",
                 .description = "Stores a CSV or JSON file's text in the data directory's "
                                "uploads folder; set the answer's file_path in the node's "
                                "configuration to load it."}),
            node_file_route<&FileInputNode::plan_upload, &FileInputNode::upload_file>(
                {.path = "upload-stream",
                 .method = "post",
                 .handler_name = "upload_file",
                 .summary = "Upload a data file as the request body",
                 .description =
                     "Streams the request body (the file's bytes, any content type) into the "
                     "data directory's uploads folder; the file appears whole once all of it "
                     "has arrived, or not at all. The node's max_file_mb bounds its size (413 "
                     "above it); a bad name answers 400 and an existing file without overwrite "
                     "409. Set the answer's file_path in the node's configuration to load "
                     "it."})};
  }

  // Before the body of a streamed upload is read: its place and the node's
  // own file-size limit.
  FileBodyPlan plan_upload(const UploadFileQuery& query) const {
    // This also makes the uploads folder if it is missing, so the folder named in the plan exists
    // before the body arrives.
    const fs::path target = upload_target(query.file_name);
    refuse_existing(target, query.overwrite);
    const double max_mb = cfg().max_file_mb;
    char text[160];
    // %g drops needless zeros: 256 gives "256 MB" and 0.5 gives "0.5 MB".
    std::snprintf(text, sizeof text,
                  "The file is larger than this node's %g MB limit; raise max_file_mb to "
                  "upload it",
                  max_mb);
    // The limit is cut to whole bytes: 256 gives 268435456, and the smallest setting, 0.001, gives
    // 1048. The folder is the target's own, which suits the later rename, as that cannot cross
    // file systems.
    return FileBodyPlan{.folder = target.parent_path(),
                        .max_bytes = static_cast<std::uint64_t>(max_mb * 1024 * 1024),
                        .too_large = text};
  }
  // The query and the file record are moved into the callable, so the worker owns them while it
  // runs.
  boost::asio::awaitable<UploadAnswer> upload_file(UploadFileQuery query, ReceivedFile file) {
    auto work = [query = std::move(query), file = std::move(file)] {
      return take_streamed_upload(query, file);
    };
    auto storing = run_off_loop(std::move(work));
    co_return co_await std::move(storing);
  }
  // The request may hold a large text, so it is moved into the callable, not copied.
  boost::asio::awaitable<UploadAnswer> upload(UploadRequest request) {
    auto work = [request = std::move(request)] { return store_upload(request); };
    auto storing = run_off_loop(std::move(work));
    co_return co_await std::move(storing);
  }
};

}  // namespace
}  // namespace vz::file_input

// The class lives in an unnamed namespace, so this registration has to stay in the same source
// file.
VZ_NODE_PLUGIN(registrar) { registrar.add_node<vz::file_input::FileInputNode>(); }
