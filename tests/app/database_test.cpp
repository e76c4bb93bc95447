// What the SQLite database gives back and refuses, through the real program:
// workflows that only a run refuses, a database locked by another process,
// a read-only file, two services on one file, the UI store's bound, nodes'
// executor choices, and an end that does not wait for busy workers.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/sqlite_service.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::testing {
namespace {

namespace fs = std::filesystem;
using Json = boost::json::value;

// The port is a parameter because tests here stop a service and start another on the same data.
// The JSON content type is sent only along with a body.
TestResponse call(unsigned short port, const std::string& method, const std::string& target,
                  const std::string& body = {}) {
  return http_request(
      port, method, target, body,
      body.empty() ? std::map<std::string, std::string>{}
                   : std::map<std::string, std::string>{{"Content-Type", "application/json"}});
}

// Posts `body` and returns the new id found under `id_key`. A refusal is recorded as a failure and
// gives an empty id, so the test runs on and later requests fail as well.
std::string created(unsigned short port, const std::string& target, const std::string& body,
                    const char* id_key) {
  // Ids come from the clock in milliseconds: one id per millisecond.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  const auto r = call(port, "POST", target, body);
  EXPECT_EQ(r.status, 201) << target << ": " << r.body;
  return r.status == 201 ? std::string(parse_json(r.body).at(id_key).as_string()) : "";
}

// `config` is pasted into the request as it stands, so it must be the text of a JSON object.
std::string add_node(unsigned short port, const std::string& wf, const std::string& type,
                     const std::string& config) {
  return created(port, "/workflows/" + wf + "/nodes",
                 R"({"node_type":")" + type + R"(","config":)" + config + "}", "node_id");
}

// Links go into the input "values", which can take several sources: in the loop test s1 is fed by
// both source and s2.
void connect(unsigned short port, const std::string& wf, const std::string& from,
             const std::string& to) {
  EXPECT_EQ(call(port, "POST", "/workflows/" + wf + "/connections",
                 R"({"source_node_id":")" + from + R"(","target_node_id":")" + to +
                     R"(","target_input_key":"values"})")
                .status,
            201);
}

std::string detail(const TestResponse& r) {
  return std::string(parse_json(r.body).at("detail").as_string());
}

// Returns the node as the API shows it. After a failed request the result is a JSON null, on which
// a caller's at() throws instead of comparing wrong data.
Json node(unsigned short port, const std::string& wf, const std::string& id) {
  const auto r = call(port, "GET", "/workflows/" + wf + "/nodes/" + id);
  EXPECT_EQ(r.status, 200) << r.body;
  return r.status == 200 ? parse_json(r.body) : Json();
}

// The document the database holds for a workflow, read by a connection of
// the test's own.
std::string stored_document(const WorkDir& dir, const std::string& wf) {
  // Read-only access lets a test look into the file while the service is running, without taking a
  // write lock from it.
  sqlite3* db = nullptr;
  std::string document;
  if (sqlite3_open_v2(dir.database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db, "SELECT document FROM workflows WHERE id = ?1", -1, &select, nullptr);
    // The length -1 makes SQLite read up to the terminating zero, and SQLITE_TRANSIENT makes it
    // keep its own copy of the id.
    sqlite3_bind_text(select, 1, wf.c_str(), -1, SQLITE_TRANSIENT);
    // An unknown id gives no row and leaves the document empty.
    if (sqlite3_step(select) == SQLITE_ROW)
      document = reinterpret_cast<const char*>(sqlite3_column_text(select, 0));
    sqlite3_finalize(select);
  }
  // Closing stands outside the branch because a failed open can also leave a handle that has to be
  // released.
  sqlite3_close(db);
  return document;
}

// The executor choices the database holds, "workflow/node=executor" in
// order, read by a connection of the test's own.
std::vector<std::string> stored_executor_choices(const WorkDir& dir) {
  // "ORDER BY 1" sorts by the joined text, not by the separate columns. That is the byte order
  // std::sort gives strings, so a sorted expected list can be compared directly.
  sqlite3* db = nullptr;
  std::vector<std::string> out;
  if (sqlite3_open_v2(dir.database().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* select = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT workflow_id || '/' || node_id || '=' || executor "
                       "FROM node_executors ORDER BY 1",
                       -1, &select, nullptr);
    // The text belongs to the statement and is valid only until the next step, so each row is
    // copied into a string at once.
    while (sqlite3_step(select) == SQLITE_ROW)
      out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(select, 0)));
    sqlite3_finalize(select);
  }
  sqlite3_close(db);
  return out;
}

// Ends a service in the orderly way and checks its status. Call it before starting another on the
// same directory, because a database in use is refused to a second service.
void stop(Service& service) {
  service.process().signal(SIGTERM);
  EXPECT_EQ(service.process().wait(20000), 0) << service.process().stderr_text();
}

// Three starts share one directory: with all plug-ins, with only the number source, and with all
// again. The stored workflow must pass through the middle one unharmed.
TEST(Database, AWorkflowComesBackAsStoredWithItsCycleAndANodeWhosePluginIsMissing) {
  const WorkDir dir;
  const unsigned short port = free_port();
  std::string wf, source, s1, s2, s3, before;
  {
    Service service(dir, port);
    ASSERT_TRUE(service.ready()) << service.process().stderr_text();
    wf = created(port, "/workflows/", R"({"name":"loop"})", "workflow_id");
    source = add_node(port, wf, "flow_number_source", R"({"value": 2})");
    s1 = add_node(port, wf, "flow_sum", R"({"name": "s1"})");
    s2 = add_node(port, wf, "flow_sum", R"({"name": "s2", "cache_enabled": false})");
    s3 = add_node(port, wf, "flow_sum", R"({"name": "s3"})");
    connect(port, wf, source, s1);
    connect(port, wf, s1, s2);
    connect(port, wf, s2, s1);  // connecting may close a cycle; only a run refuses it
    connect(port, wf, source, s3);
    // Taken as the reference for the comparison after the second start, when the plug-in is
    // missing.
    before = stored_document(dir, wf);
    // Without this check two empty documents would later compare equal and prove nothing.
    ASSERT_NE(before, "");
    stop(service);
  }

  // Started again with the sums' plug-in missing.
  const WorkDir partial("partial");
  // Only the number source is copied, so flow_sum is unknown to the next service while the source
  // can still be changed.
  fs::create_directories(partial.str() + "/test");
  fs::copy(flow_plugins() + "/test/number_source", partial.str() + "/test/number_source",
           fs::copy_options::recursive);
  {
    Service service(dir, port, {{"VUROZIVOZE_NODES_DIR", partial.str()}});
    ASSERT_TRUE(service.ready()) << service.process().stderr_text();
    const Json listed = parse_json(call(port, "GET", "/workflows/" + wf + "/nodes").body);
    // Nodes are listed in the order they were added: the source at 0, then s1, s2 and s3. The
    // indexes below rely on this.
    ASSERT_EQ(listed.as_array().size(), 4u) << listed;
    EXPECT_EQ(listed.at(0).at("node_type"), "flow_number_source");
    for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(listed.at(i).at("node_type"), "unknown");
    EXPECT_EQ(listed.at(2).at("name"), "s2");
    // The configuration is shown with defaults filled in for what was not given, and s2's own
    // cache_enabled of false is kept although its type is unknown.
    EXPECT_EQ(listed.at(2).at("config"), parse_json(R"({"name": "s2", "cache_enabled": false,
        "description": null, "auto_execute": false})")
                                             .as_object());
    // The four links are source to s1, s1 to s2, s2 to s1 and source to s3. The pair between s1
    // and s2 is the cycle that makes the graph invalid.
    const Json flow = parse_json(call(port, "GET", "/workflows/" + wf + "/data-flow").body);
    EXPECT_EQ(flow.at("connections").as_array().size(), 4u) << flow;
    EXPECT_EQ(flow.at("is_valid_dag"), false);
    // A node whose type is missing says so when it is run.
    const auto run = call(port, "POST", "/workflows/" + wf + "/nodes/" + s3 + "/execute");
    // Just an error status is asked for; the message below is what matters, because it names the
    // real type and not "unknown".
    EXPECT_GE(run.status, 400);
    EXPECT_NE(run.body.find("node type 'flow_sum' is not available"), std::string::npos)
        << run.body;
    // Changes to the rest store the missing nodes back as they were.
    for (const char* value : {R"({"config": {"value": 5}})", R"({"config": {"value": 2}})"})
      EXPECT_EQ(call(port, "PATCH", "/workflows/" + wf + "/nodes/" + source, value).status, 200);
    // The value goes from 2 to 5 and back to 2, so the document is rewritten twice and must end up
    // as the same text, missing nodes included.
    EXPECT_EQ(stored_document(dir, wf), before);
    const auto exported = call(port, "GET", "/workflows/" + wf + "/export");
    // An export gives the stored type, where the node list says "unknown"; otherwise the exported
    // workflow would have lost its sums.
    EXPECT_EQ(parse_json(exported.body).at("nodes").at(1).at("type"), "flow_sum") << exported.body;
    stop(service);
  }

  // With the plug-in back, the workflow works again.
  Service service(dir, port);
  ASSERT_TRUE(service.ready()) << service.process().stderr_text();
  EXPECT_EQ(node(port, wf, s2).at("node_type"), "flow_sum");
  EXPECT_EQ(node(port, wf, s2).at("config").at("cache_enabled"), false);
  EXPECT_EQ(
      parse_json(call(port, "GET", "/workflows/" + wf + "/connections").body).as_array().size(),
      4u);
  // s3 hangs on the source alone and lies outside the cycle, so it can run although the workflow
  // as a whole is no valid graph.
  EXPECT_EQ(call(port, "POST", "/workflows/" + wf + "/nodes/" + s3 + "/execute").status, 200);
  const auto out =
      call(port, "GET", "/workflows/" + wf + "/nodes/" + s3 + "/outputs?output_key=output");
  // The source's 2 is the only value that s3 adds up.
  EXPECT_EQ(parse_json(out.body).at("data"), 2.0) << out.body;
  stop(service);
}

// A node's own executor choice is kept beside the node: it is there after a
// restart, and it goes when its node or its workflow goes.
TEST(Database, ANodesExecutorChoiceSurvivesARestartAndGoesWithItsNodeOrItsWorkflow) {
  const WorkDir dir;
  const unsigned short port = free_port();
  std::string wf, other, kept, dropped, elsewhere;
  // `executor` is JSON text, not a plain name: a choice needs its own quotes, as in "process",
  // while a bare null takes the choice back.
  const auto choose = [&](const std::string& w, const std::string& n, const char* executor) {
    return call(port, "PUT", "/workflows/" + w + "/nodes/" + n + "/executor",
                std::string(R"({"executor":)") + executor + "}");
  };
  {
    Service service(dir, port);
    ASSERT_TRUE(service.ready()) << service.process().stderr_text();
    wf = created(port, "/workflows/", R"({"name":"chosen"})", "workflow_id");
    other = created(port, "/workflows/", R"({"name":"other"})", "workflow_id");
    kept = add_node(port, wf, "flow_number_source", R"({"value": 1})");
    dropped = add_node(port, wf, "flow_number_source", R"({"value": 2})");
    elsewhere = add_node(port, other, "flow_number_source", R"({"value": 3})");
    // The first element's type is deduced for the whole list, which lets the others be written as
    // bare braces.
    for (const auto& [w, n] : {std::pair{wf, kept}, {wf, dropped}, {other, elsewhere}})
      EXPECT_EQ(choose(w, n, R"("process")").status, 200);
    stop(service);
  }

  Service service(dir, port);
  ASSERT_TRUE(service.ready()) << service.process().stderr_text();
  const Json choice =
      parse_json(call(port, "GET", "/workflows/" + wf + "/nodes/" + kept + "/executor").body);
  EXPECT_EQ(choice.at("executor"), "process") << choice;
  EXPECT_EQ(choice.at("effective_executor"), "process") << choice;
  // The choice is stored beside the node, so it must not leak into the node's configuration.
  EXPECT_EQ(node(port, wf, kept).at("config").as_object().count("executor"), 0u);

  EXPECT_EQ(call(port, "DELETE", "/workflows/" + wf + "/nodes/" + dropped).status, 204);
  std::vector<std::string> both{wf + "/" + kept + "=process", other + "/" + elsewhere + "=process"};
  // Which id sorts first is not fixed here, so the expected list is put in the same order as the
  // query's.
  std::sort(both.begin(), both.end());
  EXPECT_EQ(stored_executor_choices(dir), both);
  // One choice is left in this workflow at this point. It must go with the workflow, while the
  // other workflow's choice stays.
  EXPECT_EQ(call(port, "DELETE", "/workflows/" + wf).status, 204);
  EXPECT_EQ(stored_executor_choices(dir),
            std::vector<std::string>{other + "/" + elsewhere + "=process"});
  // Clearing the choice removes its row rather than storing an empty one, so the table ends up
  // empty.
  EXPECT_EQ(choose(other, elsewhere, "null").status, 200);
  EXPECT_TRUE(stored_executor_choices(dir).empty());
  stop(service);
}

TEST(Database, AWriteTheLockedDatabaseCannotTakeAnswers503ChangesNothingAndHoldsNoOneUp) {
  const WorkDir dir;
  const unsigned short port = free_port();
  std::string wf, source;
  {
    // A change waits this long for the lock before it is refused.
    Service service(dir, port, {{"VUROZIVOZE_DB_LOCK_WAIT_MS", "1000"}});
    ASSERT_TRUE(service.ready()) << service.process().stderr_text();
    wf = created(port, "/workflows/", R"({"name":"locked"})", "workflow_id");
    source = add_node(port, wf, "flow_number_source", R"({"value": 1})");

    // Another process takes the database's write lock.
    sqlite3* other = nullptr;
    // The test program is itself the other process: its connection is separate from the service's.
    ASSERT_EQ(sqlite3_open(dir.database().c_str(), &other), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the
    // service's next change is sure to meet it.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);

    // Atomic because the main thread reads it while the request is still running. `patch` itself
    // is a plain object and may be read only after the join.
    std::atomic<bool> patched{false};
    TestResponse patch;
    std::thread patching([&] {
      patch = call(port, "PATCH", "/workflows/" + wf + "/nodes/" + source,
                   R"({"config": {"value": 9}})");
      patched = true;
    });
    // While that change waits for the database, the service answers others.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(call(port, "GET", "/health").status, 200);
    // At about 300 ms the change is still within its wait of 1000 ms. If the health check had been
    // held up until that wait ended, the flag would be set by now.
    EXPECT_FALSE(patched) << "the health check waited for the database";
    patching.join();
    EXPECT_EQ(patch.status, 503) << patch.body;
    EXPECT_EQ(detail(patch),
              "The database 'vurozivoze.db' is locked by another process; the "
              "change was not saved");
    // The refused 9 must not show up in the running service either: memory and file have to agree
    // on the old value.
    EXPECT_EQ(node(port, wf, source).at("config").at("value"), 1.0);

    // A removal follows the same rule: it is refused after the wait, and the node is still there.
    const auto removal = call(port, "DELETE", "/workflows/" + wf + "/nodes/" + source);
    EXPECT_EQ(removal.status, 503) << removal.body;
    EXPECT_EQ(node(port, wf, source).at("config").at("value"), 1.0);

    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Once the lock is gone the same service takes changes again, with no restart.
    EXPECT_EQ(
        call(port, "PATCH", "/workflows/" + wf + "/nodes/" + source, R"({"config": {"value": 3}})")
            .status,
        200);
    // SIGKILL cannot be caught, so nothing can be saved on the way out. The 3 read after the
    // restart must have been in the file when the change was answered.
    service.process().signal(SIGKILL);
    service.process().wait(10000);
  }
  Service again(dir, port);
  ASSERT_TRUE(again.ready()) << again.process().stderr_text();
  EXPECT_EQ(node(port, wf, source).at("config").at("value"), 3.0);
  stop(again);
}

TEST(Database, AReadOnlyFileIsServedAndRefusesChangesByName) {
  // Only an unprivileged process is held to a file's mode.
  if (::geteuid() != 0 || !fs::exists("/usr/bin/setpriv"))
    GTEST_SKIP() << "needs root to run the service as another user";
  // The unprivileged user must reach the program through every folder above it.
  for (fs::path at = fs::path(service_binary()).parent_path(); !at.empty() && at != at.root_path();
       at = at.parent_path())
    if ((fs::status(at).permissions() & fs::perms::others_exec) == fs::perms::none)
      GTEST_SKIP() << at << " is closed to other users";
  const WorkDir dir;
  const unsigned short port = free_port();
  {
    Service service(dir, port);
    ASSERT_TRUE(service.ready()) << service.process().stderr_text();
    // Stored while the file is still writable, so there is something to read back later.
    ASSERT_EQ(call(port, "POST", "/ui-store/kept", R"({"data":"[1]"})").status, 201);
    stop(service);
  }
  // The first service ran as root, and so did whatever it created. With the old lock file gone and
  // the directory open to all, the unprivileged user can make its own.
  fs::remove(dir.database() + ".lock");
  fs::permissions(dir.str(), fs::perms::all);
  // The new owner is the user that the service will run as below. The mode set next leaves even
  // the owner without write permission.
  ASSERT_EQ(::chown(dir.database().c_str(), 65534, 65534), 0);
  fs::permissions(dir.database(),
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);

  // setpriv drops the privileges and then becomes the service in the same process, so the signal
  // sent at the end reaches the service itself.
  ChildProcess nobody("/usr/bin/setpriv",
                      {"--reuid=65534", "--regid=65534", "--clear-groups", service_binary()},
                      {{"VUROZIVOZE_PORT", std::to_string(port)},
                       {"WORKFLOW_STORAGE_TYPE", "sqlite"},
                       {"UI_STORE_STORAGE_TYPE", "sqlite"}},
                      dir.str());
  // The banner is printed before the port is bound, so it does not yet mean that requests are
  // answered; the loop below covers the gap.
  ASSERT_TRUE(nobody.wait_for_stdout("Press Ctrl+C to stop the server", 20000))
      << nobody.stdout_text() << nobody.stderr_text();
  TestResponse refused;
  // A status of 0 means no answer so far. Failed connections are tried again every 25 ms, 400
  // times at most, which is about 10 s.
  for (int attempt = 0; attempt < 400 && refused.status == 0; ++attempt) {
    try {
      refused = call(port, "POST", "/ui-store/new", R"({"data":"2"})");
    } catch (const std::exception&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  EXPECT_EQ(refused.status, 503) << refused.body;
  EXPECT_EQ(detail(refused), "The database 'vurozivoze.db' is read-only; the change was not saved");
  EXPECT_EQ(call(port, "POST", "/workflows/", R"({"name":"x"})").status, 503);
  // Reading still works, and the refused key "new" is not listed.
  EXPECT_EQ(parse_json(call(port, "GET", "/ui-store/").body).at("keys"), parse_json(R"(["kept"])"));
  EXPECT_EQ(parse_json(call(port, "GET", "/workflows/").body).as_array().size(), 0u);
  nobody.signal(SIGTERM);
  EXPECT_EQ(nobody.wait(20000), 0);
}

TEST(Database, ASecondServiceOnTheSameFileIsRefusedAtItsStart) {
  const WorkDir dir;
  const unsigned short port = free_port();
  Service first(dir, port);
  ASSERT_TRUE(first.ready()) << first.process().stderr_text();

  // The second service gets a free port of its own, so the database file is the only thing the two
  // can clash over.
  ChildProcess second(
      service_binary(), {},
      {{"VUROZIVOZE_PORT", std::to_string(free_port())}, {"WORKFLOW_STORAGE_TYPE", "sqlite"}},
      dir.str());
  EXPECT_EQ(second.wait(20000), 1);
  const std::string out = second.stdout_text();
  EXPECT_NE(out.find("Error importing application: The database 'vurozivoze.db' is in use by "
                     "another process"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("lock file 'vurozivoze.db.lock'"), std::string::npos) << out;
  // The refused start must leave the first service undisturbed.
  EXPECT_EQ(call(port, "GET", "/health").status, 200);

  // Once the first has ended, the file is free.
  stop(first);
  // `first` is still in scope, but its process has ended; the end of the process is what frees the
  // file.
  Service next(dir, port);
  EXPECT_TRUE(next.ready()) << next.process().stdout_text();
  stop(next);
}

TEST(Database, TheUIStoreHoldsNoMoreThanItsConfiguredBound) {
  const WorkDir dir;
  const unsigned short port = free_port();
  Service service(dir, port, {{"VUROZIVOZE_UI_STORE_MAX_BYTES", "64"}});
  ASSERT_TRUE(service.ready()) << service.process().stderr_text();
  // Each text a JSON string of 40 letters: 45 bytes with its key.
  const auto text = [](char letter) {
    // The escaped quotes belong to the stored text: 40 letters and 2 quotes are 42 bytes, and a
    // key of 3 letters makes 45.
    return R"({"data":"\")" + std::string(40, letter) + R"(\""})";
  };
  EXPECT_EQ(call(port, "POST", "/ui-store/one", text('x')).status, 201);
  // The first entry fits into 64 bytes, but a second would bring the total to 90.
  const auto full = call(port, "POST", "/ui-store/two", text('y'));
  EXPECT_EQ(full.status, 507) << full.body;
  // The refused entry leaves no trace, and the one stored before is untouched.
  EXPECT_EQ(parse_json(call(port, "GET", "/ui-store/").body).at("keys"), parse_json(R"(["one"])"));
  stop(service);
}

TEST(Shutdown, AfterTheGracePeriodTheProcessEndsThoughAWorkerIsBusy) {
  const WorkDir dir;
  const unsigned short port = free_port();
  std::string wf;
  {
    Service service(dir, port, {{"VUROZIVOZE_SHUTDOWN_GRACE", "1"}});
    ASSERT_TRUE(service.ready()) << service.process().stderr_text();
    wf = created(port, "/workflows/", R"({"name":"busy"})", "workflow_id");
    // The node works for an hour and ignores requests to stop, so waiting for the worker could not
    // end within this test's limits.
    const std::string busy =
        add_node(port, wf, "flow_busy", R"({"seconds": 3600, "heed_stop": false})");
    // This write is acknowledged before the forced end and has to be found after the restart.
    ASSERT_EQ(call(port, "POST", "/ui-store/kept", R"({"data":"[1]"})").status, 201);

    // The request blocks for as long as the node works, so it needs its own thread. The exception
    // is caught inside, because one that leaves a thread's function ends the whole test program.
    std::thread running([&] {
      try {
        call(port, "POST", "/workflows/" + wf + "/execute");
      } catch (const std::exception&) {
        // The service closes the connection when it ends.
      }
    });
    bool started = false;
    for (int i = 0; i < 400 && !started; ++i) {
      // The signal must not be sent before the worker is really busy, or the test would cover an
      // idle shutdown.
      started = node(port, wf, busy).at("status") == "running";
      if (!started) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    ASSERT_TRUE(started);

    service.process().signal(SIGTERM);
    // One second of grace and a limit of 30 s against an hour of work: the process has to leave
    // the worker behind and still report 0.
    EXPECT_EQ(service.process().wait(30000), 0) << service.process().stderr_text();
    running.join();
  }
  // What was acknowledged is there, and the file is whole.
  Service again(dir, port);
  ASSERT_TRUE(again.ready()) << again.process().stderr_text();
  EXPECT_EQ(call(port, "GET", "/workflows/" + wf).status, 200);
  EXPECT_EQ(parse_json(call(port, "GET", "/ui-store/kept").body).at("data"), "[1]");
  stop(again);
  // Checked after the last service has stopped, so the file is examined in its final state.
  EXPECT_EQ(integrity_of(dir.database()), "ok");
}

}  // namespace
}  // namespace vz::testing
