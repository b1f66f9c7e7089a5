#pragma once
// Long file-system work (walks, recursive deletes, archive producers) runs on a pool of its
// own so the I/O threads keep serving; the request's coroutine waits for the result.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <type_traits>
#include <utility>

namespace tavu {

boost::asio::thread_pool& blockingPool();

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
// `f` must not throw. Not a coroutine itself: g++ 12 mishandles a by-value lambda argument
// of a coroutine written inside the co_await expression, so `f` goes straight into the
// spawned task.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F>> runBlocking(F f) {
  using R = std::invoke_result_t<F>;
  return boost::asio::co_spawn(
      blockingPool(),
      [f = std::move(f)]() mutable -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          f();
          co_return;
        } else {
          co_return f();
        }
      },
      boost::asio::use_awaitable);
}

}  // namespace tavu
