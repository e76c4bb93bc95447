#pragma once

// Reads a workflow's event stream over a raw connection, as a browser would.

#include <boost/json/value.hpp>
#include <string>
#include <utility>
#include <vector>

#include "support/http_test_client.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::testing {

using Json = boost::json::value;

// The SSE messages of a stream: (event name, data JSON) pairs, comments
// left out, read until `count` events arrived or the time is up.
struct EventReader {
  RawConnection connection;
  std::string pending;

  EventReader(unsigned short port, const std::string& wf) : connection("127.0.0.1", port) {
    connection.send("GET /workflows/" + wf + "/events HTTP/1.1\r\nHost: t\r\n\r\n");
    // Subscribed once the connected comment is there.
    for (int i = 0; i < 100 && pending.find(": connected\n\n") == std::string::npos; ++i)
      pending += connection.read_some(50);
  }
  std::vector<std::pair<std::string, Json>> events(std::size_t count) {
    std::vector<std::pair<std::string, Json>> out;
    for (int i = 0; i < 200 && out.size() < count; ++i) {
      pending += connection.read_some(25);
      std::size_t at;
      while ((at = pending.find("event: ")) != std::string::npos) {
        const std::size_t end = pending.find("\n\n", at);
        if (end == std::string::npos) break;
        const std::string message = pending.substr(at, end - at);
        pending.erase(0, end + 2);
        const std::size_t data = message.find("\ndata: ");
        out.emplace_back(message.substr(7, data - 7), parse_json(message.substr(data + 7)));
      }
    }
    return out;
  }
};

inline std::vector<std::string> names_of(const std::vector<std::pair<std::string, Json>>& events) {
  std::vector<std::string> out;
  for (const auto& [name, data] : events) {
    if (name == "node_status_changed")
      out.push_back(std::string(data.at("data").at("node_id").as_string()) + ":" +
                    std::string(data.at("data").at("status").as_string()));
    else
      out.push_back(name);
  }
  return out;
}

}  // namespace vz::testing
