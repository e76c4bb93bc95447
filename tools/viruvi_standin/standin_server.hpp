#pragma once

// A stand-in of the external CAD tool's design-pool API on the loopback
// interface, for tests and for running the service without the real tool.
//
//   GET /experimental/designpool/          the run list
//   GET /experimental/designpool/{runid}   one run's pool; 404 for an unknown run
//
// Runs: 1 "Branin" (200 designs), 2 "Constrained Rosenbrock" (300 designs,
// two constraints). Any request may ask for a misbehaviour with query
// parameters (see README.md), and tests can queue misbehaviours for the next
// requests with push_behaviour, since the client's own addresses carry no
// query.
//
// Threading: the server runs its own io_context on its own thread; every
// public member may be called from any thread.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vz::standin {

// How to answer one request instead of the normal answer.
struct Behaviour {
  unsigned status = 0;  // non-zero: answer this status with `body`
  std::string body;     // body of an error answer
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // wait before the answer's header
  std::chrono::milliseconds stall{0};  // send the header and half the body, then wait
  bool malformed = false;              // a 200 whose body is cut-off JSON
  bool drop = false;                   // close the connection without answering
};

// What the server saw of one request.
struct SeenRequest {
  std::string method;
  std::string target;
  std::optional<std::string> authorization;
};

class StandinServer {
 public:
  // Binds 127.0.0.1:`port` (0: a free port) at once; serves after start().
  explicit StandinServer(unsigned short port = 0);
  ~StandinServer();  // stops and joins
  StandinServer(const StandinServer&) = delete;
  StandinServer& operator=(const StandinServer&) = delete;

  // Serves on a thread of its own.
  void start();
  // Serves on the calling thread until stop() (the command-line program).
  void run();
  void stop();

  unsigned short port() const;
  std::string base_url() const;  // "http://127.0.0.1:{port}"

  // The next request (of any path) is answered so; queued in order.
  void push_behaviour(Behaviour behaviour);
  std::vector<SeenRequest> requests() const;
  std::size_t request_count() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bodies the stand-in serves, also for tests that want the same text.
std::string run_list_json();
// The pool of a run, or absent for an unknown run.
std::optional<std::string> pool_json(long long runid);

}  // namespace vz::standin
