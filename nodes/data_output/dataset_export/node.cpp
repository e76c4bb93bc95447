// The dataset export node type: writes its input dataset to a CSV or JSON
// file in the data directory, whole or not at all and never over an
// existing file unless asked to, and serves the file it wrote for the
// browser to download.
#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <random>
#include <system_error>

#include "common/data_files.hpp"
#include "common/inputs.hpp"
#include "data_output/dataset_export/dataset_text.hpp"
#include "data_output/dataset_export/placed_file.hpp"
#include "vurozivoze/nodes/plugin.hpp"

namespace vz::dataset_export {

enum class ExportFormat { CSV, JSON };

}  // namespace vz::dataset_export

template <>
struct vz::EnumTraits<vz::dataset_export::ExportFormat> {
  static constexpr std::string_view name = "ExportFormat";
  static constexpr std::array values{
      std::pair{vz::dataset_export::ExportFormat::CSV, std::string_view("csv")},
      std::pair{vz::dataset_export::ExportFormat::JSON, std::string_view("json")}};
};

namespace vz::dataset_export {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kExports = "exports";

struct DatasetExportConfig : NodeConfigOf<DatasetExportConfig> {
  ExportFormat format = ExportFormat::CSV;
  std::string file_path;
  bool overwrite = false;

  static constexpr std::string_view record_name = "DatasetExportConfig";
  static auto record_fields() {
    using C = DatasetExportConfig;
    return std::tuple_cat(
        NodeConfig::record_fields(),
        std::tuple{
            field(&C::format, "format",
                  "csv: a header of parameter names, the design id first, full precision; "
                  "json: the dataset's dictionary form, which the file input reads back"),
            field(&C::file_path, "file_path",
                  "Where to write, relative to the data directory (VUROZIVOZE_DATA_DIR, else "
                  "data/ under the service's working directory); empty: exports/ and the "
                  "dataset's name. Paths outside it, the service's own files and hidden names "
                  "are refused"),
            field(&C::overwrite, "overwrite",
                  "Whether to replace an existing file; otherwise writing over one is an "
                  "error")});
  }
};

// The node's output: where the file went and what it holds.
struct ExportAnswer {
  std::string path;
  std::int64_t rows = 0;
  std::int64_t bytes = 0;
};

// The configured path, or exports/<node name>.<format> for none: never
// from the input, so the path is known before the work (for the cache key).
std::string target_text(const DatasetExportConfig& config) {
  if (!config.file_path.empty()) return config.file_path;
  std::string name;
  for (char c : config.name)
    name += std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' ? c : '_';
  if (name.empty() || name.front() == '_') name = "export" + name;
  return std::string(kExports) + "/" + name +
         (config.format == ExportFormat::CSV ? ".csv" : ".json");
}

std::string content_type_of(const fs::path& path) {
  const std::string ext = path.extension().string();
  if (ext == ".csv") return "text/csv; charset=utf-8";
  if (ext == ".json") return "application/json";
  return "application/octet-stream";
}

// Writes the file; runs on the worker pool.
ExportAnswer write_export(const std::shared_ptr<const DataSet>& data, const std::string& shown,
                          ExportFormat format, bool overwrite) {
  const fs::path target = nodes::resolve_data_target(shown);
  const std::string text = format == ExportFormat::CSV ? dataset_csv(*data) : dataset_json(*data);
  place_file(target, text, overwrite, shown);
  return ExportAnswer{shown, static_cast<std::int64_t>(data->n_designs()),
                      static_cast<std::int64_t>(text.size())};
}

// Tells keys apart that must never meet a cached entry.
std::string fresh_token() {
  static std::atomic<std::uint64_t> counter{0};
  std::random_device device;
  return std::to_string(device()) + "-" + std::to_string(counter++) + "-" +
         std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
}

class DatasetExportNode : public Node<DatasetExportNode, DatasetExportConfig> {
 public:
  static constexpr std::string_view class_name = "DatasetExportNode";
  using Node::Node;

  static PortSchema input_ports() { return {{"dataset", PortType::dataset()}}; }
  static PortSchema output_ports() { return {{"output", PortType::dict()}}; }

  // A cached export stands only while the file it wrote is there unchanged:
  // the key carries the stamp of the file now at the path (none: a key never
  // seen before, so a deleted file is written again), and the work keeps its
  // outputs under the key of the file it wrote, which the next equal run
  // computes while the file stays as it is. (The entry under the key the
  // run started with is never met again.)
  boost::json::object get_cache_relevant_config() const override {
    boost::json::object relevant = Node::get_cache_relevant_config();
    relevant["target"] = target_text(cfg());
    const std::optional<FileStamp> stamp = stamp_of(nodes::data_directory() / target_text(cfg()));
    if (stamp)
      relevant["file_stamp"] =
          boost::json::array{stamp->device, stamp->inode, stamp->size, stamp->modified_ns};
    else
      relevant["file_stamp"] = fresh_token();
    return relevant;
  }

  boost::asio::awaitable<NodeOutputs> _execute_impl(const InputMap& inputs) override {
    const DatasetExportConfig& config = cfg();
    std::shared_ptr<const DataSet> data = nodes::dataset_input(inputs, "dataset");
    auto work = [data, shown = target_text(config), format = config.format,
                 overwrite = config.overwrite] {
      ExportAnswer answer = write_export(data, shown, format, overwrite);
      std::vector<std::pair<std::string, std::string>> fingerprints{
          {"dataset", input_fingerprint(NodeValue(data))}};
      return std::pair{std::move(answer), std::move(fingerprints)};
    };
    auto writing = run_off_loop(std::move(work));
    auto [answer, fingerprints] = co_await std::move(writing);

    NodeOutputs outputs{
        {"output", NodeOutput{NodeValue(NodeValue::Dict{
                       {"path", answer.path}, {"rows", answer.rows}, {"bytes", answer.bytes}})}}};
    set_cached_output(cache_key_from(fingerprints), std::make_shared<const NodeOutputs>(outputs));
    co_return outputs;
  }

  // GET /workflows/{workflow_id}/dataset_export/{node_id}/download
  static std::vector<NodeRoute> routes() {
    return {node_route<&DatasetExportNode::download>(
        {.path = "download",
         .method = "get",
         .summary = "Download the exported file",
         .description = "The file the node's last execution wrote, as an attachment named "
                        "after it (text/csv or application/json). 404 before the node has "
                        "written one, or when the file has since been removed."})};
  }

  // The file of the node's current output (cached or not), checked again:
  // the data directory may have changed since it was written.
  boost::asio::awaitable<FileDownload> download() {
    std::string shown;
    if (const auto it = outputs->find("output"); it != outputs->end())
      if (const NodeValue::Dict* dict = it->second.data.as_dict())
        for (const auto& [key, value] : *dict)
          if (const auto* text = value.get_if<std::string>(); key == "path" && text) shown = *text;
    if (shown.empty())
      throw NotFound("Node '" + node_id + "' has written no file yet: execute it first");
    const fs::path path = nodes::resolve_data_file(shown);
    FileDownload download;
    download.file = OpenedFile(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (download.file.get() < 0)
      throw NotFound("The exported file \"" + shown + "\" cannot be opened: " +
                     std::error_code(errno, std::generic_category()).message());
    struct stat st {};
    if (::fstat(download.file.get(), &st) != 0 || !S_ISREG(st.st_mode))
      throw NotFound("The exported file \"" + shown + "\" is not a regular file");
    download.size = static_cast<std::uint64_t>(st.st_size);
    download.content_type = content_type_of(path);
    download.file_name = path.filename().string();
    co_return download;
  }
};

}  // namespace
}  // namespace vz::dataset_export

VZ_NODE_PLUGIN(registrar) { registrar.add_node<vz::dataset_export::DatasetExportNode>(); }
