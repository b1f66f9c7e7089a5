#include "fs/parallel_for.h"

#include "http/blocking.h"

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

namespace tavu::fs {

namespace {

// Three helpers beside the caller: stats of one directory scale to about four threads, and
// more would only take cores from the requests being served.
unsigned poolSize() {
  const unsigned cores = usableCores();
  return std::min(3u, cores - 1);
}

boost::asio::thread_pool& pool() {
  static boost::asio::thread_pool p(std::max(1u, poolSize()));
  return p;
}

struct Slices {
  size_t count = 0;
  size_t slice = 0;
  size_t total = 0;             // number of slices
  std::atomic<size_t> next{0};  // first index not taken yet
  std::atomic<size_t> done{0};  // slices finished
  const std::function<void(size_t, size_t)>* work = nullptr;

  // Takes and runs slices until none is left. `work` is only touched for a slice taken, and
  // the caller waits for every taken slice, so a helper that starts late never sees it dangle.
  void drain() {
    for (;;) {
      const size_t begin = next.fetch_add(slice, std::memory_order_relaxed);
      if (begin >= count) return;
      (*work)(begin, std::min(count, begin + slice));
      if (done.fetch_add(1, std::memory_order_acq_rel) + 1 == total) done.notify_all();
    }
  }
};

}  // namespace

unsigned helperThreads() { return poolSize(); }

void parallelFor(size_t count, size_t slice, const std::function<void(size_t, size_t)>& work) {
  if (count == 0) return;
  slice = std::max<size_t>(1, slice);
  const size_t total = (count + slice - 1) / slice;
  const unsigned helpers = static_cast<unsigned>(std::min<size_t>(poolSize(), total - 1));
  if (helpers == 0) {
    work(0, count);
    return;
  }
  auto s = std::make_shared<Slices>();
  s->count = count;
  s->slice = slice;
  s->total = total;
  s->work = &work;
  for (unsigned i = 0; i < helpers; ++i) boost::asio::post(pool(), [s] { s->drain(); });
  s->drain();
  for (size_t d = s->done.load(std::memory_order_acquire); d != total;
       d = s->done.load(std::memory_order_acquire))
    s->done.wait(d, std::memory_order_acquire);
}

}  // namespace tavu::fs
