// Routes that carry large data, on the real application and server on
// loopback:
//   "upload throughput": a 200 MB CSV streamed to a file input node's
//     upload-stream route, in MB/s, against writing the same bytes to a file
//     of the same disk in 1 MiB pieces (the baseline); goal ratio >= 0.5.
//   "outputs window": the time to answer a 100-row window, sorted by one
//     column, of a 1,000,000 x 10 dataset output: the first request (which
//     sorts) and a later one (the order kept), each against the time to
//     answer the whole output (the baseline).
// The table node type comes from the workflow test plug-ins, found by
// discovery in the build's plug-in root; file input is built in.

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <boost/asio/write.hpp>
#include <boost/json/parse.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_report.hpp"
#include "bench_service.hpp"

namespace {

namespace beast = boost::beast;
namespace fs = std::filesystem;
using vz::bench::Client;

constexpr std::size_t kUploadBytes = 200'000'000;

std::string field_of(const std::string& json, const char* key) {
  return std::string(boost::json::parse(json).at(key).as_string());
}

std::string csv(std::size_t bytes) {
  std::string text = "id,a,b,c\n";
  text.reserve(bytes + 64);
  char row[96];
  for (std::size_t i = 1; text.size() < bytes; ++i)
    text.append(row, static_cast<std::size_t>(std::snprintf(row, sizeof row, "%zu,%.6f,%.3f,%zu\n",
                                                            i, i * 0.001, i * 0.5, i % 97)));
  text.resize(bytes);
  return text;
}

// One streamed upload of `body` on a connection of its own.
void upload(unsigned short port, const std::string& target, const std::string& body) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  // The body goes out from where it is, as a browser sends a file.
  const std::string head = "POST " + target +
                           " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/csv\r\n"
                           "Content-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  boost::asio::write(socket, std::array{boost::asio::buffer(head), boost::asio::buffer(body)});
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> response;
  beast::http::read(socket, buffer, response);
  if (response.result_int() != 200)
    throw std::runtime_error("upload answered " + std::to_string(response.result_int()) + ": " +
                             response.body());
}

// The baseline: the same bytes written to a new file in 1 MiB pieces.
void write_file(const fs::path& path, const std::string& body) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) throw std::runtime_error("cannot write " + path.string());
  for (std::size_t at = 0; at < body.size();) {
    const ssize_t n =
        ::write(fd, body.data() + at, std::min<std::size_t>(1 << 20, body.size() - at));
    if (n <= 0) throw std::runtime_error("write failed");
    at += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace

int main(int, char** argv) {
  const fs::path data =
      fs::temp_directory_path() / ("vz_bench_upload_" + std::to_string(::getpid()));
  fs::create_directories(data);
  ::setenv("VUROZIVOZE_DATA_DIR", data.c_str(), 1);
  vz::bench::BenchService service(argv[0]);
  Client client(service.port());
  const auto workflow =
      field_of(client.call(beast::http::verb::post, "/workflows/", R"({"name":"large data"})"),
               "workflow_id");

  // Upload throughput.
  const auto node =
      field_of(client.call(beast::http::verb::post, "/workflows/" + workflow + "/nodes",
                           R"({"node_type":"file_input","config":{"max_file_mb":1024}})"),
               "node_id");
  const std::string target = "/workflows/" + workflow + "/file_input/" + node +
                             "/upload-stream?file_name=bench.csv&overwrite=true";
  const std::string body = csv(kUploadBytes);
  const double mb = static_cast<double>(body.size()) / 1e6;
  const double disk_s =
      vz::bench::best_seconds(3, [&] { write_file(data / "baseline.csv", body); });
  const double upload_s = vz::bench::best_seconds(3, [&] { upload(service.port(), target, body); });
  vz::bench::report("upload throughput", mb / upload_s, "MB/s", mb / disk_s, 0.5);

  // Outputs window, on a new connection (the first one went idle meanwhile).
  Client reader(service.port());
  const auto table =
      field_of(reader.call(beast::http::verb::post, "/workflows/" + workflow + "/nodes",
                           R"({"node_type":"flow_table","config":{"rows":1000000,"columns":10}})"),
               "node_id");
  const std::string outputs = "/workflows/" + workflow + "/nodes/" + table + "/outputs";
  reader.call(beast::http::verb::post, "/workflows/" + workflow + "/nodes/" + table + "/execute");
  const double whole_s =
      vz::bench::best_seconds(1, [&] { reader.call(beast::http::verb::get, outputs); });
  const std::string window =
      outputs + "?output_key=output&sort=x3&direction=desc&offset=500000&limit=100";
  const double first_s =
      vz::bench::best_seconds(1, [&] { reader.call(beast::http::verb::get, window); });
  const double kept_s =
      vz::bench::best_seconds(20, [&] { reader.call(beast::http::verb::get, window); });
  vz::bench::report_limit("outputs window, sorted, first request", first_s * 1e3, "ms", 500,
                          whole_s * 1e3);
  vz::bench::report_limit("outputs window, sorted, order kept", kept_s * 1e3, "ms", 10,
                          whole_s * 1e3);

  std::error_code ec;
  fs::remove_all(data, ec);
}
