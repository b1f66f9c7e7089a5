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

// The cores this process may run on: a container or `taskset` may grant fewer than the
// machine has, and every pool is sized by these, not by the machine's count.
unsigned usableCores();

boost::asio::thread_pool& blockingPool();

// Runs `f` on `pool` and resumes the caller on its own executor with the result. `f` must not
// throw. It is taken by lvalue reference on purpose: g++ 12 destroys a lambda (or any braced
// temporary) made inside a co_await expression twice, so callers name the lambda first and a
// temporary does not compile. The pool works on its own copy.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> runBlocking(boost::asio::thread_pool& pool, F& f) {
  using R = std::invoke_result_t<F&>;
  return boost::asio::co_spawn(
      pool,
      [g = f]() mutable -> boost::asio::awaitable<R> {
        if constexpr (std::is_void_v<R>) {
          g();
          co_return;
        } else {
          co_return g();
        }
      },
      boost::asio::use_awaitable);
}

// The same on the blocking pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> runBlocking(F& f) {
  return runBlocking(blockingPool(), f);
}

}  // namespace tavu
