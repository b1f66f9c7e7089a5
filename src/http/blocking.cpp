/*
 * Builds the pool on first call; hardware_concurrency may return 0, hence the minimum.
 */
#include "http/blocking.h"

#include <algorithm>
#include <thread>

namespace tavu {

boost::asio::thread_pool& blockingPool() {
  static boost::asio::thread_pool pool(std::max(4u, std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace tavu
