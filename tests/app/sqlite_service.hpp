#pragma once

// The real program with both stores in SQLite, for the tests of what the
// database keeps: a working directory of its own (the database file at its
// default place there) and the service answering on a port.

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <thread>

#include "support/http_test_client.hpp"
#include "support/process.hpp"

namespace vz::testing {

class WorkDir {
 public:
  explicit WorkDir(const std::string& name = "persist") {
    static int n = 0;
    path_ = std::filesystem::temp_directory_path() /
            ("vz_" + name + "_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    std::filesystem::create_directories(path_);
  }
  ~WorkDir() { std::filesystem::remove_all(path_); }
  std::string str() const { return path_.string(); }
  std::string database() const { return str() + "/vurozivoze.db"; }

 private:
  std::filesystem::path path_;
};

// The workflow test node types' plug-in root.
inline std::string flow_plugins() {
  return std::string(std::getenv("VZ_BUILD_DIR")) + "/tests/plugin_roots/flow";
}

class Service {
 public:
  // `extra` adds to or overrides the environment.
  Service(const WorkDir& dir, unsigned short port, std::map<std::string, std::string> extra = {})
      : process_(service_binary(), {}, environment(port, std::move(extra)), dir.str()) {
    ready_ = wait_until_serving(process_, port);
  }
  bool ready() const { return ready_; }
  ChildProcess& process() { return process_; }

 private:
  static std::map<std::string, std::string> environment(unsigned short port,
                                                        std::map<std::string, std::string> extra) {
    std::map<std::string, std::string> env{{"VUROZIVOZE_PORT", std::to_string(port)},
                                           {"VUROZIVOZE_ACCESS_LOG", "false"},
                                           {"WORKFLOW_STORAGE_TYPE", "sqlite"},
                                           {"UI_STORE_STORAGE_TYPE", "SQLite"},
                                           {"VUROZIVOZE_NODES_DIR", flow_plugins()}};
    for (auto& [key, value] : extra) env[key] = std::move(value);
    return env;
  }

  ChildProcess process_;
  bool ready_ = false;
};

// What SQLite's own check of the database file says: "ok" for a whole file.
inline std::string integrity_of(const std::string& database) {
  sqlite3* db = nullptr;
  std::string verdict = "cannot open";
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* check = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW)
      verdict = reinterpret_cast<const char*>(sqlite3_column_text(check, 0));
    sqlite3_finalize(check);
  }
  sqlite3_close(db);
  return verdict;
}

}  // namespace vz::testing
