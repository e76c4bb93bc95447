// The start-up program, run as a real process.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/http_test_client.hpp"
#include "support/process.hpp"
#include "vurozivoze/core/json_reader.hpp"

namespace vz::testing {
namespace {

namespace fs = std::filesystem;

// An empty working directory of its own, so no stray .env is picked up.
class WorkDir {
 public:
  // The process id keeps test programs running at the same time apart, and the counter keeps
  // directories within one program apart: the first two end in "_0" and "_1".
  WorkDir() {
    static int n = 0;
    path_ = fs::temp_directory_path() /
            ("vz_cli_" + std::to_string(::getpid()) + "_" + std::to_string(n++));
    fs::create_directories(path_);
  }
  // The directory is the child's working directory, so declare a WorkDir before the process that
  // uses it. Locals are destroyed in reverse order, which removes the files last.
  ~WorkDir() { fs::remove_all(path_); }
  // The temporary stream is closed at the end of the statement, so the text is on disk before a
  // process started afterwards looks for it.
  void write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name) << text;
  }
  std::string str() const { return path_.string(); }

 private:
  fs::path path_;
};

struct Outcome {
  int status;
  std::string out, err;
};

// Runs the program in a fresh directory and waits up to 20 s for its end before collecting the
// output. It suits command lines that stop by themselves; a serving process needs Service instead.
Outcome run_to_end(const std::vector<std::string>& args,
                   const std::map<std::string, std::string>& env = {}) {
  WorkDir dir;
  ChildProcess p(service_binary(), args, env, dir.str());
  const int status = p.wait(20000);
  return {status, p.stdout_text(), p.stderr_text()};
}

TEST(CommandLine, HelpShowsOptionsAndTheEpilogVerbatim) {
  const Outcome r = run_to_end({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("Viruvi Vuro Zivoze - Production Server"), std::string::npos);
  for (const char* help :
       {"Host to bind to (overrides VUROZIVOZE_HOST)",
        "Port to bind to (overrides VUROZIVOZE_PORT)", "Path to configuration file (.env format)",
        "Logging level (overrides VUROZIVOZE_LOG_LEVEL)",
        "Number of worker processes (overrides VUROZIVOZE_WORKERS)",
        "(overrides VUROZIVOZE_SHUTDOWN_GRACE)"})
    EXPECT_NE(r.out.find(help), std::string::npos) << help;
  // The epilog is searched for as one block, so its order, line breaks and column spacing are
  // fixed as well as its words. A changed default has to be changed here too.
  const std::string epilog =
      "\nEnvironment Variables:\n"
      "  VUROZIVOZE_HOST         Server host (default: 127.0.0.1)\n"
      "  VUROZIVOZE_PORT         Server port (default: 8000)\n"
      "  VUROZIVOZE_LOG_LEVEL    Log level (default: info)\n"
      "  VUROZIVOZE_WORKERS      Number of workers (default: 1)\n"
      "  VUROZIVOZE_ACCESS_LOG   Enable access logging (default: true)\n"
      "\nExamples:\n"
      "  # Start with default configuration\n  run_vurozivoze\n\n"
      "  # Start on different port\n  run_vurozivoze --port 9000\n\n"
      "  # Use custom config file\n  run_vurozivoze --config /path/to/config.env\n\n"
      "  # Bind to all interfaces for Docker deployment\n  run_vurozivoze --host 0.0.0.0\n";
  EXPECT_NE(r.out.find(epilog), std::string::npos) << r.out;
}

TEST(CommandLine, VersionAndInvalidCommandLines) {
  const Outcome v = run_to_end({"--version"});
  EXPECT_EQ(v.status, 0);
  // Equality rather than a search: the version line must be the whole of stdout.
  EXPECT_EQ(v.out, "Viruvi Vuro Zivoze v1.0.0\n");

  // Level names are case-sensitive on the command line, so "INFO" is refused. "--shutdown-grace
  // -1" is a number, but a negative one, and is refused like the word "soon".
  const std::vector<std::vector<std::string>> invalid = {{"--log-level", "INFO"},
                                                         {"--log-level", "verbose"},
                                                         {"--port", "abc"},
                                                         {"--workers", "two"},
                                                         {"--unknown"},
                                                         {"--shutdown-grace", "-1"},
                                                         {"--shutdown-grace", "soon"}};
  for (const auto& args : invalid) {
    const Outcome r = run_to_end(args);
    // Status 2 marks a command line that could not be understood; a failed start ends with 1
    // instead, as PortInUseIsReportedAsAStartFailure expects.
    EXPECT_EQ(r.status, 2) << args[0];
    EXPECT_NE(r.err.find("usage: run_vurozivoze"), std::string::npos) << args[0];
    EXPECT_NE(r.err.find("error:"), std::string::npos) << args[0];
    // Usage and error belong on stderr. An empty stdout also shows that the program stopped before
    // its banner.
    EXPECT_EQ(r.out, "") << args[0];
  }
}

TEST(CommandLine, NonNumericSettingsInTheEnvironmentStopBeforeTheBanner) {
  for (const auto& [var, value] :
       std::vector<std::pair<std::string, std::string>>{{"VUROZIVOZE_PORT", "eighty"},
                                                        {"VUROZIVOZE_WORKERS", "eighty"},
                                                        {"VUROZIVOZE_SHUTDOWN_GRACE", "soon"},
                                                        {"VUROZIVOZE_SHUTDOWN_GRACE", "-2"}}) {
    // No options are given, so the one variable set here is what stops the start.
    const Outcome r = run_to_end({}, {{var, value}});
    EXPECT_NE(r.status, 0) << var << "=" << value;
    // The message has to name the variable at fault, since the user typed no option that could be
    // pointed to.
    EXPECT_NE(r.err.find(var), std::string::npos) << r.err;
    // A run of "=" is part of the rule around the banner, so its absence means that the banner was
    // not reached.
    EXPECT_EQ(r.out.find("===="), std::string::npos) << var << "=" << value;
  }
}

// Starts the service and waits until it answers on `port`: the banner is
// printed before the server binds, so the banner alone is not readiness.
class Service {
 public:
  // `port` only says where to poll and is not handed to the child. The caller must give the child
  // the same port by option, environment or .env file, or ready() stays false.
  Service(const std::vector<std::string>& args, std::map<std::string, std::string> env,
          const WorkDir& dir, unsigned short port)
      : process_(service_binary(), args, env, dir.str()) {
    // The process is already running here, because the initializer list started it. A failed start
    // is recorded, not thrown, so a test can assert ready() and print the child's output.
    ready_ = wait_until_serving(process_, port);
  }
  bool ready() const { return ready_; }
  ChildProcess& process() { return process_; }

 private:
  ChildProcess process_;
  bool ready_ = false;
};

TEST(Startup, DefaultsBannerHealthAndCtrlC) {
  WorkDir dir;
  // A port picked at run time keeps the test clear of a service that already uses the default
  // 8000.
  const unsigned short port = free_port();
  // The port comes from the .env file; everything else is default.
  dir.write(".env", "# settings\nVUROZIVOZE_PORT=" + std::to_string(port) + "\n");
  Service s({}, {}, dir, port);
  ASSERT_TRUE(s.ready()) << s.process().stdout_text() << s.process().stderr_text();
  const std::string rule(60, '=');
  const std::string banner = rule + "\nViruvi Vuro Zivoze - Production Server\n" + rule +
                             "\nHost: 127.0.0.1\nPort: " + std::to_string(port) +
                             "\nLog Level: info\nWorkers: 1\n\nAPI Documentation:\n"
                             "  - Swagger UI: http://127.0.0.1:" +
                             std::to_string(port) +
                             "/docs\n"
                             "  - ReDoc: http://127.0.0.1:" +
                             std::to_string(port) +
                             "/redoc\n\n"
                             "Press Ctrl+C to stop the server\n" +
                             rule + "\n";
  // The whole of stdout is compared, so any extra line printed during the start fails the test, as
  // does a changed default for host, level or workers.
  EXPECT_EQ(s.process().stdout_text(), banner);

  auto health = http_request(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"status":"healthy"})");
  EXPECT_EQ(http_request(port, "GET", "/").body,
            R"({"message":"Viruvi Vuro Zivoze API","docs":"/docs","redoc":"/redoc"})");
  EXPECT_EQ(http_request(port, "GET", "/docs").status, 200);
  EXPECT_EQ(http_request(port, "GET", "/openapi.json").status, 200);
  EXPECT_EQ(http_request(port, "GET", "/frontend/").status, 404);
  // The access log is on by default.
  EXPECT_TRUE(s.process().wait_for_stderr("\"GET /health HTTP/1.1\" 200", 5000));

  // SIGINT is what a terminal sends for Ctrl+C. The service has to handle it and leave with status
  // 0 rather than die of the signal.
  s.process().signal(SIGINT);
  EXPECT_EQ(s.process().wait(10000), 0);
  EXPECT_TRUE(
      s.process().stdout_text().ends_with(rule + "\n\nShutting down Viruvi Vuro Zivoze...\n"));
}

// Each setting is given in several places with different values, so the value that shows up tells
// which place won. The workers, for example, are 3 in the file and 4 on the command line, and 4
// must win.
TEST(Startup, PrecedenceOfOptionsEnvironmentAndFile) {
  WorkDir dir;
  const unsigned short env_port = free_port();
  dir.write(".env",
            "VUROZIVOZE_PORT=1\nVUROZIVOZE_LOG_LEVEL=verbose\nVUROZIVOZE_WORKERS=3\n"
            "VUROZIVOZE_ACCESS_LOG=yes\n");
  // --port 0 leaves the environment's port; the environment beats the file;
  // the missing --config file falls back to .env; an unknown level still shows.
  Service s({"--port", "0", "--config", "/no/such/file.env", "--workers", "4"},
            {{"VUROZIVOZE_PORT", std::to_string(env_port)}}, dir, env_port);
  // Being ready is itself the check of the port: had the file's port 1 won, nothing would answer
  // on env_port.
  ASSERT_TRUE(s.ready()) << s.process().stderr_text();
  const std::string out = s.process().stdout_text();
  EXPECT_NE(out.find("Port: " + std::to_string(env_port) + "\n"), std::string::npos);
  // The file may carry a level that --log-level refuses: "verbose" ends the program with status 2
  // as an option, but passes through to the banner from here.
  EXPECT_NE(out.find("Log Level: verbose\n"), std::string::npos);
  EXPECT_NE(out.find("Workers: 4\n"), std::string::npos);
  EXPECT_EQ(http_request(env_port, "GET", "/health").status, 200);
  // "yes" turns the access log off.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // A missing line cannot be waited for, so the pause before this gives a late log entry time to
  // arrive.
  EXPECT_EQ(s.process().stderr_text().find("GET /health"), std::string::npos);
}

TEST(Startup, ConfigFileAndHostOption) {
  WorkDir dir;
  const unsigned short port = free_port();
  dir.write("custom.env",
            "VUROZIVOZE_PORT=" + std::to_string(port) + "\nVUROZIVOZE_ACCESS_LOG=True\n");
  // "custom.env" is a relative path and is found because the child runs in `dir`, where the file
  // was just written.
  Service s({"--config", "custom.env", "--host", "0.0.0.0", "--log-level", "warning"}, {}, dir,
            port);
  ASSERT_TRUE(s.ready()) << s.process().stderr_text();
  const std::string out = s.process().stdout_text();
  // The links repeat the host as configured, even the wildcard address 0.0.0.0.
  EXPECT_NE(out.find("  - Swagger UI: http://0.0.0.0:" + std::to_string(port) + "/docs\n"),
            std::string::npos);
  EXPECT_NE(out.find("Log Level: warning\n"), std::string::npos);
  EXPECT_EQ(http_request(port, "GET", "/health").status, 200);
}

TEST(Startup, PortInUseIsReportedAsAStartFailure) {
  WorkDir dir;
  const unsigned short port = free_port();
  Service first({"--port", std::to_string(port)}, {}, dir, port);
  ASSERT_TRUE(first.ready());
  // A bare ChildProcess, since this one never serves. Polling the port through Service would be
  // answered by the first process and look like success.
  ChildProcess second(service_binary(), {"--port", std::to_string(port)}, {}, dir.str());
  EXPECT_EQ(second.wait(20000), 1);
  EXPECT_NE(second.stdout_text().find("Error starting server: "), std::string::npos);
}

// Starts creating a workflow, up to its body: the interim answer to
// Expect: 100-continue shows that the server has read the head and now
// waits for the body.
void begin_upload(RawConnection& c, const std::string& body) {
  // The length announced is that of `body`, so a caller that wants the request to complete must
  // later send exactly this text on the same connection.
  c.send(
      "POST /workflows/ HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
      "Expect: 100-continue\r\nContent-Length: " +
      std::to_string(body.size()) + "\r\n\r\n");
  // A fatal assertion returns from the function it stands in, which is why this helper has to be
  // void.
  ASSERT_EQ(c.read_response().status, 100);
}

// Three connections are open when the signal comes: an event stream, an idle one and a half-sent
// request. Each must end in its own way before the process exits.
TEST(Startup, FirstSignalLetsRequestsUnderWayFinishAndEndsStreams) {
  WorkDir dir;
  const unsigned short port = free_port();
  Service s({"--port", std::to_string(port)}, {}, dir, port);
  ASSERT_TRUE(s.ready()) << s.process().stderr_text();

  const auto created = http_request(port, "POST", "/workflows/", R"({"name": "w"})",
                                    {{"Content-Type", "application/json"}});
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id(parse_json(created.body).at("workflow_id").as_string());
  RawConnection stream("127.0.0.1", port);
  stream.send("GET /workflows/" + id + "/events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string streamed;
  // The text may arrive in pieces, so it is gathered until the marker is complete. Seeing the
  // marker proves that the stream is open before the signal is sent.
  for (int i = 0; i < 50 && streamed.find(": connected") == std::string::npos; ++i)
    streamed += stream.read_some(100);
  ASSERT_NE(streamed.find(": connected"), std::string::npos) << streamed;
  // A kept-alive connection between requests.
  RawConnection idle("127.0.0.1", port);
  idle.send("GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
  // Reading the full answer leaves this connection with no request under way, which is the state
  // that the shutdown should close at once.
  ASSERT_EQ(idle.read_response().status, 200);
  const std::string body = R"({"name": "sent after the signal"})";
  RawConnection upload("127.0.0.1", port);
  begin_upload(upload, body);

  s.process().signal(SIGTERM);
  // The log line shows that the shutdown has begun; without this wait the connection attempt below
  // could still be accepted.
  ASSERT_TRUE(s.process().wait_for_stderr("Shutting down", 5000)) << s.process().stderr_text();
  EXPECT_THROW(RawConnection("127.0.0.1", port), std::exception);  // no longer accepting
  EXPECT_TRUE(idle.closed_by_peer(5000));
  // The stream ends with its last chunk, not a cut connection.
  for (int i = 0; i < 50 && !streamed.ends_with("0\r\n\r\n"); ++i)
    streamed += stream.read_some(100);
  // A chunked body ends with a chunk of size zero. The leading line break makes sure that the 0 is
  // a whole size line and not the last digit of a size such as 10.
  EXPECT_TRUE(streamed.ends_with("\r\n0\r\n\r\n")) << streamed;
  // The request under way is answered, and that ends its connection.
  upload.send(body);
  const auto answer = upload.read_response();
  EXPECT_EQ(answer.status, 201) << answer.body;
  // HTTP/1.1 keeps connections open by default, so the server has to announce the close.
  EXPECT_EQ(answer.header("connection"), "close");
  EXPECT_EQ(s.process().wait(10000), 0);
}

TEST(Startup, GracePeriodBoundsTheWaitAndASecondSignalEndsAtOnce) {
  {
    // A request that never completes is given up after the grace period
    // (from the option, over the environment's).
    WorkDir dir;
    const unsigned short port = free_port();
    // The two values lie far apart on purpose: ending within the 5 s allowed below is possible
    // with 0.2 s but not with the environment's 60 s.
    Service s({"--port", std::to_string(port), "--shutdown-grace", "0.2"},
              {{"VUROZIVOZE_SHUTDOWN_GRACE", "60"}}, dir, port);
    ASSERT_TRUE(s.ready()) << s.process().stderr_text();
    RawConnection upload("127.0.0.1", port);
    begin_upload(upload, R"({"name": "never sent"})");
    s.process().signal(SIGINT);
    // Giving up an unfinished request still counts as a normal end, hence status 0.
    EXPECT_EQ(s.process().wait(5000), 0);
    EXPECT_TRUE(upload.closed_by_peer(1000));
    EXPECT_TRUE(s.process().stdout_text().ends_with("\nShutting down Viruvi Vuro Zivoze...\n"));
  }
  {
    WorkDir dir;
    const unsigned short port = free_port();
    // With a grace period of 60 s and an upload that never completes, an end within 5 s can only
    // come from the second signal.
    Service s({"--port", std::to_string(port)}, {{"VUROZIVOZE_SHUTDOWN_GRACE", "60"}}, dir, port);
    ASSERT_TRUE(s.ready()) << s.process().stderr_text();
    RawConnection upload("127.0.0.1", port);
    begin_upload(upload, R"({"name": "never sent"})");
    s.process().signal(SIGINT);
    // Two equal signals sent close together may be merged into one while the first is pending, so
    // the second waits until the first has been acted on.
    ASSERT_TRUE(s.process().wait_for_stderr("Shutting down", 5000));
    s.process().signal(SIGINT);
    // The usual shell convention for an end by signal: SIGINT is 2, so the status is 130. It tells
    // a forced end from the orderly 0.
    EXPECT_EQ(s.process().wait(5000), 128 + SIGINT);
  }
}

}  // namespace
}  // namespace vz::testing
