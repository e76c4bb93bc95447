#pragma once

// Operations a node type serves over HTTP, below each of its nodes. A node
// type declares its routes (`get_custom_endpoints`) and, by name, the member
// functions that serve them (`operations`); the service builds one route per
// declaration and calls the operation on the addressed node:
//
//   struct ShiftRequest { std::vector<double> values; ... a record ... };
//   struct ShiftAnswer { std::vector<double> values; ... a record ... };
//
//   class ScaleNode : public vz::Node<ScaleNode, ScaleConfig> {
//    public:
//     static std::vector<vz::NodeEndpointDefinition> get_custom_endpoints() {
//       return {{.path = "shift", .method = "post", .handler_name = "shift",
//                .response_model = vz::record_model<ShiftAnswer>(),
//                .request_model = vz::record_model<ShiftRequest>()}};
//     }
//     static vz::NodeOperations operations() {
//       return {{"shift", vz::operation<&ScaleNode::shift>()}};
//     }
//     boost::asio::awaitable<ShiftAnswer> shift(ShiftRequest request);
//   };
//
// An operation is a member function returning `awaitable<Result>` (Result
// any type with a JSON codec) and taking, in this order, the request record
// (when its route has a request model) and `vz::WorkflowGraph&` (when it
// wants the node's workflow), or nothing.

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vurozivoze/core/errors.hpp"
#include "vurozivoze/core/json_writer.hpp"
#include "vurozivoze/core/record.hpp"

namespace vz {

class WorkflowNode;
class WorkflowGraph;

// A record type as a node endpoint's request or response model: its name,
// its schema for the documentation, and its field-by-field check.
struct RecordModel {
  std::string name;
  std::function<boost::json::object(SchemaContext&)> schema;
  std::function<void(const boost::json::value&, Location&, FieldErrors&)> check;
};

template <Record T>
RecordModel record_model() {
  return RecordModel{std::string(T::record_name),
                     [](SchemaContext& ctx) { return JsonCodec<T>::schema(ctx); },
                     [](const boost::json::value& value, Location& loc, FieldErrors& errors) {
                       T ignored{};
                       JsonCodec<T>::read(value, ignored, loc, errors);
                     }};
}

// One operation: called with the node, the request body (null without one)
// and the workflow; answers the result as JSON text.
struct NodeOperation {
  bool takes_body = false;
  bool takes_workflow = false;
  std::function<boost::asio::awaitable<std::string>(
      WorkflowNode& node, const boost::json::value* body, WorkflowGraph& workflow)>
      call;
};

// A request body that a node operation takes as a file (an upload), for
// bodies too large to hold in memory. Before any of the body is read, the
// operation's plan says where it may go and how large it may be (or throws
// to refuse it); the service then writes the body, as it arrives, to a new
// temporary file in that folder, and calls the operation with the file once
// the body is complete. A body that does not arrive whole leaves nothing.
struct FileBodyPlan {
  // Where the temporary file is made: on the file system of the file's final
  // place, so that a rename puts it there whole.
  std::filesystem::path folder;
  std::uint64_t max_bytes = 0;
  std::string too_large;  // the refusal of a larger body, naming the limit
};

// A complete body in its temporary file. The operation moves the file where
// it belongs; whatever is left at `path` after the call is removed.
struct ReceivedFile {
  std::filesystem::path path;
  std::uint64_t bytes = 0;
};

// An operation whose body is a file: `plan` runs before the body is read and
// `take` once it is complete. Both receive the request's query parameters as
// a JSON object of strings, checked against the route's query model.
struct NodeFileOperation {
  std::function<FileBodyPlan(WorkflowNode& node, const boost::json::value& query)> plan;
  std::function<boost::asio::awaitable<std::string>(
      WorkflowNode& node, const boost::json::value& query, ReceivedFile file)>
      take;
};

// An open file descriptor, closed when the last owner lets it go.
class OpenedFile {
 public:
  OpenedFile() = default;
  explicit OpenedFile(int fd) noexcept : fd_(fd) {}
  OpenedFile(OpenedFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  OpenedFile& operator=(OpenedFile&& other) noexcept {
    if (this != &other) {
      close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  ~OpenedFile() { close(); }

  int get() const noexcept { return fd_; }
  // Hands the descriptor to the caller, who closes it.
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  void close() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
};

// A file an operation answers with (a download), for the browser to save.
// The operation opens the file itself, after its own checks, so the bytes
// sent are those of the file it checked even if the name is replaced
// meanwhile; the service sends `size` bytes from the start of it, with
// `content_type` and a Content-Disposition naming `file_name`.
struct FileDownload {
  OpenedFile file;
  std::uint64_t size = 0;
  std::string content_type = "application/octet-stream";
  std::string file_name;
};

// An operation whose answer is a file: called with the node and the
// request's query parameters (a JSON object of strings, checked against the
// route's query model; null without one).
struct NodeDownloadOperation {
  std::function<boost::asio::awaitable<FileDownload>(WorkflowNode& node,
                                                     const boost::json::value& query)>
      call;
};

// A node type's operations by name.
using NodeOperations = std::vector<std::pair<std::string, NodeOperation>>;
using NodeFileOperations = std::vector<std::pair<std::string, NodeFileOperation>>;
using NodeDownloadOperations = std::vector<std::pair<std::string, NodeDownloadOperation>>;

namespace detail {

template <class F>
struct OperationTraits;

template <class N, class R, class... Args>
struct OperationTraits<boost::asio::awaitable<R> (N::*)(Args...)> {
  using node_type = N;
  using result_type = R;
  using args = std::tuple<std::decay_t<Args>...>;
};
template <class N, class R, class... Args>
struct OperationTraits<boost::asio::awaitable<R> (N::*)(Args...) const>
    : OperationTraits<boost::asio::awaitable<R> (N::*)(Args...)> {};

template <class Request>
Request read_operation_body(const boost::json::value* body) {
  if (body == nullptr) throw InvalidArgument("the operation needs a request body");
  Request request{};
  FieldErrors errors;
  Location loc{std::string("body")};
  read_record(*body, request, loc, errors);
  if (!errors.empty()) throw ValidationError(std::string(Request::record_name), std::move(errors));
  return request;
}

template <class F>
struct PlanTraits;
template <class N, class Q>
struct PlanTraits<FileBodyPlan (N::*)(const Q&) const> {
  using node_type = N;
  using query_type = Q;
};

}  // namespace detail

// The file operation of a node type `N` whose body is a file:
//
//   FileBodyPlan plan_upload(const UploadQuery& query) const;
//   boost::asio::awaitable<UploadAnswer> take_upload(UploadQuery query, vz::ReceivedFile file);
//   static vz::NodeFileOperations file_operations() {
//     return {{"upload_file", vz::file_operation<&N::plan_upload, &N::take_upload>()}};
//   }
//
// with the route declared with `.file_body = true` and the query record as
// its `query_model`.
template <auto Plan, auto Take>
NodeFileOperation file_operation() {
  using Traits = detail::PlanTraits<decltype(Plan)>;
  using N = typename Traits::node_type;
  using Q = typename Traits::query_type;
  using TakeTraits = detail::OperationTraits<decltype(Take)>;
  using R = typename TakeTraits::result_type;
  static_assert(std::is_same_v<typename TakeTraits::args, std::tuple<Q, ReceivedFile>>,
                "the file is taken as (Query, ReceivedFile)");
  NodeFileOperation op;
  op.plan = [](WorkflowNode& node, const boost::json::value& query) {
    return (dynamic_cast<N&>(node).*Plan)(detail::read_operation_body<Q>(&query));
  };
  op.take = [](WorkflowNode& node, const boost::json::value& query,
               ReceivedFile file) -> boost::asio::awaitable<std::string> {
    N& self = dynamic_cast<N&>(node);
    auto pending = (self.*Take)(detail::read_operation_body<Q>(&query), std::move(file));
    R result = co_await std::move(pending);
    std::string text;
    JsonWriter writer(text);
    JsonCodec<R>::write(writer, result);
    co_return text;
  };
  return op;
}

// The download operation of a node type `N`, served by a member function
// returning `awaitable<FileDownload>` and taking the query record or
// nothing:
//
//   boost::asio::awaitable<vz::FileDownload> download();
//   static vz::NodeDownloadOperations download_operations() {
//     return {{"download", vz::download_operation<&N::download>()}};
//   }
//
// with the route declared with `.file_answer = true` (and the query record as
// its `query_model` when the function takes one).
template <auto Fn>
NodeDownloadOperation download_operation() {
  using Traits = detail::OperationTraits<decltype(Fn)>;
  using N = typename Traits::node_type;
  using Args = typename Traits::args;
  static_assert(std::is_same_v<typename Traits::result_type, FileDownload>,
                "a download operation answers a FileDownload");
  static_assert(std::tuple_size_v<Args> <= 1, "a download takes the query record or nothing");
  NodeDownloadOperation op;
  op.call = [](WorkflowNode& node,
               const boost::json::value& query) -> boost::asio::awaitable<FileDownload> {
    N& self = dynamic_cast<N&>(node);
    auto pending = [&] {
      if constexpr (std::tuple_size_v<Args> == 1)
        return (self.*Fn)(detail::read_operation_body<std::tuple_element_t<0, Args>>(&query));
      else
        return (self.*Fn)();
    }();
    co_return co_await std::move(pending);
  };
  return op;
}

// The operation served by the member function `Fn`.
template <auto Fn>
NodeOperation operation() {
  using Traits = detail::OperationTraits<decltype(Fn)>;
  using N = typename Traits::node_type;
  using R = typename Traits::result_type;
  using Args = typename Traits::args;
  constexpr std::size_t arity = std::tuple_size_v<Args>;
  constexpr bool takes_workflow = [] {
    if constexpr (arity == 0)
      return false;
    else
      return std::is_same_v<std::tuple_element_t<arity - 1, Args>, WorkflowGraph>;
  }();
  constexpr bool takes_body = arity - (takes_workflow ? 1 : 0) == 1;
  static_assert(arity - (takes_workflow ? 1 : 0) <= 1,
                "an operation takes the request record, the workflow, both, or nothing");

  NodeOperation op;
  op.takes_body = takes_body;
  op.takes_workflow = takes_workflow;
  // Capture-less: the coroutine never refers to a lambda object that could
  // be gone before it ends.
  op.call = [](WorkflowNode& node, const boost::json::value* body,
               WorkflowGraph& workflow) -> boost::asio::awaitable<std::string> {
    N& self = dynamic_cast<N&>(node);
    // The awaitable is made in its own statement (g++ 12 destroys temporaries
    // of a co_await expression twice).
    auto pending = [&] {
      if constexpr (takes_body && takes_workflow)
        return (self.*Fn)(detail::read_operation_body<std::tuple_element_t<0, Args>>(body),
                          workflow);
      else if constexpr (takes_body)
        return (self.*Fn)(detail::read_operation_body<std::tuple_element_t<0, Args>>(body));
      else if constexpr (takes_workflow)
        return (self.*Fn)(workflow);
      else
        return (self.*Fn)();
    }();
    R result = co_await std::move(pending);
    std::string text;
    JsonWriter writer(text);
    JsonCodec<R>::write(writer, result);
    co_return text;
  };
  return op;
}

}  // namespace vz
