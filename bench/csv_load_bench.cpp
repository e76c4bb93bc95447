// csv file load: a 100 MB CSV file of 20 numeric columns loaded into a
// dataset by the file_input node type (discovered as the service discovers
// it), beside the physical limit: reading the same file and converting each
// of its cells with an exact number parse, nothing else. Then wide headers:
// a file at the column limit loaded, and one of a million columns refused,
// each well within a second (the header costs linear time in its width).
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "bench_report.hpp"
#include "nodes/registry.hpp"
#include "vurozivoze/nodes/node_base.hpp"

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kColumns = 20;
constexpr std::size_t kTargetBytes = 100u << 20;

// Random values written in their shortest round-trip form, as a
// spreadsheet export of simulation results would hold them.
void write_csv(const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "id";
  for (std::size_t c = 1; c < kColumns; ++c) out << ",x" << c;
  out << '\n';
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> value(-1000.0, 1000.0);
  std::string line;
  std::size_t written = 0;
  for (std::size_t row = 1; written < kTargetBytes; ++row) {
    line = std::to_string(row);
    char buf[32];
    for (std::size_t c = 1; c < kColumns; ++c) {
      line += ',';
      line.append(buf, std::to_chars(buf, buf + sizeof buf, value(rng)).ptr);
    }
    line += '\n';
    out << line;
    written += line.size();
  }
}

// Reads the file and converts every cell; the sum keeps the work alive.
double plain_parse(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text(fs::file_size(path), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  const char* p = text.data() + text.find('\n') + 1;
  const char* end = text.data() + text.size();
  double sum = 0;
  while (p < end) {
    double v;
    p = std::from_chars(p, end, v).ptr;
    sum += v;
    ++p;  // the delimiter or the line break
  }
  return sum;
}

// A header of `columns` names and one row of values.
void write_wide(const fs::path& path, std::size_t columns) {
  std::ofstream out(path, std::ios::binary);
  out << "id";
  for (std::size_t c = 1; c < columns; ++c) out << ",c" << c;
  out << "\n1";
  for (std::size_t c = 1; c < columns; ++c) out << ",0.5";
  out << '\n';
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("vz_csv_bench_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "study.csv";
  write_csv(file);
  const double mb = static_cast<double>(fs::file_size(file)) / (1 << 20);
  ::setenv("VUROZIVOZE_DATA_DIR", dir.c_str(), 1);

  vz::NodeRegistry registry;
  const char* build = std::getenv("VZ_BUILD_DIR");
  const fs::path self = fs::canonical("/proc/self/exe").parent_path();
  vz::discover_nodes(registry, build ? fs::path(build) / "nodes" : self.parent_path() / "nodes",
                     "");
  std::size_t rows = 0;
  const double node_s = vz::bench::best_seconds(3, [&] {
    // A fresh node each time: the cache would answer the second run.
    auto node = registry.create_node(
        "file_input", "load", boost::json::parse(R"({"name":"load","file_path":"study.csv"})"));
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, node->execute({}), boost::asio::use_future);
    io.run();
    rows = done.get()->at("output").data.as_dataset()->n_designs();
  });
  volatile double sink = 0;
  const double plain_s = vz::bench::best_seconds(3, [&] { sink = plain_parse(file); });
  (void)sink;
  std::printf("csv: %.1f MB, %zu rows x %zu columns\n", mb, rows, kColumns);
  vz::bench::report("csv file load", mb / node_s, "MB/s", mb / plain_s, 0.5);

  auto load_seconds = [&](const std::string& file) {
    return vz::bench::best_seconds(3, [&] {
      auto node = registry.create_node(
          "file_input", "load",
          boost::json::parse(R"({"name":"load","file_path":")" + file + "\"}"));
      boost::asio::io_context io;
      auto done = boost::asio::co_spawn(io, node->execute({}), boost::asio::use_future);
      io.run();
      try {
        done.get();
      } catch (const std::exception&) {
        // The million-column file is refused; its time is what counts.
      }
    });
  };
  write_wide(dir / "at_limit.csv", 10'000);
  write_wide(dir / "million.csv", 1'000'000);
  vz::bench::report_limit("csv header of 10,000 columns loaded", load_seconds("at_limit.csv"), "s",
                          0.5);
  vz::bench::report_limit("csv header of 1,000,000 columns refused", load_seconds("million.csv"),
                          "s", 1.0);
  fs::remove_all(dir);
  return 0;
}
