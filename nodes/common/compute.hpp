#pragma once

// Runs a node's numeric work where it belongs: inline for small data (a
// thread hop costs more than the work), on the worker pool for large data so
// that the event loop keeps serving requests meanwhile.
//
// The callable must only touch what it captured: shared, immutable datasets
// and plain values prepared on the loop. Registries and node state are read
// on the loop before the call, never inside it.

#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <type_traits>

#include "vurozivoze/core/off_loop.hpp"

namespace vz::nodes {

// Cells (rows x columns touched) above which work leaves the loop: about a
// millisecond of simple per-cell work.
inline constexpr std::size_t kInlineCellLimit = 200'000;

template <class Fn>
boost::asio::awaitable<std::invoke_result_t<Fn>> compute(std::size_t cells, Fn fn) {
  if (cells <= kInlineCellLimit) co_return fn();
  // In its own statement: g++ 12 destroys temporaries of a co_await twice.
  auto off_loop = run_off_loop(std::move(fn));
  co_return co_await std::move(off_loop);
}

}  // namespace vz::nodes
