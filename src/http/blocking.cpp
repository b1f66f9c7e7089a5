/*
 * Counts the cores open to this process and sizes one shared thread pool by them.
 */
#include "http/blocking.h"

#include <sched.h>

#include <algorithm>
#include <thread>

namespace tavu {

unsigned usableCores() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

boost::asio::thread_pool& blockingPool() {
  // Built on first use; 2 cores still give 4 threads.
  static boost::asio::thread_pool pool(std::max(4u, usableCores()));
  return pool;
}

}  // namespace tavu
